// A device that stops answering never freezes the window: every family of directly driven USB
// camera, over an emulator that goes silent at one step (open, exposure start, count-down,
// download, cooler, built-in wheel move). The calls a panel makes return at once (a heartbeat on
// the main thread never misses more than 50 ms), an abort ends its exposure with one empty frame
// within a second of device time, and a disconnect closes the device within a second of device
// time, far inside the transfers' own time-outs. Sanitizer builds run the same steps without the
// timing bounds. Also: a camera destroyed while connected and polled stops cleanly.

#include "AtikDriver/GPCameraDriver.h"
#include "AtikDriver/IC24CameraDriver.h"
#include "AtikDriver/LFCameraDriver.h"
#include "AtikDriver/QuickerCameraDriver.h"
#include "AtikDriver/SciCameraDriver.h"
#include "AtikGPEmulator.h"
#include "AtikTestSupport.h"
#include "SXCameraEmulator.h"
#include "SXDriver/SXCameraDriver.h"
#include "StallChecks.h"
#include "USBRecorder.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <functional>

namespace {

enum class Step { Open, ExposureStart, CountDown, Download, Cooler, WheelMove };

struct StallFamily {
    const char *name;
    std::function<std::unique_ptr<QKDriver>(QKDriverDelegate *)> driver;
    std::function<std::shared_ptr<EmulatedUSBDevice>()> emulator;
    double longExposure;  // counted down by the worker (0: the family has none)
    double shortExposure; // timed by the camera and read at once
    bool cooler = true;
};

struct StallCase {
    std::string name;
    StallFamily family;
    Step step;
};

// Device time runs five times faster: one second of device time is 200 ms.
constexpr double kStallScale = 0.2;
// One second of device time and a margin for a loaded machine.
constexpr qint64 kDeviceSecondMs = qint64(1000 * kStallScale);
constexpr qint64 kMarginMs = 300;
// Without the bound (sanitizer builds) the step must still end, well before any device time-out
// would have ended it on its own.
constexpr int kEndsAtAllMs = 5000;

StallFamily sxFamily() {
    return {"SX", [](QKDriverDelegate *d) { return std::make_unique<SXCameraDriver>(d); },
            [] { return std::make_shared<SXCameraEmulator>(SXSensor{}, 0x0109); }, 3.0, 1.5};
}

template <class Driver>
StallFamily atikFamily(const char *name, AtikPersonality personality, double longExposure,
                       bool wheel = false) {
    return {name,
            [](QKDriverDelegate *d) { return std::make_unique<Driver>(d); },
            [personality, wheel] {
                AtikSensor sensor;
                sensor.filterWheel = wheel;
                return std::make_shared<AtikFX2Emulator>(personality, sensor);
            },
            longExposure,
            0.5,
            personality != AtikPersonality::Quicker};
}

StallFamily gpFamily() {
    return {"GP",
            [](QKDriverDelegate *d) { return std::make_unique<GPCameraDriver>(d); },
            [] { return std::make_shared<AtikGPEmulator>(); },
            0.0,
            0.5,
            false};
}

std::vector<StallCase> stallCases() {
    const std::vector<StallFamily> families = {
        sxFamily(),
        atikFamily<IC24CameraDriver>("IC24", AtikPersonality::IC24, 2.5),
        atikFamily<SciCameraDriver>("Sci", AtikPersonality::Sci, 2.5),
        atikFamily<LFCameraDriver>("LF", AtikPersonality::LF, 2.5),
        atikFamily<QuickerCameraDriver>("Quicker", AtikPersonality::Quicker, 2.5),
        gpFamily(),
    };
    const std::vector<std::pair<Step, const char *>> steps = {
        {Step::Open, "Open"},           {Step::ExposureStart, "ExposureStart"},
        {Step::CountDown, "CountDown"}, {Step::Download, "Download"},
        {Step::Cooler, "Cooler"},
    };
    std::vector<StallCase> cases;
    for (const StallFamily &family : families)
        for (const auto &[step, stepName] : steps) {
            if (step == Step::CountDown && family.longExposure == 0)
                continue; // every GP exposure is read at once
            if (step == Step::Cooler && !family.cooler)
                continue; // the camera takes no cooler commands
            cases.push_back({std::string(family.name) + stepName, family, step});
        }
    cases.push_back({"IC24WheelMove", atikFamily<IC24CameraDriver>("IC24", AtikPersonality::IC24, 2.5, true),
                     Step::WheelMove});
    return cases;
}

void PrintTo(const StallCase &c, std::ostream *out) {
    *out << c.name;
}

class DeviceStallTest : public ::testing::TestWithParam<StallCase> {
protected:
    void TearDown() override {
        driver.reset();
        // A job may still hold its camera inside a report; the recorder must outlive it.
        EXPECT_TRUE(waitUntil([&] {
            for (const auto &device : recorder.addedDevices())
                if (device.use_count() > 2)
                    return false;
            return true;
        }));
    }

    std::shared_ptr<QKCamera> plug() {
        emulator = GetParam().family.emulator();
        bus.plug(emulator);
        EXPECT_TRUE(waitUntil([&] { return !recorder.addedDevices().empty(); }));
        return recorder.addedDevices().empty()
                   ? nullptr
                   : std::dynamic_pointer_cast<QKCamera>(recorder.addedDevices().back());
    }

    bool saw(const QString &event, int timeoutMs = kEndsAtAllMs) {
        return waitUntil([&] { return recorder.events().contains(event); }, timeoutMs);
    }

    // A panel's call: it returns at once, and the main thread keeps beating meanwhile.
    // The bound holds the main thread's time inside the call (the heartbeat cannot beat while the
    // call runs); the beats in the event processing after it are not bounded, since on a loaded
    // machine an idle main thread may itself wait that long to be scheduled.
    void call(const char *what, const std::function<void()> &action) {
        expectCallReturnsAtOnce(heartbeat, what, action);
    }

    // Waits for `ended` after the call that should end it; within a second of device time, even
    // when the wait it cuts is a control transfer (the FX2 families' firmware load at open, every
    // register exchange of the GP camera).
    void endsWithinADeviceSecond(const char *what, const std::function<bool()> &ended) {
        expectEndsWithin(what, kDeviceSecondMs + kMarginMs, kEndsAtAllMs, ended, recorder.events());
    }

    // Goes silent, then waits until the step's transfer is really waiting.
    void goSilentAndWait() {
        emulator->setSilent(true);
        ASSERT_TRUE(waitUntil([&] { return emulator->silentTransfers() > 0; }, kEndsAtAllMs));
    }

    void abortAndDisconnect(const std::shared_ptr<QKCamera> &camera) {
        const QString ended = camera->name() + " no image";
        call("abort", [&] { camera->abortExposure(); });
        endsWithinADeviceSecond("abort", [&] { return recorder.events().contains(ended); });
        disconnect(camera);
        // One report for the one exposure, and no late frame or failure.
        EXPECT_EQ(recorder.events().count(ended), 1);
        EXPECT_FALSE(recorder.events().contains(camera->name() + " image"));
    }

    void disconnect(const std::shared_ptr<QKCamera> &camera) {
        call("disconnect", [&] { camera->disconnect(); });
        endsWithinADeviceSecond("disconnect", [&] { return !emulator->isOpen(); });
    }

    AtikMakerDataSetting makerData;
    EmulatedUSBBus bus;
    USBRecorder recorder;
    MainThreadHeartbeat heartbeat;
    std::shared_ptr<EmulatedUSBDevice> emulator;
    // After the bus (its watch unsubscribes from it) and the recorder.
    std::unique_ptr<QKDriver> driver = GetParam().family.driver(&recorder);
};

TEST_P(DeviceStallTest, PanelCallsReturnAtOnceAndAbortAndDisconnectCutTheWait) {
    TimeScale fast(kStallScale);
    const StallCase &c = GetParam();
    std::shared_ptr<QKCamera> camera = plug();
    ASSERT_TRUE(camera);
    const QString connected = camera->name() + " connected 1";

    if (c.step == Step::Open) {
        emulator->setSilent(true);
        call("connect", [&] { camera->connect(&recorder); });
        ASSERT_TRUE(waitUntil([&] { return emulator->silentTransfers() > 0; }, kEndsAtAllMs));
        disconnect(camera);
        EXPECT_FALSE(recorder.events().contains(connected));
        return;
    }

    call("connect", [&] { camera->connect(&recorder); });
    ASSERT_TRUE(saw(connected)) << recorder.events().join(" | ").toStdString();
    switch (c.step) {
    case Step::ExposureStart:
        emulator->setSilent(true);
        call("exposure start", [&] {
            camera->startExposureDarkPreview(
                c.family.longExposure > 0 ? c.family.longExposure : c.family.shortExposure, false, false);
        });
        ASSERT_TRUE(waitUntil([&] { return emulator->silentTransfers() > 0; }, kEndsAtAllMs));
        abortAndDisconnect(camera);
        break;
    case Step::CountDown:
        camera->startExposureDarkPreview(c.family.longExposure, false, false);
        // The worker has counted a second down: the exposure runs on the camera.
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::vector<double> left = recorder.remaining();
                return !left.empty() && left.back() < c.family.longExposure;
            },
            kEndsAtAllMs));
        goSilentAndWait();
        abortAndDisconnect(camera);
        break;
    case Step::Download: {
        // Silent once the exposure's first command has gone out: the camera times the exposure
        // and its frame never comes.
        const size_t before = emulator->transfers().size();
        camera->startExposureDarkPreview(c.family.shortExposure, false, false);
        ASSERT_TRUE(waitUntil([&] { return emulator->transfers().size() > before; }));
        goSilentAndWait();
        abortAndDisconnect(camera);
        break;
    }
    case Step::Cooler:
        ASSERT_TRUE(camera->hasCooler());
        goSilentAndWait(); // the worker's own cooler poll waits first
        call("cooler", [&] { camera->setCooler(-10); });
        call("cooler off", [&] { camera->setCoolerOff(); });
        disconnect(camera);
        break;
    case Step::WheelMove:
        // The slot count is read on the camera's lane after its connect report.
        ASSERT_TRUE(waitUntil([&] { return camera->filterCount() == 5; }));
        emulator->setSilent(true);
        call("filter", [&] { camera->setFilter(3); });
        ASSERT_TRUE(waitUntil([&] { return emulator->silentTransfers() > 0; }, kEndsAtAllMs));
        disconnect(camera);
        break;
    case Step::Open:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceStallTest, ::testing::ValuesIn(stallCases()), CaseName());

// A camera dropped by everyone while connected, its worker polling and an exposure running: the
// worker stops before any part of the camera goes (ThreadSanitizer sees a poll of a half-destroyed
// camera otherwise), and the destructor lets the device go.
using CameraDestruction = DeviceStallTest;

TEST_P(CameraDestruction, WhileConnectedAndExposingStopsTheWorkerFirst) {
    TimeScale fast(0.05);
    const StallCase &c = GetParam();
    USBRecorder panel; // outlives the camera's reports
    std::shared_ptr<QKCamera> camera = plug();
    ASSERT_TRUE(camera);
    camera->connect(&panel);
    ASSERT_TRUE(waitUntil([&] { return panel.events().contains(camera->name() + " connected 1"); }));
    camera->startExposureDarkPreview(
        c.family.longExposure > 0 ? c.family.longExposure : c.family.shortExposure, false, false);
    ASSERT_TRUE(waitUntil([&] { return !panel.remaining().empty() || !panel.temperatures().empty(); }));
    const std::weak_ptr<QKCamera> weak = camera;
    driver.reset();
    recorder.forgetDevices();
    camera.reset();
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
    EXPECT_TRUE(waitUntil([&] { return !emulator->isOpen(); }));
}

std::vector<StallCase> destructionCases() {
    std::vector<StallCase> cases;
    for (const StallCase &c : stallCases())
        if (c.step == Step::Download)
            cases.push_back({c.family.name, c.family, c.step});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, CameraDestruction, ::testing::ValuesIn(destructionCases()), CaseName());

} // namespace
