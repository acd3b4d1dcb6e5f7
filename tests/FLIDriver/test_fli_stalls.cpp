// An FLI camera or filter wheel that stops answering never freezes the window: over the fake libfli
// gone silent at one step (open, exposure start, count-down, download, cooler, wheel move), the
// calls a panel makes return at once (a heartbeat on the main thread never misses more than
// 50 ms), an abort ends its exposure with one empty frame and no late frame, and a disconnect lets
// the library handle go. A libfli call already made cannot be cut: it waits out the library's USB
// time-out, so abort and disconnect end within a second of device time after the calls already
// under way. Sanitizer builds run the same steps without the timing bounds.

#include "FLITestSupport.h"
#include "StallChecks.h"

#include "FLIDriver/FLICameraDriver.h"
#include "FLIDriver/FLIFilterWheelDriver.h"

#include <QElapsedTimer>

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

// Device time runs ten times faster: one second of device time is 100 ms.
constexpr double kStallScale = 0.1;
constexpr qint64 kDeviceSecondMs = qint64(1000 * kStallScale);
constexpr qint64 kLibraryCallMs = qint64(FakeFLI::kSilentTimeout * kDeviceSecondMs);
constexpr qint64 kMarginMs = 300;
// Without the bound (sanitizer builds) the step must still end.
constexpr int kEndsAtAllMs = 10000;
// The camera counts exposures from 2 s down; shorter ones it waits out and reads at once.
constexpr double kLongExposure = 3.0, kShortExposure = 1.0;

class FLIStall : public FLITest, public ::testing::WithParamInterface<KitStallCase> {
protected:
    void TearDown() override {
        FakeFLI::setSilent(kLocation, false);
        FLITest::TearDown();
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

    // A panel's call: it returns at once, and the main thread keeps beating meanwhile.
    void call(const char *what, const std::function<void()> &action) {
        expectCallReturnsAtOnce(heartbeat, what, action);
    }

    // Waits for `ended` after the call that should end it: within a second of device time after
    // `callsUnderWay` library calls that were already made.
    void endsInTime(const char *what, int callsUnderWay, const std::function<bool()> &ended) {
        expectEndsWithin(what, kDeviceSecondMs + callsUnderWay * kLibraryCallMs + kMarginMs, kEndsAtAllMs,
                         ended, delegate.events());
    }

    void goSilentAndWait() {
        FakeFLI::setSilent(kLocation, true);
        ASSERT_TRUE(waitUntil([&] { return FakeFLI::silentCalls(kLocation) > 0; }, kEndsAtAllMs));
    }

    // The handle is let go and no call waits any more.
    static bool closed() {
        return FakeFLI::openHandles(kLocation) == 0 && FakeFLI::waitingCalls(kLocation) == 0;
    }

    void disconnect(const std::shared_ptr<QKDevice> &device, int callsUnderWay) {
        if (auto camera = std::dynamic_pointer_cast<QKCamera>(device))
            call("disconnect", [&] { camera->disconnect(); });
        else
            call("disconnect", [&] { std::dynamic_pointer_cast<QKFilterWheel>(device)->disconnect(); });
        endsInTime("disconnect", callsUnderWay, closed);
    }

    // The abort waits for the call in flight; the disconnect then for the abort's own stop command
    // and the worker's poll, which run side by side.
    void abortAndDisconnect(const std::shared_ptr<QKCamera> &camera) {
        const QString ended = camera->name() + " no image";
        call("abort", [&] { camera->abortExposure(); });
        endsInTime("abort", 1, [&] { return delegate.events().contains(ended); });
        disconnect(camera, 2);
        // One report for the one exposure, and no late frame.
        EXPECT_EQ(delegate.events().count(ended), 1);
        EXPECT_FALSE(delegate.events().contains(camera->name() + " image"));
    }

    FLICameraDriver cameras{&delegate};
    FLIFilterWheelDriver wheels{&delegate};
    MainThreadHeartbeat heartbeat;
};

TEST_P(FLIStall, PanelCallsReturnAtOnceAndAbortAndDisconnectEndAfterTheCallUnderWay) {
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
            call("connect", [&] { camera->connect(&delegate); });
        else
            call("connect", [&] { wheel->connect(&delegate); });
        ASSERT_TRUE(waitUntil([&] { return FakeFLI::silentCalls(kLocation) > 0; }, kEndsAtAllMs));
        disconnect(device, 1);
        EXPECT_FALSE(delegate.events().contains(connected));
        return;
    }

    if (camera)
        call("connect", [&] { camera->connect(&delegate); });
    else
        call("connect", [&] { wheel->connect(&delegate); });
    ASSERT_TRUE(saw(connected)) << delegate.events().join(" | ").toStdString();
    switch (c.step) {
    case Step::ExposureStart:
        FakeFLI::setSilent(kLocation, true);
        call("exposure start", [&] { camera->startExposureDarkPreview(kLongExposure, false, false); });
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
        // Silent once the exposure has started on the camera: its frame never comes.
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
        call("cooler", [&] { camera->setCooler(-10); });
        call("cooler off", [&] { camera->setCoolerOff(); });
        // The worker's poll and the two cooler commands wait one after the other on the device.
        disconnect(camera, 3);
        break;
    case Step::WheelMove:
        ASSERT_TRUE(waitUntil([&] { return wheel->filter() == 2; }));
        FakeFLI::setSilent(kLocation, true);
        call("filter", [&] { wheel->setFilter(3); });
        ASSERT_TRUE(waitUntil([&] { return FakeFLI::silentCalls(kLocation) > 0; }, kEndsAtAllMs));
        disconnect(wheel, 1);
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
