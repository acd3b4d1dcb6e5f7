// FLI cameras and filter wheels end to end through the real panels, plugged in and out on the
// emulated USB bus and spoken to through the fake libfli: cameras are listed by model as they
// arrive (two identical ones as two entries) and capture batches whose files pass fitsverify
// with the binned size, the frame's own binning cards and the fake's pattern in row order; an
// unplug mid-exposure fails the batch and the camera's handle hears nothing more; the wheel
// connects at slot 2, moves to 3, and an unplug or disconnect mid-move ends its polling.

#include "EmulatedFLIDevice.h"
#include "FakeLibfli.h"
#include "SensorPattern.h"
#include "USBPanelTestSupport.h"

#include "image/FITSImage.h"

namespace {

constexpr uint32_t kMaxCam = 0x01300000, kProLine = 0x01400000, kTwin = 0x01500000, kWheel = 0x01600000;

class FLIPanels : public USBPanelsBase {
protected:
    void SetUp() override {
        USBPanelsBase::SetUp();
        FakeFLI::reset();
        for (const char *key : {"useSX", "useAtik", "useShoestring"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
        standardDefaults().setBoolForKey(true, QStringLiteral("useFLI"));
    }

    std::shared_ptr<EmulatedFLIDevice> plug(uint32_t location, uint16_t product) {
        if (product == EmulatedFLIDevice::kFilterWheel) {
            FakeFLI::Wheel w;
            w.secondsPerStep = 1;
            FakeFLI::addWheel(location, w);
        } else {
            FakeFLI::Camera c;
            c.visible[0] = 3;
            c.visible[1] = 7;
            c.visible[2] = 3 + 40;
            c.visible[3] = 7 + 24;
            FakeFLI::addCamera(location, c);
        }
        auto device = std::make_shared<EmulatedFLIDevice>(product, location);
        usb.plug(device);
        return device;
    }
    // The bus reports the device gone before the library's calls start failing, so the panel hears
    // of the unplug ahead of anything a failing call reports, however late a busy machine runs
    // the device's lane.
    void pull(const std::shared_ptr<EmulatedFLIDevice> &device) {
        usb.unplug(device);
        FakeFLI::unplug(device->location);
    }

    void expectFrames(const QString &prefix, int count, int binning) {
        expectSavedFrames(prefix, count, 40 / binning, 24 / binning,
                          binnedPattern(0, 0, 40 / binning, 24 / binning, binning, binning), binning);
    }
};

TEST_F(FLIPanels, PluggedCamerasAreListedAndCaptureBinnedBatches) {
    TimeScale fast(0.02);
    // With three cameras only names that are location IDs tie libfli's listing to the bus.
    FakeFLI::nameByLocation(true);
    start();
    auto maxCam = plug(kMaxCam, EmulatedFLIDevice::kMaxCam);
    plug(kProLine, EmulatedFLIDevice::kProLine);
    plug(kTwin, EmulatedFLIDevice::kMaxCam);
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 4; }));
    EXPECT_EQ(itemTexts(panel.ui->cameraPopup).mid(1),
              (QStringList{"FLI MaxCam", "FLI ProLine", "FLI MaxCam"}));
    chooseCamera(1);
    ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; }));
    EXPECT_EQ(FakeFLI::openHandles(kMaxCam), 1);
    EXPECT_EQ(FakeFLI::openHandles(kTwin), 0);

    chooseBinning(1); // 2 x 2
    batchOf("2", "0.5", "Short");
    expectFrames("Short", 2, 2);
    chooseBinning(0);
    batchOf("2", "2", "Long");
    expectFrames("Long", 2, 1);
    EXPECT_FALSE(messages.contains("Failed to read pixels")) << messages.join(" | ").toStdString();
}

TEST_F(FLIPanels, UnplugMidExposureFailsTheBatchAndThePlugAgainCaptures) {
    TimeScale fast(0.02);
    start();
    auto camera = plug(kMaxCam, EmulatedFLIDevice::kMaxCam);
    expectUnplugMidExposureFailsTheBatch([&] { pull(camera); });
    FakeFLI::takeCalls();
    processEventsFor(150);
    EXPECT_TRUE(FakeFLI::callsOf(kMaxCam).empty());

    // Plugged in again, it is a new device that connects and captures.
    plug(kMaxCam, EmulatedFLIDevice::kMaxCam);
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }));
    chooseCamera(1);
    ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; }));
    batchOf("1", "0.5", "Again");
    expectFrames("Again", 1, 1);
}

TEST_F(FLIPanels, WheelConnectsAtSlotTwoMovesAndStopsPollingWhenLeft) {
    // Each move's bound (a few seconds a step) is a give-up bound, at real time whatever the scale;
    // a step takes 50 ms of real time here.
    TimeScale fast(0.05);
    start();
    auto first = plug(kWheel, EmulatedFLIDevice::kFilterWheel);
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelPopup()->count() == 2; }));
    EXPECT_EQ(wheel.filterWheelPopup()->itemText(1), "FLI Filterwheel");
    // The open's move to slot 2 is reported as moving, then polled until it ends. The wheel keeps
    // turning until the panel has shown the move, so the open's look at it comes before the arrival
    // however late a busy machine runs the wheel's lane.
    FakeFLI::setWheelStuck(kWheel, true);
    chooseWheel(1);
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelConnected && wheel.isMoving; }));
    FakeFLI::setWheelStuck(kWheel, false);
    ASSERT_TRUE(waitUntil([&] { return !wheel.isMoving && wheel.filterPopup()->currentIndex() == 1; }));
    chooseFilter(3);
    ASSERT_TRUE(waitUntil([&] { return wheel.isMoving; }));
    ASSERT_TRUE(waitUntil([&] { return !wheel.isMoving && wheel.filterPopup()->currentIndex() == 2; }));

    // Disconnected mid-move: no query follows.
    chooseFilter(5);
    chooseWheel(0);
    drainMainQueue();
    // The close runs on the wheel's lane after the calls queued before it.
    ASSERT_TRUE(waitUntil([&] { return FakeFLI::openHandles(kWheel) == 0; }));
    FakeFLI::takeCalls();
    processEventsFor(100);
    EXPECT_TRUE(FakeFLI::callsOf(kWheel).empty());

    // Unplugged mid-move: the move is reported within its bound and the wheel leaves the list.
    chooseWheel(1);
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelConnected; }));
    ASSERT_TRUE(waitUntil([&] { return !wheel.isMoving; }));
    // The wheel never arrives: the unplug comes mid-move however late it runs.
    FakeFLI::setWheelStuck(kWheel, true);
    FakeFLI::takeCalls();
    chooseFilter(1);
    // The move has reached the wheel before the unplug: a move sent to a wheel already gone is a
    // failed move, not one under way.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<std::string> calls = FakeFLI::callsOf(kWheel);
        return std::find(calls.begin(), calls.end(), "FLISetFilterPos(0)") != calls.end();
    }));
    pull(first);
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelPopup()->count() == 1; }));
    EXPECT_TRUE(deviceMessages.filter("Filter wheel did not reach filter").size() == 1)
        << deviceMessages.join(" | ").toStdString();
    ASSERT_TRUE(waitUntil([&] { return FakeFLI::openHandles(kWheel) == 0; }));
    FakeFLI::takeCalls();
    processEventsFor(100);
    EXPECT_TRUE(FakeFLI::callsOf(kWheel).empty());
}

} // namespace
