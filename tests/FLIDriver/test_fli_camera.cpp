// The FLI camera over the fake libfli: the open and its refusals, the exposure start's calls and
// failures, the readout's status rules and bound, the cooler, the camera timeline with its aborts,
// and disconnect and unplug at every moment of an exposure.

#include "FLITestSupport.h"
#include "StallChecks.h"

#include "SensorPattern.h"

#include "Common/QKThread.h"
#include "FLIDriver/FLICamera.h"
#include "FLIDriver/FLICameraDriver.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"

#include <libfli.h>

#include <chrono>

namespace {

using Texts = std::vector<std::string>;
constexpr uint32_t kCamera = 0x03100000, kOther = 0x03200000;

// A visible area of `width` x `height` pixels whose corner is not at 0.
FakeFLI::Camera sensor(long width, long height, long left = 12, long top = 4) {
    FakeFLI::Camera c;
    c.visible[0] = left;
    c.visible[1] = top;
    c.visible[2] = left + width;
    c.visible[3] = top + height;
    return c;
}

bool contains(const Texts &texts, const std::string &text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class FLICam : public FLITest {
protected:
    std::shared_ptr<QKCamera> listedCamera() {
        EXPECT_TRUE(waitUntil([&] { return !delegate.addedDevices().empty(); }));
        if (delegate.addedDevices().empty())
            return nullptr;
        return std::dynamic_pointer_cast<QKCamera>(delegate.addedDevices().front());
    }
    std::shared_ptr<QKCamera> connected(const FakeFLI::Camera &script = {}) {
        device = plugCamera(kCamera, script);
        auto camera = listedCamera();
        if (!camera)
            return nullptr;
        camera->connect(&delegate); // returns at once; the open runs on the camera's lane
        EXPECT_TRUE(waitUntil([&] { return hasEvent("FLI MaxCam connected 1"); }))
            << delegate.events().join(" | ").toStdString();
        return camera;
    }
    // Starts an exposure and waits for its end (a frame, a frame-less report or an error).
    void expose(QKCamera &camera, double seconds, bool dark = false) {
        const int before = endings();
        camera.startExposureDarkPreview(seconds, dark, false);
        EXPECT_TRUE(waitUntil([&] { return endings() > before; }))
            << delegate.events().join(" | ").toStdString();
    }
    int endings() const {
        const QStringList events = delegate.events();
        return int(events.filter(" image").size() + events.filter(" error ").size());
    }
    bool called(const std::string &text) const { return contains(FakeFLI::callsOf(kCamera), text); }

    FLICameraDriver driver{&delegate};
    std::shared_ptr<EmulatedFLIDevice> device;
};

TEST_F(FLICam, OpenReportsTheVisibleAreaPixelSizeAndBinnings) {
    auto camera = connected(sensor(64, 48));
    ASSERT_TRUE(camera);
    // The worker's first temperature check may follow.
    const Texts calls = FakeFLI::callsOf(kCamera);
    EXPECT_EQ(
        Texts(calls.begin(), calls.begin() + std::min<std::ptrdiff_t>(std::ssize(calls), 6)),
        (Texts{"FLIOpen(" + FakeFLI::listedName(kCamera) + ", 0x102)", "FLIGetModel(32)",
               "FLIGetHWRevision()", "FLIGetFWRevision()", "FLIGetPixelSize()", "FLIGetVisibleArea()"}));
    EXPECT_EQ(camera->resolution().width, 64);
    EXPECT_EQ(camera->resolution().height, 48);
    EXPECT_DOUBLE_EQ(camera->pixelSize().width, 5.4);
    EXPECT_EQ(camera->frame().width, 64);
    QStringList binnings;
    for (const QKBinning &b : camera->binnings())
        binnings << QString("%1x%2").arg(b.horizontal).arg(b.vertical);
    EXPECT_EQ(binnings, (QStringList{"1x1", "2x2", "4x4", "8x8", "16x16"}));
    EXPECT_TRUE(camera->hasCooler());
    EXPECT_TRUE(camera->hasShutter());
    EXPECT_TRUE(log.contains("Visible area:  12 4 76 52"));
}

TEST_F(FLICam, FailedModelAndPixelSizeReportAnEmptyModelAndZeroMicrometres) {
    FakeFLI::fail("FLIGetModel", -5);
    FakeFLI::fail("FLIGetPixelSize", -5);
    auto camera = connected();
    ASSERT_TRUE(camera);
    EXPECT_TRUE(log.contains("FLIGetModel failed -5"));
    EXPECT_TRUE(log.contains("model        "));
    EXPECT_EQ(camera->pixelSize().width, 0);
}

struct AreaCase {
    std::string name;
    long left, top, right, bottom;
    bool queryFails = false;
};

void PrintTo(const AreaCase &c, std::ostream *os) {
    *os << c.name;
}

class FLICamRefusedArea : public FLICam, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(FLICamRefusedArea, OpenFailsAndTheHandleIsClosed) {
    const AreaCase &c = GetParam();
    FakeFLI::Camera script;
    script.visible[0] = c.left;
    script.visible[1] = c.top;
    script.visible[2] = c.right;
    script.visible[3] = c.bottom;
    if (c.queryFails)
        FakeFLI::fail("FLIGetVisibleArea", -5);
    device = plugCamera(kCamera, script);
    auto camera = listedCamera();
    ASSERT_TRUE(camera);
    EXPECT_FALSE(camera->connect(&delegate));
    ASSERT_TRUE(waitUntil([&] { return hasEvent("FLI MaxCam error 1 Failed to open camera"); }));
    EXPECT_EQ(delegate.events().mid(1), QStringList{"FLI MaxCam error 1 Failed to open camera"});
    EXPECT_EQ(FakeFLI::openHandles(kCamera), 0);
    FakeFLI::takeCalls();
    camera->startExposureDarkPreview(0.1, false, false);
    camera->disconnect();
    processEventsFor(50);
    EXPECT_TRUE(FakeFLI::callsOf(kCamera).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, FLICamRefusedArea,
                         ::testing::Values(AreaCase{"QueryFails", 0, 0, 10, 10, true},
                                           AreaCase{"Empty", 10, 10, 10, 20},
                                           AreaCase{"Inverted", 50, 0, 10, 20},
                                           AreaCase{"WiderThan65535", 0, 0, 65536, 10},
                                           AreaCase{"WrapsIn32Bits", -2147483648L, 0, 2147483648L, 10}),
                         CaseName());

struct StartCase {
    std::string name;
    FakeFLI::Camera sensor;
    QKFrame frame; // {} keeps the whole visible area
    int binning;
    double seconds;
    bool dark;
    Texts calls;
};

void PrintTo(const StartCase &c, std::ostream *os) {
    *os << c.name;
}

class FLICamStart : public FLICam, public ::testing::WithParamInterface<StartCase> {};

TEST_P(FLICamStart, SendsTheExposureAndReadsTheFrameItAsked) {
    TimeScale fast(0.02);
    const StartCase &c = GetParam();
    auto camera = connected(c.sensor);
    ASSERT_TRUE(camera);
    if (c.frame.width > 0)
        camera->setFrame(c.frame);
    camera->setBinning(QKBinning{c.binning, c.binning});
    FakeFLI::takeCalls();
    expose(*camera, c.seconds, c.dark);
    Texts start = FakeFLI::callsOf(kCamera);
    start.erase(std::remove_if(start.begin(), start.end(),
                               [](const std::string &t) {
                                   return t.rfind("FLIGet", 0) == 0 || t.rfind("FLIGrabRow", 0) == 0;
                               }),
                start.end());
    EXPECT_EQ(start, c.calls);
    ASSERT_EQ(delegate.images().size(), 1u) << delegate.events().join(" | ").toStdString();
    const FITSImage &image = *delegate.images()[0];
    const QKFrame frame = c.frame.width > 0 ? c.frame : camera->frame();
    EXPECT_EQ(image.width(), frame.width / c.binning);
    EXPECT_EQ(image.height(), frame.height / c.binning);
    // The frame and binning the exposure was started with are the frame's own cards.
    EXPECT_EQ(image.headerValue("XBINNING"), c.binning);
    EXPECT_EQ(camera->binning().horizontal, c.binning);
}

const StartCase kStarts[] = {
    {"MillisecondsTruncated",
     sensor(64, 48),
     {},
     1,
     0.0015,
     false,
     {"FLISetTDI(0, 0)", "FLISetExposureTime(1)", "FLISetFrameType(0)", "FLISetHBin(1)", "FLISetVBin(1)",
      "FLISetImageArea(12, 4, 76, 52)", "FLIExposeFrame()"}},
    {"DarkFrame",
     sensor(64, 48),
     {},
     2,
     0.25,
     true,
     {"FLISetTDI(0, 0)", "FLISetExposureTime(250)", "FLISetFrameType(1)", "FLISetHBin(2)", "FLISetVBin(2)",
      "FLISetImageArea(12, 4, 44, 28)", "FLIExposeFrame()"}},
    {"RowsCountFromTheOtherEdge",
     sensor(1000, 2048, 5, 10),
     {0, 100, 1000, 200},
     1,
     0.1,
     false,
     {"FLISetTDI(0, 0)", "FLISetExposureTime(100)", "FLISetFrameType(0)", "FLISetHBin(1)", "FLISetVBin(1)",
      "FLISetImageArea(5, 1758, 1005, 1958)", "FLIExposeFrame()"}},
    {"BinningThreeTruncates",
     sensor(1000, 2048, 5, 10),
     {0, 0, 1000, 30},
     3,
     0.1,
     false,
     {"FLISetTDI(0, 0)", "FLISetExposureTime(100)", "FLISetFrameType(0)", "FLISetHBin(3)", "FLISetVBin(3)",
      "FLISetImageArea(5, 2028, 338, 2038)", "FLIExposeFrame()"}},
};

INSTANTIATE_TEST_SUITE_P(Table, FLICamStart, ::testing::ValuesIn(kStarts), CaseName());

TEST_F(FLICam, FrameRowsArriveInLibraryOrder) {
    TimeScale fast(0.02);
    auto camera = connected(sensor(40, 30));
    ASSERT_TRUE(camera);
    camera->setFrame(QKFrame{4, 6, 20, 10});
    camera->setBinning(QKBinning{2, 2});
    // A plane of the frame's size kept in the frame pool, as a frame let go leaves one.
    FITSPlanePool::clear();
    uint16_t *kept = FITSPlanePool::take(10 * 5);
    FITSPlanePool::give(kept, 10 * 5);
    expose(*camera, 0.1);
    ASSERT_EQ(delegate.images().size(), 1u);
    const FITSImage &image = *delegate.images()[0];
    // The image area starts 30 - 6 - 10 = 14 rows into the visible area.
    const std::vector<uint16_t> expected = binnedPattern(4, 14, 10, 5, 2, 2);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.gray()));
    // The rows were read into the kept plane, not into new memory.
    EXPECT_EQ(image.gray(), kept);
    EXPECT_EQ(FITSPlanePool::keptCount(), 0);
}

struct StartFailure {
    std::string name;
    std::string function;
    QString log;
};

void PrintTo(const StartFailure &c, std::ostream *os) {
    *os << c.name;
}

class FLICamStartFails : public FLICam, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(FLICamStartFails, ReportsTheFailureAndTheStepItFailedAt) {
    TimeScale fast(0.02);
    const StartFailure &c = GetParam();
    auto camera = connected(sensor(64, 48));
    ASSERT_TRUE(camera);
    FakeFLI::fail(c.function, -5, 1);
    FakeFLI::takeCalls();
    expose(*camera, 0.5);
    EXPECT_TRUE(hasEvent("FLI MaxCam error 1 Failed to start exposure"));
    EXPECT_TRUE(log.contains(c.log)) << log.lines().join(" | ").toStdString();
    EXPECT_FALSE(called("FLIExposeFrame()") && c.function != "FLIExposeFrame");
    // The next exposure runs.
    expose(*camera, 0.1);
    EXPECT_EQ(delegate.images().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FLICamStartFails,
    ::testing::Values(StartFailure{"TDI", "FLISetTDI", "FLISetTDI failed -> -5"},
                      StartFailure{"ExposureTime", "FLISetExposureTime",
                                   "FLISetExposureTime failed 500 -> -5"},
                      StartFailure{"FrameType", "FLISetFrameType", "FLISetFrameType failed -> -5"},
                      StartFailure{"HBin", "FLISetHBin", "FLISetHBin failed 1 -> -5"},
                      StartFailure{"VBin", "FLISetVBin", "FLISetVBin failed 1 -> -5"},
                      StartFailure{"ImageArea", "FLISetImageArea", "FLISetImageArea 12 4 76 52 failed -> -5"},
                      StartFailure{"Expose", "FLIExposeFrame", "FLIExposeFrame failed -> -5"}),
    CaseName());

// The bridge alone, on a record of its own, with a wait that records its pauses.
class FLIReadout : public FLITest, public FLICameraProtocol {
protected:
    void SetUp() override {
        FakeFLI::addCamera(kOther, sensor(8, 4));
        fliDeviceArrived(FLICameraHelper::kDomain, kOther);
        transport = std::make_shared<EmulatedFLIDevice>(EmulatedFLIDevice::kMaxCam, kOther);
        handle = std::make_shared<USBDeviceRecord>(transport, transport->identity());
        QString why;
        ASSERT_TRUE(FLICameraHelper::open(handle, this, why, [] { return false; }));
        ASSERT_TRUE(FLICameraHelper::startExposure(handle, 0.1, false, 0, 0, 8, 4, 1));
    }
    void TearDown() override {
        FLITest::TearDown();
        FLICameraHelper::close(handle);
        fliDeviceLeft(FLICameraHelper::kDomain, kOther);
    }

    void model(const QString &, int64_t, int64_t, double, double, bool, bool, int64_t) override {}
    void cooler(bool, double, double) override {}
    void remaining(double seconds) override { reports << QString("remaining %1").arg(seconds); }
    void image(const std::shared_ptr<FITSImage> &frame) override {
        reports << QString("image %1x%2").arg(frame->width()).arg(frame->height());
    }

    std::shared_ptr<EmulatedFLIDevice> transport;
    USBHandle handle;
    QStringList reports;
};

struct StatusCase {
    std::string name;
    long status, timeLeft;
    bool ready;
    std::vector<double> pauses; // before the status turns to data ready
};

void PrintTo(const StatusCase &c, std::ostream *os) {
    *os << c.name;
}

class FLIReadoutStatus : public FLIReadout, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FLIReadoutStatus, FollowsTheDeviceStatus) {
    const StatusCase &c = GetParam();
    FakeFLI::setCameraStatus(kOther, c.status, c.timeLeft);
    std::vector<double> pauses;
    const bool read = FLICameraHelper::readPixels(handle, 0.1, [&](double seconds) {
        pauses.push_back(seconds);
        if (pauses.size() == c.pauses.size())
            FakeFLI::setCameraStatus(kOther, long(FLI_CAMERA_DATA_READY), 0);
        return true;
    });
    EXPECT_EQ(read, c.ready);
    EXPECT_EQ(pauses, c.pauses);
    if (c.ready) {
        EXPECT_EQ(reports, (QStringList{"remaining 0", "image 8x4"}));
    } else {
        EXPECT_TRUE(reports.isEmpty());
        EXPECT_TRUE(
            log.contains(QString("FLIGetDeviceStatus status   -> %1").arg(c.status, 8, 16, QChar('0'))));
        EXPECT_TRUE(log.contains(QString("FLIGetExposureStatus status -> %1").arg(c.timeLeft)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FLIReadoutStatus,
    ::testing::Values(StatusCase{"UnknownWithNothingLeftIsReady", 0xFFFFFFFFL, 0, true, {}},
                      StatusCase{"UnknownWithTimeLeftFails", 0xFFFFFFFFL, 40, false, {}},
                      StatusCase{"DataReadyWhateverTheLowBits", 0x80000002L, 0, true, {}},
                      StatusCase{"IdleFails", 0, 0, false, {}},
                      StatusCase{"WaitingForTriggerFails", 1, 0, false, {}},
                      StatusCase{"ReadingPollsEvery50ms", 3, 0, true, {0.05, 0.05}},
                      StatusCase{"ExposingSleepsTheTimeLeft", 2, 120, true, {0.121}},
                      StatusCase{"ExposingSleepsAtMostASecond", 2, 5000, true, {1.0}}),
    CaseName());

TEST_F(FLIReadout, FailedRowDeliversNothing) {
    FakeFLI::setCameraStatus(kOther, long(FLI_CAMERA_DATA_READY), 0);
    FakeFLI::fail("FLIGrabRow", -5, 1);
    EXPECT_FALSE(FLICameraHelper::readPixels(handle, 0.1, [](double) { return true; }));
    EXPECT_TRUE(log.contains("FLIGrabRow failed -> -5"));
    EXPECT_TRUE(reports.isEmpty());
}

TEST_F(FLIReadout, StuckReadoutIsCancelledAtItsBound) {
    // The give-up is the subject: the camera reads out for ever, so the shortened bound is met,
    // never raced.
    TimeScale fast(0.001);
    LimitScale quick(0.001);
    FakeFLI::setCameraStatus(kOther, 3, 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(FLICameraHelper::readPixels(handle, 1.0, [](double seconds) {
        QKTime::sleep(seconds);
        return true;
    }));
    // It waited out its bound (the exposure and 30 s of device time), and no more was asked of it:
    // it returned, having cancelled the exposure.
    EXPECT_GE(limitSecondsBetween(started, std::chrono::steady_clock::now()), 31.0 * 0.99);
    EXPECT_TRUE(contains(FakeFLI::callsOf(kOther), "FLICancelExposure()"));
}

TEST_F(FLIReadout, DeviceTimeRunFasterLeavesTheBoundAtRealTime) {
    TimeScale fast(0.001);
    FakeFLI::setCameraStatus(kOther, 3, 0);
    const auto started = std::chrono::steady_clock::now();
    // The readout ends after 40 ms of real time: 40 device seconds, past the bound (the exposure and
    // 30 s) were it counted in device time, and far inside it as the give-up bound it is.
    EXPECT_TRUE(FLICameraHelper::readPixels(handle, 1.0, [&](double seconds) {
        QKTime::sleep(seconds);
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(40))
            FakeFLI::setCameraStatus(kOther, long(FLI_CAMERA_DATA_READY), 0);
        return true;
    }));
    EXPECT_FALSE(contains(FakeFLI::callsOf(kOther), "FLICancelExposure()"));
    EXPECT_EQ(reports, (QStringList{"remaining 0", "image 8x4"}));
}

TEST_F(FLICam, CoolerOffSendsFortyFiveDegreesAndLogsTwenty) {
    auto camera = connected();
    ASSERT_TRUE(camera);
    // Sent on the camera's lane, in the order asked.
    camera->setCooler(-10);
    camera->setCoolerOff();
    ASSERT_TRUE(waitUntil([&] { return FakeFLI::setPoints(kCamera).size() == 2; }));
    EXPECT_EQ(FakeFLI::setPoints(kCamera), (std::vector<double>{-10.0, 45.0}));
    FakeFLI::fail("FLISetTemperature", -5);
    camera->setCoolerOff();
    EXPECT_TRUE(waitUntil([&] { return log.contains("FLISetTemperature failed 20.000000 -> -5"); }));
}

TEST_F(FLICam, WorkerReportsTemperatureAndPowerEachTick) {
    TimeScale fast(0.02);
    auto camera = connected();
    ASSERT_TRUE(camera);
    camera->setCooler(15);
    ASSERT_TRUE(waitUntil([&] { return camera->temperature() && *camera->temperature() < 19; }));
    EXPECT_TRUE(camera->power().has_value());
}

struct TimelineCase {
    std::string name;
    double seconds;
    QList<double> remaining;
};

void PrintTo(const TimelineCase &c, std::ostream *os) {
    *os << c.name;
}

class FLICamTimeline : public FLICam, public ::testing::WithParamInterface<TimelineCase> {};

TEST_P(FLICamTimeline, CountsDownOncePerSecondAndReadsAtZero) {
    TimeScale fast(0.02);
    const TimelineCase &c = GetParam();
    auto camera = connected();
    ASSERT_TRUE(camera);
    expose(*camera, c.seconds);
    EXPECT_EQ(delegate.remainingTimes(), c.remaining);
    EXPECT_EQ(delegate.events().last(), "FLI MaxCam image");
}

INSTANTIATE_TEST_SUITE_P(
    Table, FLICamTimeline,
    ::testing::Values(TimelineCase{"FiveAndAHalfSeconds", 5.5, {4.5, 3.5, 2.5, 1.5, 0.5, 0}},
                      TimelineCase{"TwoSeconds", 2.0, {1, 0}},
                      TimelineCase{"ShortExposureOnlyTheBridgesZero", 1.5, {0}}),
    CaseName());

struct AbortCase {
    std::string name;
    double seconds; // 0: abort while idle
    bool stuck;     // the camera never ends its readout
    int framelessReports;
};

void PrintTo(const AbortCase &c, std::ostream *os) {
    *os << c.name;
}

class FLICamAbort : public FLICam, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(FLICamAbort, EndsTheExposureInFlightOnceAndTheNextRuns) {
    // The stuck readout's bound is a give-up bound, at real time. The camera holds its frame, so
    // the abort comes before it however late a loaded machine runs the next step (at worst the
    // abort meets the readout instead of the exposure).
    TimeScale fast(0.02);
    const AbortCase &c = GetParam();
    auto camera = connected();
    ASSERT_TRUE(camera);
    FakeFLI::holdFrame(kCamera, true);
    if (c.stuck) {
        FakeFLI::setCameraStatus(kCamera, 3, 0);
    }
    if (c.seconds > 0) {
        camera->startExposureDarkPreview(c.seconds, false, false);
        ASSERT_TRUE(waitUntil([&] { return called("FLIExposeFrame()"); }));
        if (c.stuck) {
            ASSERT_TRUE(waitUntil([&] { return called("FLIGetDeviceStatus()"); }));
        }
    }
    const auto aborted = std::chrono::steady_clock::now();
    camera->abortExposure();
    if (c.framelessReports > 0) {
        ASSERT_TRUE(waitUntil([&] { return hasEvent("FLI MaxCam no image"); }, sanitizerBound(20000)));
        // The abort ended it, not the stuck readout's bound, whose end is a failure to read (no
        // error is said, below); the report comes after the call. How long it took, in device
        // seconds, is a figure (a loaded machine schedules the abort's threads late).
        expectEndedAfter("the abort's report", aborted, delegate.firstTimeOf("FLI MaxCam no image"),
                         delegate.events());
    }
    processEventsFor(100); // five ticks
    EXPECT_EQ(delegate.events().filter("no image").size(), c.framelessReports);
    EXPECT_FALSE(called("FLIGrabRow(64)"));
    EXPECT_TRUE(delegate.events().filter("error").isEmpty()) << delegate.events().join(" | ").toStdString();
    FakeFLI::setCameraStatus(kCamera, std::nullopt, std::nullopt);
    FakeFLI::holdFrame(kCamera, false);
    expose(*camera, 0.2);
    EXPECT_EQ(delegate.images().size(), 1u) << delegate.events().join(" | ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, FLICamAbort,
                         ::testing::Values(AbortCase{"WhileIdle", 0, false, 0},
                                           AbortCase{"ShortExposure", 1.5, false, 1},
                                           AbortCase{"CountDown", 10, false, 1},
                                           AbortCase{"StuckReadout", 0.2, true, 1}),
                         CaseName());

TEST_F(FLICam, StuckReadoutFailsAtItsBound) {
    // The camera reads out for ever: the shortened bound is met, never raced.
    TimeScale fast(0.005);
    LimitScale quick(0.005);
    auto camera = connected();
    ASSERT_TRUE(camera);
    FakeFLI::setCameraStatus(kCamera, 3, 0);
    expose(*camera, 0.5);
    EXPECT_TRUE(hasEvent("FLI MaxCam error 1 Failed to read pixels"));
    EXPECT_TRUE(called("FLICancelExposure()"));
}

enum class Moment { ShortWait, CountDown, Readout };
enum class Ending { Disconnect, Unplug, DisconnectThenUnplug, UnplugThenDisconnect };

struct LifeCase {
    std::string name;
    Moment moment;
    Ending ending;
};

void PrintTo(const LifeCase &c, std::ostream *os) {
    *os << c.name;
}

class FLICamEnding : public FLICam, public ::testing::WithParamInterface<LifeCase> {};

TEST_P(FLICamEnding, EndsCleanlyWithNoCallAfterTheClose) {
    TimeScale fast(0.05);
    const LifeCase &c = GetParam();
    auto camera = connected();
    ASSERT_TRUE(camera);
    if (c.moment == Moment::Readout) {
        FakeFLI::setCameraStatus(kCamera, 3, 0);
    }
    // The short wait is 75 ms of real time and the count-down 250 ms: the camera holds its frame,
    // so that the ending comes before it however late a loaded machine runs the test's next step
    // (at worst the ending meets the readout, whose bound is at real time).
    FakeFLI::holdFrame(kCamera, true);
    camera->startExposureDarkPreview(c.moment == Moment::CountDown ? 5 : 1.5, false, false);
    ASSERT_TRUE(waitUntil([&] { return called("FLIExposeFrame()"); }));
    if (c.moment == Moment::CountDown) {
        ASSERT_TRUE(waitUntil([&] { return !delegate.remainingTimes().isEmpty(); }));
    }
    if (c.moment == Moment::Readout) {
        ASSERT_TRUE(waitUntil([&] { return called("FLIGetDeviceStatus()"); }));
    }

    const bool unplugs = c.ending != Ending::Disconnect;
    if (c.ending == Ending::Disconnect || c.ending == Ending::DisconnectThenUnplug)
        camera->disconnect();
    if (unplugs) {
        unplug(device);
        ASSERT_TRUE(waitUntil([&] { return !delegate.removedDevices().empty(); }));
    }
    if (c.ending == Ending::UnplugThenDisconnect)
        camera->disconnect();
    // The close runs on the camera's lane.
    EXPECT_TRUE(waitUntil([&] { return FakeFLI::openHandles(kCamera) == 0; }));
    FakeFLI::takeCalls();
    processEventsFor(200);
    EXPECT_TRUE(FakeFLI::callsOf(kCamera).empty());
    if (c.ending == Ending::Unplug) {
        EXPECT_TRUE(hasEvent("FLI MaxCam error 1 Failed to read pixels"))
            << delegate.events().join(" | ").toStdString();
    }
    EXPECT_TRUE(delegate.images().empty());
}

std::vector<LifeCase> lifeCases() {
    std::vector<LifeCase> cases;
    const std::pair<Moment, const char *> moments[] = {
        {Moment::ShortWait, "ShortWait"}, {Moment::CountDown, "CountDown"}, {Moment::Readout, "Readout"}};
    const std::pair<Ending, const char *> endings[] = {
        {Ending::Disconnect, "Disconnect"},
        {Ending::Unplug, "Unplug"},
        {Ending::DisconnectThenUnplug, "DisconnectThenUnplug"},
        {Ending::UnplugThenDisconnect, "UnplugThenDisconnect"}};
    for (const auto &[moment, m] : moments)
        for (const auto &[ending, e] : endings)
            cases.push_back(LifeCase{std::string(e) + "During" + m, moment, ending});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, FLICamEnding, ::testing::ValuesIn(lifeCases()), CaseName());

// libfli's listing is tied to the bus only by names that are location IDs; with several devices
// and names of the library's own, any pairing is a guess.
class FLICamTwoIdentical : public FLICam {
protected:
    // Two identical cameras, listed highest location first, each connected; the opens libfli saw.
    std::vector<std::string> connectBoth(bool namedByLocation) {
        FakeFLI::nameByLocation(namedByLocation);
        FakeFLI::listBackwards(true);
        plugCamera(kCamera);
        plugCamera(kOther);
        EXPECT_TRUE(waitUntil([&] { return delegate.addedDevices().size() == 2; }));
        FakeFLI::takeCalls();
        for (const auto &d : delegate.addedDevices())
            std::dynamic_pointer_cast<QKCamera>(d)->connect(&delegate);
        // Each open runs on its camera's lane: wait until both have reported, either way.
        EXPECT_TRUE(waitUntil([&] {
            return delegate.events().filter("connected 1").size() +
                       delegate.events().filter("Failed to open camera").size() >=
                   2;
        }));
        std::vector<std::string> opens;
        for (const FakeFLI::Call &call : FakeFLI::calls())
            if (call.text.rfind("FLIOpen(", 0) == 0)
                opens.push_back(call.text);
        return opens;
    }
};

TEST_F(FLICamTwoIdentical, UnderNamesOfTheLibrarysOwnNeitherIsOpenedAndThePanelAndTheLogSayWhy) {
    const auto opens = connectBoth(false);
    EXPECT_TRUE(opens.empty()) << opens.front();
    EXPECT_FALSE(log.lines().filter("cannot tell which one it is").isEmpty())
        << log.lines().join(" | ").toStdString();
    // The panel's status line shows the device's error report: the reason goes with it.
    EXPECT_EQ(
        delegate.events().filter("Failed to open camera: ").filter("cannot tell which one this is").size(), 2)
        << delegate.events().join(" | ").toStdString();
}

TEST_F(FLICamTwoIdentical, UnderLocationNamesEachOpensItsOwnDevice) {
    const auto opens = connectBoth(true);
    EXPECT_EQ(opens.size(), 2u);
    EXPECT_EQ(FakeFLI::openHandles(kCamera), 1);
    EXPECT_EQ(FakeFLI::openHandles(kOther), 1);
    EXPECT_EQ(delegate.events().filter("connected 1").size(), 2);
}

TEST_F(FLICam, TwoCamerasOfOneModelAreTwoDevices) {
    plugCamera(kCamera);
    plugCamera(kOther, {}, EmulatedFLIDevice::kProLine);
    plugCamera(0x03300000);
    ASSERT_TRUE(waitUntil([&] { return delegate.addedDevices().size() == 3; }));
    QStringList names;
    for (const auto &d : delegate.addedDevices())
        names << d->name();
    EXPECT_EQ(names, (QStringList{"FLI MaxCam", "FLI ProLine", "FLI MaxCam"}));
    EXPECT_NE(delegate.addedDevices()[0], delegate.addedDevices()[2]);
}

} // namespace
