// The Atik cameras and their drivers on the emulated USB bus, below the panels: announcement by
// model name, exposures timed by the camera or counted down by the worker, EXPTIME as the camera
// really exposed, a failed readout that delivers no frame, the GP camera's exposure limit and
// its aborted exposure's late frame, disconnect stopping the worker before the device closes,
// and an unplug mid-exposure.

#include "AtikDriver/GPCameraDriver.h"
#include "AtikDriver/IC24CameraDriver.h"
#include "AtikDriver/LFCameraDriver.h"
#include "AtikDriver/QuickerCameraDriver.h"
#include "AtikDriver/SciCameraDriver.h"
#include "AtikGPEmulator.h"
#include "AtikTestSupport.h"
#include "DriverAPI/QKDeviceLane.h"
#include "DriverAPI/QKInternalFilterWheel.h"
#include "DriverAPI/QKInternalFilterWheelDriver.h"
#include "USBRecorder.h"
#include "usb/USBMoveWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

// Waits on this thread, which runs none of the main thread's queued blocks meanwhile, until `done`
// holds (or a hang's time has passed).
bool holdMainUntil(const std::function<bool()> &done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

template <class Driver> class AtikDeviceTest : public ::testing::Test {
public:
    template <class Emulator> std::shared_ptr<AtikCamera> plug(std::shared_ptr<Emulator> emulator) {
        const size_t before = recorder.addedDevices().size();
        bus.plug(emulator);
        EXPECT_TRUE(waitUntil([&] { return recorder.addedDevices().size() > before; }));
        return std::dynamic_pointer_cast<AtikCamera>(recorder.addedDevices().back());
    }
    template <class Emulator> std::shared_ptr<AtikCamera> plugAndConnect(std::shared_ptr<Emulator> emulator) {
        std::shared_ptr<AtikCamera> camera = plug(emulator);
        camera->connect(&recorder);
        EXPECT_TRUE(waitUntil([&] { return recorder.events().contains(camera->name() + " connected 1"); }))
            << recorder.events().join(" | ").toStdString();
        return camera;
    }
    // The close runs on the camera's lane after the test's disconnect: a report the worker made
    // before it stopped must not reach a recorder that is gone.
    void TearDown() override { EXPECT_TRUE(QKDeviceLane::waitAllIdle(sanitizerBound(20000) / 1000.0)); }
    // The reports come from the camera's worker and lane; a loaded machine can hold them back for
    // seconds, so the bound only has to tell "late" from "never".
    bool saw(const QString &event) {
        return waitUntil([&] { return recorder.events().contains(event); });
    }

    AtikMakerDataSetting makerData;
    EmulatedUSBBus bus;
    USBRecorder recorder;
    // After the bus (its watch unsubscribes from it) and the recorder.
    std::unique_ptr<Driver> driver = std::make_unique<Driver>(&recorder);
};

using IC24Devices = AtikDeviceTest<IC24CameraDriver>;
using SciDevices = AtikDeviceTest<SciCameraDriver>;
using LFDevices = AtikDeviceTest<LFCameraDriver>;
using QuickerDevices = AtikDeviceTest<QuickerCameraDriver>;
using GPDevices = AtikDeviceTest<GPCameraDriver>;

TEST_F(IC24Devices, ExposuresFromOneSecondAreCountedDownAndReadWithoutATime) {
    TimeScale fast(0.02);
    auto emulator = std::make_shared<AtikFX2Emulator>(AtikPersonality::IC24);
    std::shared_ptr<AtikCamera> camera = plugAndConnect(emulator);
    EXPECT_EQ(recorder.events().front(), "Atik IC24 Camera Driver added Atik 314L");
    camera->setBinning({2, 2});
    camera->startExposureDarkPreview(3, false, false);
    ASSERT_TRUE(saw("Atik 314L image"));
    EXPECT_EQ(recorder.remaining(), (std::vector<double>{2, 1, 0}));
    // The readout that ends it carries no exposure time.
    const auto ops = emulator->ops();
    const auto readout = std::find_if(ops.begin(), ops.end(), [](const auto &op) { return op[0] == 6; });
    ASSERT_NE(readout, ops.end());
    EXPECT_EQ((*readout)[1] | (*readout)[2] << 8, 0);
    EXPECT_EQ(camera->binning().horizontal, 2);
    EXPECT_EQ(recorder.images().back()->headerValue("XBINNING"), 2);
    camera->disconnect();
}

TEST_F(IC24Devices, DisconnectStopsTheWorkerBeforeClosingAndUnplugFailsTheExposure) {
    TimeScale fast(0.02);
    auto emulator = std::make_shared<AtikFX2Emulator>(AtikPersonality::IC24);
    std::shared_ptr<AtikCamera> camera = plugAndConnect(emulator);
    camera->disconnect();
    // The close runs on the camera's lane, once the worker has stopped.
    EXPECT_TRUE(waitUntil([&] { return !emulator->isOpen(); }));
    EXPECT_EQ(recorder.events().count("Atik 314L connected 0"), 2);
    const size_t transfers = emulator->transfers().size();
    processEventsFor(100); // several worker periods
    EXPECT_EQ(emulator->transfers().size(), transfers);

    recorder.clear();
    camera->connect(&recorder);
    ASSERT_TRUE(saw("Atik 314L connected 1")) << recorder.events().join(" | ").toStdString();
    // 1500 s (30 s of real time at this scale): only a hang outlasts it before the unplug ends it.
    camera->startExposureDarkPreview(1500, false, false);
    ASSERT_TRUE(waitUntil([&] { return recorder.remaining().size() >= 1; }));
    bus.unplug(emulator);
    ASSERT_TRUE(saw("Atik IC24 Camera Driver removed Atik 314L"));
    EXPECT_EQ(recorder.events().count("Atik 314L error 1 Failed to read pixels"), 1);
    camera->disconnect();
}

TEST_F(IC24Devices, BuiltInWheelMovesAreTimedAndTheWheelGoesWithAnUnplug) {
    TimeScale fast(0.02);
    QKInternalFilterWheelDriver wheels(&recorder);
    AtikSensor sensor;
    sensor.filterWheel = true;
    auto emulator = std::make_shared<AtikFX2Emulator>(AtikPersonality::IC24, sensor);
    std::shared_ptr<AtikCamera> camera = plugAndConnect(emulator);
    // The camera lists its wheel once it has read the wheel's slot count, after its connect report.
    ASSERT_TRUE(waitUntil([&] { return wheels.devices().size() == 1u; }));
    std::shared_ptr<QKInternalFilterWheel> wheel = wheels.devices().begin()->second;
    wheel->connect(&recorder);
    ASSERT_TRUE(saw("Atik 314L (internal) filter 1"));

    // A move that arrives ends its watchdog: no error, however long one waits. Its bound is lowered,
    // and cannot run out before the arrival: the watchdog starts on this thread, which runs none
    // of its queued blocks until the worker has finished the poll that found the slot (the worker's
    // next tick asks for the cooler's state), so the poll's end of the watchdog is queued behind its
    // start whatever the machine's load.
    {
        LimitScale quick(0.02);
        const size_t before = emulator->ops().size();
        wheel->setFilter(3);
        ASSERT_TRUE(holdMainUntil([&] {
            // The turning polls, the one that found the slot, and the next tick's cooler query.
            const auto all = emulator->ops();
            int wheelPolls = 0;
            bool found = false;
            for (size_t i = before; i < all.size(); ++i) {
                found = found || (all[i][0] == 135 && ++wheelPolls > emulator->wheelTurnPolls);
                if (found && all[i][0] == 53)
                    return true;
            }
            return false;
        }));
        ASSERT_TRUE(saw("Atik 314L (internal) filter 3"));
        // Queued after the watchdog has started and due later: once it has run, the bound of 3 slot
        // steps has come and gone.
        auto pastTheBound = std::make_shared<std::atomic<bool>>(false);
        dispatchMainAtLimit(3 * USBMoveWatchdog::kSecondsPerStep + 0.1,
                            [pastTheBound] { *pastTheBound = true; });
        ASSERT_TRUE(waitUntil([&] { return pastTheBound->load(); }));
        EXPECT_FALSE(recorder.events().join(" | ").contains("did not reach"));
    }

    // A move that never ends is reported on the wheel and the polling of the wheel stops. The
    // wheel reads as turning, so no slot is named: not the one the move left.
    // The wheel never arrives, so the give-up is certain: its bound is lowered for this move.
    emulator->wheelTurnPolls = 1000000;
    recorder.clear();
    {
        LimitScale quick(0.02);
        wheel->setFilter(5);
        ASSERT_TRUE(saw("Atik 314L (internal) error 1 Filter wheel did not reach filter 5"));
    }
    EXPECT_EQ(recorder.events().last(), "Atik 314L (internal) error 1 Filter wheel did not reach filter 5");
    EXPECT_FALSE(recorder.events().contains("Atik 314L (internal) filter 3"));
    const auto polls = [&] {
        const auto ops = emulator->ops();
        return std::count_if(ops.begin(), ops.end(), [](const auto &op) { return op[0] == 135; });
    };
    const auto before = polls();
    processEventsFor(sanitizerBound(50)); // several worker ticks
    EXPECT_EQ(polls(), before);

    // Unplugged, the camera takes its wheel off the wheel panel's list.
    recorder.clear();
    bus.unplug(emulator);
    ASSERT_TRUE(saw("Atik IC24 Camera Driver removed Atik 314L"));
    EXPECT_TRUE(recorder.events().contains("Internal Filter Wheel Driver removed Atik 314L (internal)"));
    EXPECT_TRUE(wheels.devices().empty());
    camera->disconnect();
    EXPECT_EQ(recorder.events().count("Internal Filter Wheel Driver removed Atik 314L (internal)"), 1);
}

// From 1 s an exposure is started by the family's ops (op 2 with 0, op 4, op 5), counted down by
// the worker in steps of 1 s, and read out with no exposure time at 0; the frame's EXPTIME is the
// time asked for.
template <class Fixture>
void countsDownAHostTimedExposure(Fixture &test, AtikPersonality personality, const QString &name) {
    TimeScale fast(0.02);
    auto emulator = std::make_shared<AtikFX2Emulator>(personality);
    std::shared_ptr<AtikCamera> camera = test.plugAndConnect(emulator);
    camera->startExposureDarkPreview(2.5, false, false);
    ASSERT_TRUE(test.saw(name + " image"));
    EXPECT_EQ(test.recorder.remaining(), (std::vector<double>{1.5, 0.5, 0}));
    EXPECT_DOUBLE_EQ(test.recorder.images().back()->headerValue("EXPTIME"), 2.5);
    EXPECT_EQ(test.recorder.images().back()->pixelsWide(), 64);
    const auto ops = emulator->ops();
    const std::vector<std::vector<uint8_t>> start{{2, 0, 0}, {4}, {5}};
    EXPECT_NE(std::search(ops.begin(), ops.end(), start.begin(), start.end()), ops.end());
    camera->disconnect();
}

TEST_F(SciDevices, ExposuresFromOneSecondAreStartedByTheHostAndCountedDown) {
    countsDownAHostTimedExposure(*this, AtikPersonality::Sci, "Atik T5");
}

TEST_F(LFDevices, ExposuresFromOneSecondAreStartedByTheHostAndCountedDown) {
    countsDownAHostTimedExposure(*this, AtikPersonality::LF, "Atik LF");
    EXPECT_EQ(recorder.events().front(), "Atik LF Camera Driver added Atik LF");
}

// An LF camera silent from its open's handshake: the open's tries add up to about a minute, so the panel
// hears that the camera does not answer yet while they run, and why the open gave up at the end.
TEST_F(LFDevices, ACameraSilentAtOpenIsToldWhileTriedAndWhenGivenUp) {
    TimeScale fast(0.002);
    // The camera never answers the handshake: its transfers' time-outs and the open's minute of
    // tries are certain to run out, lowered with the rest. What it answers before (firmware, logic)
    // is answered when asked, before the transfer waits.
    LimitScale quick(0.002);
    auto emulator = std::make_shared<AtikFX2Emulator>(AtikPersonality::LF, AtikSensor{});
    emulator->silentFromHandshake = true;
    std::shared_ptr<AtikCamera> camera = plug(emulator);
    camera->connect(&recorder);
    const QString failed = camera->name() + " error 1 Failed to open camera: the camera does not answer";
    ASSERT_TRUE(
        waitUntil([&] { return recorder.events().filter(" error 1 ").size() > 0; }, sanitizerBound(60000)))
        << recorder.events().join(" | ").toStdString();
    const QStringList events = recorder.events();
    const qsizetype trying = events.indexOf(
        camera->name() + " error 0 Connecting\u2026 the camera does not answer yet, trying again");
    EXPECT_GE(trying, 0) << events.join(" | ").toStdString();
    EXPECT_GT(events.indexOf(failed), trying) << events.join(" | ").toStdString();
    EXPECT_FALSE(events.contains(camera->name() + " connected 1"));
    // Said once, not at every try.
    EXPECT_EQ(events.filter("trying again").size(), 1);
}

TEST_F(LFDevices, AShortExposureIsTimedByTheCameraWithoutAStart) {
    TimeScale fast(0.02);
    auto emulator = std::make_shared<AtikFX2Emulator>(AtikPersonality::LF);
    std::shared_ptr<AtikCamera> camera = plugAndConnect(emulator);
    const size_t opsBefore = emulator->ops().size();
    camera->startExposureDarkPreview(0.5, false, false);
    ASSERT_TRUE(saw("Atik LF image"));
    // 0.5 s is exposure code 59, (59 - 9) x 10 ms: reported by the camera, then by the readout
    // with its 0.
    EXPECT_EQ(recorder.remaining(), (std::vector<double>{0.5, 0.5, 0}));
    const auto ops = emulator->ops();
    EXPECT_EQ(
        std::count_if(ops.begin() + long(opsBefore), ops.end(), [](const auto &op) { return op[0] == 4; }),
        0);
    EXPECT_EQ(recorder.images().back()->pixelsWide(), 64);
    camera->disconnect();
}

TEST_F(SciDevices, AFailedReadoutDeliversNoFrame) {
    TimeScale fast(0.02);
    // Withheld pixels never come, so their read's time-out is certain; the camera's other answers
    // are queued when asked for, on the clock the time-outs run on, so a lowered one cannot run out
    // before them.
    LimitScale quick(0.02);
    auto emulator = std::make_shared<AtikFX2Emulator>(AtikPersonality::Sci);
    std::shared_ptr<AtikCamera> camera = plugAndConnect(emulator);
    emulator->withholdPixels = true;
    camera->startExposureDarkPreview(0.5, false, false);
    ASSERT_TRUE(saw("Atik T5 error 1 Failed to read pixels"));
    processEventsFor(50);
    EXPECT_TRUE(recorder.images().empty());
    // The time reported by the camera, then by the readout, then its 0.
    EXPECT_EQ(recorder.remaining(), (std::vector<double>{0.5, 0.5, 0}));
    camera->disconnect();
}

TEST_F(QuickerDevices, ExposureTimeIsTheCamerasOwnAndLongOnesAreCountedDown) {
    TimeScale fast(0.02);
    auto emulator = std::make_shared<AtikFX2Emulator>(AtikPersonality::Quicker);
    std::shared_ptr<AtikCamera> camera = plugAndConnect(emulator);
    camera->startExposureDarkPreview(0.0016, false, false);
    ASSERT_TRUE(saw("Atik Titan image"));
    // 0.0016 s is 4 units of 1024 / 3,000,000 s: 0.00137 s, written with the card's 3 decimals.
    EXPECT_NEAR(recorder.remaining().at(0), 4 * 1024 / 3e6, 1e-9);
    EXPECT_DOUBLE_EQ(recorder.images().back()->headerValue("EXPTIME"), 0.001);

    recorder.clearValues();
    recorder.clear();
    camera->startExposureDarkPreview(2.5, false, false);
    ASSERT_TRUE(saw("Atik Titan image"));
    EXPECT_EQ(recorder.remaining(), (std::vector<double>{2.5, 1.5, 0.5, 0}));
    EXPECT_DOUBLE_EQ(recorder.images().back()->headerValue("EXPTIME"), 2.5);
    camera->disconnect();
}

TEST_F(GPDevices, ExposureLimitAndTheAbortedExposuresLateFrame) {
    TimeScale fast(0.02);
    auto emulator = std::make_shared<AtikGPEmulator>();
    std::shared_ptr<AtikCamera> camera = plugAndConnect(emulator);
    // Refused from the last frame-rate threshold, 0.532782 s, with the limit in the message.
    for (const double refused : {0.532782, 0.55}) {
        recorder.clear();
        camera->startExposureDarkPreview(refused, false, false);
        ASSERT_TRUE(saw("Atik GP Mono error 1 Failed to start exposure, use exposure time < 0.532782s"))
            << refused;
    }
    EXPECT_EQ(emulator->oneShots(), 0);

    {
        // The camera holds its frame until the abort is made, so the abort comes during the
        // exposure however late a busy machine runs it; the frame's read waits its time-out, 2 s
        // stretched to 40 s, which only a hang reaches before the abort cuts it.
        LimitScale patient(20);
        emulator->holdAnswers(1);
        camera->startExposureDarkPreview(0.5, false, false);
        ASSERT_TRUE(waitUntil([&] { return emulator->oneShots() == 1; }));
        camera->abortExposure();
        ASSERT_TRUE(saw("Atik GP Mono no image"));
        // The camera still sends the frame after the abort; it is not delivered.
        emulator->releaseAnswers();
        processEventsFor(300);
        EXPECT_FALSE(recorder.events().contains("Atik GP Mono image"));
    }

    camera->startExposureDarkPreview(0.5, false, false);
    ASSERT_TRUE(saw("Atik GP Mono image"));
    EXPECT_FLOAT_EQ(emulator->floatRegister(0x968), 1.875f);
    EXPECT_EQ(recorder.images().size(), 2u); // the aborted exposure's empty report and this frame
    camera->disconnect();
}

} // namespace
