// An INDI filter wheel whose server says what the real simulator never does, through the real panels
// (camera, filter wheel, sequencer) with the simulated camera: a scripted INDI server (a socket peer
// the test answers for) offers one wheel and answers each move as the row says. FILTER_SLOT in Busy
// may already carry the slot asked for while the wheel turns; Alert may carry it for a move refused;
// Busy may never end. Each row checks the frames taken (none while the wheel turns, and the FILTER
// card of every saved file is the slot the wheel last reported at rest), how the move ends in words,
// and that a request after a move given up reaches the server.

#include "Quillbarrow/QKSequencerController.h"

#include "ui_QKCameraController.h"
#include "ui_QKSequencerController.h"

#include "Common/QKStatusController.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDeviceLane.h"
#include "INDIDriver/INDIController.h"
#include "INDIDriver/INDIFilterWheel.h"
#include "PanelTestSupport.h"
#include "QBNetworkSupport.h"
#include "QBTestSupport.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "SequencePanels.h"
#include "image/FITSImage.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <optional>

// Named, not anonymous: the test program is built in unity batches beside other files' helpers.
namespace indi_wheel_moves {

const QByteArray kDevice = "Scripted Wheel";

// What the server says of the move to Filter #3 once it has the request.
enum class Answer {
    BusyCarryingTheSlotThenOk, // Busy with slot 3 (the wheel turns), then Ok with slot 3
    AlertCarryingTheSlot,      // Alert with slot 3: the move is refused
    BusyForEver,               // Busy with the slot it leaves, then one passed, and never another word
    OkAtAnotherSlot,           // Ok with slot 5: the wheel stopped there, short of the slot asked for
};

struct Case {
    const char *name;
    Answer answer;
    // The sequencer's last line; "<wheel>" stands for the wheel's name.
    const char *ending;
    // The FILTER card of each saved file, in order.
    std::vector<const char *> cards;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

QString filterCard(const QString &path) {
    const std::shared_ptr<FITSImage> image = FITSImage::initWithPath(path);
    if (!image)
        return QStringLiteral("<unreadable>");
    return image->headerCard(QStringLiteral("FILTER")).value_or(QString());
}

QString card(const char *filter) {
    return QStringLiteral("FILTER  = '") + QString::fromLatin1(filter) + QLatin1Char('\'');
}

// The panels with the simulated camera and the scripted server's wheel, connected and at rest at
// Filter #1. Device time runs fast; the wheel's move bound stays a minute of real time, far beyond
// any delay of a loaded machine, except in the row about the bound.
class INDIWheelMoves : public ::testing::Test {
protected:
    INDIWheelMoves() : scale_(0.02) {}

    void SetUp() override {
        QKUserDefaults &defaults = standardDefaults();
        for (const char *key : {"useSX", "useAtik", "useASI", "useQSI", "useFLI"})
            defaults.setBoolForKey(false, QString::fromLatin1(key));
        defaults.setBoolForKey(false, QStringLiteral("encodeDuration"));
        indi = std::make_unique<INDIController>(true, [](QKServiceBrowser::Events) { return nullptr; });
        wheel.indiController = indi.get();

        wheelStatus.setStatusSink([this](const QString &text) { wheelMessages << text; });
        sequencerStatus.setStatusSink([this](const QString &text) { messages << text; });
        cameraStatus.setStatusSink([this](const QString &text) { cameraMessages << text; });
        recordSavedImages(batch, batchStatus, files);
        joinSequencePanels(camera, wheel, sequencer, batch);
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

        ASSERT_TRUE(indi->addTypedServer(QStringLiteral("127.0.0.1"), QString::number(server.port())));
        ASSERT_TRUE(server.waitForReceived("<getProperties"));
        ASSERT_TRUE(server.send(
            "<defTextVector device='" + kDevice +
            "' name='DRIVER_INFO' group='General' state='Idle' perm='ro'>"
            "<defText name='DRIVER_INTERFACE'>16</defText></defTextVector>\n"
            "<defSwitchVector device='" +
            kDevice +
            "' name='CONNECTION' group='Main' state='Idle' perm='rw' rule='OneOfMany'>"
            "<defSwitch name='CONNECT'>Off</defSwitch><defSwitch name='DISCONNECT'>On</defSwitch>"
            "</defSwitchVector>\n"
            "<defNumberVector device='" +
            kDevice +
            "' name='FILTER_SLOT' group='Main' state='Idle' perm='rw'>"
            "<defNumber name='FILTER_SLOT_VALUE' format='%g' min='1' max='5' step='1'>1</defNumber>"
            "</defNumberVector>\n"));

        ASSERT_TRUE(waitUntil([&] {
            return camera.ui->cameraPopup->findText(QStringLiteral("CCD Simulator")) > 0;
        })) << itemTexts(camera.ui->cameraPopup).join(", ").toStdString();
        camera.ui->cameraPopup->setCurrentIndex(
            camera.ui->cameraPopup->findText(QStringLiteral("CCD Simulator")));
        camera.cameraSelected(nullptr);
        const auto wheelEntry = [&] {
            const QStringList entries = itemTexts(wheel.filterWheelPopup());
            for (qsizetype i = 1; i < entries.size(); ++i)
                if (entries[i].startsWith(QString::fromLatin1(kDevice)))
                    return int(i);
            return -1;
        };
        ASSERT_TRUE(waitUntil([&] { return camera.cameraConnected && wheelEntry() > 0; }))
            << itemTexts(wheel.filterWheelPopup()).join(", ").toStdString();
        wheel.filterWheelPopup()->setCurrentIndex(wheelEntry());
        wheel.filterWheelSelected(nullptr);
        ASSERT_TRUE(server.waitForReceived("<oneSwitch name='CONNECT'>On</oneSwitch>"));
        ASSERT_TRUE(server.send("<setSwitchVector device='" + kDevice +
                                "' name='CONNECTION' state='Ok'><oneSwitch name='CONNECT'>On</oneSwitch>"
                                "<oneSwitch name='DISCONNECT'>Off</oneSwitch></setSwitchVector>\n"));
        ASSERT_TRUE(waitUntil([&] {
            return wheel.filterWheelConnected && !wheel.isMoving && wheel.filterPopup()->count() == 5 &&
                   sequencer.filterPopups[0]->count() > 5 && !wheel.filterTitle.isEmpty();
        })) << history().toStdString();
        ASSERT_EQ(wheel.filterTitle, QStringLiteral("Filter #1")) << history().toStdString();
        // The slot the wheel said it rests at is taken without asking the server.
        ASSERT_EQ(requests(), QList<int>());
        drainMainQueue();
        wheelMessages.clear();
    }

    void TearDown() override {
        wheel.shutdown();
        camera.shutdown();
        drainMainQueue();
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(sanitizerBound(10000) / 1000.0));
    }

    // The slots asked of the server so far, in order.
    QList<int> requests() const {
        static const QRegularExpression request(
            QStringLiteral("<newNumberVector device='[^']*' name='FILTER_SLOT'><oneNumber "
                           "name='FILTER_SLOT_VALUE'>([0-9.]+)</oneNumber>"));
        QList<int> asked;
        for (auto it = request.globalMatch(QString::fromUtf8(server.received())); it.hasNext();)
            asked << int(it.next().captured(1).toDouble());
        return asked;
    }
    // Waits for the server to be asked for `slot` as request number `count` (from 1).
    void waitForRequest(int count, int slot) {
        ASSERT_TRUE(waitUntil([&] { return requests().size() >= count; })) << history().toStdString();
        ASSERT_EQ(requests().size(), count);
        ASSERT_EQ(requests().last(), slot);
    }
    void sendSlot(int slot, const char *state) {
        ASSERT_TRUE(server.send("<setNumberVector device='" + kDevice + "' name='FILTER_SLOT' state='" +
                                state + "'><oneNumber name='FILTER_SLOT_VALUE'>" + QByteArray::number(slot) +
                                "</oneNumber></setNumberVector>\n"));
    }
    // A message of the server after what it sent so far, and the wait for it on the wheel panel's
    // line: the panel has then handled every report sent before it.
    void mark(const char *word) {
        ASSERT_TRUE(server.send("<message device='" + kDevice + "' message='" + word + "'/>\n"));
        ASSERT_TRUE(waitUntil([&] { return !wheelMessages.filter(QString::fromLatin1(word)).isEmpty(); }))
            << history().toStdString();
    }
    // The move the panel asked for is under way: nothing reached, no frame may start.
    void expectStillMoving() {
        EXPECT_TRUE(wheel.isMoving) << history().toStdString();
        EXPECT_EQ(wheel.moveOutcome, QKFilterWheelController::MoveOutcome::Moving);
        EXPECT_EQ(wheel.filterTitle, QStringLiteral("Filter #1"));
        EXPECT_EQ(wheelMessages.filter(QStringLiteral("Filter changed to")), QStringList());
    }

    void setRow(int index, const QString &filter) {
        const size_t i = size_t(index);
        sequencer.useCheckboxes[i]->setChecked(true);
        sequencer.durationCombos[i]->setEditText(QStringLiteral("0.01"));
        sequencer.countCombos[i]->setEditText(QStringLiteral("1"));
        sequencer.timeLapseCombos[i]->setEditText(QStringLiteral("0"));
        sequencer.nameTexts[i]->setText(QStringLiteral("row%1").arg(index + 1));
        sequencer.filterPopups[i]->setCurrentIndex(sequencer.filterPopups[i]->findText(filter));
        ASSERT_GE(sequencer.filterPopups[i]->currentIndex(), 0) << filter.toStdString();
        sequencer.filterChanged(sequencer.filterPopups[i]);
    }
    bool runEnds() {
        return waitUntil([&] {
            return !sequencer.running && sequencer.executeButton()->text() == QStringLiteral("Execute");
        });
    }
    // One frame from the camera panel; true when it was saved, false when it was refused.
    bool takeFrame(const QString &name) {
        camera.ui->durationCombo->setEditText(QStringLiteral("0.01"));
        camera.ui->countCombo->setEditText(QStringLiteral("1"));
        camera.ui->timeLapseCombo->setEditText(QStringLiteral("0"));
        camera.ui->nameText->setText(name);
        const qsizetype saved = files.size();
        const qsizetype refused = refusals().size();
        camera.captureAction();
        EXPECT_TRUE(waitUntil([&] { return files.size() > saved || refusals().size() > refused; }))
            << history().toStdString();
        return files.size() > saved;
    }
    QStringList refusals() const { return cameraMessages.filter(QStringLiteral("No frame can be taken")); }
    // Every saved file, by its FILTER card.
    void expectCards(const std::vector<const char *> &cards) {
        ASSERT_EQ(size_t(files.size()), cards.size()) << files.join(" | ").toStdString();
        for (size_t k = 0; k < cards.size(); ++k)
            EXPECT_EQ(filterCard(files[qsizetype(k)]), card(cards[k])) << files[qsizetype(k)].toStdString();
    }

    QString history() const {
        return (messages + QStringList{"--"} + wheelMessages + QStringList{"--"} + cameraMessages)
            .join(" | ");
    }

    TemporarySettings settings;
    TimeScale scale_;
    // The server and the connection manager outlive the panels, which let go of their wheels first.
    FakeServer server;
    std::unique_ptr<INDIController> indi;
    QTemporaryDir folder;
    QStringList messages;       // the sequencer's status line
    QStringList wheelMessages;  // the wheel panel's status line
    QStringList cameraMessages; // the camera panel's status line
    QStringList files;          // frames saved, in order
    QKStatusController sequencerStatus, wheelStatus, batchStatus, cameraStatus;
    QBBatchController batch;
    QKCameraController camera;
    QKFilterWheelController wheel;
    QKSequencerController sequencer;
};

// The server carries the slot asked for from the start of the move: while it says Busy no frame
// starts (one was taken under Filter #3 while the wheel still turned), and once it says Ok the frame
// is taken under Filter #3.
TEST_F(INDIWheelMoves, AFrameWaitsWhileTheWheelIsBusyOnTheSlotAskedFor) {
    wheel.filterPopup()->setCurrentIndex(2);
    wheel.filterSelected(nullptr);
    ASSERT_NO_FATAL_FAILURE(waitForRequest(1, 3));
    ASSERT_NO_FATAL_FAILURE(sendSlot(3, "Busy"));
    ASSERT_NO_FATAL_FAILURE(mark("turning"));
    expectStillMoving();
    EXPECT_FALSE(takeFrame(QStringLiteral("busy")));
    EXPECT_EQ(
        refusals().value(0),
        QStringLiteral("No frame can be taken under Filter #1: the filter wheel is moving to Filter #3"));

    ASSERT_NO_FATAL_FAILURE(sendSlot(3, "Ok"));
    ASSERT_TRUE(waitUntil([&] { return !wheel.isMoving; })) << history().toStdString();
    EXPECT_EQ(wheel.moveOutcome, QKFilterWheelController::MoveOutcome::Arrived);
    EXPECT_TRUE(wheelMessages.contains(QStringLiteral("Filter changed to Filter #3")))
        << history().toStdString();
    EXPECT_TRUE(takeFrame(QStringLiteral("rest")));
    expectCards({"Filter #3"});
}

class INDIWheelSequence : public INDIWheelMoves, public ::testing::WithParamInterface<Case> {};

const Case cases[] = {
    {"BusyCarryingTheSlotThenOk", Answer::BusyCarryingTheSlotThenOk, "Ready", {"Filter #3"}},
    {"AlertCarryingTheSlot",
     Answer::AlertCarryingTheSlot,
     "Sequence 1 failed: <wheel> could not move to slot 3",
     {}},
    {"BusyForEver", Answer::BusyForEver, "Sequence 1 failed: filter wheel did not reach filter 3", {}},
    {"OkAtAnotherSlot",
     Answer::OkAtAnotherSlot,
     "Sequence 1 failed: <wheel> stopped at slot 5 and did not reach slot 3",
     {}},
};

// A sequence row under Filter #3: it waits out Busy whatever slot Busy carries, ends on an Alert or
// on the move's bound in words, and a request after such an end reaches the server.
TEST_P(INDIWheelSequence, EndsAsTheWheelSaidWithTheFilterOfEveryFrame) {
    const Case &c = GetParam();
    setRow(0, QStringLiteral("Filter #3"));
    std::optional<TimeScale> fast;
    std::optional<LimitScale> quick;
    sequencer.execute(nullptr);
    ASSERT_NO_FATAL_FAILURE(waitForRequest(1, 3));
    switch (c.answer) {
    case Answer::BusyCarryingTheSlotThenOk:
        ASSERT_NO_FATAL_FAILURE(sendSlot(3, "Busy"));
        ASSERT_NO_FATAL_FAILURE(mark("turning"));
        expectStillMoving();
        EXPECT_TRUE(files.isEmpty());
        ASSERT_NO_FATAL_FAILURE(sendSlot(3, "Ok"));
        break;
    case Answer::AlertCarryingTheSlot:
        ASSERT_NO_FATAL_FAILURE(sendSlot(3, "Alert"));
        break;
    case Answer::BusyForEver:
        ASSERT_NO_FATAL_FAILURE(sendSlot(1, "Busy"));
        ASSERT_NO_FATAL_FAILURE(mark("turning"));
        expectStillMoving();
        // Only the row about the bound runs it short: from the last news of the move, a slot passed
        // on the way, after which the server says nothing more, so the bound can only be met.
        fast.emplace(0.005);
        quick.emplace(0.005);
        ASSERT_NO_FATAL_FAILURE(sendSlot(2, "Busy"));
        break;
    case Answer::OkAtAnotherSlot:
        ASSERT_NO_FATAL_FAILURE(sendSlot(5, "Ok"));
        break;
    }
    ASSERT_TRUE(runEnds()) << history().toStdString();
    drainMainQueue();
    EXPECT_EQ(messages.last(),
              QString::fromLatin1(c.ending).replace(QStringLiteral("<wheel>"), wheel.filterWheelTitle))
        << history().toStdString();
    expectCards(c.cards);
    EXPECT_FALSE(wheel.isMoving);
    if (c.cards.empty()) {
        // Given up: the wheel stands where nobody knows, so asking for Filter #3 again asks the server
        // (with the bound a minute of real time again, where it cannot end this move meanwhile).
        quick.reset();
        fast.reset();
        EXPECT_EQ(wheel.moveOutcome, QKFilterWheelController::MoveOutcome::Failed);
        EXPECT_EQ(wheelMessages.filter(QStringLiteral("Filter changed to")), QStringList())
            << history().toStdString();
        // The wheel's line keeps the move's end in the wheel's words until the next move is asked.
        if (c.answer != Answer::BusyForEver) {
            EXPECT_EQ(QStringLiteral("Sequence 1 failed: ") + wheelMessages.last(), messages.last())
                << history().toStdString();
        }
        wheel.filterPopup()->setCurrentIndex(2);
        wheel.filterSelected(nullptr);
        ASSERT_NO_FATAL_FAILURE(waitForRequest(2, 3));
        EXPECT_TRUE(wheel.isMoving);
    } else {
        EXPECT_EQ(wheel.filterTitle, QStringLiteral("Filter #3"));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, INDIWheelSequence, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace indi_wheel_moves
