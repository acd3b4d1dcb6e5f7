// The ASI camera's driver, device and bridge over the ZWO camera kit and its camera emulator, at a
// lowered time scale: what reaches the kit is read back through the kit's own getters, what
// reaches the panel through a recording delegate.

#include "ASIDriver/ASICamera.h"
#include "ASIDriver/ASICameraDriver.h"
#include "ASIDriver/ASICameraHelper.h"
#include "ASITestCameras.h"
#include "RecordingDelegate.h"
#include "StallChecks.h"
#include "ZwoTestSupport.h"

#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDeviceLane.h"
#include "QBTestSupport.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// The panel stand-in, recording remaining times and the gain and gamma reports too.
class Panel : public RecordingDelegate {
public:
    QList<double> remaining() const {
        std::lock_guard guard(_lock);
        return _remaining;
    }
    std::shared_ptr<FITSImage> lastImage() const {
        std::lock_guard guard(_lock);
        return _image;
    }
    void cameraNotificationRemainingTime(const std::shared_ptr<QKCamera> &camera, double seconds) override {
        {
            std::lock_guard guard(_lock);
            _remaining << seconds;
        }
        RecordingDelegate::cameraNotificationRemainingTime(camera, seconds);
    }
    void cameraNotificationImage(const std::shared_ptr<QKCamera> &camera,
                                 const std::shared_ptr<FITSImage> &image) override {
        if (image) {
            std::lock_guard guard(_lock);
            _image = image;
        }
        RecordingDelegate::cameraNotificationImage(camera, image);
    }
    void cameraNotificationEnabledGainMinMax(const std::shared_ptr<QKCamera> &camera, bool enabled,
                                             double value, double min, double max) override {
        note(camera, "gain", enabled, value, min, max);
    }
    void cameraNotificationEnabledGammaMinMax(const std::shared_ptr<QKCamera> &camera, bool enabled,
                                              double value, double min, double max) override {
        note(camera, "gamma", enabled, value, min, max);
    }

private:
    void note(const std::shared_ptr<QKCamera> &camera, const char *what, bool enabled, double value,
              double min, double max) {
        RecordingDelegate::deviceNotificationErrorMessage(
            camera, false, QString("%1 %2 %3 %4-%5").arg(what).arg(enabled).arg(value).arg(min).arg(max));
    }

    mutable std::mutex _lock;
    QList<double> _remaining;
    std::shared_ptr<FITSImage> _image;
};

class ASICameraTest : public ZwoKitTest {
protected:
    void SetUp() override {
        ZwoKitTest::SetUp();
        prepareASIBridgeTest();
    }
    void TearDown() override {
        if (driver) {
            for (const auto &[record, camera] : driver->devices())
                camera->disconnect();
        }
        // Each camera closes on its own lane: every close ends before the kit's emulator goes (a
        // close still running would reach a destroyed emulator, so a wait that runs out fails).
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
        driver.reset();
        ZwoKitTest::TearDown();
    }

    // Plugs a camera of `pid` on its own port.
    ZwoCameraEmulator::Device &plug(int pid) { return emulator.plug(pid, 1, {uint8_t(++port)}); }

    // Makes the driver and waits until it has announced `count` cameras: it lists them on its lane
    // and announces them from the main thread.
    bool listed(size_t count) {
        driver = std::make_unique<ASICameraDriver>(&panel);
        return waitUntil([&] { return panel.addedDevices().size() >= count; });
    }
    // Makes the driver and connects its camera `index`.
    std::shared_ptr<ASICamera> connected(int index = 0) {
        if (!driver) {
            EXPECT_TRUE(listed(size_t(index) + 1));
        }
        const auto devices = panel.addedDevices();
        EXPECT_LT(size_t(index), devices.size());
        auto camera = std::dynamic_pointer_cast<ASICamera>(devices.at(size_t(index)));
        connect(camera);
        return camera;
    }
    // Connects and waits for the camera's report; the call itself returns at once.
    void connect(const std::shared_ptr<ASICamera> &camera) {
        const qsizetype before = panel.events().count(camera->name() + " connected 1");
        EXPECT_TRUE(camera->connect(&panel));
        EXPECT_TRUE(waitUntil([&] { return panel.events().count(camera->name() + " connected 1") > before; }))
            << panel.events().join('\n').toStdString();
    }
    int idOf(const std::shared_ptr<ASICamera> &camera) { return camera->handle()->property.CameraID; }

    bool seen(const QString &event, int timeoutMs = kHangMs) {
        return waitUntil([&] { return panel.events().contains(event); }, timeoutMs);
    }
    // The failure reports, in order.
    QStringList errors() const { return panel.events().filter(QRegularExpression(" error [01] Failed")); }

    // Device time runs fast; the bounds the bridge and the kit give up at stay at real time unless a
    // test is about one of them.
    TimeScale scale{0.02};
    TemporarySettings settings;
    Panel panel;
    std::unique_ptr<ASICameraDriver> driver;
    int port = 0;
};

TEST_F(ASICameraTest, ConnectReportsTheCameraAndItsGainAndGammaRanges) {
    plug(kColourPid);
    auto camera = connected();
    // The ranges follow the connection from the camera's lane.
    ASSERT_TRUE(waitUntil([&] {
        return !panel.events().filter(" gain ").isEmpty() && !panel.events().filter(" gamma ").isEmpty();
    }));
    const QStringList events = panel.events();
    ASSERT_TRUE(events.contains("ZWO ASI290MC connected 1")) << events.join('\n').toStdString();
    const QStringList gain = events.filter(" gain "), gamma = events.filter(" gamma ");
    ASSERT_EQ(gain.size(), 1);
    EXPECT_TRUE(gain[0].endsWith("gain 1 100 0-300")) << gain[0].toStdString();
    ASSERT_EQ(gamma.size(), 1);
    EXPECT_EQ(camera->resolution().width, kTestWidth);
    EXPECT_EQ(camera->binnings().size(), 2);
    EXPECT_TRUE(camera->hasColourBinning());
    EXPECT_FALSE(camera->hasCooler());
    // The worker reports the temperature each second.
    EXPECT_TRUE(waitUntil([&] { return panel.frequentReports >= 2; }));
}

struct RegionCase {
    const char *name;
    QKFrame frame;
    int bin;
    double seconds;
    int width, height, startX, startY;
    long microseconds;
};
void PrintTo(const RegionCase &c, std::ostream *out) {
    *out << c.name;
}

class ASIRegion : public ASICameraTest, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(ASIRegion, TheRequestedFrameReachesTheKitInBinnedUnits) {
    const RegionCase &c = GetParam();
    plug(kMonoCoolPid);
    auto camera = connected();
    camera->setBinning({c.bin, c.bin});
    camera->setFrame(c.frame);
    // A plane of the frame's size kept in the frame pool, as a frame let go leaves one.
    FITSPlanePool::clear();
    uint16_t *kept = FITSPlanePool::take(int64_t(c.width) * c.height);
    FITSPlanePool::give(kept, int64_t(c.width) * c.height);
    camera->startExposureDarkPreview(c.seconds, false, false);
    ASSERT_TRUE(seen("ZWO ASI290MM-Cool image")) << panel.events().join('\n').toStdString();
    const int id = idOf(camera);
    int width = 0, height = 0, bin = 0, format = -1, x = -1, y = -1;
    ASSERT_EQ(ASIGetROIFormat(id, &width, &height, &bin, &format), ASI_OK);
    ASSERT_EQ(ASIGetStartPos(id, &x, &y), ASI_OK);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(bin, c.bin);
    EXPECT_EQ(x, c.startX);
    EXPECT_EQ(y, c.startY);
    EXPECT_EQ(kitValue(id, ASI_EXPOSURE), c.microseconds);
    const std::shared_ptr<FITSImage> image = panel.lastImage();
    EXPECT_EQ(image->pixelsWide(), c.width);
    EXPECT_EQ(image->pixelsHigh(), c.height);
    EXPECT_EQ(image->headerValue("XBINNING"), c.bin);
    EXPECT_EQ(camera->frame().width, c.frame.width);
    // The frame's samples went into the kept plane, not into new memory.
    EXPECT_EQ(image->gray(), kept);
}

const RegionCase regionCases[] = {
    // Start row 960 - 142 - 767 = 51.
    {"OddSizeAtBin2", {101, 142, 1001, 767}, 2, 0.0015, 500, 382, 50, 25, 1500},
    {"RowsCountFromTheOtherEdge", {0, 100, 640, 200}, 1, 0.25, 640, 200, 0, 660, 250000},
};
INSTANTIATE_TEST_SUITE_P(Table, ASIRegion, ::testing::ValuesIn(regionCases), CaseName());

TEST_F(ASICameraTest, TheFormatFollowsTheSensorAndTheRawSetting) {
    plug(kMonoCoolPid);
    plug(kColourPid);
    ASSERT_TRUE(listed(2));
    struct Case {
        int camera;
        bool raw;
        int format;
        bool colourImage;
    };
    for (const Case &c : {Case{0, false, ASI_FMT_Y8, false}, Case{1, false, ASI_FMT_RGB24, true},
                          Case{0, true, ASI_FMT_RAW16, false}, Case{1, true, ASI_FMT_RAW16, false}}) {
        SCOPED_TRACE(c.camera * 10 + c.raw);
        standardDefaults().setBoolForKey(c.raw, QStringLiteral("useRawASI"));
        panel.clear();
        auto camera = connected(c.camera);
        camera->setFrame({0, 0, 64, 48});
        camera->startExposureDarkPreview(0.01, false, false);
        ASSERT_TRUE(seen(camera->name() + " image", sanitizerBound(5000)));
        int width = 0, height = 0, bin = 0, format = -1;
        ASSERT_EQ(ASIGetROIFormat(idOf(camera), &width, &height, &bin, &format), ASI_OK);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(panel.lastImage()->hasColour(), c.colourImage);
        camera->disconnect();
    }
}

TEST(ASICameraFrames, KitBuffersBecomeImagePlanes) {
    // 24-bit colour: blue, green, red bytes per pixel, each widened to 16 bits.
    auto *rgb = static_cast<unsigned char *>(std::malloc(6));
    const unsigned char bytes[6] = {10, 20, 30, 1, 2, 255};
    std::copy(bytes, bytes + 6, rgb);
    auto colour = ASICameraHelper::imageFromBuffer(rgb, 2, 1, ASI_FMT_RGB24);
    ASSERT_TRUE(colour && colour->hasColour());
    EXPECT_EQ(colour->blue()[0], 2560);
    EXPECT_EQ(colour->green()[0], 5120);
    EXPECT_EQ(colour->red()[0], 7680);
    EXPECT_EQ(colour->red()[1], 0xFF00);

    // 8-bit luminance widened; 16-bit samples taken as the kit delivered them.
    auto *y8 = static_cast<unsigned char *>(std::malloc(2));
    y8[0] = 7;
    y8[1] = 200;
    auto mono = ASICameraHelper::imageFromBuffer(y8, 2, 1, ASI_FMT_Y8);
    ASSERT_TRUE(mono && mono->hasGray());
    EXPECT_EQ(mono->gray()[0], 7 << 8);
    EXPECT_EQ(mono->gray()[1], 200 << 8);
    auto *raw = static_cast<uint16_t *>(std::malloc(4));
    raw[0] = 1;
    raw[1] = 65535;
    auto wide = ASICameraHelper::imageFromBuffer(reinterpret_cast<unsigned char *>(raw), 2, 1, ASI_FMT_RAW16);
    ASSERT_TRUE(wide && wide->hasGray());
    EXPECT_EQ(wide->gray(), raw); // no copy
    EXPECT_EQ(wide->gray()[1], 65535);
}

TEST_F(ASICameraTest, TheCoolerIsSentOnlyWhatChangedAndAgainAfterAReconnect) {
    plug(kMonoCoolPid);
    auto camera = connected();
    ASSERT_TRUE(camera->hasCooler());
    const int id = idOf(camera);
    // The calls return at once; the camera's lane sends the wish.
    camera->setCooler(-10.7);
    ASSERT_TRUE(waitUntil([&] { return kitValue(id, ASI_TARGET_TEMP) == -10; }));
    EXPECT_EQ(kitValue(id, ASI_FAN_ON), 1);
    EXPECT_EQ(kitValue(id, ASI_COOLER_ON), 1);
    EXPECT_EQ(kitValue(id, ASI_TARGET_TEMP), -10);

    // Changed behind the bridge's back: a repeated wish (and the worker's ticks) send nothing.
    ASSERT_EQ(ASISetControlValue(id, ASI_TARGET_TEMP, 5, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_COOLER_ON, 0, ASI_FALSE), ASI_OK);
    const int reports = panel.frequentReports;
    camera->setCooler(-10.7);
    ASSERT_TRUE(waitUntil([&] { return panel.frequentReports >= reports + 3; }));
    EXPECT_EQ(kitValue(id, ASI_TARGET_TEMP), 5);
    EXPECT_EQ(kitValue(id, ASI_COOLER_ON), 0);

    // A new set point is sent alone.
    camera->setCooler(-20.2);
    ASSERT_TRUE(waitUntil([&] { return kitValue(id, ASI_TARGET_TEMP) == -20; }));
    EXPECT_EQ(kitValue(id, ASI_COOLER_ON), 0);

    // After a reconnect the wish is sent whole again.
    camera->disconnect();
    connect(camera);
    ASSERT_EQ(ASISetControlValue(id, ASI_TARGET_TEMP, 5, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_COOLER_ON, 0, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_FAN_ON, 0, ASI_FALSE), ASI_OK);
    camera->disconnect();
    connect(camera);
    camera->setCooler(-10.7);
    ASSERT_TRUE(waitUntil([&] { return kitValue(id, ASI_TARGET_TEMP) == -10; }));
    EXPECT_EQ(kitValue(id, ASI_FAN_ON), 1);
    EXPECT_EQ(kitValue(id, ASI_COOLER_ON), 1);
    EXPECT_EQ(kitValue(id, ASI_TARGET_TEMP), -10);

    camera->setCoolerOff();
    ASSERT_TRUE(waitUntil([&] { return kitValue(id, ASI_FAN_ON) == 0; }));
    EXPECT_EQ(kitValue(id, ASI_COOLER_ON), 0);
    // A set point that is no number is refused; the wish stays as it was.
    camera->setCooler(std::nan(""));
    EXPECT_EQ(kitValue(id, ASI_COOLER_ON), 0);
}

// Holds the worker's cooler ticks where ASICameraHelper::coolerTickProbe calls this, once armed:
// each tick that arrives is counted and waits until the test lets that many ticks go.
struct CoolerTickHold {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;
    int arrived = 0;
    int released = 0;
};
CoolerTickHold &coolerTickHold() {
    static CoolerTickHold hold;
    return hold;
}
void holdCoolerTick() {
    CoolerTickHold &h = coolerTickHold();
    std::unique_lock held(h.lock);
    if (!h.armed)
        return;
    const int me = ++h.arrived;
    h.changed.notify_all();
    // Bounded: a test that failed before letting it go must not hang the worker.
    h.changed.wait_for(held, std::chrono::seconds(60), [&] { return !h.armed || h.released >= me; });
}

TEST_F(ASICameraTest, AWorkerTickHeldBeforeTheCoolerLockSendsTheWishOfWhenItGoesOn) {
    // A tick that stood between its start and the cooler lock while the panel turned the cooler off
    // must apply "off" when it goes on, not the wish of the moment it started.
    CoolerTickHold &hold = coolerTickHold();
    ASICameraHelper::coolerTickProbe = holdCoolerTick;
    // Whatever ends the test lets every held tick go and takes the probe out.
    struct Unhold {
        CoolerTickHold &hold;
        ~Unhold() {
            {
                std::lock_guard held(hold.lock);
                hold.armed = false;
                hold.changed.notify_all();
            }
            ASICameraHelper::coolerTickProbe = nullptr;
        }
    } unhold{hold};
    plug(kMonoCoolPid);
    auto camera = connected();
    const int id = idOf(camera);
    camera->setCooler(-10.7);
    ASSERT_TRUE(
        waitUntil([&] { return kitValue(id, ASI_COOLER_ON) == 1 && kitValue(id, ASI_TARGET_TEMP) == -10; }));
    auto ticksArrived = [&](int count) {
        std::unique_lock held(hold.lock);
        return hold.changed.wait_for(held, std::chrono::seconds(30), [&] { return hold.arrived >= count; });
    };
    auto letTicksGo = [&](int count) {
        std::lock_guard held(hold.lock);
        hold.released = count;
        hold.changed.notify_all();
    };
    {
        std::lock_guard held(hold.lock);
        hold.armed = true;
        hold.arrived = hold.released = 0;
    }
    ASSERT_TRUE(ticksArrived(1));
    camera->setCoolerOff(); // on the camera's lane, which the held tick does not block
    EXPECT_TRUE(waitUntil([&] { return kitValue(id, ASI_COOLER_ON) == 0 && kitValue(id, ASI_FAN_ON) == 0; }));
    letTicksGo(1);
    // The next tick's arrival shows the held one done; it is held in turn while the kit is read.
    EXPECT_TRUE(ticksArrived(2));
    EXPECT_EQ(kitValue(id, ASI_COOLER_ON), 0);
    EXPECT_EQ(kitValue(id, ASI_FAN_ON), 0);
}

TEST_F(ASICameraTest, ACameraWithoutCoolerGetsNoCoolerCommandsButReportsItsTemperature) {
    auto &device = plug(kColourPid);
    // -15.3 degrees in the sensor's hundredths, as the kit reads them.
    emulator.with(device, [](auto &d) {
        const int16_t hundredths = -1530;
        d.temperature[0] = uint8_t(hundredths & 0xFF);
        d.temperature[1] = uint8_t(uint16_t(hundredths) >> 8);
    });
    auto camera = connected();
    const int id = idOf(camera);
    ASSERT_EQ(kitValue(id, ASI_TEMPERATURE), -153);
    camera->setCooler(-10);
    ASSERT_TRUE(waitUntil([&] { return camera->temperature().has_value(); }));
    EXPECT_DOUBLE_EQ(*camera->temperature(), -15.3);
    // The cooler and fan stay as they were (off, or no such control at all).
    for (int control : {ASI_COOLER_ON, ASI_FAN_ON}) {
        long value = 0;
        ASI_BOOL isAuto = ASI_FALSE;
        const int code = ASIGetControlValue(id, control, &value, &isAuto);
        EXPECT_TRUE(code != ASI_OK || value == 0) << control;
    }
}

struct CountDownCase {
    const char *name;
    double seconds;
    QList<double> remaining;
};
void PrintTo(const CountDownCase &c, std::ostream *out) {
    *out << c.name;
}

class ASICountDown : public ASICameraTest, public ::testing::WithParamInterface<CountDownCase> {};

TEST_P(ASICountDown, LongExposuresAreCountedDownShortOnesAreNot) {
    plug(kColourPid);
    auto camera = connected();
    camera->startExposureDarkPreview(GetParam().seconds, false, false);
    ASSERT_TRUE(seen("ZWO ASI290MC image"));
    EXPECT_EQ(panel.remaining(), GetParam().remaining);
    EXPECT_DOUBLE_EQ(panel.lastImage()->headerValue("EXPTIME"), GetParam().seconds);
}

const CountDownCase countDownCases[] = {
    {"OneAndAHalfSeconds", 1.5, {}},
    {"TwoAndAHalfSeconds", 2.5, {1.5, 0.5, 0}},
    {"FiveSeconds", 5, {4, 3, 2, 1, 0}},
};
INSTANTIATE_TEST_SUITE_P(Table, ASICountDown, ::testing::ValuesIn(countDownCases), CaseName());

TEST_F(ASICameraTest, AnAbortDuringACountDownEndsWithOneEmptyFrame) {
    plug(kColourPid);
    auto camera = connected();
    // 1000 s (20 s of real time at the tests' scale): only a hang outlasts the count-down before the
    // abort ends it.
    camera->startExposureDarkPreview(1000, false, false);
    ASSERT_TRUE(waitUntil([&] { return panel.remaining().size() >= 2; }));
    camera->abortExposure();
    const qsizetype counted = panel.remaining().size();
    ASSERT_TRUE(seen("ZWO ASI290MC no image"));
    processEventsFor(200); // ten more ticks
    EXPECT_EQ(panel.events().filter("image").size(), 1);
    EXPECT_TRUE(errors().isEmpty()) << errors().join('\n').toStdString();
    EXPECT_LE(panel.remaining().size(), counted + 1); // a tick already under way
}

TEST_F(ASICameraTest, ValuesTheKitCannotTakeAreRefusedWithNothingSent) {
    plug(kColourPid);
    auto camera = connected();
    const int id = idOf(camera);
    camera->setGain(120.9);
    EXPECT_TRUE(waitUntil([&] { return kitValue(id, ASI_GAIN) == 120; }));
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
        camera->setGain(bad);
        camera->setGamma(bad);
    }
    EXPECT_EQ(kitValue(id, ASI_GAIN), 120);
    EXPECT_DOUBLE_EQ(camera->gain(), 120);

    const long exposure = kitValue(id, ASI_EXPOSURE);
    int before[4] = {};
    ASSERT_EQ(ASIGetROIFormat(id, &before[0], &before[1], &before[2], &before[3]), ASI_OK);
    struct Bad {
        double seconds;
        QKFrame frame;
        QKBinning binning;
    };
    const Bad cases[] = {
        {std::nan(""), {0, 0, 64, 48}, {1, 1}},
        {-1, {0, 0, 64, 48}, {1, 1}},
        {1e300, {0, 0, 64, 48}, {1, 1}},
        {0.01, {int64_t(1) << 40, 0, 64, 48}, {1, 1}},
        {0.01, {0, std::numeric_limits<int64_t>::min(), 64, 48}, {1, 1}},
        {0.01, {0, 0, 64, 48}, {0, 0}},
        {0.01, {0, 0, 64, 48}, {int64_t(1) << 33, 1}},
    };
    for (const Bad &b : cases) {
        panel.clear();
        camera->setFrame(b.frame);
        camera->setBinning(b.binning);
        camera->startExposureDarkPreview(b.seconds, false, false);
        EXPECT_TRUE(seen("ZWO ASI290MC error 1 Failed to start exposure"));
    }
    EXPECT_EQ(kitValue(id, ASI_EXPOSURE), exposure);
    int after[4] = {};
    ASSERT_EQ(ASIGetROIFormat(id, &after[0], &after[1], &after[2], &after[3]), ASI_OK);
    EXPECT_TRUE(std::equal(before, before + 4, after));
}

// ---- Faults ----

TEST_F(ASICameraTest, FailedReadoutsStartTheExposureAgainTwiceThenFailTheBatch) {
    // The reads' give-ups are what is tested, and no frame ever comes.
    LimitScale quick(0.02);
    auto &device = plug(kColourPid);
    auto camera = connected();
    emulator.with(device, [](auto &d) { d.stallBulk = true; });
    camera->startExposureDarkPreview(0.1, false, false);
    ASSERT_TRUE(seen("ZWO ASI290MC error 1 Failed to read pixels"));
    EXPECT_EQ(errors(), (QStringList{"ZWO ASI290MC error 0 Failed to read pixels",
                                     "ZWO ASI290MC error 0 Failed to read pixels",
                                     "ZWO ASI290MC error 1 Failed to read pixels"}));
}

TEST_F(ASICameraTest, AnExposureThatNeverEndsFailsAtItsBoundWithoutAStartAgain) {
    // The bound is what is tested: at the device clock's scale. The frame comes long after it: the
    // read that clears the endpoint and the frame's read each wait out the delay first.
    LimitScale quick(0.02);
    TestReadMode synchronous(false);
    auto &device = plug(kColourPid);
    auto camera = connected();
    emulator.with(device, [](auto &d) { d.frameDelayMs = 2 * ASICameraHelper::kReadoutAllowance * 1000; });
    camera->startExposureDarkPreview(0.1, false, false);
    ASSERT_TRUE(seen("ZWO ASI290MC error 1 Failed to read pixels"));
    processEventsFor(100);
    EXPECT_EQ(errors(), QStringList{"ZWO ASI290MC error 1 Failed to read pixels"});
    EXPECT_TRUE(panel.events().filter("image").isEmpty());
}

TEST_F(ASICameraTest, AnAbortEndsTheWaitForAFrameThatNeverComes) {
    // Device time at the stall tables' scale: the bound below is a device second.
    TimeScale real(kStallTimeScale * sanitizerBound(1));
    TestReadMode synchronous(false);
    auto &device = plug(kColourPid);
    auto camera = connected();
    // The frame would come long after the exposure: the read waits for it when the abort comes.
    constexpr double kDelayMs = 2000;
    emulator.with(device, [](auto &d) { d.frameDelayMs = kDelayMs; });
    camera->startExposureDarkPreview(0.1, false, false);
    const auto waiting = [&] {
        int n = 0;
        emulator.with(device, [&](auto &d) { n = d.delayedReadsWaiting; });
        return n > 0;
    };
    ASSERT_TRUE(waitUntil(waiting));
    const StallClock::time_point asked = StallClock::now();
    camera->abortExposure();
    ASSERT_TRUE(seen("ZWO ASI290MC no image")) << panel.events().join('\n').toStdString();
    // An abort does not cut the kit's call under way (the camera stays in use): its report comes
    // within a device second after the read under way when it was asked has ended.
    StallClock::time_point from = asked;
    emulator.with(device, [&](auto &d) {
        for (const auto &read : d.delayedReads)
            if (read.came <= asked && read.ended > asked)
                from = std::max(from, read.ended);
    });
    expectEndedAfter("abort", asked, panel.firstTimeOf("ZWO ASI290MC no image"), panel.events(), from);
    EXPECT_TRUE(errors().isEmpty()) << errors().join('\n').toStdString();
    EXPECT_FALSE(panel.events().contains("ZWO ASI290MC image"));
    // The close at the end need not wait out delayed reads of two real seconds each.
    emulator.with(device, [](auto &d) { d.frameDelayMs = 0; });
}

// A frame whose transfer is in flight (deaf to the cut) as Disconnect and Connect come is read
// only once the same panel has connected again: it belongs to the connection that ended.
TEST_F(ASICameraTest, AFrameReadAfterTheDisconnectReachesNobodyAfterTheNextConnect) {
    TestReadMode synchronous(false);
    auto &device = plug(kColourPid);
    auto camera = connected();
    emulator.with(device, [](auto &d) { d.holdFrames = true; });
    camera->startExposureDarkPreview(0.1, false, false);
    ASSERT_TRUE(waitUntil([&] {
        int held = 0;
        emulator.with(device, [&](auto &d) { held = d.heldReads; });
        return held > 0;
    }));
    camera->disconnect();
    panel.clear();
    EXPECT_TRUE(camera->connect(&panel));
    emulator.releaseFrames(device);
    // The new connection opens once the old exposure's job has ended.
    ASSERT_TRUE(seen("ZWO ASI290MC connected 1")) << panel.events().join('\n').toStdString();
    EXPECT_TRUE(panel.events().filter("image").isEmpty()) << panel.events().join('\n').toStdString();
    EXPECT_TRUE(errors().isEmpty()) << errors().join('\n').toStdString();

    // The new connection's own exposure gets its frame, and only that one.
    camera->startExposureDarkPreview(0.1, false, false);
    ASSERT_TRUE(seen("ZWO ASI290MC image")) << panel.events().join('\n').toStdString();
    processEventsFor(100);
    EXPECT_EQ(panel.events().filter("image"), QStringList{"ZWO ASI290MC image"});
    EXPECT_TRUE(errors().isEmpty()) << errors().join('\n').toStdString();
}

// An unplugged camera is found gone within a worker tick (a device second) of the unplug, during
// its count-down, and dropped by the driver: the exposure in flight fails once, without the two
// starts again that a failed readout gets, and the kit lets go of the camera.
TEST_F(ASICameraTest, AnUnpluggedCameraIsDroppedAndItsExposureFailsOnce) {
    // Device seconds within which the 30 s exposure's count-down, not its end, finds the camera gone.
    constexpr double kFoundBeforeTheEnd = 25.0;
    TimeScale real(kStallTimeScale * sanitizerBound(1));
    auto &device = plug(kColourPid);
    auto camera = connected();
    const int id = idOf(camera);
    camera->startExposureDarkPreview(30, false, false);
    ASSERT_TRUE(waitUntil([&] { return !panel.remaining().isEmpty(); }));
    const StallClock::time_point unplugged = StallClock::now();
    emulator.unplug(device);
    const QString removed = "ASI Camera Driver removed ZWO ASI290MC";
    ASSERT_TRUE(seen(removed)) << panel.events().join('\n').toStdString();
    // Found by the count-down (a tick, and the poll's transfer and the hop to the main thread: a
    // figure), not by the exposure's end.
    const double found = deviceSecondsBetween(unplugged, *panel.firstTimeOf(removed));
    reportStallFigure("unplug found", found);
    EXPECT_LT(found, kFoundBeforeTheEnd) << panel.events().join('\n').toStdString();
    ASSERT_TRUE(seen("ZWO ASI290MC error 1 Failed to read pixels"))
        << panel.events().join('\n').toStdString();
    EXPECT_EQ(errors(), QStringList{"ZWO ASI290MC error 1 Failed to read pixels"});
    EXPECT_TRUE(driver->devices().empty());
    // Closed in the kit on the camera's lane.
    int state = 0;
    EXPECT_TRUE(waitUntil([&] { return ASIGetExpStatus(id, &state) == ASI_ERR_NOT_OPEN; }));
    // A panel's disconnect afterwards changes nothing.
    camera->disconnect();
    ASSERT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
    EXPECT_EQ(errors(), QStringList{"ZWO ASI290MC error 1 Failed to read pixels"});
}

struct MomentCase {
    const char *name;
    double seconds;
    bool video;
    bool slowFrame;
};
void PrintTo(const MomentCase &c, std::ostream *out) {
    *out << c.name;
}

class ASIDisconnect : public ASICameraTest, public ::testing::WithParamInterface<MomentCase> {};

TEST_P(ASIDisconnect, AtAnyMomentOfAnExposureEndsEverythingBeforeTheCameraCloses) {
    const MomentCase &c = GetParam();
    // The kit's stop waits for the emulated transfer, which ends at the late frame's arrival.
    TimeScale faster((c.slowFrame ? 0.02 : 0.05) * sanitizerBound(1));
    TestReadMode synchronous(!c.slowFrame);
    standardDefaults().setBoolForKey(c.video, QStringLiteral("useVideoASI"));
    auto &device = plug(kColourPid);
    auto camera = connected();
    if (c.slowFrame)
        emulator.with(device,
                      [](auto &d) { d.frameDelayMs = 1.5 * ASICameraHelper::kReadoutAllowance * 1000; });
    for (int delayMs : {0, 5, 30, 80}) {
        SCOPED_TRACE(delayMs);
        panel.clear();
        camera->startExposureDarkPreview(c.seconds, false, false);
        processEventsFor(delayMs);
        size_t closes = 0;
        emulator.with(device, [&](auto &d) { closes = d.closes.size(); });
        const StallClock::time_point asked = StallClock::now();
        camera->disconnect();
        // The close runs on the camera's lane once the exposure has ended; the kit takes the camera
        // out of its table, then closes its device.
        int state = 0;
        std::optional<StallClock::time_point> closed;
        const auto deviceClosed = [&] {
            emulator.with(device, [&](auto &d) {
                if (d.closes.size() > closes)
                    closed = d.closes.back();
            });
            return closed.has_value();
        };
        EXPECT_TRUE(waitUntil(
            [&] { return deviceClosed() && ASIGetExpStatus(idOf(camera), &state) == ASI_ERR_NOT_OPEN; }));
        ASSERT_TRUE(closed);
        // The device closes after the disconnect that asked for it, and after the end of the late
        // frame's read under way then (the emulated read is not cut), which no later read follows.
        // How long it took is a figure, counted from that read's end: in device seconds at this
        // scale, a bound would be one on the machine.
        std::optional<StallClock::time_point> readEnded;
        bool readAfterClose = false;
        emulator.with(device, [&](auto &d) {
            for (const auto &read : d.delayedReads) {
                if (read.came <= asked && read.ended > asked)
                    readEnded = std::max(readEnded.value_or(read.ended), read.ended);
                readAfterClose = readAfterClose || read.came > *closed;
            }
        });
        expectEndedAfter("disconnect to close", asked, closed, panel.events(), readEnded);
        if (readEnded) {
            EXPECT_GE(*closed, *readEnded) << "the device closed under its read";
        }
        EXPECT_FALSE(readAfterClose) << "a read of the device after its close";
        const QStringList after = panel.events();
        processEventsFor(100);
        EXPECT_EQ(panel.events(), after);
        EXPECT_TRUE(errors().isEmpty()) << errors().join('\n').toStdString();
        connect(camera);
    }
}

const MomentCase momentCases[] = {
    {"ShortExposure", 1.5, false, false},
    {"LongExposure", 2.5, false, false},
    {"ReadoutWaitingForItsFrame", 0.1, false, true},
    {"OneFrameCapture", 1, true, false},
};
INSTANTIATE_TEST_SUITE_P(Table, ASIDisconnect, ::testing::ValuesIn(momentCases), CaseName());

TEST_F(ASICameraTest, ACameraThatCannotBeOpenedIsReportedAndStaysUnconnected) {
    auto &device = plug(kColourPid);
    ASSERT_TRUE(listed(1));
    emulator.unplug(device);
    auto camera = std::dynamic_pointer_cast<ASICamera>(panel.addedDevices().at(0));
    camera->connect(&panel); // returns at once; the open's failure comes as a message
    ASSERT_TRUE(seen("ZWO ASI290MC error 1 Failed to open camera"));
    EXPECT_EQ(panel.events().filter("ZWO ASI290MC "),
              QStringList{"ZWO ASI290MC error 1 Failed to open camera"});
    processEventsFor(100);
    EXPECT_EQ(panel.frequentReports, 0); // no worker
    camera->startExposureDarkPreview(0.01, false, false);
    camera->disconnect();
}

TEST_F(ASICameraTest, AMissingMakersFileFromTheSettingsFolderIsNamedInThePanel) {
    QTemporaryDir empty;
    standardDefaults().setObjectForKey(empty.path(), QStringLiteral("zwoMakerDataFolder"));
    plug(0x120A); // a first-generation camera: its FX2 image comes from the maker's folder
    ASSERT_TRUE(listed(1));
    ASSERT_EQ(panel.addedDevices().size(), 1u);
    auto camera = std::dynamic_pointer_cast<ASICamera>(panel.addedDevices().at(0));
    // The open runs on the camera's lane; its failure comes back as one message with the kit's
    // reason in it, so the status line keeps the reason.
    camera->connect(&panel);
    ASSERT_TRUE(waitUntil([&] { return !panel.events().filter(" error 1 ").isEmpty(); }));
    ASSERT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
    const QStringList errors = panel.events().filter(" error 1 ");
    ASSERT_EQ(errors.size(), 1) << panel.events().join(" | ").toStdString();
    EXPECT_TRUE(errors[0].contains("Failed to open camera: ")) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(empty.path() + "/")) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].contains(".fx2")) << errors[0].toStdString();
    camera->disconnect();
}

TEST_F(ASICameraTest, TheDriverListsTheCamerasPresentWhenItIsMade) {
    plug(kMonoCoolPid);
    plug(kColourPid);
    plug(kColourPid);
    ASSERT_TRUE(listed(3));
    EXPECT_EQ(panel.events(),
              (QStringList{"ASI Camera Driver added ZWO ASI290MM-Cool",
                           "ASI Camera Driver added ZWO ASI290MC", "ASI Camera Driver added ZWO ASI290MC"}));
    EXPECT_EQ(driver->devices().size(), 3u);
    plug(kColourPid);
    // A camera plugged in later is not listed; the listing is over once its lane is idle.
    ASSERT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
    processEventsFor(50);
    EXPECT_EQ(driver->devices().size(), 3u);
    panel.clear();
    ASSERT_TRUE(listed(4));
    EXPECT_EQ(panel.events().size(), 4);
    // The listing opened and read each camera off the main thread.
    expectNoneOnMainThread(emulator.transferThreads(), "listing transfers");
}

} // namespace
