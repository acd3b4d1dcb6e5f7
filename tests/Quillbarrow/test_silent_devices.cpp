// A camera or filter wheel that stops answering, family by family, through the real camera and
// filter wheel panels: disconnecting it frees the panel at once (the choice returns with the panel
// disconnected; the time to the status line's report is logged as a figure) while the
// device is let go in the background, and choosing it again once it answers connects it; one
// silent at its open leaves on the status line why the open failed.
//
// Rows: SX, Atik LF, QSI, FLI and ZWO cameras, and the ZWO EFW wheel (a ZWO camera silent at its
// open is opened all the same, as the kit's open and init read no answer). The unwritable folder before a
// capture is checked by the session's own tests.

#include "ASITestCameras.h"
#include "AtikFX2Emulator.h"
#include "EFWWheelEmulator.h"
#include "EmulatedFLIDevice.h"
#include "FakeLibfli.h"
#include "QSIKitEmulator.h"
#include "QSITestSupport.h"
#include "SXCameraEmulator.h"
#include "StallChecks.h"
#include "USBPanelTestSupport.h"
#include "ZwoCameraEmulator.h"

#include <chrono>

namespace {

// Before anything of the test program lists QSI cameras, the kit takes the emulator.
const bool kSilentRowsKitEmulated = kitOverEmulator();

enum class Family { SX, LF, QSI, FLI, ZWO, EFW };

struct SilentCase {
    std::string name;
    Family family;
    // What the status line shows when the open of a camera silent from the start gives up; none
    // for a ZWO camera, which the kit opens without reading an answer (its open and init succeed
    // over a silent camera), so the panel shows it connected.
    QString openFailure;
};

// The device time an open may spend waiting on a silent camera before it gives up: the LF camera's
// handshake tries for about a minute (kept in device time the emulator records, not the wall clock).
constexpr double kOpenGivesUpDeviceSeconds = 75.0;

void PrintTo(const SilentCase &c, std::ostream *out) {
    *out << c.name;
}

constexpr uint32_t kSilentFLILocation = 0x04200000;
// The waits below end long before this (real milliseconds): only a hang reaches it.
constexpr int kSilentEndsAtAllMs = sanitizerBound(kHangMs);

class SilentDevices : public USBPanelsBase, public ::testing::WithParamInterface<SilentCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kSilentRowsKitEmulated);
        FakeFLI::reset();
        USBPanelsBase::SetUp();
        standardDefaults().setObjectForKey(QStringLiteral(QB_ATIK_MAKER_DATA),
                                           QStringLiteral("atikMakerDataFolder"));
        const Family family = GetParam().family;
        for (const char *key : {"useSX", "useAtik", "useShoestring", "useQSI", "useFLI", "useASI"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
        const char *used = family == Family::SX    ? "useSX"
                           : family == Family::LF  ? "useAtik"
                           : family == Family::QSI ? "useQSI"
                           : family == Family::FLI ? "useFLI"
                                                   : "useASI";
        standardDefaults().setBoolForKey(true, QString::fromLatin1(used));
        if (family == Family::ZWO || family == Family::EFW) {
            // The camera kit lists over its emulator (no camera plugged for the wheel's row).
            standardDefaults().setObjectForKey(QStringLiteral(ZWO_TEST_DATA),
                                               QStringLiteral("zwoMakerDataFolder"));
            zwo.emplace();
            zwo->install();
            ASIGetNumOfConnectedCameras(); // the kit's own classes first, the test cameras over them
            registerASITestCameras();
        }
        // Each report of the status lines (the camera's and the wheel's) with the moment it came.
        for (QKStatusController *line : {&status, &wheelStatus})
            line->setStatusSink([this](const QString &text) {
                messages << text;
                shown.push_back(StallClock::now());
            });
    }

    void TearDown() override {
        silence(false);
        USBPanelsBase::TearDown();
        expectNoCallOnTheMainThread();
        if (qsi)
            qsi->chip->Plugged = false;
        FakeFLI::setSilent(kSilentFLILocation, false);
        if (zwo)
            ZwoCameraEmulator::releaseKit();
    }

    bool isWheel() const { return GetParam().family == Family::EFW; }

    // From the panel's start to its end, the listing and the open included, no call of the host on
    // the device ran on the main thread (the emulators record the thread of each).
    void expectNoCallOnTheMainThread() const {
        if (usbDevice)
            expectNoneOnMainThread(usbDevice->callerThreads(), "transfers of the camera");
        if (GetParam().family == Family::QSI) {
            std::vector<std::thread::id> threads;
            const std::vector<FtdiCall> calls = kitEmulator().CallsSoFar();
            for (size_t i = firstKitCall; i < calls.size(); ++i)
                threads.push_back(calls[i].thread);
            EXPECT_FALSE(threads.empty());
            expectNoneOnMainThread(threads, "FTDI calls since the panel started");
        }
    }

    void plug() {
        switch (GetParam().family) {
        case Family::SX:
            usbDevice = std::make_shared<SXCameraEmulator>(SXSensor{});
            usb.plug(usbDevice);
            break;
        case Family::LF:
            lf = std::make_shared<AtikFX2Emulator>(AtikPersonality::LF, AtikSensor{});
            usbDevice = lf;
            usb.plug(usbDevice);
            break;
        case Family::QSI:
            qsi = plugQSICamera();
            break;
        case Family::FLI:
            FakeFLI::addCamera(kSilentFLILocation);
            usb.plug(std::make_shared<EmulatedFLIDevice>(EmulatedFLIDevice::kMaxCam, kSilentFLILocation));
            break;
        case Family::ZWO:
            zwoCamera = &zwo->plug(kMonoCoolPid, 1, {1});
            break;
        case Family::EFW:
            efw = std::make_shared<EmulatedEFWWheel>(5, 1);
            efwBus.plug(efw);
            break;
        }
    }

    void silence(bool silent) {
        if (usbDevice)
            usbDevice->setSilent(silent);
        if (qsi)
            qsi->camera->Silent = silent;
        if (GetParam().family == Family::FLI)
            FakeFLI::setSilent(kSilentFLILocation, silent);
        if (zwoCamera)
            zwo->setSilent(*zwoCamera, silent);
        if (efw)
            efw->setSilent(silent);
    }

    // A call of the host waits on the silent device.
    bool waiting() const {
        switch (GetParam().family) {
        case Family::SX:
        case Family::LF:
            return usbDevice->silentTransfers() > 0;
        case Family::QSI:
            return qsi->camera->SilentRequests > 0;
        case Family::FLI:
            return FakeFLI::silentCalls(kSilentFLILocation) > 0;
        case Family::ZWO:
            return zwo->silentTransfers(*zwoCamera) > 0;
        case Family::EFW:
            return efw->silentExchanges() > 0;
        }
        return false;
    }

    // The device is let go: closed, and no call of the host on it any more.
    bool letGo() const {
        switch (GetParam().family) {
        case Family::SX:
        case Family::LF:
            return !usbDevice->isOpen() && QKDeviceLane::waitAllIdle(0);
        case Family::QSI:
            return QKDeviceLane::waitAllIdle(0);
        case Family::FLI:
            return FakeFLI::openHandles(kSilentFLILocation) == 0 &&
                   FakeFLI::waitingCalls(kSilentFLILocation) == 0;
        case Family::ZWO: {
            bool closed = false;
            zwo->with(*zwoCamera,
                      [&](ZwoCameraEmulator::Device &d) { closed = size_t(d.opens) == d.closes.size(); });
            return closed && QKDeviceLane::waitAllIdle(0);
        }
        case Family::EFW:
            // The report under way when the wheel went silent ends first: nothing cuts it.
            return !efw->isOpen() && efw->waitingExchanges() == 0 && QKDeviceLane::waitAllIdle(0);
        }
        return false;
    }

    bool connected() const { return isWheel() ? wheel.filterWheelConnected : panel.cameraConnected; }
    // Chooses entry `entry` of the camera or wheel list (0: none).
    void choose(int entry) {
        if (isWheel()) {
            chooseWheel(entry);
            drainMainQueue();
        } else {
            chooseCamera(entry);
        }
    }

    // The first report of the status line that holds `text` since report `from`, and when.
    std::optional<StallClock::time_point> shownAt(const QString &text, qsizetype from = 0) const {
        for (qsizetype i = from; i < messages.size(); ++i)
            if (messages[i].contains(text))
                return shown[size_t(i)];
        return std::nullopt;
    }

    void listedAndChosen() {
        ASSERT_TRUE(waitUntil(
            [&] { return (isWheel() ? wheel.filterWheelPopup() : panel.ui->cameraPopup)->count() == 2; },
            kSilentEndsAtAllMs))
            << messages.join(" | ").toStdString();
        choose(1);
    }

    TemporaryHome home;
    std::shared_ptr<EmulatedUSBDevice> usbDevice; // SX and LF
    std::shared_ptr<AtikFX2Emulator> lf;
    std::optional<PluggedQSICamera> qsi;
    mutable std::optional<ZwoCameraEmulator> zwo; // ZWO and EFW; its records are read under its lock
    ZwoCameraEmulator::Device *zwoCamera = nullptr;
    EmulatedEFWBus efwBus; // the EFW kit's wheels use it until the panel shuts down
    std::shared_ptr<EmulatedEFWWheel> efw;
    std::vector<StallClock::time_point> shown;
    // The QSI kit's emulator serves the whole program: this test's calls start here.
    const size_t firstKitCall = kitEmulator().CallsSoFar().size();
};

TEST_P(SilentDevices, DisconnectFreesThePanelAtOnceAndTheDeviceConnectsAgainOnceItAnswers) {
    // A second of device time stays long against a loaded machine's scheduling; under a sanitizer
    // the ZWO camera's disconnect took two seconds of real time to reach the status line.
    const double scale = kStallTimeScale * (kSanitizerBuild ? 4 : 1);
    TimeScale fast(scale);
    KitTimeScale kitFast(scale);
    // Plugged before the panel starts: the QSI driver lists the cameras present when it is made.
    plug();
    start();
    listedAndChosen();
    ASSERT_TRUE(waitUntil([&] { return connected(); }, kSilentEndsAtAllMs))
        << messages.join(" | ").toStdString();

    // Silent while connected: a camera's cooler poll waits on it, a wheel's move.
    silence(true);
    if (isWheel())
        chooseFilter(3);
    ASSERT_TRUE(waitUntil([&] { return waiting(); }, kSilentEndsAtAllMs));
    const qsizetype before = messages.size();
    const StallClock::time_point asked = StallClock::now();
    choose(0);
    EXPECT_FALSE(connected());
    const std::optional<StallClock::time_point> disconnected = shownAt(
        isWheel() ? QStringLiteral("ASI EFW disconnected") : QStringLiteral("No Camera selected"), before);
    ASSERT_TRUE(disconnected) << messages.join(" | ").toStdString();
    // The choice returned with the panel free (above), the device calls all off the main thread
    // (TearDown): how long the status line took is a figure, not a bound.
    reportStallFigure("disconnect on the status line", deviceSecondsBetween(asked, *disconnected));
    // The device goes in the background; a call under way that nothing can cut (libfli's) ends first.
    ASSERT_TRUE(waitUntil([&] { return letGo(); }, kSilentEndsAtAllMs)) << messages.join(" | ").toStdString();

    // Answering again, it connects again.
    silence(false);
    choose(1);
    ASSERT_TRUE(waitUntil([&] { return connected(); }, kSilentEndsAtAllMs))
        << messages.join(" | ").toStdString();
}

TEST_P(SilentDevices, OneSilentAtItsOpenLeavesWhyOnTheStatusLine) {
    if (GetParam().openFailure.isEmpty())
        GTEST_SKIP() << "the kit opens this camera without reading an answer";
    // The give-up is the subject: the device never answers once its open has begun, so the
    // shortened bounds are met, never raced.
    TimeScale fast(0.02);
    KitTimeScale kitFast(0.02);
    LimitScale quick(0.02);
    plug();
    if (GetParam().family == Family::LF)
        lf->silentFromHandshake = true; // its firmware and logic load, then it stops answering
    else
        silence(true);
    start();
    listedAndChosen();
    ASSERT_TRUE(waitUntil([&] { return shownAt(GetParam().openFailure).has_value(); }, kSilentEndsAtAllMs))
        << messages.join(" | ").toStdString();
    EXPECT_FALSE(connected());
    // The open gave up within about a minute of the device's time: the transfers it left to time
    // out add up to no more.
    if (usbDevice) {
        EXPECT_LE(usbDevice->silentDeviceSeconds(), kOpenGivesUpDeviceSeconds);
    }
    if (GetParam().family == Family::LF) {
        // A minute of tries is not a silent wait: the panel heard the camera does not answer yet.
        const auto trying = shownAt(QStringLiteral("the camera does not answer yet, trying again"));
        ASSERT_TRUE(trying) << messages.join(" | ").toStdString();
        EXPECT_LT(*trying, *shownAt(GetParam().openFailure));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SilentDevices,
    ::testing::Values(
        SilentCase{"SX", Family::SX, QStringLiteral("Failed to open camera: the camera does not answer")},
        SilentCase{"LF", Family::LF, QStringLiteral("Failed to open camera: the camera does not answer")},
        SilentCase{"QSI", Family::QSI, QStringLiteral("Failed to open camera: the camera does not answer")},
        SilentCase{"FLI", Family::FLI, QStringLiteral("Failed to open camera: the device does not answer")},
        SilentCase{"ZWO", Family::ZWO, QString()},
        SilentCase{"EFW", Family::EFW,
                   QStringLiteral("Failed to open filter wheel: the wheel does not answer")}),
    CaseName());

} // namespace
