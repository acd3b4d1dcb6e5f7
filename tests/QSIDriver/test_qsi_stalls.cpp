// A QSI camera that stops answering never freezes the window: over the kit's FTDI emulator gone
// silent at one step (open, exposure start, count-down, download, cooler, built-in wheel move),
// the calls a panel makes return at once (a heartbeat on the main thread never misses more than
// 50 ms), an abort ends its exposure with one empty frame and no late frame, and a disconnect ends
// the camera's work. Abort and disconnect cut the kit's reads from the silent camera (each would
// otherwise wait 15 s or more of device time, and some are tried three times), so both end within
// a second of device time. Sanitizer builds run the same steps without the timing bounds.

#include "QSIDriverRig.h"
#include "StallChecks.h"

#include "DriverAPI/QKDeviceLane.h"

#include <QElapsedTimer>

#include <functional>

namespace {

enum class Step { Open, ExposureStart, CountDown, Download, Cooler, WheelMove };

struct KitStallCase {
    std::string name;
    Step step;
};

void PrintTo(const KitStallCase &c, std::ostream *out) {
    *out << c.name;
}

// Device time runs ten times faster: one second of device time is 100 ms, and one read the
// camera leaves unanswered waits 1.5 s.
constexpr double kStallScale = 0.1;
constexpr qint64 kDeviceSecondMs = qint64(1000 * kStallScale);
constexpr qint64 kMarginMs = 300;
// Without the bound (sanitizer builds) the step must still end.
constexpr int kEndsAtAllMs = 15000;
// The camera counts exposures from 2 s down; shorter ones it waits out and reads at once.
constexpr double kLongExposure = 3.0, kShortExposure = 1.0;

class QSIStall : public QSIDriverTest, public ::testing::WithParamInterface<KitStallCase> {
protected:
    void TearDown() override {
        if (emulated)
            emulated->Silent = false;
        QSIDriverTest::TearDown();
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(10));
    }

    void goSilentAndWait() {
        emulated->Silent = true;
        ASSERT_TRUE(waitUntil([&] { return emulated->SilentRequests > 0; }, kEndsAtAllMs));
    }

    // A panel's call: it returns at once, and the main thread keeps beating meanwhile.
    void call(const char *what, const std::function<void()> &action) {
        expectCallReturnsAtOnce(heartbeat, what, action);
    }

    // Waits for `ended` after the call that should end it: within a second of device time, as
    // the reads under way are cut.
    void ends(const char *what, const std::function<bool()> &ended) {
        expectEndsWithin(what, kDeviceSecondMs + kMarginMs, kEndsAtAllMs, ended, delegate.events());
    }

    void disconnect() {
        call("disconnect", [&] { camera->disconnect(); });
        ends("disconnect", [] { return QKDeviceLane::waitAllIdle(0); });
    }

    void abortAndDisconnect() {
        const QString ended = camera->name() + " no image";
        call("abort", [&] { camera->abortExposure(); });
        ends("abort", [&] { return hasEvent(ended); });
        disconnect();
        EXPECT_EQ(delegate.events().count(ended), 1);
        EXPECT_FALSE(hasEvent(camera->name() + " image"));
    }

    TimeScale fast{kStallScale};
    KitTimeScale kitFast{kStallScale};
    MainThreadHeartbeat heartbeat;
    EmulatedQSICamera *emulated = nullptr;
    std::shared_ptr<QSICamera> camera;
};

TEST_P(QSIStall, PanelCallsReturnAtOnceAndAbortAndDisconnectEndWithinASecond) {
    const KitStallCase &c = GetParam();
    emulated = &plug();
    makeDriver();
    camera = cameraOf(0);
    ASSERT_TRUE(camera);
    const QString connected = camera->name() + " connected 1";

    if (c.step == Step::Open) {
        emulated->Silent = true;
        call("connect", [&] { camera->connect(&delegate); });
        ASSERT_TRUE(waitUntil([&] { return emulated->SilentRequests > 0; }, kEndsAtAllMs));
        disconnect();
        EXPECT_FALSE(hasEvent(connected));
        return;
    }

    call("connect", [&] { camera->connect(&delegate); });
    ASSERT_TRUE(waitForEvent(connected)) << delegate.events().join(" | ").toStdString();
    switch (c.step) {
    case Step::ExposureStart:
        emulated->Silent = true;
        call("exposure start", [&] { camera->startExposureDarkPreview(kLongExposure, false, false); });
        ASSERT_TRUE(waitUntil([&] { return emulated->SilentRequests > 0; }, kEndsAtAllMs));
        abortAndDisconnect();
        break;
    case Step::CountDown:
        emulated->Record.Timeline = exposureTimeline(kLongExposure * 1000);
        camera->startExposureDarkPreview(kLongExposure, false, false);
        // The worker has counted a second down: the exposure runs on the camera.
        ASSERT_TRUE(waitUntil(
            [&] {
                const QList<double> left = delegate.remainingTimes();
                return !left.empty() && left.back() < kLongExposure;
            },
            kEndsAtAllMs));
        goSilentAndWait();
        abortAndDisconnect();
        break;
    case Step::Download: {
        // Silent once the exposure has started on the camera: its frame never comes.
        emulated->Record.Timeline = exposureTimeline(kShortExposure * 1000);
        camera->startExposureDarkPreview(kShortExposure, false, false);
        ASSERT_TRUE(waitUntil([&] { return !emulated->LastExposure.empty(); }));
        goSilentAndWait();
        abortAndDisconnect();
        break;
    }
    case Step::Cooler:
        ASSERT_TRUE(camera->hasCooler());
        goSilentAndWait(); // the worker's own temperature poll waits first
        call("cooler", [&] { camera->setCooler(-10); });
        call("cooler off", [&] { camera->setCoolerOff(); });
        disconnect();
        break;
    case Step::WheelMove:
        ASSERT_TRUE(waitUntil([&] { return camera->filterCount() == 5; }));
        emulated->Silent = true;
        call("filter", [&] { camera->setFilter(3); });
        ASSERT_TRUE(waitUntil([&] { return emulated->SilentRequests > 0; }, kEndsAtAllMs));
        disconnect();
        break;
    case Step::Open:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QSIStall,
    ::testing::Values(KitStallCase{"Open", Step::Open}, KitStallCase{"ExposureStart", Step::ExposureStart},
                      KitStallCase{"CountDown", Step::CountDown}, KitStallCase{"Download", Step::Download},
                      KitStallCase{"Cooler", Step::Cooler}, KitStallCase{"WheelMove", Step::WheelMove}),
    CaseName());

} // namespace
