// A camera whose open fails leaves on the status line why, through the real camera panel, whatever
// the family and the fault: a camera that never answers, one whose answers make no sense, one whose
// answers carry stray bytes, one whose device node the system will not open, one the kit refuses
// for a reason other than silence. Each row says what the panel shows once the open has given up; the
// panel never shows the camera connected.

#include "AtikFX2Emulator.h"
#include "QSIKitEmulator.h"
#include "QSITestSupport.h"
#include "SXCameraEmulator.h"
#include "USBPanelTestSupport.h"

namespace {

// Before anything of the test program lists QSI cameras, the kit takes the emulator.
const bool kOpenRowsKitEmulated = kitOverEmulator();

enum class Fault {
    SXSilent,          // answers nothing at all
    SXGarbled,         // answers its model and sensor queries with every byte 0xFF
    SXJunk,            // three stray bytes after every answer
    SXNodeRefused,     // the system refuses to open its device node
    LFSilentFromStart, // answers nothing, not even the firmware download
    QSISilent,         // answers no read of its open
    QSINoSlotCount,    // reports a filter wheel of no slots, so the kit refuses its slot count
};

struct OpenCase {
    std::string name;
    Fault fault;
    QString shown;
};

void PrintTo(const OpenCase &c, std::ostream *out) {
    *out << c.name;
}

// A device that never answers has its open given up at a shortened bound; every other row fails
// for its own reason long before its give-up bounds, which stay at real time. Only a hang reaches this.
constexpr int kGivesUpAtAllMs = sanitizerBound(kHangMs);

// The rows whose subject is the give-up: the device answers nothing, so the shortened bound is met,
// never raced.
bool givesUp(Fault fault) {
    return fault == Fault::SXSilent || fault == Fault::LFSilentFromStart || fault == Fault::QSISilent;
}

class OpenFailures : public USBPanelsBase, public ::testing::WithParamInterface<OpenCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kOpenRowsKitEmulated);
        USBPanelsBase::SetUp();
        standardDefaults().setObjectForKey(QStringLiteral(QB_ATIK_MAKER_DATA),
                                           QStringLiteral("atikMakerDataFolder"));
        const Fault fault = GetParam().fault;
        if (givesUp(fault))
            quick.emplace(0.02);
        const bool qsi = fault == Fault::QSISilent || fault == Fault::QSINoSlotCount;
        standardDefaults().setBoolForKey(!qsi && fault != Fault::LFSilentFromStart, QStringLiteral("useSX"));
        standardDefaults().setBoolForKey(fault == Fault::LFSilentFromStart, QStringLiteral("useAtik"));
        standardDefaults().setBoolForKey(false, QStringLiteral("useShoestring"));
        standardDefaults().setBoolForKey(qsi, QStringLiteral("useQSI"));
    }

    void TearDown() override {
        USBPanelsBase::TearDown();
        if (qsiCamera)
            qsiCamera->chip->Plugged = false;
    }

    TemporaryHome home;
    TimeScale fast{0.02};
    KitTimeScale kitFast{0.02};
    std::optional<LimitScale> quick;
    std::optional<PluggedQSICamera> qsiCamera;
};

TEST_P(OpenFailures, TheStatusLineSaysWhy) {
    const OpenCase &c = GetParam();
    switch (c.fault) {
    case Fault::SXSilent:
    case Fault::SXGarbled:
    case Fault::SXJunk:
    case Fault::SXNodeRefused: {
        auto sx = std::make_shared<SXCameraEmulator>();
        sx->refuseOpen = c.fault == Fault::SXNodeRefused;
        sx->silent = c.fault == Fault::SXSilent; // takes every command, answers none
        sx->garbledAnswers = c.fault == Fault::SXGarbled;
        if (c.fault == Fault::SXJunk)
            sx->junkAfterEveryAnswer = 3;
        usb.plug(sx);
        break;
    }
    case Fault::LFSilentFromStart: {
        auto lf = std::make_shared<AtikFX2Emulator>(AtikPersonality::LF, AtikSensor{});
        lf->setSilent(true);
        usb.plug(lf);
        break;
    }
    case Fault::QSISilent:
        qsiCamera = plugQSICamera();
        qsiCamera->camera->Silent = true;
        break;
    case Fault::QSINoSlotCount:
        qsiCamera = plugQSICamera([](EmulatedCameraRecord &r) { r.NumFilters = 0; });
        break;
    }
    start();
    ASSERT_TRUE(waitUntil([&] { return panel.ui->cameraPopup->count() == 2; }, kGivesUpAtAllMs));
    chooseCamera(1);
    ASSERT_TRUE(
        waitUntil([&] { return messages.filter("Failed to open camera").size() > 0; }, kGivesUpAtAllMs))
        << messages.join(" | ").toStdString();
    EXPECT_EQ(messages.filter("Failed to open camera"), QStringList{c.shown})
        << messages.join(" | ").toStdString();
    EXPECT_FALSE(panel.cameraConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailures,
    ::testing::Values(
        OpenCase{"SXSilent", Fault::SXSilent,
                 QStringLiteral("Failed to open camera: the camera does not answer")},
        OpenCase{
            "SXGarbled", Fault::SXGarbled,
            // A model of 0xFFFF has the interlaced bit: its 65535 rows are read as two fields.
            QStringLiteral("Failed to open camera: the camera reports an unusable sensor of 65535 x 131070 "
                           "pixels")},
        OpenCase{
            "SXJunk", Fault::SXJunk,
            QStringLiteral(
                "Failed to open camera: the camera sent 3 bytes more than its answer to the model query")},
        OpenCase{
            "SXNodeRefused", Fault::SXNodeRefused,
            QStringLiteral("Failed to open camera: Cannot open /dev/bus/usb/001/007: the system refused it "
                           "(error -1; another program may be using the device)")},
        OpenCase{"LFSilentFromTheStart", Fault::LFSilentFromStart,
                 QStringLiteral("Failed to open camera: the camera does not answer")},
        OpenCase{"QSISilent", Fault::QSISilent,
                 QStringLiteral("Failed to open camera: the camera does not answer")},
        OpenCase{
            "QSINoSlotCount", Fault::QSINoSlotCount,
            QStringLiteral("Failed to open camera: its filter wheel's slot count cannot be read (the kit "
                           "says \"No Filter Wheel\")")}),
    CaseName());

} // namespace
