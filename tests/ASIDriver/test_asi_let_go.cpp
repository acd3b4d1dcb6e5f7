// A ZWO camera or EFW filter wheel that stops answering is let go of: over the kits' emulators gone
// silent at one step (open, download, cooler poll, wheel move), a disconnect followed at once by a
// connect sees the old connection's close reach the camera before the new connection's open (a
// wheel's old handle is closed once its report exchange ends), and once the device answers again
// the new connection works. No device transfer runs on the main thread, the driver's listing
// included. How long the new open took to reach the device, in device seconds, is logged and
// recorded as a figure, never a bound (a loaded machine schedules the lanes late). A camera whose
// open fails leaves one message naming the kit's reason.

#include "ASIDriver/ASICamera.h"
#include "ASIDriver/ASICameraDriver.h"
#include "ASIDriver/ASIFilterWheel.h"
#include "ASITestCameras.h"
#include "EFWWheelEmulator.h"
#include "RecordingDelegate.h"
#include "StallChecks.h"
#include "ZwoTestSupport.h"

#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDeviceLane.h"
#include "QBTestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Silent { AtOpen, DuringDownload, DuringCoolerPoll, DuringWheelMove };

struct LetGoCase {
    std::string name;
    int productId; // 0: the EFW wheel
    Silent when;
};

void PrintTo(const LetGoCase &c, std::ostream *out) {
    *out << c.name;
}

// Device time runs at half speed, so that a silent device's shortest time-out (a camera request,
// half a second of device time: a whole second here) outlasts a loaded machine's scheduling.
constexpr double kScale = 2.0;
// Without the bound (sanitizer builds) the step must still end.
constexpr int kEndsAtAllMs = 20000;
constexpr int kFirstGenPid = 0x120A; // loads its firmware at open

class ASILetGo : public ZwoKitTest, public ::testing::WithParamInterface<LetGoCase> {
protected:
    void SetUp() override {
        ZwoKitTest::SetUp();
        prepareASIBridgeTest();
    }
    void TearDown() override {
        setSilent(false);
        if (camera)
            camera->disconnect();
        if (wheel)
            wheel->disconnect();
        // Every device closes on its own lane: let each close end before the emulators go.
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
        camera.reset();
        wheel.reset();
        cameras.reset();
        wheels.reset();
        ZwoKitTest::TearDown();
    }

    void plug() {
        if (GetParam().productId == 0) {
            wheelEmulator = std::make_shared<EmulatedEFWWheel>(5, 1);
            bus.plug(wheelEmulator);
            wheels = std::make_unique<ASIFilterWheelDriver>(&panel);
            wheel = std::dynamic_pointer_cast<QKFilterWheel>(panel.addedDevices().at(0));
            name = wheel->name();
        } else {
            cameraDevice = &emulator.plug(GetParam().productId, 1, {1});
            cameras = std::make_unique<ASICameraDriver>(&panel);
            // Listed on the driver's lane, announced from the main thread.
            ASSERT_TRUE(waitUntil([&] { return !panel.addedDevices().empty(); }, kEndsAtAllMs));
            camera = std::dynamic_pointer_cast<QKCamera>(panel.addedDevices().at(0));
            name = camera->name();
        }
    }

    void connect() {
        if (camera)
            camera->connect(&panel);
        else
            wheel->connect(&panel);
    }
    void disconnect() {
        if (camera)
            camera->disconnect();
        else
            wheel->disconnect();
    }

    void setSilent(bool silent) {
        if (wheelEmulator)
            wheelEmulator->setSilent(silent);
        else if (cameraDevice)
            emulator.setSilent(*cameraDevice, silent);
    }
    int silentTransfers() {
        return wheelEmulator ? wheelEmulator->silentExchanges() : emulator.silentTransfers(*cameraDevice);
    }
    void goSilentAndWait() {
        setSilent(true);
        ASSERT_TRUE(waitUntil([&] { return silentTransfers() > 0; }, kEndsAtAllMs));
    }
    // Opens of the device so far (the kit's libusb open, or hidapi's open of the wheel's path).
    int opens() {
        if (wheelEmulator)
            return bus.count("hid_open_path " + wheelEmulator->path);
        int n = 0;
        emulator.with(*cameraDevice, [&](ZwoCameraEmulator::Device &d) { n = d.opens; });
        return n;
    }
    // When the device was last opened, if it was.
    std::optional<std::chrono::steady_clock::time_point> lastOpen() {
        if (wheelEmulator)
            return bus.lastTimeOf("hid_open_path " + wheelEmulator->path);
        std::optional<std::chrono::steady_clock::time_point> at;
        emulator.with(*cameraDevice, [&](ZwoCameraEmulator::Device &d) {
            if (!d.openTimes.empty())
                at = d.openTimes.back();
        });
        return at;
    }
    // The hidapi calls made so far (the wheel), to tell the calls made after a moment.
    size_t callsSoFar() { return wheelEmulator ? bus.calls().size() : 0; }
    // Whether the wheel's handle was closed among the calls after the first `callsBefore`. The kit
    // closes a handle whose report exchange is still under way once that exchange ends, so the new
    // connection's open may come first.
    bool wheelClosedSince(size_t callsBefore) {
        const std::vector<std::string> calls = bus.calls();
        return std::find(calls.begin() + ptrdiff_t(std::min(callsBefore, calls.size())), calls.end(),
                         std::string("hid_close")) != calls.end();
    }
    // Whether the camera's first close since `asked` reached it before its first open since then.
    ::testing::AssertionResult cameraClosedBeforeReopened(StallClock::time_point asked) {
        std::optional<StallClock::time_point> closed, opened;
        emulator.with(*cameraDevice, [&](ZwoCameraEmulator::Device &d) {
            for (const auto &at : d.closes)
                if (at >= asked && !closed)
                    closed = at;
            for (const auto &at : d.openTimes)
                if (at >= asked && !opened)
                    opened = at;
        });
        if (!closed)
            return ::testing::AssertionFailure() << "the camera was never closed";
        if (!opened || *opened < *closed)
            return ::testing::AssertionFailure() << "the camera was opened again before its close";
        return ::testing::AssertionSuccess();
    }
    int connections() { return int(panel.events().count(name + " connected 1")); }
    int transfersOnMainThread() {
        return wheelEmulator ? bus.exchangesOn(mainThread) : emulator.transfersOn(mainThread);
    }

    TimeScale scale{kScale * (kSanitizerBuild ? 4 : 1)};
    TemporarySettings settings;
    EmulatedEFWBus bus;
    RecordingDelegate panel;
    const std::thread::id mainThread = std::this_thread::get_id();
    std::unique_ptr<ASICameraDriver> cameras;
    std::unique_ptr<ASIFilterWheelDriver> wheels;
    ZwoCameraEmulator::Device *cameraDevice = nullptr;
    std::shared_ptr<EmulatedEFWWheel> wheelEmulator;
    std::shared_ptr<QKCamera> camera;
    std::shared_ptr<QKFilterWheel> wheel;
    QString name;
};

TEST_P(ASILetGo, DisconnectLetsGoAndAReconnectThenWorks) {
    const LetGoCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(plug());
    if (c.when == Silent::AtOpen) {
        setSilent(true);
        connect();
        ASSERT_TRUE(waitUntil([&] { return silentTransfers() > 0; }, kEndsAtAllMs));
    } else {
        connect();
        ASSERT_TRUE(waitUntil([&] { return connections() == 1; }, kEndsAtAllMs))
            << panel.events().join(" | ").toStdString();
        switch (c.when) {
        case Silent::DuringDownload: {
            // Silent once the exposure has started on the camera: its frame never comes.
            const size_t before = emulator.requests().size();
            camera->startExposureDarkPreview(1.0, false, false);
            ASSERT_TRUE(waitUntil([&] { return emulator.requests().size() > before; }, kEndsAtAllMs));
            goSilentAndWait();
            break;
        }
        case Silent::DuringCoolerPoll:
            ASSERT_TRUE(camera->hasCooler());
            goSilentAndWait(); // the worker's own temperature poll meets the silence
            break;
        case Silent::DuringWheelMove:
            ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 1; }, kEndsAtAllMs));
            setSilent(true);
            wheel->setFilter(3);
            ASSERT_TRUE(waitUntil([&] { return silentTransfers() > 0; }, kEndsAtAllMs));
            break;
        case Silent::AtOpen:
            break;
        }
    }
    const int connected = connections();
    const int opened = opens();

    // The panel disconnects and connects again at once, the device still silent: the new open
    // reaches the device only after the close; how soon is a figure.
    const size_t callsBefore = callsSoFar();
    const StallClock::time_point asked = StallClock::now();
    disconnect();
    connect();
    ASSERT_TRUE(waitUntil([&] { return opens() > opened; }, kEndsAtAllMs))
        << panel.events().join(" | ").toStdString();
    const auto reopened = lastOpen();
    ASSERT_TRUE(reopened);
    EXPECT_GE(*reopened, asked);
    if (camera)
        EXPECT_TRUE(cameraClosedBeforeReopened(asked)) << panel.events().join(" | ").toStdString();
    reportStallFigure("the new open after the disconnect", deviceSecondsBetween(asked, *reopened));

    // Answering again, the device is connected by the new connection.
    setSilent(false);
    EXPECT_TRUE(waitUntil([&] { return connections() == connected + 1; }, kEndsAtAllMs))
        << panel.events().join(" | ").toStdString();
    EXPECT_TRUE(panel.events().filter(" error 1 ").isEmpty()) << panel.events().join(" | ").toStdString();
    // The old connection's wheel handle was let go of too.
    if (wheelEmulator)
        EXPECT_TRUE(waitUntil([&] { return wheelClosedSince(callsBefore); }, kEndsAtAllMs));

    disconnect();
    EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
    // Nothing reached the device from the main thread, the driver's listing included.
    EXPECT_EQ(transfersOnMainThread(), 0);
    if (wheelEmulator) {
        EXPECT_FALSE(wheelEmulator->isOpen());
        EXPECT_EQ(bus.closesInUse(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ASILetGo,
    ::testing::Values(LetGoCase{"CameraAtOpen", kMonoCoolPid, Silent::AtOpen},
                      LetGoCase{"FirstGenerationCameraAtOpen", kFirstGenPid, Silent::AtOpen},
                      LetGoCase{"CameraDuringDownload", kMonoCoolPid, Silent::DuringDownload},
                      LetGoCase{"CameraDuringCoolerPoll", kMonoCoolPid, Silent::DuringCoolerPoll},
                      LetGoCase{"WheelAtOpen", 0, Silent::AtOpen},
                      LetGoCase{"WheelDuringMove", 0, Silent::DuringWheelMove}),
    CaseName());

// A camera whose open the kit refuses for a reason it can tell: one message, with the reason.
struct ReasonCase {
    std::string name;
    int firmwareBytes; // bytes of the first-generation camera's firmware image in the folder; -1 none
    bool loadRefused;  // the camera refuses the firmware load's requests
    std::string reason;
};

void PrintTo(const ReasonCase &c, std::ostream *out) {
    *out << c.name;
}

constexpr int kFirmwareBytes = 4238; // the size of the VUR120UZ's firmware image

class ASIOpenReason : public ZwoKitTest, public ::testing::WithParamInterface<ReasonCase> {
protected:
    void SetUp() override {
        ZwoKitTest::SetUp();
        registerASITestCameras();
    }
    void TearDown() override {
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
        ZwoKitTest::TearDown();
    }
    TemporarySettings settings;
    RecordingDelegate panel;
};

TEST_P(ASIOpenReason, TheFailedOpenSendsOneMessageThatKeepsTheKitsReason) {
    const ReasonCase &c = GetParam();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    if (c.firmwareBytes >= 0) {
        QFile whole(QStringLiteral(ZWO_TEST_DATA "/VUR120UZ.fx2"));
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        const QByteArray image = whole.readAll();
        ASSERT_EQ(image.size(), kFirmwareBytes);
        QFile file(folder.filePath(QStringLiteral("VUR120UZ.fx2")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(image.left(c.firmwareBytes));
    }
    standardDefaults().setObjectForKey(folder.path(), QStringLiteral("zwoMakerDataFolder"));
    auto &device = emulator.plug(kFirstGenPid, 1, {1});
    if (c.loadRefused)
        emulator.with(device, [](ZwoCameraEmulator::Device &d) { d.failRequests.insert(0xA0); });
    ASICameraDriver driver(&panel);
    ASSERT_TRUE(waitUntil([&] { return !panel.addedDevices().empty(); }));
    ASSERT_EQ(panel.addedDevices().size(), 1u);
    auto camera = std::dynamic_pointer_cast<QKCamera>(panel.addedDevices().at(0));
    camera->connect(&panel);
    ASSERT_TRUE(waitUntil([&] { return !panel.events().filter(" error 1 ").isEmpty(); }));
    ASSERT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
    // The status line shows the last message: it is the only one, and it carries the reason.
    const QStringList errors = panel.events().filter(" error 1 ");
    ASSERT_EQ(errors.size(), 1) << panel.events().join(" | ").toStdString();
    const QString prefix = camera->name() + " error 1 Failed to open camera: ";
    EXPECT_TRUE(errors[0].startsWith(prefix)) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(QString::fromStdString(c.reason))) << errors[0].toStdString();
    EXPECT_FALSE(panel.events().contains(camera->name() + " connected 1"));
    camera->disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ASIOpenReason,
    ::testing::Values(ReasonCase{"FirmwareImageMissing", -1, false, "VUR120UZ.fx2 cannot be read"},
                      ReasonCase{"FirmwareImageCutShort", kFirmwareBytes - 100, false,
                                 "VUR120UZ.fx2 is malformed: 4138 bytes where 4238 belong"},
                      ReasonCase{"FirmwareLoadRefused", kFirmwareBytes, true,
                                 "Failed to load the camera's firmware (VUR120UZ.fx2)"}),
    CaseName());

} // namespace
