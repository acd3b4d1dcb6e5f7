// The QSI camera device on the shared timeline, through the bridge and the kit over the
// emulated camera: connection, exposures short and long, the frame as the camera streamed it,
// count-downs, aborts, the built-in wheel, the cooler, and the faults: a camera that goes away or
// never gets its frame ready, a failed open, and a disconnect or unload at any moment.

#include "QBTestSupport.h"
#include "QSIDriverRig.h"
#include "StallChecks.h"

#include "DriverAPI/QKDeviceLane.h"
#include "DriverAPI/QKInternalFilterWheel.h"
#include "DriverAPI/QKInternalFilterWheelDriver.h"
#include "image/FITSImage.h"

namespace {

using ::testing::ElementsAre;

class QSICam : public QSIDriverTest {
protected:
    // Waits until `count` frame reports (with or without a frame) have arrived.
    bool waitForFrames(int count, int timeoutMs = kHangMs) {
        return waitUntil([&] { return frameReports() >= count; }, timeoutMs);
    }
    int frameReports() const {
        const QStringList events = delegate.events();
        return int(std::count_if(events.begin(), events.end(), [](const QString &e) {
            return e.endsWith(" image") || e.endsWith(" no image");
        }));
    }
    int countEvents(const QString &event) const { return int(delegate.events().count(event)); }
    // Waits until the camera has had `count` requests with `code` since request `first`.
    bool waitForRequests(uint8_t code, int count, size_t first) {
        return waitUntil([&] {
            const std::vector<uint8_t> sent = codes(first);
            return std::count(sent.begin(), sent.end(), code) >= count;
        });
    }
    std::string trace() const { return delegate.events().join('\n').toStdString(); }

    // The frame delivered matches what the camera streamed for its last exposure.
    void expectStreamedFrame(const FITSImage &image, const EmulatedExposure &e) {
        ASSERT_EQ(int(image.width()), e.columns);
        ASSERT_EQ(int(image.height()), e.rows);
        const uint16_t *gray = image.gray();
        for (int y = 0; y < e.rows; y += 7)
            for (int x = 0; x < e.columns; x += 5)
                ASSERT_EQ(gray[size_t(y) * size_t(e.columns) + size_t(x)], FramePixel(e, x, y))
                    << x << "," << y;
    }
};

TEST_F(QSICam, ConnectsExposesAndDeliversTheBinnedSubframe) {
    plug([](EmulatedCameraRecord &r) {
        r.Columns = 1000;
        r.Rows = 800;
        r.Timeline = exposureTimeline(300);
    });
    std::shared_ptr<QSICamera> camera = connected();
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->resolution().width, 1000);
    EXPECT_EQ(camera->resolution().height, 800);
    camera->setBinning(QKBinning{2, 2});
    camera->setFrame(QKFrame{100, 10, 400, 200});
    camera->startExposureDarkPreview(0.3, false, false);
    ASSERT_TRUE(waitUntil([&] { return delegate.images().size() == 1; }))
        << delegate.events().join('\n').toStdString();
    const EmulatedExposure e = lastExposure();
    EXPECT_EQ(e.startX, 50);
    EXPECT_EQ(e.startY, (800 - 10 - 200) / 2);
    EXPECT_EQ(e.columns, 200);
    EXPECT_EQ(e.rows, 100);
    EXPECT_EQ(e.binX, 2);
    EXPECT_TRUE(e.openShutter);
    expectStreamedFrame(*delegate.images()[0], e);
    EXPECT_EQ(camera->binning().horizontal, 2);
    EXPECT_EQ(camera->frame().top, 10);
    EXPECT_THAT(delegate.remainingTimes(), ElementsAre(0.0));
}

struct TimelineCase {
    const char *name;
    double seconds;
    QList<double> remaining;
};
void PrintTo(const TimelineCase &c, std::ostream *out) {
    *out << c.name;
}

class QSICamTimeline : public QSICam, public ::testing::WithParamInterface<TimelineCase> {};

TEST_P(QSICamTimeline, CountsLongExposuresDownAndReadsAtZero) {
    const TimelineCase c = GetParam();
    plug([&](EmulatedCameraRecord &r) { r.Timeline = exposureTimeline(c.seconds * 1000); });
    std::shared_ptr<QSICamera> camera = connected();
    camera->startExposureDarkPreview(c.seconds, false, false);
    ASSERT_TRUE(waitForFrames(1)) << trace();
    EXPECT_EQ(delegate.images().size(), 1u);
    EXPECT_EQ(delegate.remainingTimes(), c.remaining);
    EXPECT_EQ(lastExposure().duration, int(c.seconds * 100));
}

INSTANTIATE_TEST_SUITE_P(Table, QSICamTimeline,
                         ::testing::Values(TimelineCase{"TwoSeconds", 2.0, {1.0, 0.0, 0.0}},
                                           TimelineCase{"TwoAndAHalf", 2.5, {1.5, 0.5, 0.0, 0.0}},
                                           TimelineCase{"ShortOnlyTheBridgesZero", 1.5, {0.0}}),
                         CaseName());

TEST_F(QSICam, FrameRowsCountFromTheSensorsFarEdge) {
    plug([](EmulatedCameraRecord &r) {
        r.Rows = 2000;
        r.Timeline = exposureTimeline(100);
    });
    std::shared_ptr<QSICamera> camera = connected();
    camera->setFrame(QKFrame{0, 10, 64, 100});
    camera->startExposureDarkPreview(0.1, true, false);
    ASSERT_TRUE(waitForFrames(1)) << trace();
    EXPECT_EQ(lastExposure().startY, 1890);
    EXPECT_EQ(lastExposure().rows, 100);
    EXPECT_FALSE(lastExposure().openShutter);
}

TEST_F(QSICam, HeaderCardsCarryTheBinningTheExposureStartedWith) {
    plug([](EmulatedCameraRecord &r) { r.Timeline = exposureTimeline(2000); });
    std::shared_ptr<QSICamera> camera = connected();
    camera->setBinning(QKBinning{2, 2});
    camera->startExposureDarkPreview(2.0, false, false);
    ASSERT_TRUE(waitUntil([&] { return !delegate.remainingTimes().isEmpty(); }));
    camera->setBinning(QKBinning{1, 1}); // for the next frame
    ASSERT_TRUE(waitForFrames(1)) << trace();
    ASSERT_EQ(delegate.images().size(), 1u);
    const QStringList header = delegate.images()[0]->header();
    EXPECT_TRUE(header.contains("XBINNING=                     2 / Camera binning mode"))
        << header.join('\n').toStdString();
    EXPECT_TRUE(header.contains("BIN_MODE=                     2 / Camera binning mode"));
    EXPECT_EQ(camera->binning().horizontal, 2);
}

struct BinningCase {
    const char *name;
    int64_t maxBinning;
    bool powerOfTwo;
    QList<int64_t> offered;
};
void PrintTo(const BinningCase &c, std::ostream *out) {
    *out << c.name;
}

class QSICamBinnings : public QSICam, public ::testing::WithParamInterface<BinningCase> {};

TEST_P(QSICamBinnings, OfferedFromTheLargestBinning) {
    const BinningCase c = GetParam();
    auto camera = std::make_shared<QSICamera>("Unplugged", nullptr);
    camera->QKCamera::connect(&delegate); // the delegate only: the report comes by hand
    camera->model("QSI 683", 100, 80, 5.4, 5.4, true, false, true, 0, c.maxBinning, c.powerOfTwo);
    QList<int64_t> offered;
    for (const QKBinning &b : camera->binnings()) {
        EXPECT_EQ(b.horizontal, b.vertical);
        offered << b.horizontal;
    }
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(camera->filterCount(), 0);
    EXPECT_TRUE(hasEvent("Unplugged connected 1"));
}

INSTANTIATE_TEST_SUITE_P(Table, QSICamBinnings,
                         ::testing::Values(BinningCase{"FourPowersOfTwo", 4, true, {1, 2, 4}},
                                           BinningCase{"FourEvery", 4, false, {1, 2, 3, 4}},
                                           BinningCase{"SixPowersOfTwo", 6, true, {1, 2, 4}},
                                           BinningCase{"SixEvery", 6, false, {1, 2, 3, 4, 5, 6}},
                                           BinningCase{"NoneAtZero", 0, false, {}}),
                         CaseName());

TEST_F(QSICam, CapabilityReportWithoutDelegateChangesNothing) {
    auto camera = std::make_shared<QSICamera>("Unplugged", nullptr);
    camera->model("QSI 683", 100, 80, 5.4, 5.4, true, true, true, 5, 4, false);
    EXPECT_EQ(camera->resolution().width, 0);
    EXPECT_EQ(camera->filterCount(), 0);
    EXPECT_FALSE(camera->hasCooler());
    EXPECT_EQ(camera->binnings().size(), 1);
}

TEST_F(QSICam, AbortDuringCountDownEndsWithOneFramelessReportAndNoReadout) {
    // 1000 s (20 s of real time at the tests' scale): only a hang outlasts it before the abort ends it.
    plug([](EmulatedCameraRecord &r) { r.Timeline = exposureTimeline(1000000); });
    std::shared_ptr<QSICamera> camera = connected();
    camera->startExposureDarkPreview(1000, false, false);
    ASSERT_TRUE(waitUntil([&] { return !delegate.remainingTimes().isEmpty(); }));
    camera->abortExposure();
    ASSERT_TRUE(waitForEvent(camera->name() + " no image")) << trace();
    // The frameless report goes first; the camera's abort command follows on its lane.
    EXPECT_TRUE(waitUntil([&] {
        const auto sent = codes();
        return std::count(sent.begin(), sent.end(), 0x44) > 0;
    })) << trace();
    const int remainingSoFar = int(delegate.remainingTimes().size());
    // Two more ticks: nothing more arrives, and no frame is read.
    QKTime::sleep(2.5);
    EXPECT_EQ(frameReports(), 1) << trace();
    EXPECT_EQ(int(delegate.remainingTimes().size()), remainingSoFar);
    EXPECT_THAT(codes(), ::testing::Not(::testing::Contains(0x45)));
    EXPECT_FALSE(hasEvent(camera->name() + " error 1 Failed to read pixels"));
}

TEST_F(QSICam, AbortEndsAReadoutThatWaitsForItsFrame) {
    // The readout's bound is left at real time, far beyond a busy machine's delays.
    plug([](EmulatedCameraRecord &r) { r.Timeline = {{0, {3, 0, 0}}}; }); // reading for ever
    std::shared_ptr<QSICamera> camera = connected();
    camera->startExposureDarkPreview(0.5, false, false);
    // The short exposure's own wait, then the readout polls.
    ASSERT_TRUE(
        waitUntil([&] { return codes().size() > 0 && lastRequest(0x42).size() && requestCount() > 40; }));
    const auto started = std::chrono::steady_clock::now();
    camera->abortExposure();
    ASSERT_TRUE(waitForEvent(camera->name() + " no image")) << trace();
    // The abort ended the readout's wait, not its bound (30 s): the report comes
    // after the call, and the bridge never logged the bound's own line. How long it took, in device
    // seconds, is a figure (a loaded machine schedules the abort's threads late).
    const auto ended = delegate.firstTimeOf(camera->name() + " no image");
    expectEndedAfter("the abort's report", started, ended, delegate.events());
    EXPECT_TRUE(log.lines().filter("frame not ready within").isEmpty())
        << log.lines().join('\n').toStdString();
    QKTime::sleep(1.5);
    EXPECT_EQ(frameReports(), 1) << trace();
    EXPECT_FALSE(hasEvent(camera->name() + " error 1 Failed to read pixels"));
}

TEST_F(QSICam, FrameThatNeverGetsReadyFailsTheReadout) {
    LimitScale quick{kScale}; // the readout's bound is the subject: the frame is never ready
    plug([](EmulatedCameraRecord &r) { r.Timeline = {{0, {3, 0, 0}}}; });
    std::shared_ptr<QSICamera> camera = connected();
    camera->startExposureDarkPreview(0.5, false, false);
    ASSERT_TRUE(waitForEvent(camera->name() + " error 1 Failed to read pixels")) << trace();
    // The failure alone ends the exposure, as every family's does: a frame-less report before it
    // would have the panel say "Aborted", though nobody aborted.
    EXPECT_EQ(frameReports(), 0) << trace();
    EXPECT_EQ(countEvents(camera->name() + " error 1 Failed to read pixels"), 1) << trace();
    EXPECT_THAT(codes(), ::testing::Contains(0x44)); // the camera was told to stop
}

struct UnplugCase {
    const char *name;
    uint8_t command; // the camera goes away when asked this
    int answeredFirst;
};
void PrintTo(const UnplugCase &c, std::ostream *out) {
    *out << c.name;
}

class QSICamUnplugged : public QSICam, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(QSICamUnplugged, ExposureFailsTheReadoutAndTheCameraDisconnectsClean) {
    // The camera must go in the count-down, a few cooler checks after the start: a slower scale keeps
    // the start ahead of them on a busy machine.
    TimeScale slower(0.1);
    KitTimeScale kitSlower(0.1);
    const UnplugCase c = GetParam();
    CommandFault &fault =
        plug([](EmulatedCameraRecord &r) { r.Timeline = exposureTimeline(5000); }).Faults[c.command];
    fault.unplug = true;
    fault.passFirst = c.answeredFirst;
    std::shared_ptr<QSICamera> camera = connected();
    camera->startExposureDarkPreview(5, false, false);
    ASSERT_TRUE(waitForEvent(camera->name() + " error 1 Failed to read pixels")) << trace();
    EXPECT_FALSE(chips[0]->Plugged);
    // The driver drops the camera first, so a panel hears it went away during the exposure; then
    // the exposure fails, with no frame-less report of a readout.
    const QStringList events = delegate.events();
    const qsizetype removed = events.indexOf("QSI Camera Driver removed " + camera->name());
    ASSERT_GE(removed, 0) << trace();
    EXPECT_LT(removed, events.indexOf(camera->name() + " error 1 Failed to read pixels")) << trace();
    EXPECT_EQ(frameReports(), 0) << trace();
    EXPECT_EQ(delegate.images().size(), 0u);
    EXPECT_TRUE(driver->devices().empty());
    // The kit lets the camera go: another camera opens.
    plug();
    makeDriver();
    ASSERT_TRUE(cameraOf(1));
    cameraOf(1)->connect(&delegate);
    EXPECT_TRUE(waitForEvent(cameraOf(1)->name() + " connected 1")) << trace();
}

INSTANTIATE_TEST_SUITE_P(Table, QSICamUnplugged,
                         ::testing::Values(UnplugCase{"DuringTheCountDown", 0x47,
                                                      4}, // at a cooler check a few ticks in
                                           UnplugCase{"WhenTheFrameIsAsked", 0x45, 0}),
                         CaseName());

TEST_F(QSICam, FailedOpenReportsItAndStartsNoWorker) {
    plug([](EmulatedCameraRecord &r) { r.NumFilters = 0; }); // its wheel count fails after connecting
    makeDriver();
    std::shared_ptr<QSICamera> camera = cameraOf(0);
    ASSERT_TRUE(camera);
    EXPECT_FALSE(camera->connect(&delegate));
    // Not silence: the step the open failed at, in words, with the kit's own.
    EXPECT_TRUE(waitForEvent(camera->name() +
                             " error 1 Failed to open camera: its filter wheel's slot count cannot be read "
                             "(the kit says \"No Filter Wheel\")"))
        << trace();
    EXPECT_FALSE(hasEvent(camera->name() + " error 1 Failed to open camera"));
    EXPECT_FALSE(hasEvent(camera->name() + " connected 1"));
    const size_t after = requestCount();
    QKTime::sleep(1.5);
    EXPECT_EQ(requestCount(), after); // no worker asks anything
}

TEST_F(QSICam, ConnectReturnsFalseAndTheWorkerReportsTheCoolerEachSecond) {
    plug();
    std::shared_ptr<QSICamera> camera = connected();
    EXPECT_TRUE(camera->hasCooler());
    ASSERT_TRUE(waitUntil([&] { return delegate.frequentReports >= 2; }));
    ASSERT_TRUE(camera->temperature());
    EXPECT_DOUBLE_EQ(*camera->temperature(), -10.5);
    camera->setCoolerOff(); // sent on the camera's lane
    EXPECT_TRUE(waitUntil([&] {
        const auto r = lastRequest(0x46);
        return r.size() > 2 && r[2] == 0x00;
    }));
}

TEST_F(QSICam, CameraWithoutCoolerOrWheelNeverAsksForThem) {
    plug([](EmulatedCameraRecord &r) {
        r.HasTempReg = false;
        r.HasFilter = false;
    });
    QKInternalFilterWheelDriver wheels(&delegate);
    std::shared_ptr<QSICamera> camera = connected();
    EXPECT_FALSE(camera->hasCooler());
    EXPECT_EQ(camera->filterCount(), 0);
    EXPECT_TRUE(wheels.devices().empty());
    const size_t after = requestCount();
    QKTime::sleep(2.5);
    EXPECT_EQ(requestCount(), after);
    EXPECT_FALSE(camera->temperature());
    camera->disconnect();
}

TEST_F(QSICam, BuiltInWheelReportsMovingThenTheSlotAndStopsPolling) {
    // The wheel turns for the first position asks after the connect, then stands.
    plug([](EmulatedCameraRecord &r) {
        r.Timeline.clear();
        r.States = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 0}};
    });
    QKInternalFilterWheelDriver wheels(&delegate);
    std::shared_ptr<QSICamera> camera = connected();
    ASSERT_EQ(wheels.devices().size(), 1u);
    std::shared_ptr<QKInternalFilterWheel> wheel = wheels.devices().begin()->second;
    EXPECT_EQ(wheel->name(), camera->name() + " (internal)");
    wheel->connect(&delegate);
    // The connect's move to the first slot, polled until it ends.
    ASSERT_TRUE(waitForEvent(wheel->name() + " filter 1")) << trace();

    delegate.clear();
    wheel->setFilter(5); // sent on the camera's lane
    EXPECT_TRUE(waitUntil([&] {
        const auto r = lastRequest(0x4A);
        return r.size() > 2 && r[2] == 4;
    }));
    ASSERT_TRUE(waitForEvent(wheel->name() + " filter 5")) << trace();
    EXPECT_EQ(delegate.events(), QStringList({wheel->name() + " filter 0", wheel->name() + " filter 5"}));
    EXPECT_EQ(camera->filter(), 5);
    // Polling has stopped: the position is no longer asked.
    const size_t after = requestCount();
    QKTime::sleep(2.5);
    EXPECT_THAT(codes(after), ::testing::Not(::testing::Contains(0x42)));
    wheel->disconnect();
    camera->disconnect();
}

TEST_F(QSICam, AMoveAskedTheMomentTheWheelRestsIsPolledToItsSlot) {
    // A filter run asks for the next slot as soon as the wheel reports one, on the thread that
    // checked the wheel: each move is polled until the wheel rests at it, whatever that check does
    // after its report, and none is given up for the slot the wheel was leaving.
    constexpr int kMoves = 40;
    struct NextSlot : TimelineDelegate {
        std::shared_ptr<QKInternalFilterWheel> wheel;
        std::mutex lock;
        int asked = 1; // the wheel rests at the first slot after the connect
        int moves = 0;
        std::atomic<int> reached{0};
        void filterWheelNotificationFilter(const std::shared_ptr<QKFilterWheel> &w, int filter) override {
            TimelineDelegate::filterWheelNotificationFilter(w, filter);
            std::lock_guard guard(lock);
            // Moving, or the resting slot told twice (by the wheel's connect and by the check
            // that found it) asks for nothing.
            if (filter != asked)
                return;
            reached = moves;
            if (moves < kMoves) {
                ++moves;
                asked = asked % 5 + 1;
                wheel->setFilter(asked);
            }
        }
    } run;
    plug([](EmulatedCameraRecord &r) {
        r.Timeline.clear();
        r.States = {{0, 0, 0}};
    });
    QKInternalFilterWheelDriver wheels(&delegate);
    std::shared_ptr<QSICamera> camera = connected();
    ASSERT_EQ(wheels.devices().size(), 1u);
    run.wheel = wheels.devices().begin()->second;
    // The first report of slot 1, by the connect or by the check that finds the wheel there after
    // the camera's connect, asks for the first move.
    run.wheel->connect(&run);
    EXPECT_TRUE(waitUntil([&] { return run.reached == kMoves; })) << run.reached << " moves ended\n"
                                                                  << run.events().join('\n').toStdString();
    EXPECT_EQ(camera->filter(), kMoves % 5 + 1);
    EXPECT_THAT(run.events().filter(" error "), ::testing::IsEmpty());
    run.wheel->disconnect();
    camera->disconnect();
}

enum class Moment { ShortWait, CountDown, Readout };
enum class Ending { Disconnect, Unload, UnloadThenDisconnect };

struct LifeCase {
    const char *name;
    Moment moment;
    Ending ending;
};
void PrintTo(const LifeCase &c, std::ostream *out) {
    *out << c.name;
}

class QSICamEnding : public QSICam, public ::testing::WithParamInterface<LifeCase> {};

TEST_P(QSICamEnding, EndsCleanlyAndTheKitIsLeftFree) {
    // Slow enough that an exposure or a readout bound left to run out would show, with room for a
    // loaded machine between the ending and the bound.
    TimeScale slower(0.3);
    KitTimeScale kitSlower(0.3);
    const LifeCase c = GetParam();
    plug([&](EmulatedCameraRecord &r) {
        r.Timeline = c.moment == Moment::Readout
                         ? std::vector<EmulatedCameraRecord::TimedState>{{0, {3, 0, 0}}}
                         : exposureTimeline(100000);
    });
    plug();
    std::shared_ptr<QSICamera> camera = connected();
    const size_t before = requestCount();
    camera->startExposureDarkPreview(c.moment == Moment::CountDown ? 100 : 1.9, false, false);
    if (c.moment == Moment::CountDown)
        ASSERT_TRUE(waitUntil([&] { return !delegate.remainingTimes().isEmpty(); }));
    else if (c.moment == Moment::Readout)
        ASSERT_TRUE(waitForRequests(0x42, 5, before));
    else
        ASSERT_TRUE(waitForRequests(0x59, 1, before)); // started, now waited out

    const auto started = std::chrono::steady_clock::now();
    if (c.ending != Ending::Disconnect)
        camera->unload();
    if (c.ending != Ending::Unload)
        camera->disconnect();
    // The calls return at once, whatever the camera's lane is doing: how long they took is a
    // figure (no device call runs on the main thread, which the QSI stall table checks); what
    // ended the exposure is checked below, from what was reported.
    reportStallFigure("ending calls returned",
                      deviceSecondsBetween(started, std::chrono::steady_clock::now()));
    if (c.ending != Ending::Disconnect) // the batch waiting for the frame hears of its end
        EXPECT_EQ(countEvents(camera->name() + " error 1 Failed to read pixels"), 1) << trace();
    else
        EXPECT_FALSE(hasEvent(camera->name() + " error 1 Failed to read pixels")) << trace();
    const QStringList reported = delegate.events();
    QKTime::sleep(1.5);
    EXPECT_EQ(delegate.events(), reported); // nothing reports afterwards
    EXPECT_EQ(delegate.images().size(), 0u);

    if (c.ending == Ending::Unload)
        camera->disconnect();
    // The kit was let go: another camera connects, once the first one's close on its lane is over.
    ASSERT_TRUE(QKDeviceLane::waitAllIdle(sanitizerBound(10000) / 1000.0));
    std::shared_ptr<QSICamera> other = cameraOf(1);
    other->connect(&delegate);
    EXPECT_TRUE(waitUntil([&] { return hasEvent(other->name() + " connected 1"); }))
        << log.lines().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, QSICamEnding,
    ::testing::Values(
        LifeCase{"DisconnectInShortWait", Moment::ShortWait, Ending::Disconnect},
        LifeCase{"DisconnectInCountDown", Moment::CountDown, Ending::Disconnect},
        LifeCase{"DisconnectInReadout", Moment::Readout, Ending::Disconnect},
        LifeCase{"UnloadInShortWait", Moment::ShortWait, Ending::Unload},
        LifeCase{"UnloadInCountDown", Moment::CountDown, Ending::Unload},
        LifeCase{"UnloadInReadout", Moment::Readout, Ending::Unload},
        LifeCase{"UnloadThenDisconnectInCountDown", Moment::CountDown, Ending::UnloadThenDisconnect},
        LifeCase{"UnloadThenDisconnectInReadout", Moment::Readout, Ending::UnloadThenDisconnect}),
    CaseName());

} // namespace

namespace {
TEST_F(QSICam, ExposuresFollowOneAnother) {
    plug();
    std::shared_ptr<QSICamera> camera = connected();
    camera->setBinning(QKBinning{2, 2});
    camera->setFrame(QKFrame{8, 6, 32, 20});
    for (int i = 1; i <= 3; ++i) {
        camera->startExposureDarkPreview(0.5, false, false);
        ASSERT_TRUE(waitForFrames(i)) << trace() << log.lines().join('\n').toStdString();
    }
    EXPECT_EQ(delegate.images().size(), 3u) << trace() << log.lines().join('\n').toStdString();
}
} // namespace
