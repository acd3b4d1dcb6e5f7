// The shared camera timeline with a scripted camera under it: each exposure's own binning and
// frame in its readout and cards, restarts after failed readouts, the abort options, the waits
// that disconnect and unload end before the device is closed, and the reports of a connection
// that has ended.

#include "Common/QKThread.h"
#include "DriverAPI/QKCameraTimeline.h"
#include "DriverAPI/QKDeviceLane.h"
#include "RecordingDelegate.h"

#include "QBTestSupport.h"
#include "image/FITSImage.h"

#include <QRegularExpression>

#include <condition_variable>
#include <cstdlib>

namespace {

QKCameraTimelineOptions options(int readRetries = 0, double shortExposure = 2.0) {
    QKCameraTimelineOptions o{"ScriptedCamera", {{1, 1}, {2, 2}}, shortExposure};
    o.startsShortExposures = true;
    o.readRetries = readRetries;
    return o;
}

class ScriptedCamera : public QKCameraTimeline {
public:
    explicit ScriptedCamera(const QKCameraTimelineOptions &o) : QKCameraTimeline("Scripted", o) {}
    ~ScriptedCamera() override { stopTimeline(); }

    std::atomic<int> failReads{0};     // the next n readouts fail
    std::atomic<bool> hangRead{false}; // readouts wait until interrupted
    std::atomic<bool> holdRead{false}; // readouts wait, deaf to interrupts, until release()
    std::atomic<bool> held{false};     // a readout has reached that wait

    void release() {
        {
            std::lock_guard guard(_lock);
            holdRead = false;
        }
        _wake.notify_all();
    }
    std::atomic<bool> giveUp{false}; // a failed readout gives the exposure up

    // Copies of their own, not shares of the lists the lane appends to: a share let go on the main
    // thread leaves the list unshared, and the lane's next append then moves the entries the main
    // thread read without anything ordering the two.
    QStringList calls() const {
        std::lock_guard guard(_lock);
        return QStringList(_calls.cbegin(), _calls.cend());
    }
    QList<QKCameraReadout> starts() const {
        std::lock_guard guard(_lock);
        return QList<QKCameraReadout>(_starts.cbegin(), _starts.cend());
    }

protected:
    bool openCamera() override {
        {
            std::lock_guard guard(_lock);
            _interrupted = false;
        }
        return opened(100, 80, 5.0, 5.0);
    }
    void closeCamera() override { note("close"); }
    bool startOnCamera(double, bool, const QKCameraReadout &readout) override {
        std::lock_guard guard(_lock);
        _starts << readout;
        return true;
    }
    bool readOnCamera(double seconds, const QKCameraReadout &r) override {
        const bool ok = read(seconds, r);
        note(ok ? "read" : "read failed");
        return ok;
    }
    void interruptCamera() override {
        {
            std::lock_guard guard(_lock);
            _interrupted = true;
        }
        _wake.notify_all();
    }
    // As a camera's hardware works again after an abort: without it, the next exposure's hanging
    // readout found the last abort's cut and failed at once, before the abort meant for it came.
    void resumeCamera() override {
        std::lock_guard guard(_lock);
        _interrupted = false;
    }

private:
    bool read(double seconds, const QKCameraReadout &r) {
        if (seconds > 0 && !waitExposure(seconds))
            return false;
        if (holdRead) {
            held = true;
            std::unique_lock lock(_lock);
            _wake.wait(lock, [this] { return !holdRead; });
        }
        if (hangRead) {
            std::unique_lock lock(_lock);
            _wake.wait(lock, [this] { return _interrupted; });
            return false;
        }
        if (failReads > 0) {
            --failReads;
            if (giveUp)
                giveUpExposure();
            return false;
        }
        const int width = r.width / r.xBinning, height = r.height / r.yBinning;
        auto *plane = static_cast<uint16_t *>(std::calloc(size_t(width) * height, sizeof(uint16_t)));
        deliver(FITSImage::initWithPixelsWidthHeightGray(width, height, plane));
        return true;
    }
    void note(const QString &call) {
        std::lock_guard guard(_lock);
        _calls << call;
    }

    mutable std::mutex _lock;
    std::condition_variable _wake;
    bool _interrupted = false;
    QStringList _calls;
    QList<QKCameraReadout> _starts;
};

class CameraTimeline : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedCamera> connected(const QKCameraTimelineOptions &o = options()) {
        auto camera = std::make_shared<ScriptedCamera>(o);
        camera->connect(&panel);
        EXPECT_TRUE(waitUntil([&] { return panel.events().contains("Scripted connected 1"); }));
        return camera;
    }
    bool seen(const QString &event, int timeoutMs = kHangMs) {
        return waitUntil([&] { return panel.events().contains(event); }, timeoutMs);
    }

    // A delegate outlives every report of its camera: the last ones (the disconnect's) come from the
    // camera's lane after the test's own calls have returned.
    static void waitForTheLastReports() {
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(sanitizerBound(10000) / 1000.0));
        EXPECT_TRUE(waitBackgroundIdle(10000));
    }
    void TearDown() override { waitForTheLastReports(); }

    TimeScale scale{0.02};
    RecordingDelegate panel;
};

TEST_F(CameraTimeline, EachExposureKeepsTheBinningAndFrameItStartedWith) {
    auto camera = connected();
    camera->setBinning({2, 2});
    camera->setFrame({10, 20, 40, 30});
    camera->startExposureDarkPreview(2.5, false, false);
    ASSERT_TRUE(waitUntil([&] { return camera->starts().size() == 1; }));
    // Requested for the next exposure while this one counts down.
    camera->setBinning({1, 1});
    camera->setFrame({0, 0, 100, 80});
    ASSERT_TRUE(seen("Scripted image"));
    EXPECT_EQ(camera->binning().horizontal, 2);
    EXPECT_EQ(camera->frame().left, 10);
    const QKCameraReadout first = camera->starts().at(0);
    EXPECT_EQ(first.xBinning, 2);
    EXPECT_EQ(first.y, 80 - 20 - 30); // rows counted from the other edge
    EXPECT_EQ(first.width, 40);

    // The first frame after the binning change carries the new binning.
    panel.clear();
    camera->startExposureDarkPreview(0.1, false, false);
    ASSERT_TRUE(seen("Scripted image"));
    EXPECT_EQ(camera->binning().horizontal, 1);
    EXPECT_EQ(camera->frame().width, 100);
    camera->disconnect();
}

TEST_F(CameraTimeline, HeaderCardsDescribeTheDeliveredExposure) {
    struct Capture : RecordingDelegate {
        std::mutex lock;
        std::vector<double> xbinning;
        void cameraNotificationImage(const std::shared_ptr<QKCamera> &camera,
                                     const std::shared_ptr<FITSImage> &image) override {
            if (image) {
                std::lock_guard guard(lock);
                xbinning.push_back(image->headerValue("XBINNING"));
            }
            RecordingDelegate::cameraNotificationImage(camera, image);
        }
    } capture;
    auto camera = std::make_shared<ScriptedCamera>(options());
    camera->connect(&capture);
    auto count = [&] {
        std::lock_guard guard(capture.lock);
        return capture.xbinning.size();
    };
    for (int bin : {2, 1, 2}) {
        const size_t before = count();
        camera->setBinning({bin, bin});
        camera->startExposureDarkPreview(bin == 1 ? 2.5 : 0.1, false, false);
        ASSERT_TRUE(waitUntil([&] { return count() == before + 1; }));
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(capture.lock);
        return capture.xbinning.size() == 3;
    }));
    {
        std::lock_guard guard(capture.lock);
        EXPECT_EQ(capture.xbinning, (std::vector<double>{2, 1, 2}));
    }
    camera->disconnect();
    // The capture delegate is this test's own: it goes at the end of the test, before the fixture's
    // wait.
    waitForTheLastReports();
}

struct RetryCase {
    const char *name;
    int retries;
    int failures;
    bool givesUp;
    QStringList reports; // in order
    int starts;
};
void PrintTo(const RetryCase &c, std::ostream *out) {
    *out << c.name;
}

class TimelineRetries : public CameraTimeline, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(TimelineRetries, FailedReadoutsStartTheExposureAgainAsAllowed) {
    const RetryCase &c = GetParam();
    for (double seconds : {0.5, 2.5}) {
        SCOPED_TRACE(seconds);
        panel.clear();
        auto camera = connected(options(c.retries));
        camera->failReads = c.failures;
        camera->giveUp = c.givesUp;
        camera->startExposureDarkPreview(seconds, false, false);
        const QString last = c.reports.last();
        ASSERT_TRUE(seen(last, 10000));
        processEventsFor(150); // nothing more follows
        QStringList reports = panel.events().filter("error");
        if (last == "Scripted image")
            reports << last;
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(camera->starts().size(), c.starts);
        camera->disconnect();
    }
}

const RetryCase retryCases[] = {
    {"NoRestartWithoutRetries", 0, 1, false, {"Scripted error 1 Failed to read pixels"}, 1},
    {"TwoFailuresThenAFrame",
     2,
     2,
     false,
     {"Scripted error 0 Failed to read pixels", "Scripted error 0 Failed to read pixels", "Scripted image"},
     3},
    {"ThirdFailureEndsTheBatch",
     2,
     9,
     false,
     {"Scripted error 0 Failed to read pixels", "Scripted error 0 Failed to read pixels",
      "Scripted error 1 Failed to read pixels"},
     3},
    {"AGivenUpReadoutIsNotStartedAgain", 2, 9, true, {"Scripted error 1 Failed to read pixels"}, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, TimelineRetries, ::testing::ValuesIn(retryCases), CaseName());

TEST_F(CameraTimeline, AnAbortEndsTheExposureItWasMeantForAndNoOther) {
    auto camera = connected();
    // During a count-down, and cutting the hardware wait of a short exposure's readout. The
    // count-down is 1500 s (30 s of real time at the tests' scale): only a hang outlasts it before
    // the abort ends it.
    for (double seconds : {1500.0, 1.5}) {
        SCOPED_TRACE(seconds);
        panel.clear();
        camera->hangRead = seconds < 2;
        const qsizetype started = camera->starts().size();
        camera->startExposureDarkPreview(seconds, false, false);
        ASSERT_TRUE(waitUntil([&] { return camera->starts().size() == started + 1; }));
        camera->abortExposure();
        // Left alone, the count-down would end with a frame, the hung read never.
        ASSERT_TRUE(seen("Scripted no image"));
    }
    // Made while idle it ends nothing: the next exposure gets its frame and no empty one.
    camera->hangRead = false;
    panel.clear();
    camera->abortExposure();
    camera->startExposureDarkPreview(0.1, false, false);
    ASSERT_TRUE(seen("Scripted image"));
    processEventsFor(100);
    EXPECT_EQ(panel.events().filter("Scripted image").size() + panel.events().filter("no image").size(), 1)
        << panel.events().join('\n').toStdString();
    camera->disconnect();
}

TEST_F(CameraTimeline, AnExposureStartedWhileAnAbortIsPendingStartsNothingAndEndsEmpty) {
    auto camera = connected();
    camera->holdRead = true; // the abort stays pending until the readout lets go
    camera->startExposureDarkPreview(0.1, false, false);
    ASSERT_TRUE(waitUntil([&] { return camera->calls().isEmpty() && camera->starts().size() == 1; }));
    camera->abortExposure();
    camera->startExposureDarkPreview(0.1, false, false); // a remote request
    processEventsFor(50);
    EXPECT_TRUE(panel.events().filter("image").isEmpty());
    camera->release();
    // The abort's empty frame, then the refused exposure's; the held frame is dropped.
    ASSERT_TRUE(waitUntil([&] { return panel.events().filter("no image").size() == 2; }));
    processEventsFor(100);
    EXPECT_EQ(panel.events().filter("image").size(), 2) << panel.events().join('\n').toStdString();
    EXPECT_EQ(camera->starts().size(), 1);
    camera->disconnect();
}

TEST_F(CameraTimeline, AReadoutFailingAfterAnAbortReportsOnlyTheEmptyFrame) {
    auto camera = connected(options(2));
    camera->hangRead = true;
    camera->startExposureDarkPreview(0.5, false, false);
    ASSERT_TRUE(waitUntil([&] { return camera->starts().size() == 1; }));
    camera->abortExposure();
    ASSERT_TRUE(seen("Scripted no image"));
    camera->disconnect(); // ends the hanging readout
    processEventsFor(100);
    EXPECT_TRUE(panel.events().filter("error").isEmpty()) << panel.events().join('\n').toStdString();
    EXPECT_EQ(camera->starts().size(), 1);
}

struct StopCase {
    const char *name;
    double seconds;
    bool hang;
    bool unload;
};
void PrintTo(const StopCase &c, std::ostream *out) {
    *out << c.name;
}

class TimelineStops : public CameraTimeline, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TimelineStops, TheExposureEndsBeforeTheDeviceCloses) {
    const StopCase &c = GetParam();
    // Exposures below an hour are short here: read out on their own job after sleeping their time,
    // so the short exposures of 1500 s (30 s of real time at the tests' scale) sleep until the stop
    // ends them, however late a busy machine runs it.
    auto camera = connected(options(0, 3600));
    camera->hangRead = c.hang;
    camera->startExposureDarkPreview(c.seconds, false, false);
    ASSERT_TRUE(waitUntil([&] { return camera->starts().size() == 1; }));
    if (c.unload) {
        camera->unload();
        EXPECT_EQ(panel.events().filter("Failed to read pixels"),
                  QStringList{"Scripted error 1 Failed to read pixels"});
        camera->disconnect();
    } else {
        camera->disconnect();
        EXPECT_TRUE(panel.events().filter("error").isEmpty());
    }
    // The close runs on the camera's lane, after the exposure has ended.
    ASSERT_TRUE(waitUntil([&] { return camera->calls().contains("close"); }));
    const QStringList calls = camera->calls();
    EXPECT_EQ(calls.last(), "close");
    // Nothing reaches the camera after it closed.
    processEventsFor(100);
    EXPECT_EQ(camera->calls(), calls);
}

const StopCase stopCases[] = {
    {"ShortExposureSleeping", 1500, false, false},
    {"ShortReadoutWaiting", 0.1, true, false},
    {"UnloadDuringAShortExposure", 1500, false, true},
    {"UnloadDuringAReadout", 0.1, true, true},
};
INSTANTIATE_TEST_SUITE_P(Table, TimelineStops, ::testing::ValuesIn(stopCases), CaseName());

TEST_F(CameraTimeline, ACountDownLeftByDisconnectIsNotReadAfterTheNextConnect) {
    auto camera = connected();
    camera->startExposureDarkPreview(3.0, false, false);
    ASSERT_TRUE(waitUntil([&] { return camera->starts().size() == 1; }));
    camera->disconnect();
    panel.clear();
    camera->connect(&panel);
    processEventsFor(200); // several ticks
    EXPECT_TRUE(panel.events().filter(QRegularExpression("image|error")).isEmpty());
    camera->disconnect();
}

struct LateReadCase {
    const char *name;
    double seconds; // a short exposure is read on its job, a long one on the worker at 0
};
void PrintTo(const LateReadCase &c, std::ostream *out) {
    *out << c.name;
}

class TimelineLateReadouts : public CameraTimeline, public ::testing::WithParamInterface<LateReadCase> {};

TEST_P(TimelineLateReadouts, AFrameReadAfterTheDisconnectReachesNobodyAfterTheNextConnect) {
    const LateReadCase &c = GetParam();
    auto camera = connected();
    // The readout is under way and deaf to interrupts (a transfer in flight) as Disconnect and
    // Connect come, and ends only once the same panel has connected again.
    camera->holdRead = true;
    camera->startExposureDarkPreview(c.seconds, false, false);
    ASSERT_TRUE(waitUntil([&] { return camera->held.load(); }));
    camera->disconnect();
    panel.clear();
    camera->connect(&panel);
    camera->release();
    // The new connection opens only after the old readout has ended and the camera has closed.
    ASSERT_TRUE(seen("Scripted connected 1"));
    const QStringList calls = camera->calls();
    ASSERT_GE(calls.size(), 2);
    EXPECT_EQ(calls.mid(calls.size() - 2), (QStringList{"read", "close"}));
    EXPECT_EQ(panel.events(), QStringList{"Scripted connected 1"});

    // The new connection's own exposure gets its frame.
    camera->holdRead = false;
    camera->startExposureDarkPreview(0.1, false, false);
    ASSERT_TRUE(seen("Scripted image"));
    EXPECT_EQ(panel.events(), (QStringList{"Scripted connected 1", "Scripted image"}));
    camera->disconnect();
}

const LateReadCase lateReadCases[] = {
    {"ShortExposureReadOnItsJob", 0.1},
    {"CountDownReadOnTheWorker", 3.0},
};
INSTANTIATE_TEST_SUITE_P(Table, TimelineLateReadouts, ::testing::ValuesIn(lateReadCases), CaseName());

} // namespace
