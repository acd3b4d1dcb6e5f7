// A ZWO camera or EFW filter wheel that stops answering never freezes the window: over the kits'
// emulators gone silent at one step (open, exposure start, count-down, download, cooler, wheel
// move), the calls a panel makes return at once (a heartbeat on the main thread never misses more
// than 50 ms), an abort ends its exposure with one empty frame and no late frame, and a disconnect
// ends the device's work. A transfer already made waits out its own time-out (a camera request
// half a second, a wheel's report five seconds, of device time), so abort and disconnect end within
// a second of device time after the transfers already under way. Sanitizer builds run the same
// steps without the timing bounds.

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

#include <QElapsedTimer>

#include <functional>

namespace {

enum class Step { Open, ExposureStart, CountDown, Download, Cooler, WheelMove };

struct KitStallCase {
    std::string name;
    bool wheel; // the EFW wheel, else the cooled camera
    Step step;
};

void PrintTo(const KitStallCase &c, std::ostream *out) {
    *out << c.name;
}

// Device time runs ten times faster: one second of device time is 100 ms.
constexpr double kStallScale = 0.1;
constexpr qint64 kDeviceSecondMs = qint64(1000 * kStallScale);
// What one transfer already made may still wait: a camera request, a wheel's report.
constexpr qint64 kRequestMs = kDeviceSecondMs / 2;
constexpr qint64 kWheelReportMs = qint64(EmulatedEFWWheel::kSilentTimeoutMs * kStallScale);
constexpr qint64 kMarginMs = 300;
// Without the bound (sanitizer builds) the step must still end.
constexpr int kEndsAtAllMs = 10000;
// The camera counts exposures from 2 s down; shorter ones it waits out and reads at once.
constexpr double kLongExposure = 3.0, kShortExposure = 1.0;

// The panel stand-in, with the remaining times.
class Panel : public RecordingDelegate {
public:
    QList<double> remaining() const {
        std::lock_guard guard(_lock);
        return _remaining;
    }
    void cameraNotificationRemainingTime(const std::shared_ptr<QKCamera> &camera, double seconds) override {
        {
            std::lock_guard guard(_lock);
            _remaining << seconds;
        }
        RecordingDelegate::cameraNotificationRemainingTime(camera, seconds);
    }

private:
    mutable std::mutex _lock;
    QList<double> _remaining;
};

class ASIStall : public ZwoKitTest, public ::testing::WithParamInterface<KitStallCase> {
protected:
    void SetUp() override {
        ZwoKitTest::SetUp();
        standardDefaults().setObjectForKey(QStringLiteral(ZWO_TEST_DATA),
                                           QStringLiteral("zwoMakerDataFolder"));
        registerASITestCameras();
    }
    void TearDown() override {
        if (camera)
            emulator.setSilent(*cameraDevice, false);
        if (wheelEmulator)
            wheelEmulator->setSilent(false);
        if (device) {
            if (auto c = std::dynamic_pointer_cast<QKCamera>(device))
                c->disconnect();
            else if (auto w = std::dynamic_pointer_cast<QKFilterWheel>(device))
                w->disconnect();
        }
        // Every device closes on its own lane: let each close end before the emulators go.
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(10));
        camera.reset();
        wheel.reset();
        device.reset();
        cameras.reset();
        wheels.reset();
        ZwoKitTest::TearDown();
    }

    std::shared_ptr<QKDevice> plug() {
        if (GetParam().wheel) {
            wheelEmulator = std::make_shared<EmulatedEFWWheel>(5, 1);
            bus.plug(wheelEmulator);
            wheels = std::make_unique<ASIFilterWheelDriver>(&panel);
            wheel = std::dynamic_pointer_cast<QKFilterWheel>(panel.addedDevices().at(0));
            device = wheel;
        } else {
            cameraDevice = &emulator.plug(kMonoCoolPid, 1, {1});
            cameras = std::make_unique<ASICameraDriver>(&panel);
            camera = std::dynamic_pointer_cast<QKCamera>(panel.addedDevices().at(0));
            device = camera;
        }
        return device;
    }

    int silentTransfers() {
        return wheelEmulator ? wheelEmulator->silentExchanges() : emulator.silentTransfers(*cameraDevice);
    }
    void setSilent(bool silent) {
        if (wheelEmulator)
            wheelEmulator->setSilent(silent);
        else
            emulator.setSilent(*cameraDevice, silent);
    }
    void goSilentAndWait() {
        setSilent(true);
        ASSERT_TRUE(waitUntil([&] { return silentTransfers() > 0; }, kEndsAtAllMs));
    }

    bool saw(const QString &event) {
        return waitUntil([&] { return panel.events().contains(event); }, kEndsAtAllMs);
    }

    // A panel's call: it returns at once, and the main thread keeps beating meanwhile.
    void call(const char *what, const std::function<void()> &action) {
        expectCallReturnsAtOnce(heartbeat, what, action);
    }

    // Waits for `ended` after the call that should end it: within a second of device time after
    // the transfers already under way (`underWayMs` of real time).
    void endsInTime(const char *what, qint64 underWayMs, const std::function<bool()> &ended) {
        expectEndsWithin(what, kDeviceSecondMs + underWayMs + kMarginMs, kEndsAtAllMs, ended, panel.events());
    }

    // The device's work has ended: no lane has a task, and the wheel is closed.
    bool ended() {
        if (wheelEmulator && (wheelEmulator->isOpen() || wheelEmulator->waitingExchanges() > 0))
            return false;
        return QKDeviceLane::waitAllIdle(0);
    }

    void disconnect(qint64 underWayMs) {
        if (camera)
            call("disconnect", [&] { camera->disconnect(); });
        else
            call("disconnect", [&] { wheel->disconnect(); });
        endsInTime("disconnect", underWayMs, [&] { return ended(); });
    }

    void abortAndDisconnect() {
        const QString endedEvent = camera->name() + " no image";
        call("abort", [&] { camera->abortExposure(); });
        endsInTime("abort", kRequestMs, [&] { return panel.events().contains(endedEvent); });
        // The abort's own stop request, then the worker's poll, may each wait out their time-out.
        disconnect(2 * kRequestMs);
        // One report for the one exposure, and no late frame.
        EXPECT_EQ(panel.events().count(endedEvent), 1);
        EXPECT_FALSE(panel.events().contains(camera->name() + " image"));
    }

    TimeScale fast{kStallScale};
    TemporarySettings settings;
    EmulatedEFWBus bus;
    Panel panel;
    MainThreadHeartbeat heartbeat;
    std::unique_ptr<ASICameraDriver> cameras;
    std::unique_ptr<ASIFilterWheelDriver> wheels;
    ZwoCameraEmulator::Device *cameraDevice = nullptr;
    std::shared_ptr<EmulatedEFWWheel> wheelEmulator;
    std::shared_ptr<QKDevice> device;
    std::shared_ptr<QKCamera> camera;
    std::shared_ptr<QKFilterWheel> wheel;
};

TEST_P(ASIStall, PanelCallsReturnAtOnceAndAbortAndDisconnectEndAfterTheTransferUnderWay) {
    const KitStallCase &c = GetParam();
    ASSERT_TRUE(plug());
    const QString connected = device->name() + " connected 1";
    const qint64 underWay = wheel ? kWheelReportMs : kRequestMs;
    const auto connect = [&] {
        if (camera)
            call("connect", [&] { camera->connect(&panel); });
        else
            call("connect", [&] { wheel->connect(&panel); });
    };

    if (c.step == Step::Open) {
        setSilent(true);
        connect();
        ASSERT_TRUE(waitUntil([&] { return silentTransfers() > 0; }, kEndsAtAllMs));
        disconnect(underWay);
        EXPECT_FALSE(panel.events().contains(connected));
        return;
    }

    connect();
    ASSERT_TRUE(saw(connected)) << panel.events().join(" | ").toStdString();
    switch (c.step) {
    case Step::ExposureStart:
        setSilent(true);
        call("exposure start", [&] { camera->startExposureDarkPreview(kLongExposure, false, false); });
        ASSERT_TRUE(waitUntil([&] { return silentTransfers() > 0; }, kEndsAtAllMs));
        abortAndDisconnect();
        break;
    case Step::CountDown:
        camera->startExposureDarkPreview(kLongExposure, false, false);
        // The worker has counted a second down: the exposure runs on the camera.
        ASSERT_TRUE(waitUntil(
            [&] {
                const QList<double> left = panel.remaining();
                return !left.empty() && left.back() < kLongExposure;
            },
            kEndsAtAllMs));
        goSilentAndWait();
        abortAndDisconnect();
        break;
    case Step::Download: {
        // Silent once the exposure has started on the camera: its frame never comes.
        const size_t before = emulator.requests().size();
        camera->startExposureDarkPreview(kShortExposure, false, false);
        ASSERT_TRUE(waitUntil([&] { return emulator.requests().size() > before; }));
        goSilentAndWait();
        abortAndDisconnect();
        break;
    }
    case Step::Cooler:
        ASSERT_TRUE(camera->hasCooler());
        goSilentAndWait(); // the worker's own temperature poll waits first
        call("cooler", [&] { camera->setCooler(-10); });
        call("cooler off", [&] { camera->setCoolerOff(); });
        // The worker's poll and the two cooler commands may each wait out a request.
        disconnect(3 * kRequestMs);
        break;
    case Step::WheelMove:
        ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 1; }));
        setSilent(true);
        call("filter", [&] { wheel->setFilter(3); });
        ASSERT_TRUE(waitUntil([&] { return silentTransfers() > 0; }, kEndsAtAllMs));
        // The move's report and the position check queued behind it.
        disconnect(2 * kWheelReportMs);
        break;
    case Step::Open:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ASIStall,
                         ::testing::Values(KitStallCase{"CameraOpen", false, Step::Open},
                                           KitStallCase{"CameraExposureStart", false, Step::ExposureStart},
                                           KitStallCase{"CameraCountDown", false, Step::CountDown},
                                           KitStallCase{"CameraDownload", false, Step::Download},
                                           KitStallCase{"CameraCooler", false, Step::Cooler},
                                           KitStallCase{"WheelOpen", true, Step::Open},
                                           KitStallCase{"WheelMove", true, Step::WheelMove}),
                         CaseName());

} // namespace
