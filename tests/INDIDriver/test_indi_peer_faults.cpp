// Faults found against real and hostile INDI peers, one case each: indiserver's CCD simulator (alone,
// and behind a chained server of ours while the driver runs as another user), and raw servers that
// send what no honest server would (hundreds of devices, BLOBs without a size or with a lying one,
// an element inside a BLOB), a server closing the connection, and typed-in servers that must outlive
// the program without the preferences sheet. Each case names what the observer would have lost.

#include "../simulators/SimulatorRecorders.h"
#include "INDITestSupport.h"
#include "QBTestSupport.h"

#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIBLOBFile.h"
#include "INDIDriver/INDICamera.h"
#include "INDIDriver/INDICameraDriver.h"
#include "INDIDriver/INDIClient.h"
#include "INDIDriver/INDIController.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <ostream>

// A namespace of its own: the test programs compile their sources in unity batches.
namespace indipeerfaults {
const QString ccd = QStringLiteral("CCD Simulator");
const QString ccdAlias = QStringLiteral("CCD Simulator [local]");

// A BLOB vector of device `device`, defined, then one BLOB in it; `size` < 0 announces none.
QByteArray blobDefinition(const QByteArray &device) {
    return "<defBLOBVector device='" + device +
           "' name='CCD1' group='Image' state='Idle' perm='ro'><defBLOB name='CCD1'/></defBLOBVector>\n";
}
QByteArray blob(const QByteArray &device, const QByteArray &content, qint64 size,
                const QByteArray &inside = {}) {
    const QByteArray encoded = content.toBase64();
    const QByteArray announced = size < 0 ? QByteArray() : " size='" + QByteArray::number(size) + "'";
    return "<setBLOBVector device='" + device + "' name='CCD1' state='Ok'><oneBLOB name='CCD1'" + announced +
           " format='.fits'>" + encoded.left(encoded.size() / 2) + inside + encoded.mid(encoded.size() / 2) +
           "</oneBLOB></setBLOBVector>\n";
}
QByteArray bytes(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 7) % 251);
    return data;
}

class PeerFaults;
struct Case {
    const char *name;
    std::function<void(PeerFaults &)> run;
};
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class PeerFaults : public ::testing::TestWithParam<Case> {
public:
    void TearDown() override {
        camera_.reset();
        driver_.reset();
        if (controller_) {
            controller_->removeDelegate(&listener);
            controller_.reset();
        }
        INDIBLOBFile::setFolderBounds({});
    }

    // A connection manager (no Bonjour) with the recording listener; `blobLimit` 0 keeps the client's.
    INDIController &controller(qint64 blobLimit = 0) {
        if (!controller_) {
            controller_ =
                std::make_unique<INDIController>(true, [](QKServiceBrowser::Events) { return nullptr; });
            if (blobLimit > 0)
                controller_->setBLOBLimit(blobLimit);
            controller_->addDelegate(&listener);
        }
        return *controller_;
    }
    void destroyController() {
        camera_.reset();
        driver_.reset();
        controller_->removeDelegate(&listener);
        controller_.reset();
    }

    // Skips unless indiserver can run here; settings say "localhost" is this computer.
    bool peersAvailable(INDIServerPeer &peer) {
        const QString why = peer.unavailable();
        if (!why.isEmpty()) {
            skipped = why;
            return false;
        }
        usePrivateTemporaryFolder();
        standardDefaults().initialize();
        return true;
    }

    // Connects the camera panel's driver and the CCD simulator of the server on `port`, as the
    // camera panel does, and waits for the server's confirmation.
    std::shared_ptr<INDICamera> connectCamera(int port) {
        driver_ = std::make_unique<INDICameraDriver>(&driverPanel, &controller());
        EXPECT_TRUE(controller().addTypedServer(QStringLiteral("localhost"), QString::number(port)));
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(controller().lock());
                camera_ = driver_->device(ccdAlias);
                return camera_ && camera_->mask() & INDICamera::interfaceBit;
            },
            sanitizerBound(30000)));
        if (!camera_)
            return nullptr;
        camera_->connect(&panel);
        // "Connected" reaches the panel through the main thread's queue.
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const Recorded &r : panel.reports(Report::Connected))
                    if (r.flag)
                        return true;
                return false;
            },
            sanitizerBound(30000)));
        // The server defines the sensor once connected.
        EXPECT_TRUE(waitUntil([&] { return camera_->resolution().height > 0; }, sanitizerBound(30000)));
        return camera_;
    }

    // Takes `count` exposures one after the other; the number that ended with a frame.
    int expose(int count) {
        int frames = 0;
        for (int i = 0; i < count; ++i) {
            const size_t before = panel.count(Report::Image);
            const size_t failedBefore = failures();
            camera_->startExposureDarkPreview(0.2, false, false);
            EXPECT_TRUE(
                waitUntil([&] { return panel.count(Report::Image) > before || failures() > failedBefore; },
                          sanitizerBound(60000)))
                << "exposure " << i;
            const auto images = panel.reports(Report::Image);
            if (images.size() > before && images.back().image)
                ++frames;
        }
        return frames;
    }
    size_t failures() const {
        size_t n = 0;
        for (const Recorded &r : panel.reports(Report::Error))
            n += r.flag ? 1 : 0;
        return n;
    }
    QStringList notices() const {
        QStringList texts;
        for (const Recorded &r : panel.reports(Report::Error))
            if (!r.flag)
                texts << r.message;
        return texts;
    }

    // A raw server that the manager connects to; waits until it was asked for its properties.
    void connectRaw(FakeServer &server) {
        ASSERT_TRUE(controller().addTypedServer(QStringLiteral("127.0.0.1"), QString::number(server.port())));
        ASSERT_TRUE(server.waitForReceived("<getProperties"));
    }
    // The BLOB files of devices whose names begin with `prefix` now in the folder.
    static QStringList filesOf(const QString &prefix) {
        return QDir(INDIBLOBFile::folder())
            .entryList({prefix + QStringLiteral("*")}, QDir::Files | QDir::Hidden);
    }

    QString skipped;
    TemporarySettings settings;
    TimeScale scale{0.05};
    RecordingListener listener;
    RecordingDriverDelegate driverPanel;
    RecordingCameraDelegate panel;

private:
    std::unique_ptr<INDIController> controller_;
    std::unique_ptr<INDICameraDriver> driver_;
    std::shared_ptr<INDICamera> camera_;
};

// The simulator defines its sensor as 0 x 0 and reports the size in an update: every exposure
// asked for a 0 x 0 frame, which the driver refused with "Invalid frame requested" (a message to
// every client).
void wholeSensorFrame(PeerFaults &t) {
    INDIServerPeer peer({QStringLiteral("indi_simulator_ccd")});
    if (!t.peersAvailable(peer))
        return;
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(t.connectCamera(peer.port()));
    standardDefaults().setBoolForKey(false, "useINDILocalUploadMode");
    EXPECT_EQ(t.expose(2), 2);
    EXPECT_EQ(t.listener.events().filter(QStringLiteral("Invalid frame")), QStringList());
    EXPECT_EQ(t.failures(), 0u);
}

// The driver runs under a server of another user; ours chains it. The server we talk to is ours, so
// local upload is tried, and the driver cannot write into our private folder: the exposure failed
// on the server and no frame came.
void chainedServerOfAnotherUser(PeerFaults &t) {
    if (::getuid() != 0) {
        t.skipped = QStringLiteral("needs root to run a server as another user");
        return;
    }
    INDIServerPeer theirs({QStringLiteral("indi_simulator_ccd")});
    if (!t.peersAvailable(theirs))
        return;
    theirs.runAs(65534);
    ASSERT_TRUE(theirs.start());
    INDIServerPeer ours({ccd + QStringLiteral("@localhost:") + QString::number(theirs.port())});
    ASSERT_TRUE(ours.start());
    standardDefaults().setBoolForKey(true, "useINDILocalUploadMode");
    ASSERT_TRUE(t.connectCamera(ours.port()));
    EXPECT_EQ(t.expose(2), 2) << t.notices().join(" | ").toStdString();
    EXPECT_EQ(t.failures(), 0u);
    const QStringList notices = t.notices();
    ASSERT_EQ(notices.size(), 1) << notices.join(" | ").toStdString();
    EXPECT_TRUE(notices[0].contains(QStringLiteral("over the connection"))) << notices[0].toStdString();
}

// 500 devices each send one BLOB that nobody takes: the folder kept every file, and kept them after
// the connection ended and after the program ended.
void folderBoundedAsAWhole(PeerFaults &t) {
    INDIBLOBFile::setFolderBounds({20, 20 * 3000});
    const QString prefix = QStringLiteral("Many%1-").arg(::getpid());
    for (const bool endedByServer : {true, false}) {
        SCOPED_TRACE(endedByServer ? "the server closes" : "the program ends");
        FakeServer server;
        t.connectRaw(server);
        QByteArray stream;
        for (int i = 0; i < 500; ++i) {
            const QByteArray device = (prefix + QString::number(i)).toUtf8();
            stream += blobDefinition(device) + blob(device, bytes(2000 + i % 3 * 1000), -1);
        }
        ASSERT_TRUE(server.send(stream));
        ASSERT_TRUE(waitUntil([&] { return t.listener.count(QStringLiteral("updated CCD1.CCD1=/")) >= 500; },
                              sanitizerBound(30000)));
        const QStringList kept = PeerFaults::filesOf(prefix);
        EXPECT_LE(kept.size(), 20);
        EXPECT_GE(kept.size(), 10) << "the newest stay until the bounds are reached";
        qint64 total = 0;
        for (const QString &file : kept)
            total += QFileInfo(INDIBLOBFile::folder() + u'/' + file).size();
        EXPECT_LE(total, 20 * 3000);
        if (endedByServer) {
            server.drop();
            // Removed once the listeners have been told of the end.
            EXPECT_TRUE(waitUntil([&] { return PeerFaults::filesOf(prefix).isEmpty(); }))
                << PeerFaults::filesOf(prefix).join(", ").toStdString();
        } else {
            t.destroyController();
            EXPECT_EQ(PeerFaults::filesOf(prefix), QStringList());
        }
        t.listener.clear();
    }
}

// A BLOB without a size was written whole whatever its length, and a size attribute could announce
// anything: both are held to the client's BLOB limit (1 MiB here), refused whole beyond it.
void blobHeldToTheClientLimit(PeerFaults &t) {
    const qint64 limit = 1 << 20;
    FakeServer server;
    t.controller(limit);
    t.connectRaw(server);
    const struct {
        const char *what;
        qint64 sent, announced;
        bool kept;
    } cases[] = {
        {"no size, within the limit", limit / 2, -1, true},
        {"no size, past the limit", limit + 4096, -1, false},
        {"a size past the limit, content past it too", 2 * limit, qint64(1) << 60, false},
        {"a size past the limit, content within it", limit / 4, qint64(1) << 60, true},
        {"a size within the limit, padded content cut to it", 2 * limit, 1000, true},
    };
    ASSERT_TRUE(server.send(blobDefinition("Big")));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        t.listener.clear();
        ASSERT_TRUE(server.send(blob("Big", bytes(c.sent), c.announced)));
        ASSERT_TRUE(waitUntil([&] { return t.listener.has(QStringLiteral("updated CCD1.CCD1="), true); },
                              sanitizerBound(20000)));
        const auto item =
            std::dynamic_pointer_cast<INDIBLOBItem>(t.listener.item(QStringLiteral("CCD1.CCD1")));
        ASSERT_TRUE(item);
        EXPECT_EQ(bool(item->value()), c.kept);
        if (item->value()) {
            EXPECT_LE(QFileInfo(*item->value()).size(), limit);
            QFile::remove(*item->value());
        }
    }
}

// An element inside a oneBLOB took the BLOB's place: the BLOB was dropped without a word and an
// update of the property defined there was reported instead.
void elementInsideABLOB(PeerFaults &t) {
    FakeServer server;
    t.connectRaw(server);
    const QByteArray data = bytes(3000);
    ASSERT_TRUE(server.send(
        blobDefinition("Nest") +
        blob("Nest", data, data.size(),
             "<defNumberVector device='Nest' name='X' group='G' state='Idle' perm='ro'>"
             "<defNumber name='N' format='%g' min='0' max='9' step='1'>7</defNumber></defNumberVector>") +
        "<message device='Nest' message='after'/>\n"));
    ASSERT_TRUE(waitUntil([&] { return t.listener.has(QStringLiteral("message Nest: after")); }));
    const QStringList events = t.listener.events();
    EXPECT_EQ(events.filter(QStringLiteral("X.N")), QStringList()) << events.join(" | ").toStdString();
    const QStringList updates = events.filter(QStringLiteral("updated "));
    ASSERT_EQ(updates.size(), 1) << events.join(" | ").toStdString();
    EXPECT_TRUE(updates[0].startsWith(QStringLiteral("updated CCD1.CCD1=/"))) << updates[0].toStdString();
}

// A server that closed the connection was reported as "no document tag found".
void serverClosedTheConnection(PeerFaults &t) {
    FakeServer server;
    t.connectRaw(server);
    server.drop();
    EXPECT_TRUE(waitUntil([&] {
        return t.listener.has(
            QStringLiteral("disconnected Disconnected from 127.0.0.1: the server closed the connection"));
    }));
    EXPECT_EQ(t.listener.events().filter(QStringLiteral("no document tag")), QStringList());
}

// A server typed into the panel was kept only when the preferences sheet was confirmed.
void typedServerKeptAtOnce(PeerFaults &t) {
    // Nothing listens on these ports: the servers stay wanted, which is all this case needs.
    const int first = freePort(), second = freePort();
    const auto added = t.controller().addTypedServer(QStringLiteral("127.0.0.1"), QString::number(first));
    ASSERT_TRUE(added);
    t.controller().addTypedServer(QStringLiteral("localhost"), QString::number(second));
    EXPECT_EQ(standardDefaults().stringForKey(QStringLiteral("indiName1")), QStringLiteral("127"));
    EXPECT_EQ(standardDefaults().stringForKey(QStringLiteral("indiDomain1")), QStringLiteral("0.0.1."));
    EXPECT_EQ(standardDefaults().integerForKeyDefaultValue(QStringLiteral("indiPort1"), 0), first);
    EXPECT_EQ(standardDefaults().stringForKey(QStringLiteral("indiName2")), QStringLiteral("localhost"));
    ASSERT_TRUE(t.controller().removeTypedServer(added));
    EXPECT_EQ(standardDefaults().stringForKey(QStringLiteral("indiName1")), QStringLiteral("localhost"));
    EXPECT_FALSE(standardDefaults().stringForKey(QStringLiteral("indiName2")));
    t.destroyController();
    // The next launch restores what was typed in.
    t.controller().initialize();
    const auto rows = t.controller().rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].record->host(), QStringLiteral("localhost"));
    EXPECT_EQ(rows[0].record->port, -second);
}

const Case cases[] = {
    {"WholeSensorFrameFromTheCCDSimulator", wholeSensorFrame},
    {"LocalUploadThroughAChainedServerOfAnotherUser", chainedServerOfAnotherUser},
    {"UploadFolderBoundedAsAWholeAndClearedAtTheEnd", folderBoundedAsAWhole},
    {"BLOBHeldToTheClientLimit", blobHeldToTheClientLimit},
    {"ElementInsideABLOBIsSkipped", elementInsideABLOB},
    {"ServerClosedTheConnection", serverClosedTheConnection},
    {"TypedServerKeptWithoutThePreferencesSheet", typedServerKeptAtOnce},
};
} // namespace indipeerfaults

using indipeerfaults::PeerFaults;

TEST_P(PeerFaults, IsMended) {
    GetParam().run(*this);
    if (!skipped.isEmpty())
        GTEST_SKIP() << skipped.toStdString();
}

INSTANTIATE_TEST_SUITE_P(INDI, PeerFaults, ::testing::ValuesIn(indipeerfaults::cases),
                         [](const ::testing::TestParamInfo<indipeerfaults::Case> &info) {
                             return std::string(info.param.name);
                         });
