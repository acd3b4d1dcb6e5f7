// A ZWO camera or EFW filter wheel that stops answering never holds the window, and lets go of the
// device as soon as it is asked to: over the kits' emulators gone silent at one step (the listing
// when the panel starts, open, exposure start, count-down, download, cooler, wheel move), no device
// transfer from the panel's start on runs on the main thread, the listing's included (the emulators
// record the thread of each), an abort ends its exposure with one
// empty frame and no late frame, and a disconnect reports and closes the device, and no transfer
// reaches the device after its close. Checked by the order of recorded moments (the call that
// asked, the delegate's reports, the emulator's silent waits and close); how long each step took
// in device seconds (from the call for the camera's disconnect, which cuts the kit's transfers in
// flight; from the end of the transfer under way for an abort and the wheel's close, which nothing
// cuts) is logged as a figure, not bounded.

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

#include <algorithm>
#include <functional>

namespace {

enum class Step { Listing, Open, ExposureStart, CountDown, Download, Cooler, WheelMove };

struct KitStallCase {
    std::string name;
    bool wheel; // the EFW wheel, else the cooled camera
    Step step;
};

void PrintTo(const KitStallCase &c, std::ostream *out) {
    *out << c.name;
}

// Device time runs at half speed for the wheel, and four times slower again for the camera in a
// sanitizer build. An abort keeps the camera's kit call under way (the camera stays in use), and
// the rest of the device second must hold a loaded machine's scheduling of the abort's threads,
// which under ThreadSanitizer took more than a device second at half speed. The wheel's rows wait
// out a report of five device seconds, so they keep half speed there too.
constexpr double kWheelStallScale = 2 * kStallTimeScale;
constexpr double kCameraStallScale = kWheelStallScale * (kSanitizerBuild ? 4 : 1);
// The steps end long before this (real milliseconds): it only keeps a fault from hanging, and
// outlasts a silent wheel's report (five seconds of device time) waited out in full.
constexpr int kEndsAtAllMs = sanitizerBound(40000);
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
        prepareASIBridgeTest();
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
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
        // Every transfer from the panel's start (the driver's making) on, the listing's included.
        const std::vector<std::thread::id> threads =
            wheelEmulator ? bus.exchangeThreads() : emulator.transferThreads();
        EXPECT_FALSE(threads.empty());
        expectNoneOnMainThread(threads, wheelEmulator ? "wheel exchanges" : "camera transfers");
        camera.reset();
        wheel.reset();
        device.reset();
        cameras.reset();
        wheels.reset();
        ZwoKitTest::TearDown();
    }

    // Plugs the device and makes its driver, as the panel does when it starts; with `silent`, the
    // camera is silent then, and answers again once the listing has waited on it.
    std::shared_ptr<QKDevice> plug(bool silent = false) {
        if (GetParam().wheel) {
            wheelEmulator = std::make_shared<EmulatedEFWWheel>(5, 1);
            bus.plug(wheelEmulator);
            wheels = std::make_unique<ASIFilterWheelDriver>(&panel);
            wheel = std::dynamic_pointer_cast<QKFilterWheel>(panel.addedDevices().at(0));
            device = wheel;
        } else {
            cameraDevice = &emulator.plug(kMonoCoolPid, 1, {1});
            if (silent)
                setSilent(true);
            cameras = std::make_unique<ASICameraDriver>(&panel);
            if (silent) {
                if (!waitUntil([&] { return silentTransfers() > 0; }, kEndsAtAllMs))
                    return nullptr;
                setSilent(false);
            }
            // The driver lists on its lane and announces the camera from the main thread.
            if (!waitUntil([&] { return !panel.addedDevices().empty(); }, kEndsAtAllMs))
                return nullptr;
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

    // The device is closed and no lane has a task left.
    bool closed() {
        if (wheelEmulator && (wheelEmulator->isOpen() || wheelEmulator->waitingExchanges() > 0))
            return false;
        return QKDeviceLane::waitAllIdle(0);
    }

    // When each transfer that met the silence came, and when its wait ended.
    std::vector<EmulatedEFWWheel::SilentWait> silentWaits() {
        if (wheelEmulator)
            return wheelEmulator->silentWaits();
        std::vector<EmulatedEFWWheel::SilentWait> waits;
        emulator.with(*cameraDevice, [&](ZwoCameraEmulator::Device &d) {
            for (const ZwoCameraEmulator::Device::SilentWait &w : d.silentWaits)
                waits.push_back({w.thread, w.came, w.ended});
        });
        return waits;
    }

    // The moment a step asked for at `asked` is counted from: the end of the silent waits under way
    // then (transfers already made that the step does not cut), or `asked` itself. With `callEnd`,
    // the later waits of the same threads before that moment count too: the kit call under way
    // may write several registers, each waiting out its time-out, and a kit call is not cut.
    StallClock::time_point countedFrom(StallClock::time_point asked,
                                       std::optional<StallClock::time_point> callEnd = std::nullopt) {
        const std::vector<EmulatedEFWWheel::SilentWait> waits = silentWaits();
        std::vector<std::thread::id> underWay;
        StallClock::time_point from = asked;
        for (const auto &w : waits)
            if (w.came <= asked && w.ended > asked) {
                underWay.push_back(w.thread);
                from = std::max(from, w.ended);
            }
        if (callEnd)
            for (const auto &w : waits)
                if (w.came > asked && w.came < *callEnd &&
                    std::find(underWay.begin(), underWay.end(), w.thread) != underWay.end())
                    from = std::max(from, w.ended);
        return from;
    }

    // The last close of the device's handle, if any.
    std::optional<StallClock::time_point> closedAt() {
        if (wheelEmulator)
            return wheelEmulator->lastClosed();
        std::optional<StallClock::time_point> at;
        emulator.with(*cameraDevice, [&](ZwoCameraEmulator::Device &d) {
            if (!d.closes.empty())
                at = d.closes.back();
        });
        return at;
    }

    // The panel hears the device disconnected, the device is closed after the call and nothing
    // reaches it after its close. The figure is counted from the call for the camera, whose
    // disconnect cuts the kit's transfers in flight, and from the end of the report under way for
    // the wheel, which nothing cuts (the HID device is closed when that report returns).
    void disconnect() {
        const StallClock::time_point asked = StallClock::now();
        if (camera)
            panelCall([&] { camera->disconnect(); });
        else
            panelCall([&] { wheel->disconnect(); });
        const QString reported = device->name() + " connected 0";
        ASSERT_TRUE(saw(reported)) << panel.events().join(" | ").toStdString();
        expectEndedAfter("disconnect report", asked, panel.firstTimeOf(reported), panel.events());
        ASSERT_TRUE(waitUntil([&] { return closed(); }, kEndsAtAllMs))
            << panel.events().join(" | ").toStdString();
        const std::optional<StallClock::time_point> at = closedAt();
        ASSERT_TRUE(at && *at > asked) << "the device was not closed after the disconnect";
        const StallClock::time_point from = wheel ? countedFrom(asked) : asked;
        expectEndedAfter("disconnect", asked, at, panel.events(), from);
        // No call of the host on the device came after its close.
        std::optional<StallClock::time_point> lastWait;
        for (const auto &w : silentWaits()) {
            EXPECT_LE(w.came, *at) << "a call on the device came after its close";
            lastWait = std::max(lastWait.value_or(w.ended), w.ended);
        }
        if (lastWait)
            reportStallFigure("the last wait on the device", deviceSecondsBetween(from, *lastWait));
    }

    // The abort ends the exposure with one empty frame, its figure counted from the end of the kit
    // call under way (an abort does not cut it: the camera stays in use); the disconnect then lets
    // the device go.
    void abortAndDisconnect() {
        const QString ended = camera->name() + " no image";
        const StallClock::time_point asked = StallClock::now();
        panelCall([&] { camera->abortExposure(); });
        ASSERT_TRUE(saw(ended)) << panel.events().join(" | ").toStdString();
        const std::optional<StallClock::time_point> endedAt = panel.firstTimeOf(ended);
        expectEndedAfter("abort", asked, endedAt, panel.events(), countedFrom(asked, endedAt));
        disconnect();
        // One report for the one exposure, and no late frame.
        EXPECT_EQ(panel.events().count(ended), 1);
        EXPECT_FALSE(panel.events().contains(camera->name() + " image"));
    }

    TimeScale scale{GetParam().wheel ? kWheelStallScale : kCameraStallScale};
    TemporarySettings settings;
    EmulatedEFWBus bus;
    Panel panel;
    std::unique_ptr<ASICameraDriver> cameras;
    std::unique_ptr<ASIFilterWheelDriver> wheels;
    ZwoCameraEmulator::Device *cameraDevice = nullptr;
    std::shared_ptr<EmulatedEFWWheel> wheelEmulator;
    std::shared_ptr<QKDevice> device;
    std::shared_ptr<QKCamera> camera;
    std::shared_ptr<QKFilterWheel> wheel;
};

TEST_P(ASIStall, NoTransferOnTheMainThreadAndAbortAndDisconnectEndInOrder) {
    const KitStallCase &c = GetParam();
    ASSERT_TRUE(plug(c.step == Step::Listing));
    const QString connected = device->name() + " connected 1";
    const auto connect = [&] {
        if (camera)
            panelCall([&] { camera->connect(&panel); });
        else
            panelCall([&] { wheel->connect(&panel); });
    };

    if (c.step == Step::Open) {
        setSilent(true);
        connect();
        ASSERT_TRUE(waitUntil([&] { return silentTransfers() > 0; }, kEndsAtAllMs));
        disconnect();
        EXPECT_FALSE(panel.events().contains(connected));
        return;
    }

    connect();
    ASSERT_TRUE(saw(connected)) << panel.events().join(" | ").toStdString();
    switch (c.step) {
    case Step::ExposureStart:
        setSilent(true);
        panelCall([&] { camera->startExposureDarkPreview(kLongExposure, false, false); });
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
        ASSERT_TRUE(waitUntil([&] { return emulator.requests().size() > before; }, kEndsAtAllMs));
        goSilentAndWait();
        abortAndDisconnect();
        break;
    }
    case Step::Cooler:
        ASSERT_TRUE(camera->hasCooler());
        goSilentAndWait(); // the worker's own temperature poll waits first
        panelCall([&] { camera->setCooler(-10); });
        panelCall([&] { camera->setCoolerOff(); });
        // The worker's poll waits on the device, and the two cooler commands behind it on the lane:
        // the disconnect cuts the one and drops the others.
        disconnect();
        break;
    case Step::WheelMove:
        ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 1; }, kEndsAtAllMs));
        setSilent(true);
        panelCall([&] { wheel->setFilter(3); });
        ASSERT_TRUE(waitUntil([&] { return silentTransfers() > 0; }, kEndsAtAllMs));
        disconnect();
        break;
    case Step::Listing:
        // Silent while the panel started: listed off the main thread all the same, and connected
        // once it answered again.
        disconnect();
        break;
    case Step::Open:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ASIStall,
                         ::testing::Values(KitStallCase{"CameraListing", false, Step::Listing},
                                           KitStallCase{"CameraOpen", false, Step::Open},
                                           KitStallCase{"CameraExposureStart", false, Step::ExposureStart},
                                           KitStallCase{"CameraCountDown", false, Step::CountDown},
                                           KitStallCase{"CameraDownload", false, Step::Download},
                                           KitStallCase{"CameraCooler", false, Step::Cooler},
                                           KitStallCase{"WheelOpen", true, Step::Open},
                                           KitStallCase{"WheelMove", true, Step::WheelMove}),
                         CaseName());

} // namespace
