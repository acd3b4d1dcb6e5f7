// Faults found against real and hostile INDI peers, one case each: indiserver's CCD simulator (alone,
// and behind a chained server of ours while the driver runs as another user), and raw servers that
// send what no honest server would (hundreds of devices, BLOBs without a size or with a lying one,
// an element inside a BLOB, a BLOB of more than a gigabyte of text), a server closing the connection,
// two servers offering one device name, a camera whose sensor changes size, and typed-in servers that
// must outlive the program. Each case names what the observer would have lost.

#include "../simulators/SimulatorRecorders.h"
#include "INDITestSupport.h"
#include "QBLogCapture.h"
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
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <tuple>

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

// The CCD simulator saves its settings (its sensor size among them) under the home folder, and every
// later simulator of the test process loads them: a case that changes them removes them once its
// servers have stopped (made before the servers, it goes after them).
struct SimulatorSettingsRemoved {
    ~SimulatorSettingsRemoved() {
        QFile::remove(serverHomeFolder() + QStringLiteral("/.indi/CCD Simulator_config.xml"));
    }
};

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
        camera_ = connectCamera(port, panel);
        return camera_;
    }
    // The same for one of several servers, each camera with a panel of its own.
    std::shared_ptr<INDICamera> connectCamera(int port, RecordingCameraDelegate &to) {
        if (!driver_)
            driver_ = std::make_unique<INDICameraDriver>(&driverPanel, &controller());
        EXPECT_TRUE(controller().addTypedServer(QStringLiteral("localhost"), QString::number(port)));
        std::shared_ptr<INDICamera> camera;
        EXPECT_TRUE(waitUntil(
            [&] {
                // A client's list lock comes before the manager's lock, never after it.
                const std::shared_ptr<INDIDevice> device = ccdOf(port);
                std::lock_guard lock(controller().lock());
                camera = device ? driver_->device(device) : nullptr;
                return camera && camera->mask() & INDICamera::interfaceBit;
            },
            sanitizerBound(30000)));
        if (!camera)
            return nullptr;
        camera->connect(&to);
        // "Connected" reaches the panel through the main thread's queue.
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const Recorded &r : to.reports(Report::Connected))
                    if (r.flag)
                        return true;
                return false;
            },
            sanitizerBound(30000)));
        // The server defines the sensor once connected.
        EXPECT_TRUE(waitUntil([&] { return camera->resolution().height > 0; }, sanitizerBound(30000)));
        return camera;
    }
    // The CCD simulator's device of the server on `port`, as our client holds it. Not to be called
    // holding the manager's lock.
    std::shared_ptr<INDIDevice> ccdOf(int port) {
        for (const auto &client : controller().clients())
            if (client->port() == port)
                return client->device(ccd);
        return nullptr;
    }

    // The size of the frame the panel received last; 0 x 0 when none came.
    static std::pair<int, int> lastFrameSize(const RecordingCameraDelegate &from) {
        const auto images = from.reports(Report::Image);
        if (images.empty() || !images.back().image)
            return {0, 0};
        return {int(images.back().image->width()), int(images.back().image->height())};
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
        // Each client begins its file names with a prefix of its own.
        return QDir(INDIBLOBFile::folder())
            .entryList({QStringLiteral("*_") + prefix + QStringLiteral("*")}, QDir::Files | QDir::Hidden);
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
// Each file removed to keep the bounds was a log line of its own: 480 lines for one burst.
void folderBoundedAsAWhole(PeerFaults &t) {
    INDIBLOBFile::setFolderBounds({20, 20 * 3000});
    const QString prefix = QStringLiteral("Many%1-").arg(::getpid());
    for (const bool endedByServer : {true, false}) {
        SCOPED_TRACE(endedByServer ? "the server closes" : "the program ends");
        LogCapture log;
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
        EXPECT_EQ(log.lines().filter(QStringLiteral("The BLOB folder is full")).size(), 1)
            << log.lines().filter(QStringLiteral("BLOB folder")).mid(0, 3).join(" | ").toStdString();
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
    // A BLOB dropped for its size is said in the log, once: one just over the limit (1,025 MiB at
    // the 1 GiB default, here scaled down) was found too large only in its last bytes and dropped
    // without a word.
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
        {"a size and content a 1024th past the limit", limit + limit / 1024, limit + limit / 1024, false},
    };
    ASSERT_TRUE(server.send(blobDefinition("Big")));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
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
        EXPECT_EQ(
            log.lines().filter(QStringLiteral("larger than the 1048576 bytes this client accepts")).size(),
            c.kept ? 0 : 1)
            << log.lines().join(" | ").toStdString();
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
    // What the settings file on disk holds now, as a program started after a crash would read it.
    const auto onDisk = [&](const QString &key) {
        return QSettings(t.settings.file(), QSettings::IniFormat).value(key).toString();
    };
    const auto added = t.controller().addTypedServer(QStringLiteral("127.0.0.1"), QString::number(first));
    ASSERT_TRUE(added);
    EXPECT_TRUE(waitUntil([&] { return onDisk(QStringLiteral("indiName1")) == QStringLiteral("127"); }))
        << "the server typed in reached the disk only at exit";
    t.controller().addTypedServer(QStringLiteral("localhost"), QString::number(second));
    EXPECT_EQ(standardDefaults().stringForKey(QStringLiteral("indiName1")), QStringLiteral("127"));
    EXPECT_EQ(standardDefaults().stringForKey(QStringLiteral("indiDomain1")), QStringLiteral("0.0.1."));
    EXPECT_EQ(standardDefaults().integerForKeyDefaultValue(QStringLiteral("indiPort1"), 0), first);
    EXPECT_EQ(standardDefaults().stringForKey(QStringLiteral("indiName2")), QStringLiteral("localhost"));
    ASSERT_TRUE(t.controller().removeTypedServer(added));
    EXPECT_EQ(standardDefaults().stringForKey(QStringLiteral("indiName1")), QStringLiteral("localhost"));
    EXPECT_FALSE(standardDefaults().stringForKey(QStringLiteral("indiName2")));
    EXPECT_TRUE(waitUntil([&] {
        return onDisk(QStringLiteral("indiName1")) == QStringLiteral("localhost") &&
               onDisk(QStringLiteral("indiName2")).isEmpty();
    }));
    t.destroyController();
    // The next launch restores what was typed in.
    t.controller().initialize();
    const auto rows = t.controller().rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].record->host(), QStringLiteral("localhost"));
    EXPECT_EQ(rows[0].record->port, -second);
}

// A driver that reports a new sensor size (a camera changing its binning or sensor mode; the CCD
// simulator's own sensor settings here): every later exposure still asked for the size first
// reported, so frames came back cropped. The simulator also reports its pixel size (5.2 um) only in
// an update, after defining it as 0: the camera's pixel size, and with it our own device's CCD_INFO
// and the field of view sent to the telescope application, stayed 0.
void frameFollowsTheSensor(PeerFaults &t) {
    const SimulatorSettingsRemoved removed;
    INDIServerPeer peer({QStringLiteral("indi_simulator_ccd")});
    if (!t.peersAvailable(peer))
        return;
    ASSERT_TRUE(peer.start());
    standardDefaults().setBoolForKey(false, "useINDILocalUploadMode");
    const auto camera = t.connectCamera(peer.port());
    ASSERT_TRUE(camera);
    EXPECT_TRUE(waitUntil(
        [&] {
            const QKPizelSize pixel = camera->pixelSize();
            return std::abs(pixel.width - 5.2) < 0.01 && std::abs(pixel.height - 5.2) < 0.01;
        },
        sanitizerBound(20000)))
        << camera->pixelSize().width << " x " << camera->pixelSize().height;
    // Connected again, the simulator defines its sensor with the size it has (no longer 0 x 0 as at
    // its first connection), as a camera whose driver knows its sensor does.
    camera->disconnect();
    ASSERT_TRUE(waitUntil([&] { return t.listener.has(QStringLiteral("removedProperty CCD_INFO")); },
                          sanitizerBound(20000)));
    camera->connect(&t.panel);
    ASSERT_TRUE(waitUntil(
        [&] {
            int connected = 0;
            for (const Recorded &r : t.panel.reports(Report::Connected))
                connected += r.flag ? 1 : 0;
            return connected == 2;
        },
        sanitizerBound(30000)));
    const struct {
        const char *what;
        int sensorWidth, sensorHeight;
        std::optional<QKFrame> chosen; // set before the sensor changes
        int frameWidth, frameHeight;
    } steps[] = {
        // The simulator's sensor is 512 pixels or more each way.
        {"the sensor grows: the whole new sensor", 1600, 1200, std::nullopt, 1600, 1200},
        {"a subframe the user chose stays while it fits", 1280, 1024, QKFrame{700, 600, 400, 300}, 400, 300},
        {"a subframe that no longer fits gives the whole sensor", 1024, 768, std::nullopt, 1024, 768},
        {"the whole sensor again follows the sensor", 640, 512, std::nullopt, 640, 512},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.chosen)
            camera->setFrame(*step.chosen);
        const std::shared_ptr<INDIDevice> device = t.ccdOf(peer.port());
        ASSERT_TRUE(device);
        device->newNumberVector(QStringLiteral("SIMULATOR_SETTINGS"),
                                {{QStringLiteral("SIM_XRES"), double(step.sensorWidth)},
                                 {QStringLiteral("SIM_YRES"), double(step.sensorHeight)}});
        ASSERT_TRUE(waitUntil(
            [&] {
                const QKResolution sensor = camera->resolution();
                return sensor.width == step.sensorWidth && sensor.height == step.sensorHeight;
            },
            sanitizerBound(20000)));
        ASSERT_EQ(t.expose(1), 1);
        EXPECT_EQ(PeerFaults::lastFrameSize(t.panel), std::make_pair(step.frameWidth, step.frameHeight));
    }
    EXPECT_EQ(t.failures(), 0u);
}

// Two servers each run the CCD simulator, a camera on each takes frames at the same time. Keyed by
// their one alias ("CCD Simulator [local]"), the second camera replaced the first and took both
// servers' frames; and both connections wrote their frames to one file, so one camera took or
// deleted the other's frame.
void sameDeviceOnTwoServers(PeerFaults &t) {
    const SimulatorSettingsRemoved removed;
    INDIServerPeer first({QStringLiteral("indi_simulator_ccd")}),
        second({QStringLiteral("indi_simulator_ccd")});
    if (!t.peersAvailable(first))
        return;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    standardDefaults().setBoolForKey(false, "useINDILocalUploadMode");
    RecordingCameraDelegate otherPanel;
    const auto one = t.connectCamera(first.port(), t.panel);
    const auto two = t.connectCamera(second.port(), otherPanel);
    ASSERT_TRUE(one && two);
    ASSERT_NE(one, two);
    EXPECT_NE(one->name(), two->name());
    // Whole frames of two sizes: each frame tells whose it is, and frames of megabytes arrive at
    // nearly the same moment from both servers.
    for (const auto &[port, width, height] :
         {std::tuple{first.port(), 1280, 1024}, {second.port(), 1024, 768}})
        t.ccdOf(port)->newNumberVector(
            QStringLiteral("SIMULATOR_SETTINGS"),
            {{QStringLiteral("SIM_XRES"), double(width)}, {QStringLiteral("SIM_YRES"), double(height)}});
    ASSERT_TRUE(waitUntil([&] { return one->resolution().width == 1280 && two->resolution().width == 1024; },
                          sanitizerBound(20000)));
    const int rounds = 8;
    for (int i = 0; i < rounds; ++i) {
        one->startExposureDarkPreview(0.1, false, false);
        two->startExposureDarkPreview(0.1, false, false);
        ASSERT_TRUE(waitUntil(
            [&] {
                return t.panel.count(Report::Image) > size_t(i) &&
                       otherPanel.count(Report::Image) > size_t(i);
            },
            sanitizerBound(60000)))
            << "round " << i << ": " << t.panel.count(Report::Image) << " and "
            << otherPanel.count(Report::Image) << " frames";
    }
    for (const auto &[panel, width] :
         {std::pair<const RecordingCameraDelegate *, double>{&t.panel, 1280}, {&otherPanel, 1024}}) {
        const auto images = panel->reports(Report::Image);
        EXPECT_EQ(images.size(), size_t(rounds));
        for (const Recorded &r : images) {
            ASSERT_TRUE(r.image) << "a frame was lost";
            EXPECT_EQ(r.image->width(), width) << "a frame of the other camera";
        }
    }
    EXPECT_EQ(t.failures(), 0u);
    EXPECT_EQ(otherPanel.count(Report::Error), 0u);
}

// Two servers on this computer each run the CCD simulator: both cameras were offered as "CCD
// Simulator [local]", so the panel could choose only one of them. The second is told apart by its
// server's port; the first keeps the name a single server gives.
void sameNameCamerasOfferedApart(PeerFaults &t) {
    INDIServerPeer first({QStringLiteral("indi_simulator_ccd")}),
        second({QStringLiteral("indi_simulator_ccd")});
    if (!t.peersAvailable(first))
        return;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    RecordingCameraDelegate otherPanel;
    const auto one = t.connectCamera(first.port(), t.panel);
    const auto two = t.connectCamera(second.port(), otherPanel);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->name(), QStringLiteral("CCD Simulator [local]"));
    EXPECT_EQ(two->name(), QStringLiteral("CCD Simulator [local:%1]").arg(second.port()));
    QStringList offered;
    for (const auto &device : t.driverPanel.added)
        offered << device->name();
    offered.removeDuplicates();
    EXPECT_EQ(offered.size(), 2) << qPrintable(offered.join(u','));
}

// A BLOB's base64 is a third longer than the BLOB: one of more than 768 MiB ran past the
// tokenizer's 1 GiB bound on a run of text and ended the connection ("token too long": every
// device removed, then a reconnect) instead of being held to the client's limit. Here the limit is
// 1 MiB and the BLOB's text runs past 1 GiB: dropped whole, said in the log, and the connection
// goes on to the next BLOB.
void blobPastTheTextBound(PeerFaults &t) {
    const qint64 limit = 1 << 20;
    FakeServer server;
    t.controller(limit);
    LogCapture log;
    t.connectRaw(server);
    ASSERT_TRUE(server.send(blobDefinition("Huge") +
                            "<setBLOBVector device='Huge' name='CCD1' state='Ok'><oneBLOB name='CCD1' "
                            "format='.fits'>"));
    // "A" is valid base64 (zero bits); lines of 76 characters as a mail encoder writes them.
    QByteArray block;
    while (block.size() < (4 << 20) - 77)
        block += QByteArray(76, 'A') + '\n';
    const qint64 text = (qint64(1) << 30) + (8 << 20);
    for (qint64 sent = 0; sent < text; sent += block.size())
        ASSERT_TRUE(server.send(block)) << "the connection ended after " << sent << " bytes";
    const QByteArray kept = bytes(3000);
    ASSERT_TRUE(server.send("</oneBLOB></setBLOBVector>\n" + blob("Huge", kept, kept.size())));
    ASSERT_TRUE(waitUntil([&] { return t.listener.count(QStringLiteral("updated CCD1.CCD1=")) >= 2; },
                          sanitizerBound(60000)))
        << t.listener.events().filter(QStringLiteral("isconnected")).join(" | ").toStdString();
    const QStringList updates = t.listener.events().filter(QStringLiteral("updated CCD1.CCD1="));
    EXPECT_EQ(updates[0], QStringLiteral("updated CCD1.CCD1=<none>"));
    EXPECT_TRUE(updates[1].startsWith(QStringLiteral("updated CCD1.CCD1=/"))) << updates[1].toStdString();
    EXPECT_EQ(t.listener.events().filter(QStringLiteral("disconnected")), QStringList());
    EXPECT_EQ(t.listener.count(QStringLiteral("added Huge")), 1) << "the device was removed and added again";
    EXPECT_EQ(log.lines().filter(QStringLiteral("larger than the 1048576 bytes this client accepts")).size(),
              1)
        << log.lines().join(" | ").toStdString();
}

// Another client disconnects the camera at its server mid-exposure: the driver says so in state Idle,
// which the camera took for no word at all, so its panel waited for a frame that never came; and an
// abort then went to a driver that had dropped its abort switch with its connection, and was never
// answered.
void disconnectedAtTheServerFromOutside(PeerFaults &t) {
    INDIServerPeer peer({QStringLiteral("indi_simulator_ccd")});
    if (!t.peersAvailable(peer))
        return;
    ASSERT_TRUE(peer.start());
    standardDefaults().setBoolForKey(false, "useINDILocalUploadMode");
    const std::shared_ptr<INDICamera> camera = t.connectCamera(peer.port());
    ASSERT_TRUE(camera);
    camera->startExposureDarkPreview(600, false, false);
    ASSERT_TRUE(waitUntil([&] { return t.panel.count(Report::Remaining) > 0; }, sanitizerBound(30000)));

    QProcess other;
    other.start(QStringLiteral("indi_setprop"),
                {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                 QString::number(peer.port()), QStringLiteral("-t"), QStringLiteral("3"),
                 QStringLiteral("-s"), ccd + QStringLiteral(".CONNECTION.DISCONNECT=On")});
    ASSERT_TRUE(other.waitForStarted(10000));
    const auto disconnected = [&] {
        const auto said = t.panel.reports(Report::Connected);
        return !said.empty() && !said.back().flag;
    };
    ASSERT_TRUE(waitUntil(disconnected, sanitizerBound(30000))) << "the panel never heard of it";
    EXPECT_TRUE(waitUntil([&] { return other.state() == QProcess::NotRunning; }, sanitizerBound(30000)));
    EXPECT_EQ(t.panel.count(Report::Image), 0u);

    // Answered in the call: no server will.
    camera->abortExposure();
    const auto images = t.panel.reports(Report::Image);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_FALSE(images.back().image);
}

const Case cases[] = {
    {"WholeSensorFrameFromTheCCDSimulator", wholeSensorFrame},
    {"LocalUploadThroughAChainedServerOfAnotherUser", chainedServerOfAnotherUser},
    {"UploadFolderBoundedAsAWholeAndClearedAtTheEnd", folderBoundedAsAWhole},
    {"BLOBHeldToTheClientLimit", blobHeldToTheClientLimit},
    {"ElementInsideABLOBIsSkipped", elementInsideABLOB},
    {"ServerClosedTheConnection", serverClosedTheConnection},
    {"TypedServerKeptWithoutThePreferencesSheet", typedServerKeptAtOnce},
    {"RequestedFrameFollowsTheSensorOfTheCCDSimulator", frameFollowsTheSensor},
    {"SameDeviceOnTwoServersKeepsItsFrames", sameDeviceOnTwoServers},
    {"SameNameCamerasOnTwoServersAreOfferedApart", sameNameCamerasOfferedApart},
    {"BLOBPastTheTextBoundIsDroppedAndTheConnectionStays", blobPastTheTextBound},
    {"DisconnectedAtTheServerFromOutsideIsHeardAndAnAbortEndsAtOnce", disconnectedAtTheServerFromOutside},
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
