// The Starlight Xpress camera and its driver on the emulated USB bus: announcement by model name,
// connection and its failures, short exposures timed by the camera, long ones counted down by the
// worker with the no-wipe clear, subframe geometry, abort, the cooler poll, disconnect, and
// unplugging mid-exposure.

#include "QBTestSupport.h"
#include "SXCameraEmulator.h"
#include "SXDriver/SXCamera.h"
#include "SXDriver/SXCameraDriver.h"
#include "USBRecorder.h"
#include "image/FITSImage.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class SXCameraTest : public ::testing::Test {
protected:
    void TearDown() override {
        driver.reset();
        // An exposure job on the background queue may still be inside a report when a test ends;
        // the recorder must outlive it. The job holds its camera until it ends.
        EXPECT_TRUE(waitUntil([&] {
            const auto added = recorder.addedDevices(), removed = recorder.removedDevices();
            for (const auto &device : added) {
                // Held by the recorder's lists and these copies of them, and by nothing else.
                const long lists = 2 * (1 + std::count(removed.begin(), removed.end(), device));
                if (device.use_count() > lists)
                    return false;
            }
            return true;
        }));
    }

    // Plugs a camera and waits for the driver to announce it.
    std::shared_ptr<SXCamera> plug(SXSensor sensor = {}, uint16_t product = 0x0109) {
        emulator = std::make_shared<SXCameraEmulator>(sensor, product);
        const size_t before = recorder.addedDevices().size();
        bus.plug(emulator);
        EXPECT_TRUE(waitUntil([&] { return recorder.addedDevices().size() > before; }));
        return std::dynamic_pointer_cast<SXCamera>(recorder.addedDevices().back());
    }

    std::shared_ptr<SXCamera> plugAndConnect(SXSensor sensor = {}) {
        std::shared_ptr<SXCamera> camera = plug(sensor);
        camera->connect(&recorder); // returns at once; the open runs on the camera's lane
        EXPECT_TRUE(saw(camera->name() + " connected 1"));
        return camera;
    }

    bool saw(const QString &event, int timeoutMs = kHangMs) {
        return waitUntil([&] { return recorder.events().contains(event); }, timeoutMs);
    }

    // The read commands the camera got.
    std::vector<std::vector<uint8_t>> readCommands() {
        std::vector<std::vector<uint8_t>> reads;
        for (const auto &t : emulator->transfers())
            if (t.data.size() >= 18 && (t.data[1] == 0x02 || t.data[1] == 0x03))
                reads.push_back(t.data);
        return reads;
    }

    EmulatedUSBBus bus;
    USBRecorder recorder;
    std::shared_ptr<SXCameraEmulator> emulator;
    // After the bus (its watch unsubscribes from it) and the recorder.
    std::unique_ptr<SXCameraDriver> driver = std::make_unique<SXCameraDriver>(&recorder);
};

TEST_F(SXCameraTest, DriverAnnouncesListedCamerasByModelNameAndTwinsTwice) {
    plug({}, 0x0109);
    plug({}, 0x0109);
    plug({}, 0x0507);
    auto stranger = std::make_shared<SXCameraEmulator>(SXSensor{}, 0x7777);
    bus.plug(stranger);
    processEventsFor(50);
    EXPECT_EQ(recorder.events(),
              (QStringList{"SX Camera Driver added SXVF-M9", "SX Camera Driver added SXVF-M9",
                           "SX Camera Driver added SX LodeStar"}));
    EXPECT_EQ(driver->name(), "SX Camera Driver");
    EXPECT_EQ(driver->devices().size(), 3u);
    EXPECT_NE(recorder.addedDevices()[0], recorder.addedDevices()[1]);
}

TEST_F(SXCameraTest, ConnectReportsTheSensorAndStartsTheWorker) {
    TimeScale fast(0.01);
    SXSensor s;
    s.cooler = true;
    std::shared_ptr<SXCamera> camera = plugAndConnect(s);
    EXPECT_EQ(camera->resolution().width, 64);
    EXPECT_EQ(camera->resolution().height, 48);
    EXPECT_DOUBLE_EQ(camera->pixelSize().width, 7.5);
    EXPECT_DOUBLE_EQ(camera->pixelSize().height, 8.0);
    EXPECT_EQ(camera->frame().width, 64);
    EXPECT_TRUE(camera->hasCooler());
    EXPECT_TRUE(camera->hasShutter());
    // The worker polls the cooler: off at 20 C until asked, then the set point.
    ASSERT_TRUE(waitUntil([&] { return !recorder.temperatures().empty(); }));
    EXPECT_EQ(recorder.temperatures().back(), 20.0);
    camera->setCooler(-10);
    ASSERT_TRUE(waitUntil([&] { return recorder.temperatures().back() == -10.0; }));
    EXPECT_EQ(emulator->coolerWord(), 2630);
    EXPECT_TRUE(emulator->coolerOn());
    EXPECT_EQ(camera->temperature(), -10.0);
    camera->disconnect();
}

TEST_F(SXCameraTest, CameraWithoutCoolerGetsNoCoolerTraffic) {
    TimeScale fast(0.01);
    SXSensor s;
    s.cooler = false;
    std::shared_ptr<SXCamera> camera = plugAndConnect(s);
    camera->startExposureDarkPreview(2, false, false); // a tick or two of the worker
    ASSERT_TRUE(saw("SXVF-M9 image"));
    for (const auto &t : emulator->transfers())
        EXPECT_NE(t.data[1], 0x1E);
    EXPECT_FALSE(camera->temperature());
    camera->disconnect();
}

TEST_F(SXCameraTest, FailedOpensAreReportedAndLeaveTheCameraUnconnected) {
    TimeScale fast(0.001);
    {
        std::shared_ptr<SXCamera> camera = plug();
        // A node the system refuses to open says so, never a bare "Failed to open camera".
        emulator->refuseOpen = true;
        EXPECT_FALSE(camera->connect(&recorder));
        ASSERT_TRUE(waitUntil([&] { return !recorder.events().filter(" error 1 ").isEmpty(); }));
        EXPECT_EQ(recorder.events().filter(" error 1 "),
                  QStringList{"SXVF-M9 error 1 Failed to open camera: Cannot open /dev/bus/usb/001/007: the "
                              "system refused it (error -1; another program may be using the device)"});
        EXPECT_FALSE(recorder.events().contains("SXVF-M9 connected 1"));
    }
    {
        // A node the user may not open is named, with the missing permission.
        recorder.clear();
        std::shared_ptr<SXCamera> camera = plug();
        emulator->noPermission = true;
        camera->connect(&recorder);
        // The open runs on the camera's lane; its failure comes as the error report.
        ASSERT_TRUE(waitUntil([&] { return !recorder.events().filter(" error 1 ").isEmpty(); }));
        EXPECT_EQ(recorder.events().filter(" error 1 "),
                  QStringList{"SXVF-M9 error 1 Failed to open camera: Cannot open /dev/bus/usb/001/007: no "
                              "permission to read and write it (install the udev rules, see the README)"});
        EXPECT_FALSE(recorder.events().contains("SXVF-M9 connected 1"));
    }
    {
        SXSensor empty;
        empty.width = empty.height = 0;
        recorder.clear();
        std::shared_ptr<SXCamera> camera = plug(empty);
        camera->connect(&recorder);
        EXPECT_TRUE(
            saw("SXVF-M9 error 1 Failed to open camera: the camera reports an unusable sensor of 0 x 0 "
                "pixels"))
            << recorder.events().join(" | ").toStdString();
        EXPECT_FALSE(recorder.events().contains("SXVF-M9 connected 1"));
        EXPECT_FALSE(emulator->isOpen());
    }
}

TEST_F(SXCameraTest, ShortExposureIsTimedByTheCameraOnTheBackgroundQueue) {
    TimeScale fast(0.01);
    std::shared_ptr<SXCamera> camera = plugAndConnect();
    camera->setBinning({2, 2});
    camera->startExposureDarkPreview(1.5, false, false);
    ASSERT_TRUE(saw("SXVF-M9 image"));
    EXPECT_EQ(recorder.remaining(), (std::vector<double>{1.5, 0}));
    const auto reads = readCommands();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0][1], 0x02); // the delayed read
    const std::shared_ptr<FITSImage> frame = recorder.images().back();
    EXPECT_EQ(frame->pixelsWide(), 32);
    EXPECT_EQ(frame->pixelsHigh(), 24);
    EXPECT_EQ(camera->binning().horizontal, 2);
    EXPECT_EQ(frame->headerValue("XBINNING"), 2);
    EXPECT_DOUBLE_EQ(frame->headerValue("EXPTIME"), 1.5);
    camera->disconnect();
}

TEST_F(SXCameraTest, LongExposureIsCountedDownAndClearedOnceBeforeTheEnd) {
    TimeScale fast(0.01);
    std::shared_ptr<SXCamera> camera = plugAndConnect();
    camera->startExposureDarkPreview(10.5, false, false);
    ASSERT_TRUE(saw("SXVF-M9 image"));
    // The worker counts down to 0.5, sleeps it out and reads out, which reports 0 as it starts
    // and again once the read command is taken.
    EXPECT_EQ(recorder.remaining(),
              (std::vector<double>{9.5, 8.5, 7.5, 6.5, 5.5, 4.5, 3.5, 2.5, 1.5, 0.5, 0, 0}));
    const std::vector<int> clears = emulator->clears();
    EXPECT_EQ(std::count(clears.begin(), clears.end(), 8), 1);
    const auto reads = readCommands();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0][1], 0x03); // the plain read: the worker timed it
    camera->disconnect();
}

TEST_F(SXCameraTest, SubframeRowsCountFromTheCamerasOtherEdge) {
    TimeScale fast(0.01);
    std::shared_ptr<SXCamera> camera = plugAndConnect();
    camera->setFrame({4, 0, 16, 10});
    camera->startExposureDarkPreview(0.1, true, false);
    ASSERT_TRUE(saw("SXVF-M9 image"));
    const auto reads = readCommands();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0][8], 4);   // x
    EXPECT_EQ(reads[0][10], 38); // y = 48 - 0 - 10
    EXPECT_EQ(camera->frame().height, 10);
    const auto frame = recorder.images().back();
    const std::vector<uint16_t> want = emulator->expected(4, 38, 16, 10, 1, 1);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), frame->gray()));
    camera->disconnect();
}

TEST_F(SXCameraTest, AbortEndsTheExposureWithoutAFrame) {
    TimeScale fast(0.01);
    std::shared_ptr<SXCamera> camera = plugAndConnect();
    // 3000 s (30 s of real time at this scale): only a hang outlasts it before the abort ends it.
    camera->startExposureDarkPreview(3000, false, false);
    ASSERT_TRUE(waitUntil([&] { return recorder.remaining().size() >= 2; }));
    camera->abortExposure();
    ASSERT_TRUE(saw("SXVF-M9 no image"));
    // The camera's abort command follows the report on the camera's lane.
    EXPECT_TRUE(waitUntil([&] { return !emulator->shutterOpen(); }));
    const size_t reports = recorder.remaining().size();
    processEventsFor(50);
    EXPECT_EQ(recorder.remaining().size(), reports);
    EXPECT_TRUE(readCommands().empty());
    camera->disconnect();
}

TEST_F(SXCameraTest, DisconnectStopsTheWorkerBeforeClosing) {
    TimeScale fast(0.01);
    std::shared_ptr<SXCamera> camera = plugAndConnect();
    camera->startExposureDarkPreview(30, false, false);
    ASSERT_TRUE(waitUntil([&] { return !recorder.remaining().empty(); }));
    camera->disconnect();
    // The close runs on the camera's lane, once the worker and the exposure have ended.
    EXPECT_TRUE(waitUntil([&] { return !emulator->isOpen(); }));
    const QStringList events = recorder.events();
    EXPECT_EQ(events.count("SXVF-M9 connected 0"), 2);
    // Nothing talks to the camera after it is closed.
    const size_t transfers = emulator->transfers().size();
    processEventsFor(60);
    EXPECT_EQ(emulator->transfers().size(), transfers);
    // It connects again.
    recorder.clear();
    camera->connect(&recorder);
    EXPECT_TRUE(saw("SXVF-M9 connected 1"));
    camera->disconnect();
}

TEST_F(SXCameraTest, UnplugMidLongExposureFailsItOnceAndHangsNothing) {
    TimeScale fast(0.01);
    std::shared_ptr<SXCamera> camera = plugAndConnect();
    // 3000 s (30 s of real time at this scale): only a hang outlasts it before the unplug ends it.
    camera->startExposureDarkPreview(3000, false, false);
    ASSERT_TRUE(waitUntil([&] { return recorder.remaining().size() >= 2; }));
    bus.unplug(emulator);
    ASSERT_TRUE(saw("SX Camera Driver removed SXVF-M9"));
    ASSERT_TRUE(saw("SXVF-M9 error 1 Failed to read pixels"));
    const QStringList events = recorder.events();
    EXPECT_EQ(events.count("SXVF-M9 error 1 Failed to read pixels"), 1);
    // The panel hears the camera gone first, so it can say the camera went away during the
    // exposure; then the exposure fails.
    EXPECT_LT(events.indexOf("SX Camera Driver removed SXVF-M9"),
              events.indexOf("SXVF-M9 error 1 Failed to read pixels"));
    EXPECT_TRUE(driver->devices().empty());
    // The panel may still disconnect the camera it had; that reaches nothing freed.
    camera->disconnect();
    camera->startExposureDarkPreview(1, false, false);
    processEventsFor(30);
    EXPECT_FALSE(recorder.events().contains("SXVF-M9 image"));
}

TEST_F(SXCameraTest, UnplugMidReadoutEndsTheWaitingReadAtOnce) {
    TimeScale fast(0.01);
    // The read would wait 10 s for pixels that never come: stretched to 200 s, its time-out is
    // beyond what the test waits, so only the unplug can end it.
    LimitScale patient(20);
    std::shared_ptr<SXCamera> camera = plugAndConnect();
    emulator->withholdPixels = true;
    camera->startExposureDarkPreview(0.5, true, false);
    ASSERT_TRUE(waitUntil([&] { return emulator->readouts() == 1; }));
    bus.unplug(emulator);
    ASSERT_TRUE(saw("SXVF-M9 error 1 Failed to read pixels"));
    ASSERT_TRUE(saw("SX Camera Driver removed SXVF-M9"));
    processEventsFor(20);
    EXPECT_EQ(recorder.events().count("SXVF-M9 error 1 Failed to read pixels"), 1);
    camera->disconnect();
}

} // namespace
