// The simulated camera: exposure timelines, frames cut from the samples, defocus blur, cooler and
// disconnecting mid-work. Timelines run under a lowered QKTime scale.

#include "Common/QKThread.h"
#include "QBTestSupport.h"
#include "SimulatorRecorders.h"
#include "simulators/SICamera.h"
#include "simulators/SICameraDriver.h"
#include "simulators/SISimulators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

constexpr int kSensorWidth = 1392;
constexpr int kSensorHeight = 1040;

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        simulatorFocusOffset = 0;
        SICameraDriver driver(&driverDelegate);
        ASSERT_EQ(driverDelegate.added.size(), 1u) << driverDelegate.messages.join("; ").toStdString();
        camera = std::dynamic_pointer_cast<SICamera>(driverDelegate.added.front());
        ASSERT_TRUE(camera);
    }
    void TearDown() override {
        if (camera)
            camera->disconnect();
        simulatorFocusOffset = 0;
    }
    void connect() {
        ASSERT_TRUE(camera->connect(&delegate));
        ASSERT_EQ(delegate.count(Report::Connected), 1u);
    }
    // Waits for the frame report (an image or none) of the exposure under way.
    std::shared_ptr<FITSImage> waitForFrame() {
        EXPECT_TRUE(waitUntil([&] { return delegate.count(Report::Image) > 0; }));
        const auto images = delegate.reports(Report::Image);
        return images.empty() ? nullptr : images.front().image;
    }

    TemporarySettings settings;
    TimeScale scale{0.01};
    RecordingDriverDelegate driverDelegate;
    RecordingCameraDelegate delegate;
    std::shared_ptr<SICamera> camera;
};

TEST_F(CameraTest, DriverAnnouncesTheCameraWithTheSampleSensor) {
    EXPECT_EQ(camera->name(), "CCD Simulator");
    EXPECT_EQ(SICameraDriver(&driverDelegate).name(), "Camera Simulator Driver");
    EXPECT_EQ(camera->resolution().width, kSensorWidth);
    EXPECT_EQ(camera->resolution().height, kSensorHeight);
    EXPECT_EQ(camera->frame().width, kSensorWidth);
    const QList<QKBinning> binnings = camera->binnings();
    ASSERT_EQ(binnings.size(), 2);
    EXPECT_EQ(binnings[1].horizontal, 2);
    EXPECT_DOUBLE_EQ(camera->pixelSize().width, 4.54);
    EXPECT_TRUE(camera->canSubframe());
    EXPECT_TRUE(camera->hasCooler());
    EXPECT_FALSE(camera->hasShutter());
    EXPECT_EQ(camera->temperature(), 20.0);
    EXPECT_EQ(camera->power(), 0.0);
}

struct Exposure {
    double duration; // seconds
    bool dark;
};

struct Timeline {
    const char *name;
    double duration;
    std::vector<double> remaining;
};
void PrintTo(const Timeline &c, std::ostream *out) {
    *out << c.name;
}

class CameraTimelineTest : public CameraTest, public ::testing::WithParamInterface<Timeline> {};

// Long exposures are counted down by the camera thread, short ones run on the background queue;
// either way the frame follows the last report and carries the standard cards.
TEST_P(CameraTimelineTest, ReportsRemainingTimeThenTheFrame) {
    connect();
    const Timeline timeline = GetParam();
    camera->startExposureDarkPreview(timeline.duration, false, false);
    const std::shared_ptr<FITSImage> image = waitForFrame();
    ASSERT_TRUE(image);

    const std::vector<Recorded> reports = delegate.reports();
    ASSERT_EQ(reports.back().kind, Report::Image) << "the frame comes after the countdown";
    EXPECT_EQ(delegate.values(Report::Remaining), timeline.remaining);
    EXPECT_EQ(delegate.count(Report::Error), 0u);

    EXPECT_EQ(image->width(), kSensorWidth);
    EXPECT_EQ(image->height(), kSensorHeight);
    EXPECT_EQ(image->header().size(), 22); // the standard set, with CCD-TEMP
    EXPECT_DOUBLE_EQ(image->exposure(), timeline.duration);
    EXPECT_DOUBLE_EQ(image->headerValue("NAXIS1"), kSensorWidth);
    EXPECT_DOUBLE_EQ(image->horiznotalBinning(), 1);
    EXPECT_DOUBLE_EQ(image->pixelWidth(), 4.54);
    EXPECT_TRUE(image->headerCard("CCD-TEMP").has_value());
    EXPECT_TRUE(image->headerCard("INSTRUME")->contains("'CCD Simulator'"));
}

INSTANTIATE_TEST_SUITE_P(Durations, CameraTimelineTest,
                         ::testing::Values(Timeline{"Seconds3", 3, {2, 1, 0}},
                                           Timeline{"Seconds2_5", 2.5, {1.5, 0.5, 0}},
                                           Timeline{"Seconds1", 1, {0}},
                                           Timeline{"Seconds0_5", 0.5, {0.5, 0}},
                                           Timeline{"Seconds0", 0, {0, 0}}),
                         CaseName());

TEST_F(CameraTest, BinnedSubframeIsCutFromTheBinnedSample) {
    connect();
    camera->setBinning(QKBinning{2, 2});
    camera->setFrame(QKFrame{100, 50, 400, 300});
    // Until the frame is made the getters give the last frame's values.
    EXPECT_EQ(camera->binning().horizontal, 1);
    EXPECT_EQ(camera->frame().width, kSensorWidth);

    camera->startExposureDarkPreview(0.2, false, false);
    const std::shared_ptr<FITSImage> image = waitForFrame();
    ASSERT_TRUE(image);
    EXPECT_EQ(camera->binning().horizontal, 2);
    EXPECT_EQ(camera->frame().left, 100);
    EXPECT_EQ(camera->frame().height, 300);
    ASSERT_EQ(image->width(), 200);
    ASSERT_EQ(image->height(), 150);
    EXPECT_DOUBLE_EQ(image->horiznotalBinning(), 2);
    EXPECT_DOUBLE_EQ(image->verticalBinning(), 2);
}

struct CutCase {
    const char *name;
    int binning;
    QKFrame frame;
    int offset;
};
void PrintTo(const CutCase &c, std::ostream *out) {
    *out << c.name;
}

class CameraCutTest : public CameraTest, public ::testing::WithParamInterface<CutCase> {};

// A frame holds the pixels of the sample shifted, cut (the frame divided by the binning, top
// counted from the bottom as subframes are) and blurred by |offset| passes of the 3 x 3 mean over
// the cut frame alone (the case at (609, 549) holds a bright star), plus noise of at most 600 on samples
// below 10000 and none above. The reference is made the long way, on the whole sample read from disk.
TEST_P(CameraCutTest, FrameIsTheSampleCutThenBlurred) {
    const CutCase c = GetParam();
    simulatorFocusOffset = c.offset;
    camera->setBinning(QKBinning{c.binning, c.binning});
    camera->setFrame(c.frame);
    const std::shared_ptr<FITSImage> image = camera->synthesizeImage();
    ASSERT_TRUE(image);

    const std::shared_ptr<FITSImage> expected =
        FITSImage::initWithPath(c.binning == 1 ? *simulatorMonoPath() : *simulatorMono2x2Path());
    ASSERT_TRUE(expected);
    expected->scrollXY(0, 0);
    const int64_t b = c.binning;
    ASSERT_TRUE(expected->subframe(QRectF(double(c.frame.left / b), double(c.frame.top / b),
                                          double(c.frame.width / b), double(c.frame.height / b))));
    expected->blur2(std::abs(c.offset));
    ASSERT_EQ(image->width(), expected->width());
    ASSERT_EQ(image->height(), expected->height());

    const int n = image->pixelsWide() * image->pixelsHigh();
    // The noise is one base level for the frame plus less than 500 a pixel, so the faint pixels'
    // increments span less than 500, one more where the blur rounds the two frames apart.
    int mismatches = 0, lowest = 65535, highest = 0;
    for (int i = 0; i < n; ++i) {
        const int original = expected->gray()[i], delivered = image->gray()[i];
        if (original >= 10000) {
            mismatches += delivered == original ? 0 : 1;
        } else {
            lowest = std::min(lowest, delivered - original);
            highest = std::max(highest, delivered - original);
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << n;
    EXPECT_GE(lowest, 0);
    EXPECT_LE(highest - lowest, 500);
    EXPECT_LT(highest, 600);
    EXPECT_EQ(image->header().size(), 22);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CameraCutTest,
    ::testing::Values(CutCase{"Binned", 2, {100, 50, 400, 300}, 0},
                      CutCase{"BinnedOddEdgesBlurred5", 2, {101, 51, 401, 301}, 5},
                      CutCase{"SquareBlurred4", 1, {609, 549, 64, 64}, 4},
                      CutCase{"OriginCornerBlurred3", 1, {0, 0, 64, 48}, 3},
                      CutCase{"FarCornerFocuserIn2", 1, {kSensorWidth - 64, kSensorHeight - 48, 64, 48}, -2},
                      CutCase{"WholeSensorBlurred1", 1, {0, 0, kSensorWidth, kSensorHeight}, 1},
                      CutCase{"ThreePixelsBlurred2", 1, {700, 500, 3, 3}, 2}),
    CaseName());

// Cameras on several threads share one decoded sample.
TEST(SimulatorSamples, AreDecodedOnceAndShared) {
    std::vector<std::shared_ptr<const SimulatorSample>> seen(4);
    std::vector<std::thread> threads;
    for (auto &slot : seen)
        threads.emplace_back([&slot] { slot = simulatorMonoSample(); });
    for (std::thread &thread : threads)
        thread.join();
    ASSERT_TRUE(seen.front());
    for (const auto &sample : seen)
        EXPECT_EQ(sample, seen.front());
    EXPECT_EQ(seen.front()->width, kSensorWidth);
    EXPECT_EQ(seen.front()->pixels.size(), size_t(kSensorWidth) * kSensorHeight);
    const std::shared_ptr<const SimulatorSample> binned = simulatorMono2x2Sample();
    ASSERT_TRUE(binned);
    EXPECT_GE(binned->width, kSensorWidth / 2);
    EXPECT_GE(binned->height, kSensorHeight / 2);
}

// A frame that does not lie inside the sensor is refused with an error, never cut short.
TEST_F(CameraTest, FrameOutsideTheSensorIsReportedAsAnError) {
    connect();
    const QKFrame frames[] = {{1000, 0, 400, 100}, {-2, 0, 100, 100}, {0, 0, 0, 100}, {0, 1000, 100, 100}};
    for (const QKFrame &frame : frames) {
        delegate.clear();
        camera->setFrame(frame);
        camera->startExposureDarkPreview(0.1, false, false);
        EXPECT_FALSE(waitForFrame()) << frame.left << "," << frame.top << "," << frame.width;
        const auto errors = delegate.reports(Report::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors.front().flag);
        EXPECT_TRUE(errors.front().message.contains("does not lie inside the sensor"));
    }
}

TEST_F(CameraTest, DarkFrameIsNoiseOnlyWithFullCards) {
    connect();
    camera->startExposureDarkPreview(1, true, false);
    const std::shared_ptr<FITSImage> image = waitForFrame();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->header().size(), 22);
    const uint16_t *gray = image->gray();
    EXPECT_LE(*std::max_element(gray, gray + kSensorWidth * kSensorHeight), 600);
}

// An exposure started while another runs keeps its own duration and dark flag, and so does the one
// already running: each frame carries the EXPTIME and the darkness its own start asked for.
struct Overlap {
    const char *name;
    Exposure first, second;
    bool secondAfterFirstReport; // start the second once the first has reported its remaining time
};
void PrintTo(const Overlap &c, std::ostream *out) {
    *out << c.name;
}

class CameraOverlapTest : public CameraTest, public ::testing::WithParamInterface<Overlap> {};

TEST_P(CameraOverlapTest, EachFrameCarriesItsOwnExposure) {
    TimeScale slower(0.05); // room between the two starts and the first frame
    connect();
    const Overlap overlap = GetParam();
    camera->startExposureDarkPreview(overlap.first.duration, overlap.first.dark, false);
    if (overlap.secondAfterFirstReport) {
        ASSERT_TRUE(waitUntil([&] { return delegate.count(Report::Remaining) >= 1; }));
    }
    camera->startExposureDarkPreview(overlap.second.duration, overlap.second.dark, false);
    ASSERT_TRUE(waitUntil([&] { return delegate.count(Report::Image) >= 2; }));

    std::vector<Exposure> delivered;
    for (const Recorded &report : delegate.reports(Report::Image)) {
        ASSERT_TRUE(report.image);
        const uint16_t *gray = report.image->gray();
        const uint16_t brightest =
            *std::max_element(gray, gray + report.image->pixelsWide() * report.image->pixelsHigh());
        delivered.push_back({report.image->exposure(), brightest < 1000});
    }
    const auto byDuration = [](const Exposure &a, const Exposure &b) { return a.duration < b.duration; };
    std::sort(delivered.begin(), delivered.end(), byDuration);
    std::vector<Exposure> expected{overlap.first, overlap.second};
    std::sort(expected.begin(), expected.end(), byDuration);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(delivered[i].duration, expected[i].duration) << "frame " << i;
        EXPECT_EQ(delivered[i].dark, expected[i].dark) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, CameraOverlapTest,
    ::testing::Values(Overlap{"DarkShortDuringLightLong", {2, false}, {0, true}, true},
                      Overlap{"LightLongDuringDarkShort", {0.9, true}, {1, false}, false},
                      Overlap{"DarkLongDuringLightShort", {0.9, false}, {1, true}, false}),
    CaseName());

TEST_F(CameraTest, AbortEndsTheCountdownWithoutAFrame) {
    connect();
    // 3000 s (30 s of real time at the tests' scale): only a hang outlasts it before the abort ends it.
    camera->startExposureDarkPreview(3000, false, false);
    ASSERT_TRUE(waitUntil([&] { return delegate.count(Report::Remaining) >= 1; }));
    camera->abortExposure();
    EXPECT_FALSE(waitForFrame());
    // The next exposure runs normally: the countdown was reset, not left running.
    delegate.clear();
    camera->startExposureDarkPreview(1, false, false);
    EXPECT_TRUE(waitForFrame());
    EXPECT_EQ(delegate.values(Report::Remaining), std::vector<double>{0});
}

// An abort ends the exposure it was meant for with one empty frame and nothing else (a frame
// made after it is dropped); without an exposure it does nothing. Either way the next exposure
// gets exactly its own frame.
enum class AbortMoment { LongExposure, ShortExposure, Idle };

struct AbortCase {
    std::string name;
    AbortMoment moment;
    size_t emptyFrames;
};

void PrintTo(const AbortCase &c, std::ostream *out) {
    *out << c.name;
}

class CameraAbortTest : public CameraTest, public ::testing::WithParamInterface<AbortCase> {
protected:
    // Slow enough that a frame made after the abort, or a countdown left running, shows within the
    // test's look afterwards; the abort itself lands inside the exposure by the held end.
    TimeScale slower{0.5};
};

TEST_P(CameraAbortTest, EndsTheExposureItWasMeantForWithOneEmptyFrame) {
    const AbortCase &c = GetParam();
    connect();
    if (c.moment != AbortMoment::Idle) {
        // The exposure's end waits for the abort, so the abort lands while it still runs.
        delegate.holdEnd();
        camera->startExposureDarkPreview(c.moment == AbortMoment::LongExposure ? 100 : 0.9, false, false);
        // The first remaining-time report says the exposure runs.
        ASSERT_TRUE(waitUntil([&] { return delegate.count(Report::Remaining) >= 1; }));
    }
    camera->abortExposure();
    delegate.releaseEnd();
    if (c.emptyFrames > 0) {
        ASSERT_TRUE(waitUntil([&] { return delegate.count(Report::Image) >= 1; }));
    }
    // Past the short exposure's end and two passes of the camera thread: nothing more comes.
    QKTime::sleep(2.5);
    const auto images = delegate.reports(Report::Image);
    ASSERT_EQ(images.size(), c.emptyFrames);
    for (const Recorded &report : images)
        EXPECT_FALSE(report.image);

    // The next exposure meets no stale report: its own frame, once.
    delegate.clear();
    camera->startExposureDarkPreview(0.1, false, false);
    ASSERT_TRUE(waitUntil([&] { return delegate.count(Report::Image) >= 1; }));
    QKTime::sleep(1.5);
    const auto next = delegate.reports(Report::Image);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(next.front().image);
}

INSTANTIATE_TEST_SUITE_P(Moments, CameraAbortTest,
                         ::testing::Values(AbortCase{"DuringALongExposure", AbortMoment::LongExposure, 1},
                                           AbortCase{"DuringAShortExposure", AbortMoment::ShortExposure, 1},
                                           AbortCase{"WithNoExposure", AbortMoment::Idle, 0}),
                         CaseName());

// Sharpness of the brightest isolated, unsaturated star of the sample: the background-subtracted
// flux of the 3 x 3 core over the flux in a 15 x 15 box. Blurring spreads the flux and lowers it.
struct StarSite {
    int x = -1, y = -1;
};

StarSite findIsolatedStar(const FITSImage &sample) {
    const int w = int(sample.width()), h = int(sample.height());
    const uint16_t *p = sample.gray();
    StarSite best;
    int bestValue = 0;
    for (int y = 20; y < h - 20; ++y) {
        for (int x = 20; x < w - 20; ++x) {
            const int v = p[y * w + x];
            if (v < 8000 || v > 40000 || v <= bestValue)
                continue;
            bool isolated = true;
            for (int dy = -15; dy <= 15 && isolated; ++dy)
                for (int dx = -15; dx <= 15 && isolated; ++dx)
                    isolated = (dx == 0 && dy == 0) || p[(y + dy) * w + x + dx] < v;
            if (isolated) {
                best = {x, y};
                bestValue = v;
            }
        }
    }
    return best;
}

double sharpness(const FITSImage &image, StarSite star) {
    const int w = int(image.width());
    const uint16_t *p = image.gray();
    std::vector<int> border;
    for (int d = -7; d <= 7; ++d) {
        border.push_back(p[(star.y - 7) * w + star.x + d]);
        border.push_back(p[(star.y + 7) * w + star.x + d]);
        border.push_back(p[(star.y + d) * w + star.x - 7]);
        border.push_back(p[(star.y + d) * w + star.x + 7]);
    }
    std::nth_element(border.begin(), border.begin() + border.size() / 2, border.end());
    const double background = border[border.size() / 2];
    double flux = 0, core = 0;
    for (int dy = -7; dy <= 7; ++dy)
        for (int dx = -7; dx <= 7; ++dx) {
            const double v = p[(star.y + dy) * w + star.x + dx] - background;
            flux += v;
            if (std::abs(dx) <= 1 && std::abs(dy) <= 1)
                core += v;
        }
    return core / flux;
}

TEST_F(CameraTest, FocusOffsetBlursTheFrameByItsMagnitude) {
    const std::shared_ptr<FITSImage> sample = FITSImage::initWithPath(*simulatorMonoPath());
    ASSERT_TRUE(sample);
    const StarSite star = findIsolatedStar(*sample);
    ASSERT_GE(star.x, 0);

    std::map<int, double> sharp;
    for (int offset : {0, 5, -5, 12}) {
        simulatorFocusOffset = offset;
        const std::shared_ptr<FITSImage> image = camera->synthesizeImage();
        ASSERT_TRUE(image);
        sharp[offset] = sharpness(*image, star);
    }
    EXPECT_LT(sharp[5], 0.6 * sharp[0]);
    EXPECT_NEAR(sharp[-5], sharp[5], 0.05 * sharp[5]) << "moving in blurs as much as moving out";
    EXPECT_LT(sharp[12], 0.8 * sharp[5]);
}

struct CoolerCase {
    const char *name;
    double setPoint;
    double firstPower;
};
void PrintTo(const CoolerCase &c, std::ostream *out) {
    *out << c.name;
}

class CameraCoolerTest : public CameraTest, public ::testing::WithParamInterface<CoolerCase> {};

// The cooler walks 0.1 degrees C a pass and settles exactly on its set point, also one that is
// not a whole number of steps away, instead of alternating around it.
TEST_P(CameraCoolerTest, SettlesOnTheSetPoint) {
    TimeScale fast(0.001);
    connect();
    const CoolerCase c = GetParam();
    camera->setCooler(c.setPoint);
    ASSERT_GE(delegate.count(Report::Temperature), 1u);
    EXPECT_EQ(delegate.reports(Report::Temperature).front().power, c.firstPower)
        << "setCooler reports at once";

    ASSERT_TRUE(waitUntil([&] {
        const auto steps = delegate.reports(Report::Temperature);
        return camera->temperature() == c.setPoint && steps.back().value == c.setPoint;
    }));
    EXPECT_EQ(camera->power(), 0.0);
    // Let the camera thread run a few more passes (a countdown is one pass a second): the
    // temperature stays put and nothing more is reported.
    const size_t reported = delegate.count(Report::Temperature);
    camera->startExposureDarkPreview(3, false, false);
    ASSERT_TRUE(waitForFrame());
    EXPECT_EQ(delegate.count(Report::Temperature), reported);
    EXPECT_EQ(camera->temperature(), c.setPoint);
    const auto steps = delegate.reports(Report::Temperature);
    EXPECT_NEAR(std::abs(*steps[steps.size() - 1].value - *steps[steps.size() - 2].value), 0.1, 0.051);
}

INSTANTIATE_TEST_SUITE_P(SetPoints, CameraCoolerTest,
                         ::testing::Values(CoolerCase{"CoolsToMinus10", -10, 100},
                                           CoolerCase{"CoolsHalfAStep", 19.95, 100},
                                           CoolerCase{"WarmsTo21_33", 21.33, 0}),
                         CaseName());

TEST_F(CameraTest, CoolerOffReportsPowerZeroAndWarmsBackUp) {
    TimeScale fast(0.001);
    connect();
    camera->setCooler(18.5);
    // The pass stores the temperature before it reports it: wait for the report too, so it cannot
    // arrive after the clear below.
    ASSERT_TRUE(waitUntil([&] {
        const auto steps = delegate.reports(Report::Temperature);
        return camera->temperature() == 18.5 && !steps.empty() && steps.back().value == 18.5;
    }));
    delegate.clear();
    camera->setCoolerOff();
    ASSERT_EQ(delegate.count(Report::Temperature), 1u);
    EXPECT_EQ(delegate.reports(Report::Temperature).front().power, 0.0);
    ASSERT_TRUE(waitUntil([&] { return camera->temperature() == 20.0; }));
    for (const Recorded &report : delegate.reports(Report::Temperature))
        EXPECT_EQ(report.power, 0.0);
}

// Disconnecting stops the camera thread before it returns: nothing is reported after the false
// connected notification, even with a long blur under way.
TEST_F(CameraTest, DisconnectDuringWorkIsClean) {
    connect();
    camera->startExposureDarkPreview(5, false, false);
    ASSERT_TRUE(waitUntil([&] { return delegate.count(Report::Remaining) >= 1; }));
    camera->disconnect();
    ASSERT_EQ(delegate.reports().back().kind, Report::Connected);
    EXPECT_FALSE(delegate.reports().back().flag);

    // A defocus that would take minutes to blur: disconnect abandons the frame.
    RecordingCameraDelegate second;
    ASSERT_TRUE(camera->connect(&second));
    simulatorFocusOffset = 1000000;
    camera->startExposureDarkPreview(1, false, false);
    ASSERT_TRUE(second.blockUntil([](const std::vector<Recorded> &reports) {
        return std::any_of(reports.begin(), reports.end(),
                           [](const Recorded &r) { return r.kind == Report::Remaining; });
    }));
    camera->disconnect();
    const size_t afterDisconnect = second.size();
    EXPECT_EQ(second.reports().back().kind, Report::Connected);
    processEventsFor(50);
    EXPECT_EQ(second.size(), afterDisconnect);
    EXPECT_EQ(second.count(Report::Image), 0u);

    // A short exposure keeps the camera alive until it ends, even when its owner lets go.
    simulatorFocusOffset = 0;
    RecordingCameraDelegate third;
    camera->connect(&third);
    camera->startExposureDarkPreview(0.5, false, false);
    std::weak_ptr<SICamera> weak = camera;
    camera.reset();
    driverDelegate.added.clear();
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
    // The frame still reached its delegate; reading the record under its lock also orders the
    // delivery before the delegate goes away with this test.
    EXPECT_GE(third.count(Report::Image), 1u);
}

} // namespace
