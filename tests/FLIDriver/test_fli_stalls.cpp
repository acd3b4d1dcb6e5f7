// An FLI camera or filter wheel that stops answering never holds the window, and lets go of the
// device as soon as it is asked to: over the fake libfli gone silent at one step (open, exposure
// start, count-down, download, cooler, wheel move), no libfli call ever runs on the main thread
// (the fake records the thread of each), an abort ends its exposure with one empty frame and no
// late frame, and a disconnect lets the device go. A libfli call already made cannot be cut: it
// waits out the library's USB time-out. So after a disconnect no call but the close reaches the
// library, and the handle is closed after the call under way returned; an abort ends after it too.
// Each is checked by the order of recorded moments (the fake's calls, the delegate's reports); the
// device seconds each took are logged as figures, not bounded.

#include "FLITestSupport.h"
#include "StallChecks.h"

#include "FLIDriver/FLICameraDriver.h"
#include "FLIDriver/FLIFilterWheelDriver.h"

#include <functional>

namespace {

constexpr uint32_t kLocation = 0x04100000;

enum class Step { Open, ExposureStart, CountDown, Download, Cooler, WheelMove };

struct KitStallCase {
    std::string name;
    bool wheel; // the filter wheel, else the camera
    Step step;
};

void PrintTo(const KitStallCase &c, std::ostream *out) {
    *out << c.name;
}

// Device time runs at real time (kStallTimeScale): one libfli call the silent device leaves
// unanswered waits 5 s.
constexpr double kStallScale = kStallTimeScale;
// The steps end long before this (real milliseconds): it only keeps a fault from hanging.
constexpr int kEndsAtAllMs = sanitizerBound(20000);
// The camera counts exposures from 2 s down; shorter ones it waits out and reads at once.
constexpr double kLongExposure = 3.0, kShortExposure = 1.0;

class FLIStall : public FLITest, public ::testing::WithParamInterface<KitStallCase> {
protected:
    void TearDown() override {
        FakeFLI::setSilent(kLocation, false);
        FLITest::TearDown();
        // Every call that speaks to a device: all but the library's log level, which the drivers
        // set as they start.
        std::vector<std::thread::id> threads;
        for (const FakeFLI::Call &call : FakeFLI::calls())
            if (call.text.rfind("FLISetDebugLevel(", 0) != 0)
                threads.push_back(call.thread);
        EXPECT_FALSE(threads.empty());
        expectNoneOnMainThread(threads, "libfli calls");
    }

    std::shared_ptr<QKDevice> plug() {
        if (GetParam().wheel)
            plugWheel(kLocation);
        else
            plugCamera(kLocation);
        EXPECT_TRUE(waitUntil([&] { return !delegate.addedDevices().empty(); }));
        return delegate.addedDevices().empty() ? nullptr : delegate.addedDevices().front();
    }

    bool saw(const QString &event) {
        return waitUntil([&] { return delegate.events().contains(event); }, kEndsAtAllMs);
    }

    void goSilentAndWait() {
        FakeFLI::setSilent(kLocation, true);
        ASSERT_TRUE(waitUntil([&] { return FakeFLI::silentCalls(kLocation) > 0; }, kEndsAtAllMs));
    }

    // The handle is let go and no call waits any more.
    static bool closed() {
        return FakeFLI::openHandles(kLocation) == 0 && FakeFLI::waitingCalls(kLocation) == 0;
    }

    // The calls of the device that came after `moment`.
    static std::vector<FakeFLI::Call> callsAfter(StallClock::time_point moment) {
        std::vector<FakeFLI::Call> after;
        for (const FakeFLI::Call &call : FakeFLI::calls())
            if (call.came > moment && call.handle != -1)
                after.push_back(call);
        return after;
    }

    // The moment a step asked for at `asked` is counted from: the end of the device's calls that
    // were under way then (nothing can cut them), or `asked` itself.
    static StallClock::time_point countedFrom(StallClock::time_point asked) {
        StallClock::time_point from = asked;
        for (const FakeFLI::Call &call : FakeFLI::calls())
            if (call.came <= asked && call.returned > from)
                from = call.returned;
        return from;
    }

    // The panel hears the device disconnected; no call but the close reaches the library
    // afterwards; the close's figure is counted from the end of the call under way.
    void disconnect(const std::shared_ptr<QKDevice> &device) {
        const StallClock::time_point asked = StallClock::now();
        if (auto camera = std::dynamic_pointer_cast<QKCamera>(device))
            panelCall([&] { camera->disconnect(); });
        else
            panelCall([&] { std::dynamic_pointer_cast<QKFilterWheel>(device)->disconnect(); });
        expectEndedAfter("disconnect report", asked, delegate.firstTimeOf(device->name() + " connected 0"),
                         delegate.events());
        ASSERT_TRUE(waitUntil(closed, kEndsAtAllMs)) << delegate.events().join(" | ").toStdString();
        const StallClock::time_point from = countedFrom(asked);
        std::optional<StallClock::time_point> closedAt;
        for (const FakeFLI::Call &call : callsAfter(asked)) {
            if (call.text == "FLIClose()")
                closedAt = call.came;
            else
                ADD_FAILURE() << call.text << " reached the library after the disconnect";
        }
        // A device whose open never succeeded has nothing to close.
        if (!closedAt && FakeFLI::callsOf(kLocation).empty())
            return;
        expectEndedAfter("disconnect", asked, closedAt, delegate.events(), from);
    }

    // The abort ends the exposure with one empty frame, its figure counted from the end of the call
    // in flight; the disconnect then lets the device go.
    void abortAndDisconnect(const std::shared_ptr<QKCamera> &camera) {
        const QString ended = camera->name() + " no image";
        const StallClock::time_point asked = StallClock::now();
        panelCall([&] { camera->abortExposure(); });
        ASSERT_TRUE(saw(ended)) << delegate.events().join(" | ").toStdString();
        const std::optional<StallClock::time_point> endedAt = delegate.firstTimeOf(ended);
        expectEndedAfter("abort", asked, endedAt, delegate.events(), countedFrom(asked));
        // Nothing of the cut exposure reaches the silent camera after the abort: a call that was
        // waiting for the device behind the one under way would wait out the time-out again.
        for (const FakeFLI::Call &call : callsAfter(asked))
            if (endedAt && call.came < *endedAt)
                ADD_FAILURE() << call.text << " reached the library between the abort and its end";
        disconnect(camera);
        // One report for the one exposure, and no late frame.
        EXPECT_EQ(delegate.events().count(ended), 1);
        EXPECT_FALSE(delegate.events().contains(camera->name() + " image"));
    }

    FLICameraDriver cameras{&delegate};
    FLIFilterWheelDriver wheels{&delegate};
};

TEST_P(FLIStall, NoCallOnTheMainThreadAndAbortAndDisconnectEndAfterTheCallUnderWay) {
    TimeScale fast(kStallScale);
    const KitStallCase &c = GetParam();
    std::shared_ptr<QKDevice> device = plug();
    ASSERT_TRUE(device);
    auto camera = std::dynamic_pointer_cast<QKCamera>(device);
    auto wheel = std::dynamic_pointer_cast<QKFilterWheel>(device);
    const QString connected = device->name() + " connected 1";

    if (c.step == Step::Open) {
        FakeFLI::setSilent(kLocation, true);
        if (camera)
            panelCall([&] { camera->connect(&delegate); });
        else
            panelCall([&] { wheel->connect(&delegate); });
        ASSERT_TRUE(waitUntil([&] { return FakeFLI::silentCalls(kLocation) > 0; }, kEndsAtAllMs));
        disconnect(device);
        EXPECT_FALSE(delegate.events().contains(connected));
        return;
    }

    if (camera)
        panelCall([&] { camera->connect(&delegate); });
    else
        panelCall([&] { wheel->connect(&delegate); });
    ASSERT_TRUE(saw(connected)) << delegate.events().join(" | ").toStdString();
    switch (c.step) {
    case Step::ExposureStart:
        FakeFLI::setSilent(kLocation, true);
        panelCall([&] { camera->startExposureDarkPreview(kLongExposure, false, false); });
        ASSERT_TRUE(waitUntil([&] { return FakeFLI::silentCalls(kLocation) > 0; }, kEndsAtAllMs));
        abortAndDisconnect(camera);
        break;
    case Step::CountDown:
        camera->startExposureDarkPreview(kLongExposure, false, false);
        // The worker has counted a second down: the exposure runs on the camera.
        ASSERT_TRUE(waitUntil(
            [&] {
                const QList<double> left = delegate.remainingTimes();
                return !left.empty() && left.back() < kLongExposure;
            },
            kEndsAtAllMs));
        goSilentAndWait();
        abortAndDisconnect(camera);
        break;
    case Step::Download: {
        // Silent once the exposure has started on the camera: its frame never comes (held, so the
        // silence meets the exposure in flight however late a busy machine runs this step).
        FakeFLI::holdFrame(kLocation, true);
        camera->startExposureDarkPreview(kShortExposure, false, false);
        ASSERT_TRUE(waitUntil([&] {
            const std::vector<std::string> calls = FakeFLI::callsOf(kLocation);
            return std::find(calls.begin(), calls.end(), "FLIExposeFrame()") != calls.end();
        }));
        goSilentAndWait();
        abortAndDisconnect(camera);
        break;
    }
    case Step::Cooler:
        ASSERT_TRUE(camera->hasCooler());
        goSilentAndWait(); // the worker's own temperature poll waits first
        panelCall([&] { camera->setCooler(-10); });
        panelCall([&] { camera->setCoolerOff(); });
        // The worker's poll waits on the device, and the two cooler commands behind it on the lane:
        // the disconnect lets them fail at once.
        disconnect(camera);
        break;
    case Step::WheelMove:
        ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 2; }));
        FakeFLI::setSilent(kLocation, true);
        panelCall([&] { wheel->setFilter(3); });
        ASSERT_TRUE(waitUntil([&] { return FakeFLI::silentCalls(kLocation) > 0; }, kEndsAtAllMs));
        disconnect(wheel);
        break;
    case Step::Open:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FLIStall,
                         ::testing::Values(KitStallCase{"CameraOpen", false, Step::Open},
                                           KitStallCase{"CameraExposureStart", false, Step::ExposureStart},
                                           KitStallCase{"CameraCountDown", false, Step::CountDown},
                                           KitStallCase{"CameraDownload", false, Step::Download},
                                           KitStallCase{"CameraCooler", false, Step::Cooler},
                                           KitStallCase{"WheelOpen", true, Step::Open},
                                           KitStallCase{"WheelMove", true, Step::WheelMove}),
                         CaseName());

} // namespace
