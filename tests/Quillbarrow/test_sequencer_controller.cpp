// GUI tests of the sequencer panel and its runner, on the simulated camera and filter wheel under a
// lowered time scale: rows kept in the settings, rows run in order through the filters into files,
// aborts during the filter wait and between rows, a failed batch, a second press of Execute, why a
// run failed on its last line, a row whose filter the wheel no longer offers, and a wheel lost
// during a time-lapse wait under its filter.

#include "Quillbarrow/QKSequencerController.h"

#include "ui_QKCameraController.h"
#include "ui_QKSequencerController.h"

#include "Common/QKStatusController.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "EmulatedHID.h"
#include "PanelTestSupport.h"
#include "QBTestSupport.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKNumberField.h"
#include "SequencePanels.h"
#include "image/FITSImage.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleOptionViewItem>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace {

struct Row {
    int index; // 0 to 8
    QString name;
    QString filter; // empty: no filter choice
    QString count;
    QString timeLapse;
};

// The camera, filter wheel and sequencer panels wired as the main window wires them, with only the
// simulated devices, frames saved into a temporary folder through the batch browser.
class Sequencer : public ::testing::Test {
protected:
    explicit Sequencer(double scale = 0.01) : scale_(scale) {}

    void SetUp() override {
        for (const char *key : {"useSX", "useAtik", "useASI", "useQSI", "useFLI"})
            standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
        standardDefaults().setBoolForKey(false, QStringLiteral("encodeDuration"));
        sequencerStatus.setStatusSink([this](const QString &text) { messages << text; });
        recordSavedImages(batch, batchStatus, files, [this] {
            if (onFirstSave)
                std::exchange(onFirstSave, nullptr)();
        });
        joinSequencePanels(camera, wheel, sequencer, batch);
        camera.folderQuestion = [this](const QString &, std::function<void(std::optional<QString>)> done) {
            ++folderQuestions;
            done(cancelFolder ? std::nullopt : std::optional<QString>(folder.path()));
        };
        sequencer.statusController = &sequencerStatus;

        beforeLaunch();
        camera.initialize();
        wheel.initialize();
        sequencer.initialize();
        sequencer.panel()->show();
        ASSERT_TRUE(waitUntil(
            [&] { return camera.ui->cameraPopup->count() > 1 && wheel.devices.size() == size_t(wheels); }));
        const auto connectCamera = [&] {
            camera.ui->cameraPopup->setCurrentIndex(1);
            camera.cameraSelected(nullptr);
        };
        if (!wheelFirst)
            connectCamera();
        const int wheelEntry = wheelName.isEmpty() ? 1 : wheel.filterWheelPopup()->findText(wheelName);
        ASSERT_GT(wheelEntry, 0);
        wheel.filterWheelPopup()->setCurrentIndex(wheelEntry);
        wheel.filterWheelSelected(nullptr);
        if (wheelFirst) {
            ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelConnected && !wheel.isMoving; }));
            connectCamera();
        }
        ASSERT_TRUE(waitUntil(
            [&] { return camera.cameraConnected && wheel.filterWheelConnected && !wheel.isMoving; }));
        ASSERT_TRUE(waitUntil([&] { return sequencer.filterPopups[0]->count() == 6; }));
        drainMainQueue();
    }

    // Settings a test stores before the panels start.
    virtual void beforeLaunch() {}
    bool wheelFirst = false; // connect the filter wheel before the camera
    int wheels = 1;          // wheels listed before the panels connect
    QString wheelName;       // the wheel to connect; empty: the first listed

    void setRows(const std::vector<Row> &rows) {
        for (const Row &row : rows) {
            const size_t i = size_t(row.index);
            sequencer.useCheckboxes[i]->setChecked(true);
            sequencer.durationCombos[i]->setEditText(QStringLiteral("0.01"));
            sequencer.countCombos[i]->setEditText(row.count);
            sequencer.timeLapseCombos[i]->setEditText(row.timeLapse);
            sequencer.nameTexts[i]->setText(row.name);
            sequencer.filterPopups[i]->setCurrentIndex(sequencer.filterPopups[i]->findText(row.filter));
            sequencer.filterChanged(sequencer.filterPopups[i]);
        }
    }

    void setRepeat(const QString &text) { sequencer.ui->repeatCombo->setEditText(text); }

    // Names the wheel's slot (from 1) as the preferences sheet does; the wheel panel re-titles its
    // list from a queued names report, as it does for a name changed by another client.
    void nameSlot(int slot, const QString &name) {
        standardDefaults().setObjectForKey(
            name, QStringLiteral("set%1filter%2").arg(QKFilterWheelController::filterSet()).arg(slot));
        wheel.savePreferences();
    }

    bool runEnds(int timeoutMs = sanitizerBound(kHangMs)) {
        return waitUntil(
            [&] {
                return !sequencer.running && sequencer.executeButton()->text() == QStringLiteral("Execute");
            },
            timeoutMs);
    }

    TemporarySettings settings;
    TimeScale scale_;
    // A test's emulated HID wheels; made before the panels start and gone after them.
    std::optional<EmulatedHIDBus> hid;
    QTemporaryDir folder;
    bool cancelFolder = false;
    int folderQuestions = 0;
    // Called once, as the first frame is stored (inside the batch's own step: it may only queue).
    std::function<void()> onFirstSave;
    QStringList messages; // the sequencer's status line
    QStringList files;    // frames saved, in order
    QKStatusController sequencerStatus, batchStatus;
    QBBatchController batch;
    QKCameraController camera;
    QKFilterWheelController wheel;
    QKSequencerController sequencer;
};

// The abort tests need the wheel and the time-lapse wait to take long enough to be caught inside.
class SlowSequencer : public Sequencer {
protected:
    SlowSequencer() : Sequencer(1.0) {}
};

QString filterCard(const QString &path) {
    const std::shared_ptr<FITSImage> image = FITSImage::initWithPath(path);
    if (!image)
        return QStringLiteral("<unreadable>");
    return image->headerCard(QStringLiteral("FILTER")).value_or(QString());
}

// Entry `item` of a row's list as the opened list draws it (neither chosen nor under the pointer).
QImage drawnEntry(QComboBox *row, int item) {
    QStyleOptionViewItem option;
    option.initFrom(row->view());
    option.rect = QRect(0, 0, 240, 2 * row->fontMetrics().height());
    option.state = QStyle::State_Enabled;
    QImage image(option.rect.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    row->view()->itemDelegate()->paint(&painter, option, row->model()->index(item, 0));
    return image;
}

} // namespace

TEST_F(Sequencer, RowsRunInOrderThroughTheirFiltersForEachRepeat) {
    setRows({{0, "red", "Filter #3", "2", "0"},
             {2, "green", "Filter #5", "1", "1"},
             {3, "blue", "Filter #2", "1", "0"}});
    setRepeat(QStringLiteral("2"));
    sequencer.execute(sequencer.executeButton());
    ASSERT_TRUE(runEnds());

    const QList<QPair<QString, QString>> expected = {
        {"red", "Filter #3"}, {"red", "Filter #3"}, {"green", "Filter #5"}, {"blue", "Filter #2"},
        {"red", "Filter #3"}, {"red", "Filter #3"}, {"green", "Filter #5"}, {"blue", "Filter #2"}};
    ASSERT_EQ(files.size(), expected.size()) << files.join(QLatin1Char('\n')).toStdString();
    for (qsizetype k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k].toStdString());
        EXPECT_TRUE(QFileInfo(files[k]).fileName().startsWith(expected[k].first + QLatin1Char('_')));
        EXPECT_EQ(filterCard(files[k]),
                  QStringLiteral("FILTER  = '") + expected[k].second + QLatin1Char('\''));
    }
    EXPECT_EQ(folderQuestions, 1); // only the run's first batch asks
    EXPECT_TRUE(camera.session().selectFolder());
    EXPECT_EQ(sequencer.statusImageName(), QStringLiteral("NSStatusAvailable"));
    for (int i : {0, 2, 3})
        EXPECT_EQ(sequencer.rowStatusImageName(i), QStringLiteral("NSStatusAvailable")) << i;
    EXPECT_EQ(sequencer.rowStatusImageName(1), QStringLiteral("NSStatusNone"));
    EXPECT_EQ(messages.last(), QStringLiteral("Ready"));
    EXPECT_FALSE(messages.contains(QStringLiteral("[1:1] Waiting to start batch...")));
    for (const char *text : {"[1:3] Waiting to start batch...", "[2:1] Waiting to start batch...",
                             "[2:4] Waiting for filter wheel...", "[2:4] Waiting for imager..."})
        EXPECT_TRUE(messages.contains(QString::fromLatin1(text))) << text;
    EXPECT_TRUE(sequencer.useCheckboxes[0]->isEnabled()); // the controls come back after the run
}

TEST_F(Sequencer, AFailedBatchEndsTheRunAndExecuteStartsAgainFromRowOne) {
    setRows(
        {{0, "one", "Filter #2", "1", "0"}, {1, "two", "Filter #4", "1", "0"}, {2, "three", "", "1", "0"}});
    // Row 2's filter is renamed while row 1 runs: its batch cannot run.
    onFirstSave = [this] { nameSlot(4, QStringLiteral("Cyan")); };
    sequencer.execute(nullptr);
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(files.size(), 1);
    EXPECT_EQ(sequencer.rowStatusImageName(0), QStringLiteral("NSStatusAvailable"));
    EXPECT_EQ(sequencer.rowStatusImageName(1), QStringLiteral("NSStatusUnavailable"));
    EXPECT_EQ(sequencer.rowStatusImageName(2), QStringLiteral("NSStatusNone"));
    EXPECT_EQ(sequencer.statusImageName(), QStringLiteral("NSStatusUnavailable"));
    EXPECT_EQ(messages.last(),
              QStringLiteral("Sequence 1 failed: filter Filter #4 is not on the filter wheel"));
    EXPECT_TRUE(sequencer.failed);

    // A cancelled folder question fails the first batch the same way.
    nameSlot(4, QStringLiteral("Filter #4"));
    ASSERT_TRUE(waitUntil([&] { return wheel.filterPopup()->itemText(3) == QStringLiteral("Filter #4"); }));
    cancelFolder = true;
    files.clear();
    sequencer.execute(nullptr);
    ASSERT_TRUE(runEnds());
    EXPECT_TRUE(files.isEmpty());
    EXPECT_EQ(sequencer.rowStatusImageName(0), QStringLiteral("NSStatusUnavailable"));
    EXPECT_EQ(messages.last(), QStringLiteral("Sequence 1 failed: no folder was chosen for the images"));

    cancelFolder = false;
    sequencer.execute(nullptr);
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(files.size(), 3);
    EXPECT_EQ(messages.last(), QStringLiteral("Ready"));
}

TEST_F(Sequencer, NoRowUsedEndsAtOnceAndARepeatBelowOneRunsOnce) {
    for (const char *repeat : {"0", "-3"}) {
        setRepeat(QString::fromLatin1(repeat));
        sequencer.execute(nullptr);
        ASSERT_TRUE(runEnds());
        EXPECT_EQ(sequencer.ui->repeatCombo->currentText(), QStringLiteral("1")) << repeat;
        EXPECT_EQ(messages.last(), QStringLiteral("Ready"));
        EXPECT_EQ(sequencer.rowStatusImageName(0), QStringLiteral("NSStatusPartiallyAvailable"));
    }
    EXPECT_TRUE(files.isEmpty());
}

// Typed key by key into a used row, a number is kept exactly as typed, never completed from the
// row's list ("20", "30", "10"); a key that cannot make a number is refused with a message naming
// the row and the field.
TEST_F(Sequencer, RowNumberPopUpsTakeExactlyWhatIsTyped) {
    setRows({{0, "one", "", "1", "0"}});
    const std::pair<QComboBox *, const char *> typing[] = {{sequencer.countCombos[0], "2"},
                                                           {sequencer.durationCombos[0], "3"},
                                                           {sequencer.timeLapseCombos[0], "1"}};
    for (const auto &[combo, typed] : typing) {
        SCOPED_TRACE(combo->objectName().toStdString());
        QLineEdit *edit = combo->lineEdit();
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, QString::fromLatin1(typed));
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_EQ(combo->currentText().toStdString(), typed);
    }
    QTest::keyClicks(sequencer.countCombos[0]->lineEdit(), QStringLiteral("x"));
    EXPECT_EQ(sequencer.countCombos[0]->currentText().toStdString(), "2");
    EXPECT_EQ(messages.last().toStdString(), "Row 1: Count takes a whole number from 1 to 100000");
    sequencer.save();
    EXPECT_EQ(standardDefaults().stringForKey(QStringLiteral("sequencerCount1")), QStringLiteral("2"));
}

// A used row with a bad number stops Execute before anything runs or is copied into the camera
// panel, naming the row and the field; unused rows, and empty fields (which keep the camera panel's
// values), do not.
TEST_F(Sequencer, ExecuteRefusesARowWithABadNumber) {
    setRows({{0, "one", "", "1", "0"}, {1, "two", "", "abc", "0"}});
    sequencer.countCombos[4]->setEditText(QStringLiteral("junk")); // row 5 is not used
    const QString cameraCount = camera.ui->countCombo->currentText();
    sequencer.execute(nullptr);
    EXPECT_FALSE(sequencer.running);
    EXPECT_EQ(messages.last().toStdString(),
              "Row 2: Count must be a whole number from 1 to 100000, not \u201cabc\u201d");
    EXPECT_EQ(sequencer.executeButton()->text(), QStringLiteral("Execute"));
    EXPECT_EQ(folderQuestions, 0);
    EXPECT_EQ(camera.ui->countCombo->currentText(), cameraCount);

    sequencer.countCombos[1]->setEditText(QStringLiteral("1"));
    sequencer.durationCombos[0]->setEditText(QStringLiteral("0.01 s"));
    sequencer.execute(nullptr);
    EXPECT_FALSE(sequencer.running);
    EXPECT_EQ(messages.last().toStdString(),
              "Row 1: Duration must be a number from 0 to 86400, not \u201c0.01 s\u201d");

    sequencer.durationCombos[0]->setEditText(QStringLiteral("0.01"));
    sequencer.timeLapseCombos[1]->setEditText(QString());
    sequencer.execute(nullptr);
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(files.size(), 2);
    EXPECT_EQ(messages.last(), QStringLiteral("Ready"));
}

// Execute pressed again before the runner has started is an abort of the run it started, never a
// second run; no batch starts after it.
TEST_F(Sequencer, ASecondPressWhileRunningStartsNoSecondRun) {
    setRows({{0, "one", "Filter #4", "1", "0"}});
    sequencer.execute(nullptr);
    EXPECT_TRUE(sequencer.running);
    sequencer.execute(nullptr);
    ASSERT_TRUE(runEnds());
    processEventsFor(50);
    EXPECT_TRUE(files.isEmpty());
    EXPECT_EQ(camera.session().remainingCount(), 0);
    EXPECT_EQ(folderQuestions, 0);
    EXPECT_FALSE(messages.contains(QStringLiteral("[1:1] Waiting for imager...")));
    EXPECT_EQ(messages.last(), QStringLiteral("Sequence 1 failed: aborted"));
}

// A run that fails says why after the words "Sequence 1 failed", on the line the observer reads,
// whichever road ended it. Row 1 takes three frames under Red and row 2 one under Blue; each case
// acts once row 1's first frame is stored, with two of its frames still to come.
enum class Ending { FilterRenamedAway, AbortOnTheSequencer, AbortOnTheCameraPanel, CameraDisconnected };

struct EndingCase {
    const char *name;
    Ending ending;
    const char *line;       // the sequencer's last line
    int failedRow;          // index of the row marked failed
    int minFiles, maxFiles; // frames stored
};

const EndingCase endingCases[] = {
    // Another client renames Blue while row 1 runs: row 2 cannot run under it.
    {"FilterRenamedAway", Ending::FilterRenamedAway,
     "Sequence 1 failed: filter Blue is not on the filter wheel", 1, 3, 3},
    {"AbortOnTheSequencer", Ending::AbortOnTheSequencer, "Sequence 1 failed: aborted", 0, 1, 1},
    // A remote client's ABORT takes the camera panel's Abort too.
    {"AbortOnTheCameraPanel", Ending::AbortOnTheCameraPanel, "Sequence 1 failed: aborted", 0, 1, 1},
    // The second frame, made while the camera's worker is being stopped, may still come and be kept.
    {"CameraDisconnected", Ending::CameraDisconnected, "Sequence 1 failed: the camera was disconnected", 0, 1,
     2},
};

void PrintTo(const EndingCase &c, std::ostream *os) {
    *os << c.name;
}

// Slots 2 and 3 of the simulated wheel are named Red and Blue.
class SequencerNamedFilters : public Sequencer {
protected:
    void beforeLaunch() override {
        for (const auto &[slot, name] : {std::pair{2, "Red"}, std::pair{3, "Blue"}})
            standardDefaults().setObjectForKey(
                QString::fromLatin1(name),
                QStringLiteral("set%1filter%2").arg(QKFilterWheelController::filterSet()).arg(slot));
    }
};

class SequencerEnding : public SequencerNamedFilters, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(SequencerEnding, ARunThatFailsSaysWhyOnItsLastLine) {
    const EndingCase &c = GetParam();
    setRows({{0, "one", "Red", "3", "0"}, {1, "two", "Blue", "1", "0"}});
    // Queued: the batch's own step that stored the frame ends first, as it would before a click.
    onFirstSave = [this, ending = c.ending] {
        switch (ending) {
        case Ending::FilterRenamedAway:
            nameSlot(3, QStringLiteral("Cyan"));
            break;
        case Ending::AbortOnTheSequencer:
            dispatchMain(0, [this] { sequencer.executeButton()->click(); });
            break;
        case Ending::AbortOnTheCameraPanel:
            dispatchMain(0, [this] { camera.ui->abortButton->click(); });
            break;
        case Ending::CameraDisconnected:
            dispatchMain(0, [this] { camera.device->disconnect(); });
            break;
        }
    };
    sequencer.executeButton()->click();
    ASSERT_TRUE(runEnds()) << messages.join(" | ").toStdString();
    drainMainQueue();
    EXPECT_EQ(messages.last(), QString::fromLatin1(c.line)) << messages.join(" | ").toStdString();
    EXPECT_GE(files.size(), c.minFiles) << files.join(" | ").toStdString();
    EXPECT_LE(files.size(), c.maxFiles) << files.join(" | ").toStdString();
    EXPECT_EQ(sequencer.statusImageName(), QStringLiteral("NSStatusUnavailable"));
    EXPECT_EQ(sequencer.rowStatusImageName(c.failedRow), QStringLiteral("NSStatusUnavailable"));
    EXPECT_EQ(sequencer.executeButton()->text(), QStringLiteral("Execute"));
}

INSTANTIATE_TEST_SUITE_P(Roads, SequencerEnding, ::testing::ValuesIn(endingCases), CaseName());

// When the wheel's list changes under the rows (a slot renamed, the wheel gone), a row keeps the
// filter it was given and shows it; Execute refuses it in words instead of running it under the
// filter the wheel is on, and runs it once the filter is back.
TEST_F(SequencerNamedFilters, ARowWhoseFilterIsGoneKeepsItAndIsRefusedAtExecute) {
    setRows({{0, "one", "Red", "1", "0"}, {1, "two", "Blue", "1", "0"}});
    nameSlot(3, QStringLiteral("Cyan"));
    ASSERT_TRUE(waitUntil([&] { return wheel.filterPopup()->itemText(2) == QStringLiteral("Cyan"); }));
    drainMainQueue();
    EXPECT_EQ(sequencer.filterPopups[1]->currentText(), QStringLiteral("Blue"));
    EXPECT_EQ(sequencer.filterPopups[0]->currentText(), QStringLiteral("Red"));

    sequencer.executeButton()->click();
    EXPECT_FALSE(sequencer.running);
    EXPECT_EQ(messages.last(),
              QStringLiteral("Sequence not started: row 2's filter Blue is not on the wheel"));
    processEventsFor(50);
    EXPECT_TRUE(files.isEmpty());
    EXPECT_EQ(folderQuestions, 0);
    EXPECT_EQ(sequencer.executeButton()->text(), QStringLiteral("Execute"));
    EXPECT_EQ(sequencer.statusImageName(), QStringLiteral("NSStatusNone"));
    EXPECT_EQ(sequencer.filterPopups[1]->currentText(), QStringLiteral("Blue"));

    // No wheel at all: the rows still show their filters, and the first is refused.
    wheel.filterWheelPopup()->setCurrentIndex(0);
    wheel.filterWheelSelected(nullptr);
    ASSERT_TRUE(waitUntil([&] { return !wheel.filterWheelConnected && wheel.filterPopup()->count() == 0; }));
    drainMainQueue();
    EXPECT_EQ(sequencer.filterPopups[0]->currentText(), QStringLiteral("Red"));
    EXPECT_EQ(sequencer.filterPopups[1]->currentText(), QStringLiteral("Blue"));
    sequencer.executeButton()->click();
    EXPECT_FALSE(sequencer.running);
    EXPECT_EQ(messages.last(),
              QStringLiteral("Sequence not started: row 1's filter Red is not on the wheel: no filter wheel "
                             "is connected"));

    // The wheel back with Blue: each row runs under its own filter.
    wheel.filterWheelPopup()->setCurrentIndex(1);
    wheel.filterWheelSelected(nullptr);
    ASSERT_TRUE(waitUntil([&] { return wheel.filterWheelConnected && !wheel.isMoving; }));
    nameSlot(3, QStringLiteral("Blue"));
    ASSERT_TRUE(waitUntil([&] { return wheel.filterPopup()->itemText(2) == QStringLiteral("Blue"); }));
    drainMainQueue();
    sequencer.executeButton()->click();
    ASSERT_TRUE(runEnds()) << messages.join(" | ").toStdString();
    EXPECT_EQ(messages.last(), QStringLiteral("Ready"));
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(filterCard(files[0]), QStringLiteral("FILTER  = 'Red'"));
    EXPECT_EQ(filterCard(files[1]), QStringLiteral("FILTER  = 'Blue'"));
}

// The rows offer the wheel's names as they change under them (here renamed in the preferences, the
// road of a name another client gives): a row keeps a name that went, in italics with its tooltip
// on the closed row as in the list, takes the new name once picked, plain again, and runs under it.
// The rows offered the names of the wheel's connection until the wheel was chosen again.
TEST_F(SequencerNamedFilters, RowsOfferTheWheelsNamesAsTheyChangeAndMarkANameThatWent) {
    setRows({{0, "one", "Red", "1", "0"}, {1, "two", "Blue", "1", "0"}});
    nameSlot(3, QStringLiteral("Cyan"));
    ASSERT_TRUE(waitUntil([&] { return wheel.filterPopup()->itemText(2) == QStringLiteral("Cyan"); }));
    drainMainQueue();
    const QStringList titles = {"", "Filter #1", "Red", "Cyan", "Filter #4", "Filter #5"};
    const struct {
        int row;
        QString chosen;
        bool gone;
    } before[] = {{0, "Red", false}, {1, "Blue", true}, {2, "", false}};
    for (const auto &c : before) {
        SCOPED_TRACE(c.row);
        QComboBox *popup = sequencer.filterPopups[size_t(c.row)];
        EXPECT_EQ(itemTexts(popup), c.gone ? titles + QStringList{c.chosen} : titles);
        EXPECT_EQ(popup->currentText(), c.chosen);
        EXPECT_EQ(popup->font().italic(), c.gone);
        EXPECT_EQ(popup->toolTip(), c.gone ? QStringLiteral("Not on the filter wheel") : QString());
    }
    // Only the entry that went is in italics in the opened list: the wheel's own entries are drawn
    // as a row whose choice is on the wheel draws them.
    QComboBox *marked = sequencer.filterPopups[1], *plain = sequencer.filterPopups[2];
    for (const QString &title : {QStringLiteral("Filter #1"), QStringLiteral("Cyan")}) {
        SCOPED_TRACE(title.toStdString());
        EXPECT_EQ(drawnEntry(marked, marked->findText(title)), drawnEntry(plain, plain->findText(title)));
    }
    EXPECT_TRUE(
        marked->itemData(marked->findText(QStringLiteral("Blue")), Qt::FontRole).value<QFont>().italic());

    QComboBox *row = sequencer.filterPopups[1];
    row->setCurrentIndex(row->findText(QStringLiteral("Cyan")));
    emit row->activated(row->currentIndex());
    EXPECT_FALSE(row->font().italic());
    EXPECT_EQ(row->toolTip(), QString());
    sequencer.executeButton()->click();
    ASSERT_TRUE(runEnds()) << messages.join(" | ").toStdString();
    EXPECT_EQ(messages.last(), QStringLiteral("Ready"));
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(filterCard(files[1]), QStringLiteral("FILTER  = 'Cyan'"));
}

// An Abort during row 1's filter wait, before any batch of the run, on the sequencer or on the
// camera panel (the road of a remote client's ABORT), ends the run there: no batch starts. What the
// abort leaves behind stops nothing later: the next run, under the filter the wheel went on to
// reach, runs whole. Each case turns the wheel four slots (seconds at this time scale) from where
// the case before left it.
TEST_F(SlowSequencer, AbortDuringTheFilterWaitStartsNoBatch) {
    const struct {
        const char *road;
        bool onCamera;
        const char *filter;
    } cases[] = {{"sequencer", false, "Filter #5"}, {"camera panel", true, "Filter #4"}};
    for (const auto &[road, onCamera, filterName] : cases) {
        SCOPED_TRACE(road);
        const QString filter = QString::fromLatin1(filterName);
        files.clear();
        messages.clear();
        const int questions = folderQuestions;
        setRows({{0, "one", filter, "1", "0"}, {1, "two", "", "1", "0"}});
        sequencer.execute(nullptr);
        ASSERT_TRUE(waitUntil(
            [&] { return messages.contains(QStringLiteral("[1:1] Waiting for filter wheel...")); }));
        // The abort comes while the wheel is still on its way (it would start row one's batch).
        ASSERT_EQ(wheel.moveOutcome, QKFilterWheelController::MoveOutcome::Moving);
        if (onCamera) {
            ASSERT_TRUE(camera.ui->abortButton->isEnabled());
            camera.ui->abortButton->click();
        } else {
            sequencer.execute(nullptr);
        }
        // The run ends on the abort, not on the wheel's arrival (which would take row one's frame:
        // no file is written).
        ASSERT_TRUE(runEnds()) << messages.join(" | ").toStdString();
        ASSERT_TRUE(waitUntil([&] { return !wheel.isMoving; }));
        drainMainQueue(); // what the run's end queued has run
        EXPECT_TRUE(files.isEmpty()) << files.join(" | ").toStdString();
        EXPECT_EQ(folderQuestions, questions);
        EXPECT_EQ(camera.session().remainingCount(), 0);
        EXPECT_EQ(sequencer.rowStatusImageName(0), QStringLiteral("NSStatusUnavailable"));
        EXPECT_EQ(sequencer.rowStatusImageName(1), QStringLiteral("NSStatusNone"));
        EXPECT_EQ(messages.last(), QStringLiteral("Sequence 1 failed: aborted"))
            << messages.join(" | ").toStdString();

        messages.clear();
        sequencer.execute(nullptr);
        ASSERT_TRUE(runEnds()) << messages.join(" | ").toStdString();
        EXPECT_EQ(messages.last(), QStringLiteral("Ready")) << messages.join(" | ").toStdString();
        ASSERT_EQ(files.size(), 2) << files.join(" | ").toStdString();
        EXPECT_EQ(filterCard(files[0]), QStringLiteral("FILTER  = '") + filter + QLatin1Char('\''));
    }
}

// The slot a row waits for is renamed while the wheel turns to it: the wheel then stands at a
// filter of another name, and the run ends there in words with no frame, as for a filter renamed
// before the row. It waited for the row's name for ever.
TEST_F(SlowSequencer, AFilterRenamedDuringItsRowsWaitEndsTheRunInWords) {
    setRows({{0, "one", "Filter #4", "1", "0"}});
    sequencer.execute(nullptr);
    ASSERT_TRUE(
        waitUntil([&] { return messages.contains(QStringLiteral("[1:1] Waiting for filter wheel...")); }));
    nameSlot(4, QStringLiteral("Cyan"));
    ASSERT_TRUE(runEnds()) << messages.join(" | ").toStdString();
    drainMainQueue();
    EXPECT_EQ(wheel.filterTitle, QStringLiteral("Cyan"));
    EXPECT_EQ(messages.last(),
              QStringLiteral("Sequence 1 failed: filter Filter #4 is not on the filter wheel"))
        << messages.join(" | ").toStdString();
    EXPECT_TRUE(files.isEmpty()) << files.join(" | ").toStdString();
    EXPECT_EQ(folderQuestions, 0);
    EXPECT_EQ(sequencer.rowStatusImageName(0), QStringLiteral("NSStatusUnavailable"));
}

// The wheel reached row 2's filter and was then turned to another slot by someone else (another
// client of its server, its hand control) during the wait before the row's batch: the run ends
// there in words, with no frame under the wrong filter, and the camera panel shows no count or bar
// of row 1. Nothing would have brought the wheel back, and the row's batch would have started
// under a filter the row was not given; row 1's "1/1" and the bar the wait left full stayed.
TEST_F(Sequencer, AWheelTurnedElsewhereAfterTheRowsFilterEndsTheRunInWords) {
    setRows({{0, "one", "Filter #2", "1", "0"}, {1, "two", "Filter #3", "1", "300"}});
    sequencer.execute(nullptr);
    ASSERT_TRUE(
        waitUntil([&] { return messages.contains(QStringLiteral("[1:2] Waiting to start batch...")); }));
    ASSERT_EQ(wheel.filterTitle, QStringLiteral("Filter #3"));
    wheel.device->setFilter(5); // not through the panel: the move is nobody's the panel knows
    ASSERT_TRUE(runEnds()) << messages.join(" | ").toStdString();
    drainMainQueue();
    EXPECT_EQ(messages.last(), QStringLiteral("Sequence 1 failed: no frame can be taken under Filter #3: the "
                                              "filter wheel now stands at Filter #5"))
        << messages.join(" | ").toStdString();
    ASSERT_EQ(files.size(), 1) << files.join(" | ").toStdString();
    EXPECT_EQ(filterCard(files[0]), QStringLiteral("FILTER  = 'Filter #2'"));
    EXPECT_EQ(camera.ui->countText->text(), QString());
    EXPECT_EQ(camera.ui->progressIndicator->value(), 0);
}

// The wheel reaches the row's filter and is turned elsewhere by someone else before the runner next
// looks at it (the move's first report is queued inside the arrival's own step): the run ends
// saying where the wheel went, not "Sequence 1 failed" alone. No frame of the row is taken.
TEST_F(Sequencer, AWheelTurnedAwayBeforeTheRunnersNextLookEndsTheRunInWords) {
    QKStatusController wheelStatus;
    bool turned = false;
    wheelStatus.setStatusSink([&](const QString &text) {
        if (!turned && text == QStringLiteral("Filter changed to Filter #3")) {
            turned = true;
            wheel.device->setFilter(5); // not through the panel: the move is nobody's the panel knows
        }
    });
    wheel.statusController = &wheelStatus;
    setRows({{0, "one", "Filter #3", "1", "0"}});
    sequencer.execute(nullptr);
    ASSERT_TRUE(runEnds()) << messages.join(" | ").toStdString();
    drainMainQueue();
    wheel.statusController = nullptr;
    EXPECT_TRUE(turned);
    // The runner's next look meets the turn (it may also have looked while the arrival's own step
    // ran, and then meets the turn as the batch would start).
    EXPECT_TRUE(
        QRegularExpression("^Sequence 1 failed: no frame can be taken under Filter #3: the filter wheel "
                           "(now stands at Filter #5|is moving)$")
            .match(messages.last())
            .hasMatch())
        << messages.join(" | ").toStdString();
    EXPECT_TRUE(files.isEmpty()) << files.join(" | ").toStdString();
}

// A run that ends before a batch of it began shows nothing of the batch before it: after a batch of
// three from the camera panel ("3/3" beside the bar, the light green), a sequence whose folder
// question is cancelled, one whose wheel is turned away before its first batch, and the camera
// panel's own Capture whose folder question is cancelled each end with no count and no green light.
// The earlier batch's "3/3" stayed beside the bar, and the light went green as after a batch that
// finished well.
TEST_F(Sequencer, ARunThatEndsBeforeItsBatchShowsNoEarlierCountOrGreenLight) {
    QKStatusController wheelStatus;
    bool turnAway = false;
    wheelStatus.setStatusSink([&](const QString &text) {
        if (turnAway && text == QStringLiteral("Filter changed to Filter #3")) {
            turnAway = false;
            wheel.device->setFilter(5); // not through the panel: the move is nobody's the panel knows
        }
    });
    wheel.statusController = &wheelStatus;
    const auto batchOfThree = [&] {
        camera.ui->durationCombo->setCurrentText(QStringLiteral("0.01"));
        camera.durationChanged(nullptr);
        camera.ui->timeLapseCombo->setCurrentText(QStringLiteral("0"));
        camera.timeLapseChanged(nullptr);
        camera.ui->countCombo->setCurrentText(QStringLiteral("3"));
        camera.countChanged(nullptr);
        const qsizetype before = files.size();
        camera.captureAction();
        ASSERT_TRUE(waitUntil([&] {
            return files.size() == before + 3 && camera.session().remainingCount() == 0 &&
                   !camera.session().isProcessing();
        })) << files.join(" | ").toStdString();
        drainMainQueue();
        ASSERT_EQ(camera.ui->countText->text(), QStringLiteral("3/3"));
        ASSERT_EQ(camera.statusImageName(), QStringLiteral("NSStatusAvailable"));
    };
    enum class End { SequenceFolderCancelled, SequenceWheelTurnedAway, CaptureFolderCancelled };
    const std::pair<const char *, End> cases[] = {
        {"a sequence whose folder question is cancelled", End::SequenceFolderCancelled},
        {"a sequence whose wheel is turned away before its batch", End::SequenceWheelTurnedAway},
        {"the camera panel's Capture whose folder question is cancelled", End::CaptureFolderCancelled},
    };
    setRows({{0, "one", "Filter #3", "1", "0"}});
    for (const auto &[what, end] : cases) {
        SCOPED_TRACE(what);
        // The wheel starts away from the row's filter, so the row turns it.
        wheel.filterPopup()->setCurrentIndex(0);
        wheel.filterSelected(nullptr);
        ASSERT_TRUE(
            waitUntil([&] { return !wheel.isMoving && wheel.filterTitle == QStringLiteral("Filter #1"); }));
        ASSERT_NO_FATAL_FAILURE(batchOfThree());
        const qsizetype saved = files.size();
        cancelFolder = end != End::SequenceWheelTurnedAway;
        turnAway = end == End::SequenceWheelTurnedAway;
        if (end == End::CaptureFolderCancelled) {
            camera.captureAction();
        } else {
            sequencer.execute(nullptr);
            ASSERT_TRUE(runEnds()) << messages.join(" | ").toStdString();
            EXPECT_TRUE(messages.last().startsWith(QStringLiteral("Sequence 1 failed: ")))
                << messages.join(" | ").toStdString();
        }
        drainMainQueue();
        cancelFolder = false;
        EXPECT_EQ(files.size(), saved);
        EXPECT_EQ(camera.ui->countText->text(), QString());
        EXPECT_EQ(camera.statusImageName(), QStringLiteral("NSStatusNone"));
    }
    wheel.statusController = nullptr;
}

// A batch of the camera panel's own, aborted before Execute, leaves the capture session's abort
// flag set until the next batch starts; the run, whose first batch comes after its filter wait,
// runs whole.
TEST_F(Sequencer, ARunAfterAnAbortedBatchOfTheCameraPanelRunsWhole) {
    camera.ui->durationCombo->setCurrentText(QStringLiteral("1000"));
    camera.durationChanged(nullptr);
    camera.ui->countCombo->setCurrentText(QStringLiteral("2"));
    camera.countChanged(nullptr);
    camera.captureAction(camera.ui->captureButton);
    ASSERT_TRUE(waitUntil([&] { return camera.session().isExposing(); }));
    camera.ui->abortButton->click();
    ASSERT_TRUE(
        waitUntil([&] { return camera.session().remainingCount() == 0 && !camera.session().isExposing(); }));
    ASSERT_TRUE(camera.session().isAborting());
    ASSERT_TRUE(files.isEmpty());

    setRows({{0, "one", "Filter #3", "1", "0"}, {1, "two", "Filter #2", "1", "0"}});
    sequencer.execute(nullptr);
    ASSERT_TRUE(runEnds()) << messages.join(" | ").toStdString();
    EXPECT_EQ(messages.last(), QStringLiteral("Ready")) << messages.join(" | ").toStdString();
    ASSERT_EQ(files.size(), 2) << files.join(" | ").toStdString();
    EXPECT_EQ(filterCard(files[0]), QStringLiteral("FILTER  = 'Filter #3'"));
    EXPECT_EQ(filterCard(files[1]), QStringLiteral("FILTER  = 'Filter #2'"));
}

// An Abort during the time-lapse wait before row 2, on the sequencer or on the camera panel (the
// road of a remote client's ABORT), ends the run there: row 2's batch never starts.
TEST_F(SlowSequencer, AbortBetweenRowsStartsNoFurtherBatch) {
    for (const bool onCamera : {false, true}) {
        SCOPED_TRACE(onCamera ? "camera panel" : "sequencer");
        files.clear();
        messages.clear();
        setRows({{0, "one", "", "1", "0"}, {1, "two", "", "1", "30"}, {2, "three", "", "1", "0"}});
        sequencer.execute(nullptr);
        // Row one's batch comes first; a sanitizer build on a loaded machine takes seconds for it.
        ASSERT_TRUE(
            waitUntil([&] { return messages.contains(QStringLiteral("[1:2] Waiting to start batch...")); }));
        if (onCamera)
            camera.ui->abortButton->click();
        else
            sequencer.execute(nullptr);
        // Ended by the abort, not by the 30 s wait, after which row two's frame would be written.
        ASSERT_TRUE(runEnds());
        drainMainQueue(); // what the run's end queued has run
        EXPECT_EQ(files.size(), 1);
        EXPECT_EQ(camera.session().remainingCount(), 0);
        EXPECT_EQ(sequencer.rowStatusImageName(0), QStringLiteral("NSStatusAvailable"));
        EXPECT_EQ(sequencer.rowStatusImageName(1), QStringLiteral("NSStatusUnavailable"));
        EXPECT_EQ(sequencer.rowStatusImageName(2), QStringLiteral("NSStatusNone"));
        EXPECT_EQ(messages.last(), QStringLiteral("Sequence 1 failed: aborted"));
    }
}

// The panel going away in the middle of a run stops and joins the runner.
TEST(SequencerPanel, DestroyedWhileRunningStopsTheRunner) {
    TemporarySettings settings;
    TimeScale fast(1.0);
    QKStatusController status;
    QKCameraController camera;
    QKFilterWheelController wheel;
    auto sequencer = std::make_unique<QKSequencerController>();
    sequencer->cameraController = &camera;
    sequencer->filterWheelController = &wheel;
    sequencer->statusController = &status;
    sequencer->initialize();
    sequencer->useCheckboxes[0]->setChecked(true);
    // The runner is waiting for its first hand-over, which the main thread, now in the destructor,
    // will never run.
    sequencer->execute(nullptr);
    ASSERT_TRUE(sequencer->running);
    sequencer.reset();
    processEventsFor(20); // queued hand-overs of the runner find the panel gone
}

// The camera connected after the wheel, with binnings remembered for rows 1 and 2.
class SequencerWheelFirst : public Sequencer {
protected:
    SequencerWheelFirst() { wheelFirst = true; }
    void beforeLaunch() override {
        QKUserDefaults &defaults = standardDefaults();
        defaults.setObjectForKey(QStringLiteral("1"), QStringLiteral("sequencer1"));
        defaults.setObjectForKey(QStringLiteral("Binning 2 x 2"), QStringLiteral("sequencerBinning1"));
        defaults.setObjectForKey(QStringLiteral("Binning 4 x 4"), QStringLiteral("sequencerBinning2"));
    }
};

TEST_F(SequencerWheelFirst, RowsKeepTheirBinningWhenTheCameraConnectsAfterTheWheel) {
    // The camera's connection alone must fill the rows.
    EXPECT_EQ(itemTexts(sequencer.binningPopups[0]).mid(1), itemTexts(camera.ui->binningPopup));
    EXPECT_GT(sequencer.binningPopups[0]->count(), 1);
    EXPECT_EQ(sequencer.binningPopups[0]->currentText(), QStringLiteral("Binning 2 x 2"));
    EXPECT_TRUE(sequencer.binningPopups[0]->isEnabled());

    // Saving (as Execute does) keeps each row's binning.
    sequencer.save();
    QKUserDefaults &defaults = standardDefaults();
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("sequencerBinning1")), QStringLiteral("Binning 2 x 2"));
    // A binning this camera does not offer is not shown, and not forgotten either.
    EXPECT_EQ(sequencer.binningPopups[1]->currentText(), QString());
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("sequencerBinning2")), QStringLiteral("Binning 4 x 4"));
}

// The Starlight Xpress wheel on the emulated HID bus beside the simulated wheel, stuck turning once
// asked to move (unless a test lets its moves end). Its connection and its moves are bounded at real
// time, so an unplug mid-move comes long before the move's bound.
class SequencerSXWheel : public Sequencer {
protected:
    SequencerSXWheel() : Sequencer(0.05) {
        wheels = 2;
        wheelName = QStringLiteral("SX Filter Wheel");
    }
    void beforeLaunch() override {
        standardDefaults().setBoolForKey(true, QStringLiteral("useSX"));
        hid.emplace();
        sxWheel->turnQueries = turnQueries; // set before the wheel is plugged: its thread reads it
        hid->plug(sxWheel);
    }
    int turnQueries = 1000000; // the wheel's answers "turning" to a move before it arrives
    std::shared_ptr<SXWheelEmulator> sxWheel = std::make_shared<SXWheelEmulator>(5);
};

TEST_F(SequencerSXWheel, AWheelUnpluggedMidMoveEndsTheRunWithTheReason) {
    setRows({{0, "one", "Filter #3", "1", "0"}});
    sequencer.execute(nullptr);
    ASSERT_TRUE(
        waitUntil([&] { return messages.contains(QStringLiteral("[1:1] Waiting for filter wheel...")); }));
    hid->unplug(sxWheel);
    ASSERT_TRUE(runEnds());
    processEventsFor(50);
    EXPECT_TRUE(files.isEmpty());
    EXPECT_EQ(folderQuestions, 0);
    EXPECT_EQ(sequencer.rowStatusImageName(0), QStringLiteral("NSStatusUnavailable"));
    EXPECT_EQ(sequencer.statusImageName(), QStringLiteral("NSStatusUnavailable"));
    EXPECT_EQ(messages.last(),
              QStringLiteral("Sequence 1 failed: the filter wheel was lost before it reached "
                             "Filter #3"))
        << messages.join(" | ").toStdString();
}

// A wheel that gives up the move shows its last slot again: the run ends with the wheel's words
// instead of waiting for a slot that will never come.
TEST_F(SequencerSXWheel, AMoveTheWheelGivesUpEndsTheRunWithItsWords) {
    // The move's give-up is the subject: shortened from here on (the wheel connected at real-time
    // bounds), it is met, never raced, as the wheel never ends its turn.
    LimitScale quick(0.05);
    setRows({{0, "one", "Filter #3", "1", "0"}});
    sequencer.execute(nullptr);
    ASSERT_TRUE(runEnds()) << messages.join(" | ").toStdString();
    processEventsFor(50);
    EXPECT_TRUE(files.isEmpty());
    EXPECT_EQ(sequencer.rowStatusImageName(0), QStringLiteral("NSStatusUnavailable"));
    EXPECT_EQ(messages.last(), QStringLiteral("Sequence 1 failed: filter wheel did not reach filter 3"))
        << messages.join(" | ").toStdString();
}

// The wheel unplugged while a run waits out a time lapse under its filter: the sequence before its
// row 2 (Filter #3), or a batch of the camera panel's before its second frame (the wheel panel on
// Filter #3). The run ends at once in the wheel's words, on the sequencer's status line or the
// camera panel's, with no frame after the one taken. It ended only when its wait ran out (a day's
// here, longer than any wait of the test), and only then named the wheel.
enum class LostDuring { SequenceTimeLapse, CameraPanelTimeLapse };

struct WheelLostCase {
    const char *name;
    LostDuring during;
    const char *line; // the last line of the status line the run ends on
};

void PrintTo(const WheelLostCase &c, std::ostream *os) {
    *os << c.name;
}

const WheelLostCase wheelLostCases[] = {
    {"SequenceBeforeARow", LostDuring::SequenceTimeLapse,
     "Sequence 1 failed: no frame can be taken under Filter #3: the filter wheel was lost while at "
     "Filter #3"},
    {"CameraPanelBatch", LostDuring::CameraPanelTimeLapse,
     "No frame can be taken under Filter #3: the filter wheel was lost while at Filter #3"},
};

// The SX wheel's moves end; the camera panel's status line is recorded.
class SequencerSXWheelLost : public SequencerSXWheel, public ::testing::WithParamInterface<WheelLostCase> {
protected:
    SequencerSXWheelLost() { turnQueries = 2; }
    void beforeLaunch() override {
        SequencerSXWheel::beforeLaunch();
        cameraStatus.setStatusSink([this](const QString &text) { cameraMessages << text; });
        camera.statusController = &cameraStatus;
    }
    std::string history() const {
        return (messages + QStringList{"--"} + cameraMessages).join(" | ").toStdString();
    }
    QKStatusController cameraStatus;
    QStringList cameraMessages; // the camera panel's status line
};

TEST_P(SequencerSXWheelLost, AWheelLostDuringATimeLapseUnderItsFilterEndsTheRunAtOnceInItsWords) {
    const WheelLostCase &c = GetParam();
    const QString day = QStringLiteral("86400");
    const bool sequence = c.during == LostDuring::SequenceTimeLapse;
    if (sequence) {
        setRows({{0, "one", "Filter #2", "1", "0"}, {1, "two", "Filter #3", "1", day}});
        sequencer.execute(nullptr);
        ASSERT_TRUE(waitUntil([&] {
            return messages.contains(QStringLiteral("[1:2] Waiting to start batch...")) || !sequencer.running;
        })) << history();
    } else {
        wheel.filterPopup()->setCurrentIndex(2);
        wheel.filterSelected(nullptr);
        ASSERT_TRUE(
            waitUntil([&] { return !wheel.isMoving && wheel.filterTitle == QStringLiteral("Filter #3"); }));
        camera.ui->durationCombo->setCurrentText(QStringLiteral("0.01"));
        camera.durationChanged(nullptr);
        camera.ui->timeLapseCombo->setCurrentText(day);
        camera.timeLapseChanged(nullptr);
        camera.ui->countCombo->setCurrentText(QStringLiteral("2"));
        camera.countChanged(nullptr);
        camera.captureAction();
        // Said in the step that starts the wait, after the first frame was stored.
        ASSERT_TRUE(waitUntil([&] {
            return cameraMessages.contains(QStringLiteral("Waiting")) ||
                   camera.session().remainingCount() == 0;
        })) << history();
    }
    ASSERT_EQ(wheel.filterTitle, QStringLiteral("Filter #3")) << history();
    hid->unplug(sxWheel);
    if (sequence)
        ASSERT_TRUE(runEnds()) << history();
    else
        ASSERT_TRUE(waitUntil([&] {
            return camera.session().remainingCount() == 0 && !camera.session().isWaiting();
        })) << history();
    drainMainQueue();
    const QStringList &line = sequence ? messages : cameraMessages;
    ASSERT_FALSE(line.isEmpty());
    EXPECT_EQ(line.last(), QString::fromLatin1(c.line)) << history();
    ASSERT_EQ(files.size(), 1) << files.join(" | ").toStdString();
    EXPECT_EQ(filterCard(files[0]),
              sequence ? QStringLiteral("FILTER  = 'Filter #2'") : QStringLiteral("FILTER  = 'Filter #3'"));
}

INSTANTIATE_TEST_SUITE_P(Waits, SequencerSXWheelLost, ::testing::ValuesIn(wheelLostCases), CaseName());

TEST(SequencerPanel, RowsComeFromTheSettingsAndGoBack) {
    TemporarySettings settings;
    QKUserDefaults &defaults = standardDefaults();
    for (const auto &[k, v] : QList<QPair<QString, QString>>{{"sequencer3", "1"},
                                                             {"sequencer4", "0"},
                                                             {"sequencerDuration3", "12.5"},
                                                             {"sequencerCount3", "7"},
                                                             {"sequencerName3", "M31"},
                                                             {"sequencerBinning3", "2x2"},
                                                             {"sequencerFilter3", "Ha"}})
        defaults.setObjectForKey(v, k);
    defaults.setIntegerForKey(4, QStringLiteral("repeatCount"));

    QKSequencerController sequencer;
    sequencer.initialize();
    EXPECT_EQ(sequencer.statusImageName(), QStringLiteral("NSStatusNone"));
    EXPECT_EQ(sequencer.ui->repeatCombo->currentText(), QStringLiteral("4"));
    for (int i = 0; i < QKSequencerController::ROWS; ++i)
        EXPECT_EQ(sequencer.useCheckboxes[size_t(i)]->isChecked(), i == 2) << i;
    EXPECT_EQ(sequencer.durationCombos[2]->currentText(), QStringLiteral("12.5"));
    EXPECT_EQ(sequencer.timeLapseCombos[2]->currentText(), QString());
    EXPECT_EQ(sequencer.countCombos[2]->currentText(), QStringLiteral("7"));
    EXPECT_EQ(sequencer.nameTexts[2]->text(), QStringLiteral("M31"));
    EXPECT_EQ(sequencer.durationCombos[0]->currentText(), QString());
    EXPECT_EQ(sequencer.durationCombos[0]->count(), int(kDurationChoices.size()));
    EXPECT_EQ(sequencer.binningDefaults[2], QStringLiteral("2x2"));
    EXPECT_EQ(sequencer.filterDefaults[2], QStringLiteral("Ha"));

    // Shown without devices: each pop-up has only the empty entry, disabled; a used row's fields are
    // enabled, an unused row's are not.
    sequencer.panel()->show();
    sequencer.updateControls(nullptr);
    EXPECT_EQ(sequencer.binningPopups[2]->count(), 1);
    EXPECT_FALSE(sequencer.binningPopups[2]->isEnabled());
    EXPECT_FALSE(sequencer.filterPopups[2]->isEnabled());
    EXPECT_TRUE(sequencer.durationCombos[2]->isEnabled());
    EXPECT_FALSE(sequencer.durationCombos[0]->isEnabled());
    EXPECT_TRUE(sequencer.useCheckboxes[0]->isEnabled());

    // Saved without devices: the remembered binning and filter stay as stored.
    sequencer.nameTexts[2]->setText(QStringLiteral("M33"));
    sequencer.useCheckboxes[3]->setChecked(true);
    sequencer.ui->repeatCombo->setEditText(QStringLiteral("-2"));
    sequencer.hide(nullptr);
    EXPECT_FALSE(sequencer.panel()->isVisible());
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("sequencerName3")), QStringLiteral("M33"));
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("sequencer4")), QStringLiteral("1"));
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("sequencer5")), QStringLiteral("0"));
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("sequencerBinning3")), QStringLiteral("2x2"));
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("sequencerFilter3")), QStringLiteral("Ha"));
    EXPECT_FALSE(defaults.hasKey(QStringLiteral("sequencerBinning1")));
    EXPECT_EQ(defaults.integerForKey(QStringLiteral("repeatCount")), -2);

    // Outside a run the batch reports change nothing.
    sequencer.batchDone();
    sequencer.batchFailed();
    EXPECT_FALSE(sequencer.done);
    EXPECT_FALSE(sequencer.failed);
}
