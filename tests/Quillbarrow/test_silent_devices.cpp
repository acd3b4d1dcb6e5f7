// A camera that stops answering, family by family, through the real camera panel: disconnecting
// it frees the panel at once (the panel shows it disconnected within a second of device time,
// measured from the choice to the status line's report) while the device is let go in the
// background, and choosing it again once it answers connects it; one silent at its open leaves
// on the status line why the open failed, not a bare failure.
//
// Rows: SX, Atik LF, QSI, FLI. The ZWO cameras belong here too (a Family value, its plug, silence
// and let-go hooks below); the unwritable folder before a capture is checked by the session's own
// tests.

#include "AtikFX2Emulator.h"
#include "EmulatedFLIDevice.h"
#include "FakeLibfli.h"
#include "QSIKitEmulator.h"
#include "QSITestSupport.h"
#include "SXCameraEmulator.h"
#include "StallChecks.h"
#include "USBPanelTestSupport.h"

#include <chrono>

namespace {

// Before anything of the test program lists QSI cameras, the kit takes the emulator.
const bool kSilentRowsKitEmulated = kitOverEmulator();

enum class Family { SX, LF, QSI, FLI };

struct SilentCase {
    std::string name;
    Family family;
    // What the status line shows when the open of a camera silent from the start gives up.
    QString openFailure;
    // The device time scale of the open's row: the LF open tries for about a minute of device time.
    double openScale = 0.02;
};

void PrintTo(const SilentCase &c, std::ostream *out) {
    *out << c.name;
}

constexpr uint32_t kSilentFLILocation = 0x04200000;
// The waits below end long before this (real milliseconds): it only keeps a fault from hanging.
constexpr int kSilentEndsAtAllMs = sanitizerBound(30000);

class SilentDevices : public USBPanelsBase, public ::testing::WithParamInterface<SilentCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kSilentRowsKitEmulated);
        FakeFLI::reset();
        USBPanelsBase::SetUp();
        standardDefaults().setObjectForKey(QStringLiteral(QB_ATIK_MAKER_DATA),
                                           QStringLiteral("atikMakerDataFolder"));
        const Family family = GetParam().family;
        for (const char *key : {"useSX", "useAtik", "useShoestring", "useQSI", "useFLI"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
        const char *used = family == Family::SX    ? "useSX"
                           : family == Family::LF  ? "useAtik"
                           : family == Family::QSI ? "useQSI"
                                                   : "useFLI";
        standardDefaults().setBoolForKey(true, QString::fromLatin1(used));
        // Each report of the status line with the moment it reached it.
        status.setStatusSink([this](const QString &text) {
            messages << text;
            shown.push_back(StallClock::now());
        });
    }

    void TearDown() override {
        silence(false);
        USBPanelsBase::TearDown();
        if (qsi)
            qsi->chip->Plugged = false;
        FakeFLI::setSilent(kSilentFLILocation, false);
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
        }
    }

    void silence(bool silent) {
        if (usbDevice)
            usbDevice->setSilent(silent);
        if (qsi)
            qsi->camera->Silent = silent;
        if (GetParam().family == Family::FLI)
            FakeFLI::setSilent(kSilentFLILocation, silent);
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
        }
        return false;
    }

    // The first report of the status line that holds `text` since report `from`, and when.
    std::optional<StallClock::time_point> shownAt(const QString &text, qsizetype from = 0) const {
        for (qsizetype i = from; i < messages.size(); ++i)
            if (messages[i].contains(text))
                return shown[size_t(i)];
        return std::nullopt;
    }

    void listedAndChosen() {
        ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }, kSilentEndsAtAllMs))
            << messages.join(" | ").toStdString();
        chooseCamera(1);
    }

    TemporaryHome home;
    std::shared_ptr<EmulatedUSBDevice> usbDevice; // SX and LF
    std::shared_ptr<AtikFX2Emulator> lf;
    std::optional<PluggedQSICamera> qsi;
    std::vector<StallClock::time_point> shown;
};

TEST_P(SilentDevices, DisconnectFreesThePanelAtOnceAndTheDeviceConnectsAgainOnceItAnswers) {
    // A second of device time stays long against a loaded machine's scheduling.
    const double scale = kStallTimeScale;
    TimeScale fast(scale);
    KitTimeScale kitFast(scale);
    // Plugged before the panel starts: the QSI driver lists the cameras present when it is made.
    plug();
    start();
    listedAndChosen();
    ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; }, kSilentEndsAtAllMs))
        << messages.join(" | ").toStdString();

    // Silent while connected: the worker's cooler poll waits on it.
    silence(true);
    ASSERT_TRUE(waitUntil([&] { return waiting(); }, kSilentEndsAtAllMs));
    const qsizetype before = messages.size();
    const StallClock::time_point asked = StallClock::now();
    chooseCamera(0);
    EXPECT_FALSE(panel.cameraConnected);
    const std::optional<StallClock::time_point> disconnected =
        shownAt(QStringLiteral("No Camera selected"), before);
    ASSERT_TRUE(disconnected) << messages.join(" | ").toStdString();
    EXPECT_LE(deviceSecondsBetween(asked, *disconnected), kStallEndDeviceSeconds);
    // The device goes in the background; a call under way that nothing can cut (libfli's) ends first.
    ASSERT_TRUE(waitUntil([&] { return letGo(); }, kSilentEndsAtAllMs)) << messages.join(" | ").toStdString();

    // Answering again, it connects again.
    silence(false);
    chooseCamera(1);
    ASSERT_TRUE(waitUntil([&] { return panel.cameraConnected; }, kSilentEndsAtAllMs))
        << messages.join(" | ").toStdString();
}

TEST_P(SilentDevices, OneSilentAtItsOpenLeavesWhyOnTheStatusLine) {
    TimeScale fast(GetParam().openScale);
    KitTimeScale kitFast(GetParam().openScale);
    plug();
    if (GetParam().family == Family::LF)
        lf->silentFromHandshake = true; // its firmware and logic load, then it stops answering
    else
        silence(true);
    start();
    listedAndChosen();
    ASSERT_TRUE(waitUntil([&] { return shownAt(GetParam().openFailure).has_value(); }, kSilentEndsAtAllMs))
        << messages.join(" | ").toStdString();
    EXPECT_FALSE(panel.cameraConnected);
    if (GetParam().family == Family::LF) {
        // A minute of tries is not a silent wait: the panel heard the camera does not answer yet.
        const auto trying = shownAt(QStringLiteral("the camera does not answer yet, trying again"));
        ASSERT_TRUE(trying) << messages.join(" | ").toStdString();
        EXPECT_LT(*trying, *shownAt(GetParam().openFailure));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SilentDevices,
    ::testing::Values(SilentCase{"SX", Family::SX, QStringLiteral("Failed to open camera")},
                      SilentCase{"LF", Family::LF,
                                 QStringLiteral("Failed to open camera: the camera does not answer"), 0.002},
                      SilentCase{"QSI", Family::QSI, QStringLiteral("Failed to open camera")},
                      SilentCase{"FLI", Family::FLI,
                                 QStringLiteral("Failed to open camera: the device does not answer")}),
    CaseName());

} // namespace
