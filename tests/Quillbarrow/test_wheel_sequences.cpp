// A sequence run over each filter wheel family through the real panels (camera, filter wheel,
// sequencer) with the simulated camera (QSI's own camera for its built-in wheel): the wheel arrives, passes
// slots on the way, jams, falls silent, or goes away mid-move or between moves. Each row checks how the run
// ends, its words, the FILTER card of every saved file and the filter the wheel panel names afterwards;
// a run that failed leaves no count or bar on the camera panel.
//
// Families and the cases they can give:
// - the simulated wheel: arrival only (nothing of it can be made to fail or go away);
// - SX and Atik EFW2 on the emulated HID bus: every case. The EFW2 reports each slot it passes;
//   the SX reports only turning (slot 0), so its arrival row has no slots passed on the way;
// - ZWO EFW over its kit's emulated HID seam: arrival, a move that never ends or stops elsewhere, silence,
//   and an unplug mid-move, which the kit sees as a wheel that stops answering (it has no removal
//   report). An unplug between moves reaches nobody until the next move, so it has no row. Its kit
//   refuses a move while the wheel turns, so it also has a row whose filter is asked for while the
//   wheel turns to another chosen on the wheel panel: carried out once the wheel rests;
// - FLI over the fake libfli on the emulated USB bus: every case; silent, its library call fails
//   at the USB time-out and the bridge says the move failed;
// - INDI, the real indiserver with indi_simulator_wheel: arrival (the server's "[INFO] Setting
//   current filter to slot n" messages on the way) and the server gone between moves. The
//   simulator neither jams nor falls silent, always reaches the slot asked for, and turns too fast
//   to be caught mid-move (an INDI wheel at rest elsewhere is a table of the INDI device tests);
// - QSI's wheel, built into the QSI camera over the kit's emulated FTDI bus: the run takes its
//   frames from that camera, whose wheel reaches the panel through the built-in wheel driver. The
//   camera reports the wheel busy, then its position, so no slot is passed on the way. Every case:
//   a jam stops at slot 2, which the wheel reports at rest, or leaves the wheel busy for ever (a
//   whole turn's time, then given up); silent, the kit's commands time out. Unplugged, the camera
//   goes with its wheel: mid-move the run waited for the wheel and ends as the wheel did; between
//   moves a batch of the camera's was under way, and the run ends as the camera did; during the
//   time lapse before the second row no batch is under way, and the run ends at once, as the camera
//   did, not when the wait runs out;
// - the Atik IC24's wheel, built into the camera on the emulated USB bus: the camera unplugged during
//   the time lapse before the second row, as for the QSI (its wheel's moves and rest are the Atik
//   camera tests'). That case is only the built-in wheels': the camera goes with its wheel.
// A wheel that comes to rest on another slot than the one asked for (the SX, EFW, FLI and QSI rows)
// has given the move up, in the same words as a time-out; the EFW2 passes slots on its way, so a
// slot at rest elsewhere is its jam row. A wheel given up while it turns, or silent, is at no slot
// anyone knows: the panel names none and a frame is refused in words until the wheel reports a slot
// at rest or the observer chooses a filter. The rows asked again check that the wheel is asked
// again, whatever the driver was last told, and that no frame is carded with the filter asked for.

#include "Quillbarrow/QKSequencerController.h"

#include "ui_QKCameraController.h"
#include "ui_QKSequencerController.h"

#include "AtikFX2Emulator.h"
#include "Common/QKStatusController.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDeviceLane.h"
#include "EFWWheelEmulator.h"
#include "EmulatedFLIDevice.h"
#include "EmulatedHID.h"
#include "EmulatedUSB.h"
#include "FakeLibfli.h"
#include "INDIDriver/INDIController.h"
#include "INDIPeer.h"
#include "PanelTestSupport.h"
#include "QBTestSupport.h"
#include "QSIKitEmulator.h"
#include "QSITestSupport.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "SequencePanels.h"
#include "ShowingPanel.h"
#include "ZWOCameraKit.h"
#include "image/FITSImage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

// Named, not anonymous: the test program is built in unity batches beside other files' helpers.
namespace wheel_sequences {

// Before anything of the test program lists QSI cameras, the kit takes the emulator.
const bool kQSIKitEmulated = kitOverEmulator();

enum class Family { Simulator, SX, EFW2, EFW, FLI, QSI, IC24, INDI };
enum class Fault {
    None,           // the wheel arrives at every row's filter
    Jam,            // the move stops short and the wheel says where it stands
    Silent,         // the wheel answers nothing once asked to move
    UnplugMidMove,  // the wheel goes while the sequence waits for it
    UnplugBetween,  // the wheel goes after the row's first frame was saved
    StopsElsewhere, // the move comes to rest at slot 2 and the wheel says so
    NeverLeaves,    // the wheel stays at slot 1 whatever it is asked and says so
    // Filter #4 is chosen on the wheel panel and the run's row asks for Filter #2 while the wheel
    // turns there (it turns until the run waits for it)
    AskedWhileTurning,
    // The camera, and the wheel built into it, go while the run waits out the time lapse before its
    // second row, a day's: longer than any wait of the test
    UnplugDuringTimeLapse,
};

struct Case {
    const char *name;
    Family family;
    Fault fault;
    // The sequencer's last line.
    const char *ending;
    // The FILTER card of each saved file, in order; for UnplugBetween, the card of every file (at
    // least one, fewer than the row's count).
    std::vector<const char *> cards;
    // The filter the wheel panel names at the end (empty: not checked; `unknown`: none).
    const char *titleAfter;
    // After the run the wheel is asked again: a frame from the camera panel is carded with the
    // filter the panel names (or, with `unknown`, refused in words), then the same run ends as the
    // first did, with no frame saved.
    bool askAgain = false;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// Rows of the arrival case: a filter already on, then a move forward and one backward (an EFW2,
// which turns one way only, passes slots 4, 5 and 1 on its way from 3 to 2).
const std::vector<const char *> arrivalCards = {"Filter #1", "Filter #3", "Filter #3", "Filter #2"};
const char *const lostMidMove = "Sequence 1 failed: the filter wheel was lost before it reached Filter #3";
const char *const lostBetween = "Sequence 1 failed: the filter wheel was lost while at Filter #3";
const char *const notReached = "Sequence 1 failed: filter wheel did not reach filter 3";
// A wheel built into the camera goes with it: the camera's loss ended the run.
const char *const cameraGone = "Sequence 1 failed: the camera went away";
// The panel names no filter: the move was given up with no slot at rest reported since.
const char *const unknown = "(unknown)";

const Case cases[] = {
    {"SimulatorArrives", Family::Simulator, Fault::None, "Ready", arrivalCards, "Filter #2"},
    {"SXArrives", Family::SX, Fault::None, "Ready", arrivalCards, "Filter #2"},
    {"SXTurnsForEver", Family::SX, Fault::Jam, notReached, {}, unknown, true},
    {"SXStopsElsewhere", Family::SX, Fault::StopsElsewhere, notReached, {}, "Filter #2", true},
    {"SXFallsSilent", Family::SX, Fault::Silent, notReached, {}, unknown},
    {"SXUnpluggedMidMove", Family::SX, Fault::UnplugMidMove, lostMidMove, {}, ""},
    {"SXUnpluggedBetweenMoves", Family::SX, Fault::UnplugBetween, lostBetween, {"Filter #3"}, "Filter #3"},
    {"EFW2ArrivesPassingSlots", Family::EFW2, Fault::None, "Ready", arrivalCards, "Filter #2"},
    // Jammed at slot 2 after one step: the wheel last said slot 2, which it shows again when the
    // move is given up.
    {"EFW2Jams", Family::EFW2, Fault::Jam, notReached, {}, "Filter #2", true},
    {"EFW2NeverLeavesSlot1", Family::EFW2, Fault::NeverLeaves, notReached, {}, "Filter #1", true},
    {"EFW2FallsSilent", Family::EFW2, Fault::Silent, notReached, {}, unknown},
    {"EFW2UnpluggedMidMove", Family::EFW2, Fault::UnplugMidMove, lostMidMove, {}, ""},
    {"EFW2UnpluggedBetweenMoves",
     Family::EFW2,
     Fault::UnplugBetween,
     lostBetween,
     {"Filter #3"},
     "Filter #3"},
    {"EFWArrives", Family::EFW, Fault::None, "Ready", arrivalCards, "Filter #2"},
    {"EFWNeverEndsAMove", Family::EFW, Fault::Jam, notReached, {}, unknown, true},
    {"EFWStopsElsewhere", Family::EFW, Fault::StopsElsewhere, notReached, {}, "Filter #2", true},
    {"EFWFallsSilent", Family::EFW, Fault::Silent, notReached, {}, unknown},
    {"EFWUnpluggedMidMove", Family::EFW, Fault::UnplugMidMove, notReached, {}, unknown},
    {"EFWAskedWhileTurning", Family::EFW, Fault::AskedWhileTurning, "Ready", {"Filter #2"}, "Filter #2"},
    {"FLIArrives", Family::FLI, Fault::None, "Ready", arrivalCards, "Filter #2"},
    {"FLINeverEndsAMove", Family::FLI, Fault::Jam, notReached, {}, unknown, true},
    // Its library call fails at the USB time-out, and the bridge says so.
    {"FLIFallsSilent",
     Family::FLI,
     Fault::Silent,
     "Sequence 1 failed: failed to move filter wheel",
     {},
     unknown},
    {"FLIStopsElsewhere", Family::FLI, Fault::StopsElsewhere, notReached, {}, "Filter #2", true},
    {"FLIUnpluggedMidMove", Family::FLI, Fault::UnplugMidMove, lostMidMove, {}, ""},
    {"FLIUnpluggedBetweenMoves", Family::FLI, Fault::UnplugBetween, lostBetween, {"Filter #3"}, "Filter #3"},
    {"QSIArrives", Family::QSI, Fault::None, "Ready", arrivalCards, "Filter #2"},
    // Jammed at slot 2, which the camera reports as the wheel's position at rest.
    {"QSIStopsElsewhere", Family::QSI, Fault::StopsElsewhere, notReached, {}, "Filter #2", true},
    {"QSITurnsForEver", Family::QSI, Fault::Jam, notReached, {}, unknown, true},
    {"QSIFallsSilent", Family::QSI, Fault::Silent, notReached, {}, unknown},
    {"QSIUnpluggedMidMove", Family::QSI, Fault::UnplugMidMove, lostMidMove, {}, ""},
    {"QSIUnpluggedBetweenMoves", Family::QSI, Fault::UnplugBetween, cameraGone, {"Filter #3"}, ""},
    {"QSIUnpluggedDuringTimeLapse", Family::QSI, Fault::UnplugDuringTimeLapse, cameraGone, {"Filter #3"}, ""},
    {"IC24UnpluggedDuringTimeLapse",
     Family::IC24,
     Fault::UnplugDuringTimeLapse,
     cameraGone,
     {"Filter #3"},
     ""},
    {"INDIArrives", Family::INDI, Fault::None, "Ready", arrivalCards, "Filter #2"},
    {"INDIServerGoneBetweenMoves",
     Family::INDI,
     Fault::UnplugBetween,
     lostBetween,
     {"Filter #3"},
     "Filter #3"},
};

QString filterCard(const QString &path) {
    const std::shared_ptr<FITSImage> image = FITSImage::initWithPath(path);
    if (!image)
        return QStringLiteral("<unreadable>");
    return image->headerCard(QStringLiteral("FILTER")).value_or(QString());
}

QString card(const char *filter) {
    return QStringLiteral("FILTER  = '") + QString::fromLatin1(filter) + QLatin1Char('\'');
}

// Device time runs five times faster, set-up included: a wheel's connection and a move's watchdog
// are give-up bounds and stay at real time, far beyond anything a row waits for. Every row that
// catches a move mid-way has a wheel that never arrives, so no move's length is raced either.
constexpr double kRunScale = 0.2;

// The rows whose subject is the move given up: the wheel never reaches the slot and never says it
// rests elsewhere (it turns for ever, stays put, falls silent, or is unplugged where its kit only
// sees silence), so the move's bound, shortened from the end of the set-up, is met and never raced.
// The wheel's connection in the set-up keeps its bound at real time.
bool givesUpTheMove(const Case &c) {
    return c.fault == Fault::Jam || c.fault == Fault::Silent || c.fault == Fault::NeverLeaves ||
           (c.fault == Fault::UnplugMidMove && c.family == Family::EFW);
}

class WheelSequence : public ::testing::TestWithParam<Case> {
protected:
    WheelSequence() : scale_(kRunScale) {}

    void SetUp() override {
        const Case &c = GetParam();
        QKUserDefaults &defaults = standardDefaults();
        for (const char *key : {"useSX", "useAtik", "useASI", "useQSI", "useFLI"})
            defaults.setBoolForKey(false, QString::fromLatin1(key));
        defaults.setBoolForKey(false, QStringLiteral("encodeDuration"));
        int wheels = 2;
        switch (c.family) {
        case Family::Simulator:
            wheels = 1;
            wheelName = QStringLiteral("FW Simulator");
            break;
        case Family::SX:
            defaults.setBoolForKey(true, QStringLiteral("useSX"));
            wheelName = QStringLiteral("SX Filter Wheel");
            hid.emplace();
            sx->turnQueries = c.fault == Fault::Jam || c.fault == Fault::UnplugMidMove ? 1000000 : 2;
            sx->silentAfterMove = c.fault == Fault::Silent;
            sx->stopsAt = c.fault == Fault::StopsElsewhere ? 2 : 0;
            hid->plug(sx);
            break;
        case Family::EFW2:
            defaults.setBoolForKey(true, QStringLiteral("useAtik"));
            wheelName = QStringLiteral("Atik EFW2 Filter Wheel");
            hid.emplace();
            efw2->jamAfterSteps = c.fault == Fault::UnplugMidMove ? 1 : -1;
            efw2->jammedAt = c.fault == Fault::Jam ? 1 : c.fault == Fault::NeverLeaves ? 0 : -1;
            efw2->silentAfterMove = c.fault == Fault::Silent;
            hid->plug(efw2);
            break;
        case Family::EFW:
            defaults.setBoolForKey(true, QStringLiteral("useASI"));
            wheelName = QStringLiteral("ASI EFW");
            efwBus.emplace();
            efw = std::make_shared<EmulatedEFWWheel>(5, 1);
            efw->setStepMs(100);
            efwBus->plug(efw);
            break;
        case Family::FLI: {
            defaults.setBoolForKey(true, QStringLiteral("useFLI"));
            wheelName = QStringLiteral("FLI Filterwheel");
            FakeFLI::reset();
            FakeFLI::Wheel w;
            w.secondsPerStep = 1;
            FakeFLI::addWheel(kFLIWheel, w);
            usb.emplace();
            fli = std::make_shared<EmulatedFLIDevice>(EmulatedFLIDevice::kFilterWheel, kFLIWheel);
            usb->plug(fli);
            break;
        }
        case Family::QSI: {
            ASSERT_TRUE(kitOverEmulator());
            defaults.setBoolForKey(true, QStringLiteral("useQSI"));
            kitScale.emplace(0.2);
            qsi = plugQSICamera([&](EmulatedCameraRecord &r) {
                if (c.fault == Fault::StopsElsewhere)
                    r.Jam = EmulatedCameraRecord::FilterJam{2, uint8_t(1)};
                if (c.fault == Fault::Jam || c.fault == Fault::UnplugMidMove)
                    r.Jam = EmulatedCameraRecord::FilterJam{2, std::nullopt};
            });
            cameraName = QString::fromStdString("QSI 683 " + qsi->serial);
            wheelName = cameraName + QStringLiteral(" (internal)");
            break;
        }
        case Family::IC24: {
            defaults.setBoolForKey(true, QStringLiteral("useAtik"));
            defaults.setObjectForKey(QStringLiteral(QB_ATIK_MAKER_DATA),
                                     QStringLiteral("atikMakerDataFolder"));
            cameraName = QStringLiteral("Atik 314L");
            wheelName = QStringLiteral("Atik 314L (internal)");
            // The HID bus too: the Atik driver also looks there for its separate wheels.
            hid.emplace();
            usb.emplace();
            AtikSensor sensor;
            sensor.filterWheel = true;
            ic24 = std::make_shared<AtikFX2Emulator>(AtikPersonality::IC24, sensor);
            usb->plug(ic24);
            break;
        }
        case Family::INDI:
            wheelName = QStringLiteral("Filter Simulator [local]");
            peer.emplace(QStringList{"indi_simulator_wheel"});
            if (const QString why = peer->unavailable(); !why.isEmpty()) {
                GTEST_SKIP() << qPrintable(why);
            }
            usePrivateTemporaryFolder();
            defaults.initialize(); // "localhost" is this computer: the devices are local
            ASSERT_TRUE(peer->start());
            indi = std::make_unique<INDIController>(true, [](QKServiceBrowser::Events) { return nullptr; });
            wheel.indiController = indi.get();
            break;
        }

        sequencerStatus.setStatusSink([this](const QString &text) { messages << text; });
        wheelStatus.setStatusSink([this](const QString &text) { wheelMessages << text; });
        recordSavedImages(batch, batchStatus, files);
        joinSequencePanels(camera, wheel, sequencer, batch);
        cameraStatus.setStatusSink([this](const QString &text) { cameraMessages << text; });
        camera.statusController = &cameraStatus;
        camera.folderQuestion = [this](const QString &, std::function<void(std::optional<QString>)> done) {
            done(std::optional<QString>(folder.path()));
        };
        wheel.statusController = &wheelStatus;
        sequencer.statusController = &sequencerStatus;

        camera.initialize();
        wheel.initialize();
        sequencer.initialize();
        sequencer.panel()->show();
        if (indi) {
            ASSERT_TRUE(indi->addTypedServer(QStringLiteral("localhost"), QString::number(peer->port())));
        }
        // The camera first: a wheel built into it is listed once it is connected.
        ASSERT_TRUE(waitUntil([&] { return camera.ui->cameraPopup->findText(cameraName) > 0; }))
            << itemTexts(camera.ui->cameraPopup).join(", ").toStdString();
        camera.ui->cameraPopup->setCurrentIndex(camera.ui->cameraPopup->findText(cameraName));
        camera.cameraSelected(nullptr);
        ASSERT_TRUE(waitUntil([&] {
            return camera.cameraConnected && wheel.devices.size() == size_t(wheels) &&
                   wheel.filterWheelPopup()->findText(wheelName) > 0;
        })) << itemTexts(wheel.filterWheelPopup()).join(", ").toStdString();
        wheel.filterWheelPopup()->setCurrentIndex(wheel.filterWheelPopup()->findText(wheelName));
        wheel.filterWheelSelected(nullptr);
        ASSERT_TRUE(waitUntil([&] {
            return camera.cameraConnected && wheel.filterWheelConnected && !wheel.isMoving &&
                   wheel.filterPopup()->count() >= 5 && sequencer.filterPopups[0]->count() > 5;
        })) << wheelMessages.join(" | ").toStdString();
        // Every row starts from slot 1, whichever slot an earlier run left the INDI simulator on.
        if (wheel.filterPopup()->currentIndex() != 0) {
            wheel.filterPopup()->setCurrentIndex(0);
            wheel.filterSelected(nullptr);
            ASSERT_TRUE(waitUntil([&] { return !wheel.isMoving; }));
            ASSERT_EQ(wheel.filterTitle, QStringLiteral("Filter #1"))
                << wheelMessages.join(" | ").toStdString();
        }
        if (c.family == Family::EFW && (c.fault == Fault::Jam || c.fault == Fault::AskedWhileTurning))
            efw->setStuck(true);
        if (c.family == Family::EFW && c.fault == Fault::StopsElsewhere)
            efw->setStopsAt(2);
        if (c.family == Family::FLI && c.fault == Fault::StopsElsewhere)
            FakeFLI::setWheelStopsAt(kFLIWheel, 1);
        if (c.family == Family::EFW && c.fault == Fault::Silent)
            efw->setSilent(true);
        if (c.family == Family::EFW && c.fault == Fault::UnplugMidMove)
            efw->setStepMs(1000000);
        if (c.family == Family::FLI && c.fault == Fault::Silent)
            FakeFLI::setSilent(kFLIWheel, true);
        // Silent from the move to Filter #3 (the kit's slot 2) on: whatever the set-up asked of the
        // camera before still gets its answer.
        if (c.family == Family::QSI && c.fault == Fault::Silent)
            qsi->camera->SilentFromMoveTo = 2;
        // Unplugged mid-move, it is still on its way whenever the test unplugs it.
        if (c.family == Family::FLI && (c.fault == Fault::Jam || c.fault == Fault::UnplugMidMove))
            FakeFLI::setWheelStuck(kFLIWheel, true);
        drainMainQueue();
        if (givesUpTheMove(c))
            quick_.emplace(kRunScale);
    }

    void TearDown() override {
        if (qsi) {
            // The camera answers again, so its close does not wait out time-outs; then it goes.
            qsi->camera->SilentFromMoveTo = -1;
            qsi->camera->Silent = false;
            camera.shutdown();
        }
        wheel.shutdown();
        drainMainQueue();
        if (qsi) {
            EXPECT_TRUE(QKDeviceLane::waitAllIdle(sanitizerBound(10000) / 1000.0));
            qsi->chip->Plugged = false;
            EXPECT_TRUE(qsi->camera->Malformed.empty());
        }
        if (efw) {
            // The kit's last report to a silent wheel ends before the emulated seam goes.
            efw->setSilent(false);
            EXPECT_TRUE(waitUntil(
                [&] {
                    return !efw->isOpen() && efw->waitingExchanges() == 0 && QKDeviceLane::waitAllIdle(0);
                },
                sanitizerBound(30000)));
        }
        if (fli) {
            // A silent wheel's waiting calls end before the fake goes.
            FakeFLI::setSilent(kFLIWheel, false);
            EXPECT_TRUE(waitUntil(
                [&] { return FakeFLI::openHandles(kFLIWheel) == 0 && FakeFLI::waitingCalls(kFLIWheel) == 0; },
                sanitizerBound(30000)));
        }
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(sanitizerBound(10000) / 1000.0));
        if (efwBus)
            ASISetTimeScale(1.0);
    }

    void setRow(int index, const QString &filter, const QString &count, const QString &timeLapse) {
        const size_t i = size_t(index);
        sequencer.useCheckboxes[i]->setChecked(true);
        // A QSI camera's shortest exposure is 0.03 s.
        sequencer.durationCombos[i]->setEditText(GetParam().family == Family::QSI ? QStringLiteral("0.1")
                                                                                  : QStringLiteral("0.01"));
        sequencer.countCombos[i]->setEditText(count);
        sequencer.timeLapseCombos[i]->setEditText(timeLapse);
        sequencer.nameTexts[i]->setText(QStringLiteral("row%1").arg(index + 1));
        sequencer.filterPopups[i]->setCurrentIndex(sequencer.filterPopups[i]->findText(filter));
        ASSERT_GE(sequencer.filterPopups[i]->currentIndex(), 0) << filter.toStdString();
        sequencer.filterChanged(sequencer.filterPopups[i]);
    }

    // The wheel goes away: unplugged from its bus, or its server stopped.
    void unplug() {
        if (ic24)
            usb->unplug(ic24);
        else if (hid && GetParam().family == Family::SX)
            hid->unplug(sx);
        else if (hid)
            hid->unplug(efw2);
        else if (efwBus)
            efwBus->unplug(efw);
        else if (qsi)
            qsi->chip->Plugged = false;
        else if (usb) {
            // The removal is seen first, then the library's calls fail. (The other order gives a
            // failure first, which the removal then ends as lost too.)
            usb->unplug(fli);
            ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelPopup()->findText(wheelName) < 0; }));
            FakeFLI::unplug(kFLIWheel);
        } else if (peer)
            peer->stop();
    }

    bool runEnds() {
        return waitUntil(
            [&] {
                return !sequencer.running && sequencer.executeButton()->text() == QStringLiteral("Execute");
            },
            sanitizerBound(60000));
    }

    void expectTitle(const Case &c) const {
        if (c.titleAfter == unknown) {
            EXPECT_TRUE(wheel.filterTitle.isEmpty()) << history().toStdString();
            EXPECT_EQ(wheel.filterPopup()->currentIndex(), -1);
        } else if (*c.titleAfter) {
            EXPECT_EQ(wheel.filterTitle, QString::fromLatin1(c.titleAfter)) << history().toStdString();
        }
    }

    QString history() const {
        return (messages + QStringList{"--"} + wheelMessages + QStringList{"--"} + cameraMessages)
            .join(" | ");
    }

    TemporarySettings settings;
    TimeScale scale_;
    std::optional<LimitScale> quick_; // from the end of the set-up
    // Buses and peers outlive the panels, which let go of their wheels first.
    static constexpr uint32_t kFLIWheel = 0x01600000;
    std::optional<EmulatedUSBBus> usb;
    std::shared_ptr<EmulatedFLIDevice> fli;
    std::shared_ptr<AtikFX2Emulator> ic24;
    std::optional<EmulatedHIDBus> hid;
    std::shared_ptr<SXWheelEmulator> sx = std::make_shared<SXWheelEmulator>(5);
    std::shared_ptr<EFW2Emulator> efw2 = std::make_shared<EFW2Emulator>(5);
    std::optional<EmulatedEFWBus> efwBus;
    std::shared_ptr<EmulatedEFWWheel> efw;
    std::optional<KitTimeScale> kitScale;
    std::optional<PluggedQSICamera> qsi;
    std::optional<INDIServerPeer> peer;
    std::unique_ptr<INDIController> indi;
    QTemporaryDir folder;
    QString cameraName = QStringLiteral("CCD Simulator");
    QString wheelName;
    QStringList messages;       // the sequencer's status line
    QStringList wheelMessages;  // the wheel panel's status line
    QStringList cameraMessages; // the camera panel's status line
    QStringList files;          // frames saved, in order
    QKStatusController sequencerStatus, wheelStatus, batchStatus, cameraStatus;
    QBBatchController batch;
    ShowingPanel camera;
    QKFilterWheelController wheel;
    QKSequencerController sequencer;
};

TEST_P(WheelSequence, EndsAsTheWheelDidWithTheFilterOfEveryFrame) {
    const Case &c = GetParam();
    switch (c.fault) {
    case Fault::None:
        setRow(0, QStringLiteral("Filter #1"), QStringLiteral("1"), QStringLiteral("0"));
        setRow(1, QStringLiteral("Filter #3"), QStringLiteral("2"), QStringLiteral("0"));
        setRow(2, QStringLiteral("Filter #2"), QStringLiteral("1"), QStringLiteral("0"));
        break;
    case Fault::UnplugBetween:
        setRow(0, QStringLiteral("Filter #3"), QStringLiteral("10"), QStringLiteral("1"));
        break;
    case Fault::UnplugDuringTimeLapse:
        setRow(0, QStringLiteral("Filter #3"), QStringLiteral("1"), QStringLiteral("0"));
        setRow(1, QStringLiteral("Filter #2"), QStringLiteral("1"), QStringLiteral("86400"));
        break;
    case Fault::AskedWhileTurning:
        setRow(0, QStringLiteral("Filter #2"), QStringLiteral("1"), QStringLiteral("0"));
        wheel.filterPopup()->setCurrentIndex(wheel.filterPopup()->findText(QStringLiteral("Filter #4")));
        wheel.filterSelected(nullptr);
        ASSERT_TRUE(wheel.isMoving);
        // The wheel is on its way to slot 4.
        ASSERT_TRUE(waitUntil([&] {
            for (const EmulatedEFWWheel::Report &r : efw->reports())
                if (r.size() > 5 && r[3] == 1 && (r[4] == 2 || r[4] == 3) && r[5] == 4)
                    return true;
            return false;
        }));
        break;
    default:
        setRow(0, QStringLiteral("Filter #3"), QStringLiteral("1"), QStringLiteral("0"));
        break;
    }
    sequencer.execute(nullptr);
    if (c.fault == Fault::UnplugMidMove) {
        ASSERT_TRUE(waitUntil(
            [&] { return messages.contains(QStringLiteral("[1:1] Waiting for filter wheel...")); }));
        unplug();
    }
    if (c.fault == Fault::UnplugBetween) {
        ASSERT_TRUE(waitUntil([&] { return !files.isEmpty() || !sequencer.running; }, sanitizerBound(60000)))
            << history().toStdString();
        unplug();
    }
    if (c.fault == Fault::UnplugDuringTimeLapse) {
        ASSERT_TRUE(waitUntil(
            [&] {
                return messages.contains(QStringLiteral("[1:2] Waiting to start batch...")) ||
                       !sequencer.running;
            },
            sanitizerBound(60000)))
            << history().toStdString();
        unplug();
    }
    if (c.fault == Fault::AskedWhileTurning) {
        // The row's filter was asked for as the run began to wait for it: the wheel may now rest.
        ASSERT_TRUE(waitUntil(
            [&] { return messages.contains(QStringLiteral("[1:1] Waiting for filter wheel...")); }));
        efw->setStuck(false);
    }
    ASSERT_TRUE(runEnds()) << history().toStdString();
    drainMainQueue();

    EXPECT_EQ(messages.last(), QString::fromLatin1(c.ending)) << history().toStdString();
    // A run that failed leaves no count or bar on the camera panel: they would read as its progress.
    if (QString::fromLatin1(c.ending) != QStringLiteral("Ready")) {
        EXPECT_EQ(camera.ui->countText->text(), QString()) << history().toStdString();
        EXPECT_EQ(camera.ui->progressIndicator->value(), 0) << history().toStdString();
    }
    if (c.fault == Fault::UnplugBetween) {
        // The frame under way when the wheel went is kept under its filter; none starts after.
        EXPECT_GE(files.size(), 1);
        EXPECT_LT(files.size(), 10);
        for (const QString &file : files)
            EXPECT_EQ(filterCard(file), card(c.cards.front())) << file.toStdString();
    } else {
        ASSERT_EQ(size_t(files.size()), c.cards.size()) << files.join(" | ").toStdString();
        for (size_t k = 0; k < c.cards.size(); ++k)
            EXPECT_EQ(filterCard(files[qsizetype(k)]), card(c.cards[k])) << files[qsizetype(k)].toStdString();
    }
    // A slot passed on the way is never named as reached: only the rows' filters are.
    for (const QString &line : wheelMessages.filter(QStringLiteral("Filter changed to ")))
        EXPECT_TRUE(line == "Filter changed to Filter #1" || line == "Filter changed to Filter #2" ||
                    line == "Filter changed to Filter #3")
            << line.toStdString();
    // Whatever ended the move, it is not left under way.
    EXPECT_FALSE(wheel.isMoving);
    expectTitle(c);
    if (!c.askAgain)
        return;

    // A frame from the camera panel is under the slot the wheel last reported at rest, or refused
    // before its exposure when the wheel reported none since the move was given up.
    const qsizetype saved = files.size();
    camera.captureAction(nullptr);
    ASSERT_TRUE(waitUntil([&] {
        return (files.size() > saved || !camera.session().failure().isEmpty()) &&
               camera.session().remainingCount() == 0 && !camera.session().isProcessing();
    })) << history().toStdString();
    if (c.titleAfter == unknown) {
        EXPECT_EQ(camera.session().failure(),
                  QStringLiteral("No frame can be taken: the filter wheel's position is not known since "
                                 "its move to Filter #3 failed; choose a filter"));
        EXPECT_EQ(files.size(), saved);
    } else {
        ASSERT_EQ(files.size(), saved + 1) << history().toStdString();
        EXPECT_EQ(filterCard(files.last()), card(c.titleAfter)) << files.last().toStdString();
    }

    // Asked again for the filter it gave up, the wheel is asked (not answered from what it was
    // last told) and gives the move up again: no frame is saved under the filter asked for.
    messages.clear();
    sequencer.execute(nullptr);
    ASSERT_TRUE(runEnds()) << history().toStdString();
    drainMainQueue();
    EXPECT_EQ(messages.last(), QString::fromLatin1(c.ending)) << history().toStdString();
    EXPECT_EQ(files.size(), saved + (c.titleAfter == unknown ? 0 : 1)) << files.join(" | ").toStdString();
    EXPECT_FALSE(wheel.isMoving);
    expectTitle(c);
}

INSTANTIATE_TEST_SUITE_P(Families, WheelSequence, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

// The arrival rows of the families whose wheels turn long enough for a preview to run while they
// turn (the INDI simulator's does not).
class WheelPreview : public WheelSequence {};

std::vector<Case> turningWheels() {
    std::vector<Case> rows;
    for (const Case &c : cases)
        if (c.fault == Fault::None && c.family != Family::INDI)
            rows.push_back(c);
    return rows;
}

// Filter #5 is chosen on the wheel panel and a preview started while the wheel turns there from
// Filter #1: a frame whose exposure began before the wheel came to rest is under no one filter and
// has no FILTER card (never the slot the wheel is leaving, which the panel names until it rests);
// the frames exposed at rest carry Filter #5.
TEST_P(WheelPreview, FramesBegunWhileTheWheelTurnsHaveNoFilterCard) {
    camera.ui->durationCombo->setEditText(GetParam().family == Family::QSI ? QStringLiteral("0.1")
                                                                           : QStringLiteral("0.01"));
    camera.durationChanged(nullptr);
    // Each frame shown, in order: its FILTER card ("" for none) and whether the wheel was then at rest.
    struct Shown {
        QString card;
        bool atRest;
    };
    std::vector<Shown> shown;
    camera.shown = [&](const std::shared_ptr<FITSImage> &frame) {
        shown.push_back({frame->headerCard(QStringLiteral("FILTER")).value_or(QString()), !wheel.isMoving});
    };
    wheel.filterPopup()->setCurrentIndex(wheel.filterPopup()->findText(QStringLiteral("Filter #5")));
    wheel.filterSelected(nullptr);
    ASSERT_TRUE(wheel.isMoving);
    camera.previewAction(nullptr);
    // A frame shown at rest may have been exposed across the rest; the one after it was begun at rest.
    const auto shownAtRest = [&] {
        return std::count_if(shown.begin(), shown.end(), [](const Shown &f) { return f.atRest; });
    };
    ASSERT_TRUE(waitUntil([&] { return shownAtRest() >= 2; }, sanitizerBound(60000)))
        << history().toStdString();
    camera.abortAction(nullptr);
    ASSERT_TRUE(waitUntil([&] {
        return camera.session().remainingCount() == 0 && !camera.session().isExposing() &&
               !camera.session().isProcessing();
    })) << history().toStdString();
    camera.shown = nullptr;
    EXPECT_EQ(wheel.filterTitle, QStringLiteral("Filter #5")) << history().toStdString();
    // The first frame was begun while the wheel turned, the last at rest; no frame in between is
    // carded until one begun at rest is, and none with the slot the wheel left.
    QStringList seen;
    for (const Shown &f : shown)
        seen << (f.card.isEmpty() ? QStringLiteral("<none>") : f.card);
    EXPECT_EQ(shown.front().card, QString()) << seen.join(" | ").toStdString();
    EXPECT_EQ(shown.back().card, card("Filter #5")) << seen.join(" | ").toStdString();
    const auto firstCarded =
        std::find_if(shown.begin(), shown.end(), [](const Shown &f) { return !f.card.isEmpty(); });
    EXPECT_TRUE(std::all_of(firstCarded, shown.end(), [](const Shown &f) {
        return f.card == card("Filter #5");
    })) << seen.join(" | ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Families, WheelPreview, ::testing::ValuesIn(turningWheels()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace wheel_sequences
