// A QSI camera that stops answering never holds the window: over the kit's FTDI emulator gone
// silent at one step (open, exposure start, count-down, download, cooler, built-in wheel move), no
// FTDI call runs on the main thread from the driver's start on, the listing included (the emulator
// records the thread of each), an abort ends its exposure with one empty frame and no late frame, and a
// disconnect closes the channel. Abort and disconnect cut the kit's reads from the silent camera (each would
// otherwise wait 15 s or more of device time, and some are tried three times). Checked by the order
// of recorded moments (the call that asked, the delegate's report, the emulator's close, and no call
// after it); the device seconds each took are logged as figures, not bounded.

#include "QSIDriverRig.h"
#include "StallChecks.h"

#include "DriverAPI/QKDeviceLane.h"
#include "QSIPlatform.h"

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

// Device time runs at real time (kStallTimeScale); one read the camera leaves unanswered would
// wait 15 s.
constexpr double kStallScale = kStallTimeScale;
// The steps end long before this (real milliseconds): it only keeps a fault from hanging.
constexpr int kEndsAtAllMs = sanitizerBound(20000);
// The camera counts exposures from 2 s down; shorter ones it waits out and reads at once. The long
// one ends only by the abort: only a hang outlasts it before the camera falls silent.
constexpr double kLongExposure = 30.0, kShortExposure = 1.0;

// The calls of the library that only list the bus; every other call speaks to an open camera.
bool listsTheBus(const FtdiCall &call) {
    return call.name == "SetVIDPID" || call.name == "ListDevices" || call.name == "CreateDeviceInfoList" ||
           call.name == "GetDeviceInfoList";
}

class QSIStall : public QSIDriverTest, public ::testing::WithParamInterface<KitStallCase> {
protected:
    void TearDown() override {
        if (emulated) {
            emulated->SilentAfterExposure = false;
            emulated->Silent = false;
        }
        // The test's own calls, before the clean-up below lets go of what a failed test left.
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
        // Every call since the driver was made: the listing, the open and each exchange.
        std::vector<std::thread::id> threads;
        bool listing = false;
        const std::vector<FtdiCall> calls = kitEmulator().CallsSoFar();
        for (size_t i = firstCall; i < calls.size(); ++i) {
            threads.push_back(calls[i].thread);
            listing = listing || listsTheBus(calls[i]);
        }
        EXPECT_TRUE(listing);
        EXPECT_FALSE(threads.empty());
        expectNoneOnMainThread(threads, "FTDI calls since the driver was made");
        QSIDriverTest::TearDown();
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
    }

    void goSilentAndWait() {
        emulated->Silent = true;
        ASSERT_TRUE(waitUntil([&] { return emulated->SilentRequests > 0; }, kEndsAtAllMs));
    }

    // The panel hears the camera disconnected, and the kit closes its channel, cutting the reads
    // under way; nothing reaches the camera after the close.
    void disconnect() {
        const StallClock::time_point asked = StallClock::now();
        const double askedMs = QSIPlatform::DeviceNowMs();
        const size_t before = kitEmulator().CallsSoFar().size();
        panelCall([&] { camera->disconnect(); });
        expectEndedAfter("disconnect report", asked, delegate.firstTimeOf(camera->name() + " connected 0"),
                         delegate.events());
        ASSERT_TRUE(waitUntil([] { return QKDeviceLane::waitAllIdle(0); }, kEndsAtAllMs))
            << delegate.events().join(" | ").toStdString();
        // An open channel is closed, and nothing speaks to the camera after its close; how long
        // the last call came after the disconnect is the step's figure.
        const std::vector<FtdiCall> calls = kitEmulator().CallsSoFar();
        bool closed = false;
        double lastMs = askedMs;
        for (size_t i = before; i < calls.size(); ++i) {
            if (listsTheBus(calls[i]))
                continue;
            EXPECT_FALSE(closed) << "disconnect: " << calls[i].name << " came after the close; "
                                 << delegate.events().join(" | ").toStdString();
            closed = closed || calls[i].name == "Close";
            lastMs = std::max(lastMs, calls[i].time);
        }
        if (openBefore(calls, before)) {
            EXPECT_TRUE(closed) << "the camera's channel was left open";
        }
        reportStallFigure("disconnect's last call", (lastMs - askedMs) / 1000.0);
    }

    // Whether this test's camera had its channel open when call `before` came.
    bool openBefore(const std::vector<FtdiCall> &calls, size_t before) const {
        int open = 0;
        for (size_t i = firstCall; i < before && i < calls.size(); ++i)
            open += calls[i].name == "OpenBySerialNumber" ? 1 : calls[i].name == "Close" ? -1 : 0;
        return open > 0;
    }

    void abortAndDisconnect() {
        const QString ended = camera->name() + " no image";
        const StallClock::time_point asked = StallClock::now();
        panelCall([&] { camera->abortExposure(); });
        ASSERT_TRUE(waitUntil([&] { return hasEvent(ended); }, kEndsAtAllMs))
            << delegate.events().join(" | ").toStdString();
        expectEndedAfter("abort", asked, delegate.firstTimeOf(ended), delegate.events());
        disconnect();
        EXPECT_EQ(delegate.events().count(ended), 1);
        EXPECT_FALSE(hasEvent(camera->name() + " image"));
    }

    TimeScale fast{kStallScale};
    KitTimeScale kitFast{kStallScale};
    EmulatedQSICamera *emulated = nullptr;
    std::shared_ptr<QSICamera> camera;
    // The emulator serves the whole program: this test's calls start here.
    const size_t firstCall = kitEmulator().CallsSoFar().size();
};

TEST_P(QSIStall, NoCallOnTheMainThreadAndAbortAndDisconnectEndInOrder) {
    const KitStallCase &c = GetParam();
    // The camera's exposure timeline is set before any thread of the kit asks it for its state.
    emulated = &plug([&](EmulatedCameraRecord &record) {
        if (c.step == Step::CountDown)
            record.Timeline = exposureTimeline(kLongExposure * 1000);
        else if (c.step == Step::Download)
            record.Timeline = exposureTimeline(kShortExposure * 1000);
    });
    makeDriver();
    camera = cameraOf(0);
    ASSERT_TRUE(camera);
    const QString connected = camera->name() + " connected 1";

    if (c.step == Step::Open) {
        emulated->Silent = true;
        panelCall([&] { camera->connect(&delegate); });
        ASSERT_TRUE(waitUntil([&] { return emulated->SilentRequests > 0; }, kEndsAtAllMs));
        disconnect();
        EXPECT_FALSE(hasEvent(connected));
        return;
    }

    panelCall([&] { camera->connect(&delegate); });
    ASSERT_TRUE(waitForEvent(connected)) << delegate.events().join(" | ").toStdString();
    switch (c.step) {
    case Step::ExposureStart:
        emulated->Silent = true;
        panelCall([&] { camera->startExposureDarkPreview(kLongExposure, false, false); });
        ASSERT_TRUE(waitUntil([&] { return emulated->SilentRequests > 0; }, kEndsAtAllMs));
        abortAndDisconnect();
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
        abortAndDisconnect();
        break;
    case Step::Download: {
        // Silent once the exposure has started on the camera: its frame never comes. The camera
        // falls silent itself, as it answers the start, so the short exposure cannot end first.
        emulated->SilentAfterExposure = true;
        camera->startExposureDarkPreview(kShortExposure, false, false);
        ASSERT_TRUE(waitUntil([&] {
            const std::vector<uint8_t> sent = codes();
            return std::find_if(sent.begin(), sent.end(), [](uint8_t code) {
                       return code == 0x43 || code == 0x59 || code == 0x5F;
                   }) != sent.end();
        }));
        ASSERT_TRUE(waitUntil([&] { return emulated->SilentRequests > 0; }, kEndsAtAllMs));
        abortAndDisconnect();
        break;
    }
    case Step::Cooler:
        ASSERT_TRUE(camera->hasCooler());
        goSilentAndWait(); // the worker's own temperature poll waits first
        panelCall([&] { camera->setCooler(-10); });
        panelCall([&] { camera->setCoolerOff(); });
        disconnect();
        break;
    case Step::WheelMove:
        ASSERT_TRUE(waitUntil([&] { return camera->filterCount() == 5; }));
        emulated->Silent = true;
        panelCall([&] { camera->setFilter(3); });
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
