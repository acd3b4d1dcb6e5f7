// A device that stops answering never holds the window: every family of directly driven USB
// camera, over an emulator that goes silent at one step (open, exposure start, count-down,
// download, cooler, built-in wheel move). No call reaches the device from the main thread (the
// emulator records the thread of each), an abort ends its exposure with one empty frame, and a
// disconnect closes the device with no call reaching it after the close. Each is checked by the
// order of recorded moments (the call that asked, the delegate's report, the emulator's close and
// calls); the device seconds each took are logged as figures, not bounded. Also: a camera
// destroyed while connected and polled stops cleanly.
//
// The ZWO cameras and wheels have a table of their own (tests/ASIDriver/test_asi_stalls.cpp).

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
    // Makes the camera keep the pixels of its readouts for ever.
    std::function<void(EmulatedUSBDevice &)> withholdPixels = {};
};

struct StallCase {
    std::string name;
    StallFamily family;
    Step step;
};

// Device time runs at real time (kStallTimeScale).
constexpr double kStallScale = kStallTimeScale;
// The steps end long before this (real milliseconds): it only keeps a fault from hanging.
constexpr int kEndsAtAllMs = sanitizerBound(20000);

StallFamily sxFamily() {
    return {"SX",
            [](QKDriverDelegate *d) { return std::make_unique<SXCameraDriver>(d); },
            [] { return std::make_shared<SXCameraEmulator>(SXSensor{}, 0x0109); },
            3.0,
            1.5,
            true,
            [](EmulatedUSBDevice &d) { static_cast<SXCameraEmulator &>(d).withholdPixels = true; }};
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
            personality != AtikPersonality::Quicker,
            [](EmulatedUSBDevice &d) { static_cast<AtikFX2Emulator &>(d).withholdPixels = true; }};
}

StallFamily gpFamily() {
    return {"GP",
            [](QKDriverDelegate *d) { return std::make_unique<GPCameraDriver>(d); },
            [] { return std::make_shared<AtikGPEmulator>(); },
            0.0,
            0.5,
            false,
            [](EmulatedUSBDevice &d) { static_cast<AtikGPEmulator &>(d).withholdPixels = true; }};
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
        if (emulator && checksThreads) {
            const std::vector<std::thread::id> threads = emulator->callerThreads();
            EXPECT_FALSE(threads.empty());
            expectNoneOnMainThread(threads, "calls of the device");
        }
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

    // Goes silent, then waits until the step's transfer is really waiting.
    void goSilentAndWait() {
        emulator->setSilent(true);
        ASSERT_TRUE(waitUntil([&] { return emulator->silentTransfers() > 0; }, kEndsAtAllMs));
    }

    // The abort ends the exposure with one empty frame after the call; the disconnect then closes
    // the device.
    void abortAndDisconnect(const std::shared_ptr<QKCamera> &camera) {
        const QString ended = camera->name() + " no image";
        const StallClock::time_point asked = StallClock::now();
        panelCall([&] { camera->abortExposure(); });
        ASSERT_TRUE(saw(ended)) << recorder.events().join(" | ").toStdString();
        expectEndedAfter("abort", asked, recorder.firstTimeOf(ended), recorder.events());
        disconnect(camera);
        // One report for the one exposure, and no late frame or failure.
        EXPECT_EQ(recorder.events().count(ended), 1);
        EXPECT_FALSE(recorder.events().contains(camera->name() + " image"));
    }

    // The panel hears the camera disconnected, and the device is closed, even when the wait it
    // cuts is a control transfer (the FX2 families' firmware load at open, every register exchange
    // of the GP camera), with no call reaching it after the close.
    void disconnect(const std::shared_ptr<QKCamera> &camera) {
        const StallClock::time_point asked = StallClock::now();
        panelCall([&] { camera->disconnect(); });
        expectEndedAfter("disconnect report", asked, recorder.firstTimeOf(camera->name() + " connected 0"),
                         recorder.events());
        ASSERT_TRUE(waitUntil([&] { return !emulator->isOpen(); }, kEndsAtAllMs))
            << recorder.events().join(" | ").toStdString();
        expectEndedAfter("disconnect", asked, emulator->lastClosed(), recorder.events());
        // Nothing reached the device after its close.
        ASSERT_TRUE(waitUntil([] { return QKDeviceLane::waitAllIdle(0); }, kEndsAtAllMs));
        EXPECT_EQ(emulator->callsSinceLastClose(), 0) << recorder.events().join(" | ").toStdString();
    }

    // The table's devices are only spoken to by their lanes and workers; a camera destroyed on the
    // main thread closes its device there (see CameraDestruction).
    bool checksThreads = true;
    AtikMakerDataSetting makerData;
    EmulatedUSBBus bus;
    USBRecorder recorder;
    std::shared_ptr<EmulatedUSBDevice> emulator;
    // After the bus (its watch unsubscribes from it) and the recorder.
    std::unique_ptr<QKDriver> driver = GetParam().family.driver(&recorder);
};

TEST_P(DeviceStallTest, NoCallFromTheMainThreadAndAbortAndDisconnectEndInOrder) {
    TimeScale fast(kStallScale);
    // The silent step's wait must still run when the abort or the disconnect comes, which a busy
    // machine can delay by seconds: its time-out (a few seconds) is stretched to minutes, which only
    // a hang reaches, so the test sees the cut and never the give-up.
    LimitScale patient(20);
    const StallCase &c = GetParam();
    std::shared_ptr<QKCamera> camera = plug();
    ASSERT_TRUE(camera);
    const QString connected = camera->name() + " connected 1";

    if (c.step == Step::Open) {
        emulator->setSilent(true);
        panelCall([&] { camera->connect(&recorder); });
        ASSERT_TRUE(waitUntil([&] { return emulator->silentTransfers() > 0; }, kEndsAtAllMs));
        disconnect(camera);
        EXPECT_FALSE(recorder.events().contains(connected));
        return;
    }

    panelCall([&] { camera->connect(&recorder); });
    ASSERT_TRUE(saw(connected)) << recorder.events().join(" | ").toStdString();
    switch (c.step) {
    case Step::ExposureStart:
        emulator->setSilent(true);
        panelCall([&] {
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
        // and its frame never comes (withheld, so the silence meets the exposure in flight however
        // late a busy machine runs this step).
        c.family.withholdPixels(*emulator);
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
        panelCall([&] { camera->setCooler(-10); });
        panelCall([&] { camera->setCoolerOff(); });
        disconnect(camera);
        break;
    case Step::WheelMove:
        // The slot count is read on the camera's lane after its connect report.
        ASSERT_TRUE(waitUntil([&] { return camera->filterCount() == 5; }));
        emulator->setSilent(true);
        panelCall([&] { camera->setFilter(3); });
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
    checksThreads = false; // the test drops the last reference to the camera itself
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
