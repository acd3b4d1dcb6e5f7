// The INDI client's stream handling: a recorded stream goes through the real parser into an
// INDIClient whose listener records every notification; what the client sends back is read from the
// other end of a socket pair.

#include "INDITestSupport.h"
#include "QBLogCapture.h"
#include "QBTestSupport.h"

#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIBLOBFile.h"
#include "INDIDriver/INDIClient.h"
#include "INDIDriver/INDIController.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIParser.h"
#include "INDIDriver/INDIProperty.h"
#include "INDIDriver/QKStream.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace {
QKServiceBrowser::Events ignored;

// Reads each BLOB file when its update is told, as a camera would: what the client wrote nobody
// took is removed when the stream ends. Also lists the folder's files at that moment.
class BLOBReader : public INDIClientDelegate {
public:
    // One record per BLOB update: the path the item reported, the bytes read from that path at
    // that moment (empty when the file cannot be opened), and the names of every file in the BLOB
    // folder then, hidden ones included.
    struct Read {
        QString path;
        QByteArray content;
        QStringList folder;
    };
    std::vector<Read> reads;
    // Walks the reads from the newest back and returns the newest one whose path matches, or the
    // newest of all when `path` is empty; nullptr when none matches, including when nothing was
    // read.
    const Read *last(const QString &path = {}) const {
        for (auto it = reads.rbegin(); it != reads.rend(); ++it)
            if (path.isEmpty() || it->path == path)
                return &*it;
        return nullptr;
    }
    // Only BLOB items that carry a value are recorded: other items and BLOBs whose value was
    // cleared return at once. The file is read inside the notification, so `content` is what it
    // held when its update was told, before the client removes what nobody took.
    void updated(const std::shared_ptr<INDIItem> &item) override {
        const auto blob = std::dynamic_pointer_cast<INDIBLOBItem>(item);
        if (!blob || !blob->value())
            return;
        // Opening is allowed to fail: the record is kept with empty content, so a test can tell a
        // missing file from a missing update.
        QFile file(*blob->value());
        Read read{*blob->value(), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(),
                  QDir(INDIBLOBFile::folder()).entryList(QDir::Files | QDir::Hidden)};
        reads.push_back(std::move(read));
    }
    // The other notifications are no-ops here; the RecordingListener member of the rig records
    // those.
    void connected(const std::shared_ptr<INDIClient> &) override {}
    void messageMessage(const std::shared_ptr<INDIDevice> &, const QString &) override {}
    void added(const std::shared_ptr<INDIDevice> &) override {}
    void addedGroup(const std::shared_ptr<INDIGroup> &) override {}
    void definedProperty(const std::shared_ptr<INDIProperty> &) override {}
    void defined(const std::shared_ptr<INDIItem> &) override {}
    void updatedProperty(const std::shared_ptr<INDIProperty> &) override {}
    void removed(const std::shared_ptr<INDIDevice> &) override {}
    void removedGroup(const std::shared_ptr<INDIGroup> &) override {}
    void removedProperty(const std::shared_ptr<INDIProperty> &) override {}
    void disconnectedMessage(const std::shared_ptr<INDIClient> &, const QString &) override {}
};

// A controller with both recorders as delegates, and a client whose stream is one end of a Unix
// socket pair; the rig keeps the other end as `peer` to read back whatever the client writes.
// `enableBLOB` goes to the client unchanged: with false, the client answers a new device with
// enableBLOB Never instead of Also.
struct ClientRig {
    ClientRig(bool enableBLOB = true) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        peer = fds[1];
        // The delegates are registered before the client exists, so none of its notifications
        // comes before them.
        controller.addDelegate(&listener);
        controller.addDelegate(&blobs);
        client = std::make_shared<INDIClient>(&controller, QStringLiteral("scope.example.org"), 7624,
                                              std::make_shared<QKStream>(fds[0]), enableBLOB);
    }
    // Unregisters both recorders from the controller, then closes the client's end of the pair and
    // the peer's end.
    ~ClientRig() {
        controller.removeDelegate(&listener);
        controller.removeDelegate(&blobs);
        client->stream()->close();
        ::close(peer);
    }
    // Runs the parser over `stream` with the client as its delegate, to the end of the stream.
    void feed(const std::string &stream) {
        // The parse runs synchronously from memory to the end of the input, and that end counts as
        // the server closing: the client then reports "the server closed the connection" and
        // removes its devices, as the expected event lists show.
        INDIParser parser(std::make_unique<XMLMemorySource>(stream, 1021));
        parser.parseWithDelegate(*client);
    }
    // Runs the parser on the client's own socket while the peer writes `stream` into it; returns
    // what the client sent once that holds `needle`, then ends the stream.
    QByteArray feedLive(const std::string &stream, const QByteArray &needle) {
        // The parser reads the client's real socket on its own thread, so this thread can write
        // the whole stream into `peer` and collect the replies meanwhile. MSG_NOSIGNAL turns a
        // closed client end into an error rather than SIGPIPE. Shutting the write side gives the
        // parser end-of-stream, so `join` returns; anything the client writes after the needle was
        // seen is not in the result.
        std::thread parser([this] {
            INDIParser p(*client->stream());
            p.parseWithDelegate(*client);
        });
        ::send(peer, stream.data(), stream.size(), MSG_NOSIGNAL);
        const QByteArray out = sent(needle);
        ::shutdown(peer, SHUT_WR);
        parser.join();
        return out;
    }
    // What the client sent so far, waiting (bounded) until it holds `needle`.
    QByteArray sent(const QByteArray &needle = {}) {
        // `written` only grows, so each call returns everything since the rig was made. With a
        // needle, 50 ms polls repeat until the needle appears or kHangMs runs out; without one,
        // the loop drains until a single 100 ms poll finds nothing. A read of 0 (peer closed) or
        // an error ends it either way.
        QDeadlineTimer deadline(kHangMs);
        while (!deadline.hasExpired() && (needle.isEmpty() || !written.contains(needle))) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, needle.isEmpty() ? 100 : 50) <= 0) {
                if (needle.isEmpty())
                    break;
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(peer, buffer, sizeof buffer);
            if (n <= 0)
                break;
            written.append(buffer, n);
        }
        return written;
    }

    // The factory returns no Bonjour browser, so the controller only ever has the rig's client.
    INDIController controller{true, [](QKServiceBrowser::Events) { return nullptr; }};
    RecordingListener listener;
    BLOBReader blobs;
    std::shared_ptr<INDIClient> client;
    int peer = -1;
    QByteArray written;
};

// CONNECT's value sits between newlines, yet the events report "CONNECT=On": definition text is
// trimmed. Only CONNECT has a label.
const std::string connection =
    "<defSwitchVector device='D' name='CONNECTION' group='Main' state='Idle' perm='rw' "
    "rule='OneOfMany' timeout='60'>\n"
    "  <defSwitch name='CONNECT' label='Connect'>\nOn\n</defSwitch>\n"
    "  <defSwitch name='DISCONNECT'>Off</defSwitch>\n</defSwitchVector>\n";
// The format, max and value of this number are read back in the first test.
const std::string exposure =
    "<defNumberVector device='D' name='EXPOSURE' group='Main' state='Idle' perm='rw'>"
    "<defNumber name='VALUE' format='%5.2f' min='0' max='3600' step='1'>1</defNumber>"
    "</defNumberVector>";
// A read-only BLOB vector and BLOB both named CCD1 on device D; `oneBLOB` below always updates
// that name.
const std::string blobVector = "<defBLOBVector device='D' name='CCD1' group='Image' state='Idle' perm='ro'>"
                               "<defBLOB name='CCD1'/></defBLOBVector>";

// With a positive `lineLength`, the encoding is cut into pieces of that length, each followed by a
// newline and a space, the last one too. For example, an 8-character encoding with length 3
// becomes "abc\n def\n gh\n ". This checks that whitespace inside BLOB content is skipped.
std::string base64(const QByteArray &data, int lineLength = 0) {
    QByteArray encoded = data.toBase64();
    if (lineLength > 0) {
        QByteArray split;
        for (qsizetype i = 0; i < encoded.size(); i += lineLength)
            split += encoded.mid(i, lineLength) + "\n ";
        encoded = split;
    }
    return encoded.toStdString();
}

// The buffer is sized by compressBound, the worst case for this input, and then truncated to the
// length `compress` wrote into `length`.
QByteArray zlibCompressed(const QByteArray &data) {
    uLongf length = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    compress(reinterpret_cast<Bytef *>(out.data()), &length,
             reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()));
    out.truncate(qsizetype(length));
    return out;
}

// One setBLOBVector for CCD1 with the announced size and format. `content` goes in as given, so
// callers can pass base64 or text that is not base64 at all.
std::string oneBLOB(const std::string &device, const std::string &format, qint64 size,
                    const std::string &content) {
    return "<setBLOBVector device='" + device + "' name='CCD1' state='Ok'><oneBLOB name='CCD1' size='" +
           std::to_string(size) + "' format='" + format + "'>" + content + "</oneBLOB></setBLOBVector>";
}

// 300000 bytes of (i*7)%251, a pattern that repeats every 251 bytes, so a truncated or reordered
// copy does not compare equal. Its base64 is 400000 characters, and 300000 is more than the 288000
// bytes the padded case announces.
QByteArray frame() {
    QByteArray data;
    for (int i = 0; i < 300000; ++i)
        data.append(char((i * 7) % 251));
    return data;
}
} // namespace

// The CONNECTION vector is defined twice: its items and property are announced both times, but the
// device and its group only once. At the end of the stream the client reports its disconnection
// and then removes D.
TEST(INDIClient, DefinitionsBuildTheTreeAndAnnounceEachDeviceToItsServerOnce) {
    TemporarySettings settings;
    ClientRig rig;
    rig.feed(connection + connection + exposure);
    const QStringList events = rig.listener.events();
    const QStringList expected = {
        "connected scope.example.org",
        "added D",
        "addedGroup D/Main",
        "defined CONNECTION.CONNECT=On",
        "defined CONNECTION.DISCONNECT=Off",
        "definedProperty D.CONNECTION",
        "defined CONNECTION.CONNECT=On",
        "defined CONNECTION.DISCONNECT=Off",
        "definedProperty D.CONNECTION",
        "defined EXPOSURE.VALUE=1",
        "definedProperty D.EXPOSURE",
        "disconnected Disconnected from scope.example.org: the server closed the connection",
        "removed D"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(rig.client->status(), INDIState::OK);
    // The item is looked up by "PROPERTY.ITEM" in what the listener recorded.
    const auto value = std::dynamic_pointer_cast<INDINumberItem>(rig.listener.item("EXPOSURE.VALUE"));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->format(), QStringLiteral("%5.2f"));
    EXPECT_EQ(value->max(), 3600);
    // The devices keep their chain after the stream ended.
    EXPECT_EQ(value->property()->group()->device()->alias(), QStringLiteral("D [scope.example.org]"));
}

// The whole reply is compared for equality, so EXPOSURE and the repeated CONNECTION must add
// nothing after D's first definition. The first rig lives in its own block so that it is gone
// before the debug setting changes.
TEST(INDIClient, SendsEnableBLOBAndTheDebugSwitchOncePerDevice) {
    TemporarySettings settings;
    {
        ClientRig rig;
        EXPECT_EQ(rig.feedLive(connection + exposure + connection, "</newSwitchVector>"),
                  QByteArray("<enableBLOB device='D'>Also</enableBLOB><newSwitchVector device='D' "
                             "name='DEBUG'><oneSwitch name='DISABLE'>On</oneSwitch></newSwitchVector>"));
    }
    // With debugINDI on, the debug switch sent is ENABLE instead of DISABLE. With the rig's
    // enableBLOB false, the answer is Never. The apostrophe in the device name goes back out
    // escaped as &apos;.
    standardDefaults().setBoolForKey(true, QStringLiteral("debugINDI"));
    ClientRig rig(false);
    const QByteArray sent = rig.feedLive(
        "<defTextVector device='a&apos;b' name='P' group='G' state='Idle' perm='ro'/>", "</newSwitchVector>");
    EXPECT_EQ(sent,
              QByteArray("<enableBLOB device='a&apos;b'>Never</enableBLOB><newSwitchVector device='a&apos;b' "
                         "name='DEBUG'><oneSwitch name='ENABLE'>On</oneSwitch></newSwitchVector>"));
}

// The sets check several cases: a value padded with whitespace (12.5), one that is not a number
// (reported as 0), an element the vector lacks (NOPE, no event), an unknown device (X, nothing), a
// switch written as lower-case "on" (reported Off), and a newNumberVector coming from the server
// (no event). The second EXPOSURE set keeps the state Busy and brings no second updatedProperty,
// so an unchanged state is not announced again.
TEST(INDIClient, SetVectorsUpdateStatesAndValues) {
    TemporarySettings settings;
    ClientRig rig;
    rig.feed(
        connection + exposure +
        "<setNumberVector device='D' name='EXPOSURE' state='Busy'><oneNumber name='VALUE'>\n 12.5 "
        "\n</oneNumber>"
        "</setNumberVector>"
        "<setNumberVector device='D' name='EXPOSURE' state='Busy'><oneNumber name='VALUE'>abc</oneNumber>"
        "<oneNumber name='NOPE'>3</oneNumber></setNumberVector>"
        "<setNumberVector device='X' name='EXPOSURE' state='Ok'><oneNumber name='VALUE'>7</oneNumber>"
        "</setNumberVector>"
        "<setSwitchVector device='D' name='CONNECTION' state='Ok'><oneSwitch name='DISCONNECT'>On\n"
        "</oneSwitch><oneSwitch name='CONNECT'>on</oneSwitch></setSwitchVector>"
        "<newNumberVector device='D' name='EXPOSURE'><oneNumber "
        "name='VALUE'>99</oneNumber></newNumberVector>");
    QStringList events = rig.listener.events();
    // Keeps only the events after EXPOSURE's definition. If that event were missing, indexOf's -1
    // would make this the whole list, and the comparison would fail anyway.
    events = events.mid(events.indexOf("definedProperty D.EXPOSURE") + 1);
    EXPECT_EQ(
        events,
        QStringList({"updatedProperty EXPOSURE=Busy", "updated EXPOSURE.VALUE=12.5",
                     "updated EXPOSURE.VALUE=0", "updatedProperty CONNECTION=Ok",
                     "updated CONNECTION.DISCONNECT=On", "updated CONNECTION.CONNECT=Off",
                     "disconnected Disconnected from scope.example.org: the server closed the connection",
                     "removed D"}));
}

// Each rejected vector lacks something: a group, a rule, or a rule that is accepted; the light
// vector defines nothing either. Inside N, only the number without a step is dropped. The
// sexagesimal-formatted number keeps min -90 from "-90:30" and max 0 from "x". A defText inside
// the number vector becomes a text item. N is the only property defined.
TEST(INDIClient, IncompleteDefinitionsDefineNothing) {
    TemporarySettings settings;
    ClientRig rig;
    rig.feed(
        "<defTextVector device='D' name='NOGROUP' state='Idle' perm='rw'><defText name='T'>x</defText>"
        "</defTextVector>"
        "<defSwitchVector device='D' name='NORULE' group='G' state='Idle' perm='rw'><defSwitch name='S'>On"
        "</defSwitch></defSwitchVector>"
        "<defSwitchVector device='D' name='BADRULE' group='G' state='Idle' perm='rw' rule='Any'>"
        "<defSwitch name='S'>On</defSwitch></defSwitchVector>"
        "<defLightVector device='D' name='LIGHTS' group='G' state='Idle'><defLight name='L'>Ok</defLight>"
        "</defLightVector>"
        "<defNumberVector device='D' name='N' group='G' state='Idle' perm='rw'>"
        "<defNumber name='NOSTEP' format='%g' min='0' max='1'>1</defNumber>"
        "<defNumber name='SEXA' format='%010.6m' min='-90:30' max='x' step='1'>5</defNumber>"
        "<defText name='MIXED'>t</defText></defNumberVector>");
    const QStringList events = rig.listener.events();
    EXPECT_FALSE(rig.listener.has("defined NOGROUP", true));
    EXPECT_FALSE(rig.listener.has("defined NORULE", true));
    EXPECT_FALSE(rig.listener.has("defined BADRULE", true));
    EXPECT_FALSE(rig.listener.has("defined LIGHTS", true));
    EXPECT_FALSE(rig.listener.has("defined N.NOSTEP", true));
    EXPECT_TRUE(rig.listener.has("defined N.MIXED=t"));
    const auto sexa = std::dynamic_pointer_cast<INDINumberItem>(rig.listener.item("N.SEXA"));
    ASSERT_TRUE(sexa);
    EXPECT_EQ(sexa->min(), -90);
    EXPECT_EQ(sexa->max(), 0);
    EXPECT_TRUE(std::dynamic_pointer_cast<INDITextItem>(rig.listener.item("N.MIXED")));
    EXPECT_EQ(rig.listener.count("definedProperty"), 1);
}

// A message without a device is shown under "-", and one for the unknown device Q is dropped. A
// delProperty's message is reported after the removal. Deleting D's last property also removes its
// group and then D itself. A delProperty without a name removes all of D, and its message is not
// reported. At the end only E is left for the stream's end to remove.
TEST(INDIClient, DeletionsAndMessagesReachTheListenersInOrder) {
    TemporarySettings settings;
    ClientRig rig;
    rig.feed("<message timestamp='2026-01-01T00:00:00' message='hello all'/>" + connection + exposure +
             "<message device='D' message='from D'/><message device='Q' message='dropped'/>"
             "<delProperty device='D' name='EXPOSURE' message='gone'/>"
             "<delProperty device='D' name='CONNECTION'/>" +
             connection + "<defTextVector device='E' name='P' group='G' state='Idle' perm='ro'/>" +
             "<delProperty device='D' message='dropped with D'/>");
    QStringList events = rig.listener.events();
    // Drops every "defined…" event (definedProperty included) and the connection event, leaving
    // the order of additions, removals and messages.
    events.removeIf([](const QString &e) { return e.startsWith("defined") || e.startsWith("connected"); });
    EXPECT_EQ(
        events,
        QStringList({"message -: hello all", "added D", "addedGroup D/Main", "message D: from D",
                     "removedProperty EXPOSURE", "message D: gone", "removedProperty CONNECTION",
                     "removedGroup Main", "removed D", "added D", "addedGroup D/Main", "added E",
                     "addedGroup E/G", "removed D",
                     "disconnected Disconnected from scope.example.org: the server closed the connection",
                     "removed E"}));
}

// "&bad;" is an entity the parser rejects. Its error text replaces the usual closed-connection
// reason in the next-to-last event, which comes before the final removal.
TEST(INDIClient, ParseErrorsEndTheStreamWithTheirText) {
    TemporarySettings settings;
    ClientRig rig;
    rig.feed(connection + exposure + "<message message='a &bad; one'/>" + connection);
    EXPECT_EQ(rig.listener.events().at(rig.listener.events().size() - 2),
              "disconnected Disconnected from scope.example.org: illegal use of ampersand (&)");
}

// The first BLOB is plain base64 in 72-character lines; the second is zlib data with format
// ".fits.z". Both end up at the same path, named with ".fits", and both read back as the original
// frame, so ".z" content is inflated before it is stored. The folder may not grant group read,
// other write or other execute.
TEST(INDIClient, BLOBsAreStoredInThePrivateFolderCompressedOrNot) {
    TemporarySettings settings;
    ClientRig rig;
    const QByteArray data = frame();
    const QByteArray packed = zlibCompressed(data);
    rig.feed(blobVector + oneBLOB("D", ".fits", data.size(), base64(data, 72)) +
             oneBLOB("D", ".fits.z", data.size(), base64(packed)));
    const QString folder = INDIBLOBFile::folder();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    // The path is the folder, the client's prefix and the device name, followed by the format
    // without its ".z".
    const QString path = folder + u'/' + rig.client->blobPrefix() + QStringLiteral("D.fits");
    EXPECT_EQ(rig.listener.count("updated CCD1.CCD1=" + path), 2);
    ASSERT_EQ(rig.blobs.reads.size(), 2u);
    EXPECT_EQ(rig.blobs.reads[0].content, data);
    EXPECT_EQ(rig.blobs.reads[1].content, data);
    EXPECT_FALSE(QFile::exists(path)) << "nobody took it, and its connection has ended";
    const auto item = std::dynamic_pointer_cast<INDIBLOBItem>(rig.listener.item("CCD1.CCD1"));
    // After both updates the item keeps the last announced format, ".fits.z", and the announced
    // size.
    EXPECT_FALSE(item->downloading());
    EXPECT_EQ(item->format(), ".fits.z");
    EXPECT_EQ(item->size(), data.size());
}

// The BLOBs arrive as good, then not base64, good, zlib announced one byte short of what it
// inflates to, good, zlib announcing 2^40 bytes, and zlib-formatted text that is not zlib. Each
// bad one must clear the value. Putting a good BLOB before most of them shows that the old file is
// not reported again.
TEST(INDIClient, BadBLOBsClearTheValueInsteadOfReportingTheOldFile) {
    TemporarySettings settings;
    ClientRig rig;
    const QByteArray data = frame();
    const QByteArray packed = zlibCompressed(data);
    rig.feed(blobVector + oneBLOB("D", ".fits", data.size(), base64(data)) +
             oneBLOB("D", ".fits", 4, "@@not base64@@") + oneBLOB("D", ".fits", data.size(), base64(data)) +
             oneBLOB("D", ".fits.z", data.size() - 1, base64(packed)) +
             oneBLOB("D", ".fits", data.size(), base64(data)) +
             oneBLOB("D", ".fits.z", qint64(1) << 40, base64(packed)) +
             oneBLOB("D", ".fits.z", 100, base64("not zlib data")));
    QStringList updates = rig.listener.events().filter("updated CCD1.CCD1=");
    const QString good =
        "updated CCD1.CCD1=" + INDIBLOBFile::folder() + u'/' + rig.client->blobPrefix() + "D.fits";
    // This is how the listener records a BLOB without a value.
    const QString cleared = "updated CCD1.CCD1=<none>";
    EXPECT_EQ(updates, QStringList({good, cleared, good, cleared, good, cleared, cleared}));
}

// A server may send a BLOB longer than it announces (indiserver's ".fits.fz" frames carry padding
// past their last FITS block): only the announced bytes are the frame, also when the content is
// written out in pieces while it arrives. Shorter content is kept as it came.
TEST(INDIClient, BLOBsKeepOnlyTheAnnouncedBytes) {
    // The device name carries the process id, so its files do not meet those of another test run
    // in the shared folder.
    TemporarySettings settings;
    const std::string device = "Padded" + std::to_string(::getpid());
    QByteArray big;
    for (int i = 0; i < (5 << 20); ++i)
        big.append(char((i * 13) % 241));
    // The first case sends 300000 bytes and announces 288000 (2880*100), keeping the first 288000.
    // The second sends 5 MiB and announces 4 MiB + 2880, keeping 4197184 bytes. The third sends
    // 1000 bytes and announces 2000, keeping all 1000. ".fits.fz" does not end in ".z", so none of
    // these content is inflated.
    const struct {
        const char *name;
        QByteArray sent;
        qint64 announced;
        QByteArray kept;
    } cases[] = {
        {"padded small frame", frame(), 2880 * 100, frame().left(2880 * 100)},
        {"padded frame written in pieces", big, (4 << 20) + 2880, big.left((4 << 20) + 2880)},
        {"short of its announcement", frame().left(1000), 2000, frame().left(1000)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so each BLOB belongs to a new client, and each client's stream
        // ends before the checks.
        ClientRig rig;
        rig.feed("<defBLOBVector device='" + device +
                 "' name='CCD1' group='Image' state='Idle' perm='ro'><defBLOB name='CCD1'/></defBLOBVector>" +
                 oneBLOB(device, ".fits.fz", c.announced, base64(c.sent, 72)));
        const auto item = std::dynamic_pointer_cast<INDIBLOBItem>(rig.listener.item("CCD1.CCD1"));
        ASSERT_TRUE(item && item->value());
        // Reads the newest record of the path the item reports, so its content is what the file
        // held when its update was told.
        ASSERT_TRUE(rig.blobs.last(*item->value()));
        EXPECT_TRUE(rig.blobs.last(*item->value())->content == c.kept);
    }
}

// A server that gives each BLOB a new format cannot fill the folder: a device keeps its four newest
// files, one per format.
TEST(INDIClient, EachDeviceKeepsABoundedNumberOfBLOBFiles) {
    TemporarySettings settings;
    // Six BLOBs of 3 bytes ("abc"), with formats .f1 to .f6. The folder listing taken at the last
    // update must hold only .f3 to .f6.
    const std::string device = "Formats" + std::to_string(::getpid());
    std::string stream =
        "<defBLOBVector device='" + device +
        "' name='CCD1' group='Image' state='Idle' perm='ro'><defBLOB name='CCD1'/></defBLOBVector>";
    for (int i = 1; i <= 6; ++i)
        stream += oneBLOB(device, ".f" + std::to_string(i), 3, base64("abc"));
    ClientRig rig;
    rig.feed(stream);
    // This is the device's file name with no format; each kept file is this name followed by a dot
    // and its format.
    const QString base =
        INDIBLOBFile::fileName(rig.client->blobPrefix() + QString::fromStdString(device), QString());
    ASSERT_TRUE(rig.blobs.last());
    QStringList kept = rig.blobs.last()->folder.filter(QRegularExpression("^" + base + "\\."));
    kept.sort();
    EXPECT_EQ(kept, QStringList({base + ".f3", base + ".f4", base + ".f5", base + ".f6"}));
    // Checked after the stream ended: none of the device's files remain.
    EXPECT_EQ(QDir(INDIBLOBFile::folder()).entryList({base + ".*"}, QDir::Files | QDir::Hidden),
              QStringList())
        << "what nobody took goes with the connection";
}

TEST(INDIClient, HostileDeviceNamesAndFormatsNeverLeaveTheFolder) {
    TemporarySettings settings;
    ClientRig rig;
    const std::string hostile = "../../../tmp/evil name";
    // The device name climbs out with "../" and holds a space; the format starts with slashes and
    // has 100 z's. The second BLOB names the device "..", which was never defined.
    rig.feed("<defBLOBVector device='" + hostile +
             "' name='CCD1' group='G' state='Idle' perm='ro'>"
             "<defBLOB name='CCD1'/></defBLOBVector>" +
             oneBLOB(hostile, "/../../x" + std::string(100, 'z'), 3, base64("abc")) +
             oneBLOB("..", ".hidden", 3, base64("abc")));
    const QString folder = INDIBLOBFile::folder();
    const auto item = std::dynamic_pointer_cast<INDIBLOBItem>(rig.listener.item("CCD1.CCD1"));
    ASSERT_TRUE(item && item->value());
    const QFileInfo info(*item->value());
    // The file stays directly in the BLOB folder, wherever the name pointed.
    EXPECT_EQ(info.absolutePath(), QFileInfo(folder).absoluteFilePath());
    // Slashes and spaces become underscores, so the device gives ".._.._.._tmp_evil_name" and the
    // format gives "_.._.._x". The z's are cut to 24.
    EXPECT_EQ(info.fileName(), rig.client->blobPrefix() + QStringLiteral(".._.._.._tmp_evil_name_.._.._x") +
                                   QString(24, u'z'));
    // Leading dots are stripped, so no hidden file is made. An empty name and format give "blob".
    EXPECT_EQ(INDIBLOBFile::fileName("..", ".hidden"), QStringLiteral("hidden"));
    EXPECT_EQ(INDIBLOBFile::fileName("", ""), QStringLiteral("blob"));
}

// A server's names and values may be of megabytes: a log line quotes the first 64 characters of
// each and says how long it was. A device of a 60,000-character name was logged whole at every
// change.
TEST(INDIClient, LogLinesQuoteOnlyAPrefixOfWhatTheServerSent) {
    TemporarySettings settings;
    const struct {
        QString text, quoted;
    } cases[] = {
        {QString(64, u'a'), QString(64, u'a')},
        {QString(65, u'a'), QString(64, u'a') + QStringLiteral("… (65 characters)")},
        // A character of two UTF-16 units is never cut in half.
        {QString(63, u'a') + QStringLiteral("\U0001F52D") + QStringLiteral("b"),
         QString(63, u'a') + QStringLiteral("… (66 characters)")},
        {QString(), QString()},
    };
    // At 64 characters the text is quoted whole; past that it is cut to 64 and given its length.
    // 63 a's, a two-unit emoji and a "b" make 66 UTF-16 units. Cutting at 64 would split the
    // emoji, so only the 63 a's are kept, while the length is still counted in units. Empty stays
    // empty.
    for (const auto &c : cases)
        EXPECT_EQ(indiQuoted(c.text), c.quoted) << c.text.size();

    LogCapture log;
    ClientRig rig;
    const std::string device(60000, 'd'), element(30000, 'e');
    // A BLOB whose file cannot be made (its device's name is too long for one), and an element
    // inside a member.
    rig.feed("<defBLOBVector device='" + device +
             "' name='CCD1' group='G' state='Idle' perm='ro'><defBLOB name='CCD1'/></defBLOBVector>" +
             oneBLOB(device, ".fits", 3, base64("abc")) + "<setBLOBVector device='" + device +
             "' name='CCD1' state='Ok'><oneBLOB name='CCD1' size='3' format='.fits'><" + element +
             "/>YWJj</oneBLOB></setBLOBVector>");
    // The device name must be quoted short in at least two lines, and the 30000-character element
    // in exactly one. No log line may reach 1000 characters. On failure, the first 3000 characters
    // of the log are printed.
    const QStringList lines = log.lines();
    EXPECT_GE(lines.filter(QString(64, u'd') + QStringLiteral("… (60000 characters)")).size(), 2)
        << qPrintable(lines.join(u'\n').left(3000));
    EXPECT_EQ(lines.filter(QString(64, u'e') + QStringLiteral("… (30000 characters)")).size(), 1);
    for (const QString &line : lines)
        EXPECT_LT(line.size(), 1000) << qPrintable(line.left(200));
}

namespace {
// Keeps only weak references to what the client announces, so it holds nothing alive itself.
class WeakListener : public INDIClientDelegate {
public:
    // Only these three notifications are overridden; the others use the base class's versions.
    void added(const std::shared_ptr<INDIDevice> &device) override { devices.push_back(device); }
    void defined(const std::shared_ptr<INDIItem> &item) override { items.push_back(item); }
    void definedProperty(const std::shared_ptr<INDIProperty> &property) override {
        properties.push_back(property);
    }

    std::vector<std::weak_ptr<INDIDevice>> devices;
    std::vector<std::weak_ptr<INDIProperty>> properties;
    std::vector<std::weak_ptr<INDIItem>> items;
};

// The part files of the client's BLOBs of that device.
QStringList partFiles(const INDIClient &client, const QString &device) {
    // Files named like the device's ".fits" BLOB file followed by any further suffix: the pieces a
    // BLOB in progress leaves.
    return QDir(INDIBLOBFile::folder())
        .entryList({INDIBLOBFile::fileName(client.blobPrefix() + device, ".fits") + ".*"},
                   QDir::Files | QDir::Hidden);
}
} // namespace

// A stream that ends, however it ends, frees its client and every device, property and item it
// defined, and leaves no part of a BLOB it was receiving (neither its file nor its buffer).
TEST(INDIClient, AnEndedStreamFreesItsClientTreeAndPartBLOB) {
    // Each case uses its own controller, listener and client, so each client's references are
    // checked on their own.
    TemporarySettings settings;
    QFile find(QStringLiteral(QB_SOURCE_DIR "/tests/INDIDriver/fuzz-finds/"
                                            "indi-stream-ends-inside-defSwitchVector.bin"));
    ASSERT_TRUE(find.open(QIODevice::ReadOnly));
    const std::string device = "LeakProbe" + std::to_string(::getpid());
    const QByteArray data = frame();
    const std::string blobs = "<defBLOBVector device='" + device +
                              "' name='CCD1' group='Image' state='Idle' perm='ro'><defBLOB name='CCD1'/>"
                              "</defBLOBVector>";
    // Every case defines exactly one device. The BLOB case cuts the 400000-character base64 at
    // 200000 and never closes the element, so the input ends in the middle of a BLOB.
    const struct {
        const char *name;
        std::string stream;
        int devices;
    } cases[] = {
        // The fuzz input's first byte is its read size; the stream follows.
        {"fuzz find: ends inside a device's first vector", find.readAll().mid(1).toStdString(), 1},
        {"a closed empty vector", "<defSwitchVector device='Simu'></defSwitchVector>", 1},
        {"a whole tree", connection + exposure + blobVector, 1},
        {"ends inside a BLOB",
         blobs + "<setBLOBVector device='" + device + "' name='CCD1' state='Ok'><oneBLOB name='CCD1' size='" +
             std::to_string(data.size()) + "' format='.fits'>" + base64(data).substr(0, 200000),
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WeakListener listener;
        INDIController controller{true, [](QKServiceBrowser::Events) { return nullptr; }};
        controller.addDelegate(&listener);
        // The stream has no socket, and it is closed before parsing; all input comes from the
        // memory source.
        auto client = std::make_shared<INDIClient>(&controller, QStringLiteral("leak.example.org"), 7624,
                                                   std::make_shared<QKStream>(), true);
        client->stream()->close();
        INDIParser parser(std::make_unique<XMLMemorySource>(c.stream, 8));
        parser.parseWithDelegate(*client);
        controller.removeDelegate(&listener);
        // Checked while the client is still alive: the part file must already be gone when the
        // stream ends, not only when the client is destroyed.
        EXPECT_TRUE(partFiles(*client, QString::fromStdString(device)).isEmpty());
        const std::weak_ptr<INDIClient> weak = client;
        // Dropping this last local reference must free the client; nothing else, the controller
        // included, may hold it.
        client.reset();
        EXPECT_TRUE(weak.expired());
        ASSERT_EQ(int(listener.devices.size()), c.devices);
        for (const auto &d : listener.devices)
            EXPECT_TRUE(d.expired());
        for (const auto &p : listener.properties)
            EXPECT_TRUE(p.expired());
        for (const auto &i : listener.items)
            EXPECT_TRUE(i.expired());
    }
}
