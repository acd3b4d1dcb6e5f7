// The application shell: the main window's wiring, the launch order with its first-launch handling,
// the termination order, and the few behaviours of the panels that other panels rely on already.

#include "Common/QKStatusController.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDriver.h"
#include "PanelTestSupport.h"
#include "Quillbarrow/QBApplicationDelegate.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBMainWindow.h"
#include "Quillbarrow/QBSolverController.h"
#include "Quillbarrow/QFClient.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKSequencerController.h"
#include "Quillbarrow/QKStatusLabel.h"
#include "image/FITSStar.h"
#include "simulators/SISimulators.h"
#include "ui_QBImageController.h"
#include "ui_QKCameraController.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <utility>

namespace {

// Points the process's settings store at a fresh file for one test and back afterwards.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        storeFile = dir.filePath(QStringLiteral("settings.ini"));
        standardDefaults().setStoreFile(storeFile);
        // Only the drivers that find nothing without hardware: no simulator devices appear.
        standardDefaults().setBoolForKey(false, QStringLiteral("useSimulator"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    }
    void TearDown() override { standardDefaults().setStoreFile(QString()); }

    QTemporaryDir dir;
    QString storeFile;
};

QStringList driverNames(const std::vector<std::unique_ptr<QKDriver>> &drivers) {
    QStringList names;
    for (const auto &driver : drivers)
        names << driver->name();
    return names;
}

} // namespace

// Each panel's messages show on its own status line, inside the window; the window's own messages
// on its status bar.
TEST_F(ShellTest, EachPanelReportsOnItsOwnStatusLineInTheWindow) {
    QBMainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quillbarrow"));

    const std::vector<QKStatusController *> lines = {
        window.cameraStatus(), window.filterWheelStatus(), window.focuserStatus(), window.sequencerStatus(),
        window.imageStatus(),  window.batchStatus(),       window.solverStatus(),  window.windowStatus()};
    for (size_t i = 0; i < lines.size(); ++i)
        lines[i]->messageText(QStringLiteral("Message %1").arg(i));
    std::set<QObject *> labels;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        auto *label = qobject_cast<QLabel *>(lines[i]->statusText());
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->property("text").toString(), QStringLiteral("Message %1").arg(i));
        EXPECT_EQ(label->window(), &window);
        EXPECT_TRUE(label->isVisible());
        labels.insert(label);
    }
    EXPECT_EQ(labels.size(), lines.size()) << "each panel has a status line of its own";
    // A panel's own report reaches its line: the batch browser's refusal to save nothing.
    window.batchController()->save(nullptr, dir.filePath(QStringLiteral("IMG_001.fits")));
    EXPECT_EQ(qobject_cast<QLabel *>(window.batchStatus()->statusText())->property("text").toString(),
              QStringLiteral("Failed to save image"));
    EXPECT_TRUE(window.close());
}

// Long messages on the status lines neither widen the panels nor take the image window's room: the
// image keeps its width and the star profile graph its size and place, during the messages and
// after them. Each line keeps the whole message.
TEST_F(ShellTest, LongStatusLinesLeaveTheImageWindowItsRoom) {
    QBMainWindow window;
    // Held at its size, as a window manager holds a window on its screen.
    window.setMinimumSize(1, 1);
    window.resize(1500, 950);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
    QWidget *image = window.imageController()->panel();
    QWidget *graph = window.imageController()->ui->psfGraphImage;
    const auto graphWhole = [&] {
        const QRect shown(graph->mapTo(&window, QPoint(0, 0)), graph->size());
        const QRect room(image->mapTo(&window, QPoint(0, 0)), image->size());
        return graph->size() == QSize(170, 130) && room.contains(shown) && window.rect().contains(shown);
    };
    const int imageWidth = image->width();
    ASSERT_TRUE(graphWhole());

    const QString path =
        QStringLiteral("/home/observer/") + QString(300, QLatin1Char('d')) + QStringLiteral("/IMG_001.fits");
    const std::vector<QKStatusController *> lines = {window.cameraStatus(),  window.filterWheelStatus(),
                                                     window.focuserStatus(), window.imageStatus(),
                                                     window.batchStatus(),   window.windowStatus()};
    for (const QString &text :
         {QStringLiteral("Image ") + path + QStringLiteral(" saved"), QStringLiteral("Ready")}) {
        SCOPED_TRACE(text.left(20).toStdString());
        for (QKStatusController *line : lines)
            line->messageText(text);
        processEventsFor(100); // the layouts settle on any width the messages ask for
        EXPECT_EQ(window.width(), 1500);
        EXPECT_EQ(image->width(), imageWidth);
        EXPECT_TRUE(graphWhole());
        for (QKStatusController *line : lines)
            EXPECT_EQ(line->statusText()->property("text").toString(), text);
    }
}

// What a status line shows of a message too long for it: a save failure keeps what happened, the
// start and the last folders of the path, and the reason; every text shown fits the line.
struct ShownTextCase {
    const char *name;
    QString text;
    int widthInChars;     // the line's width, in widths of "x"
    QStringList readable; // parts that must show whole
    bool whole;           // shown as it stands
};

void PrintTo(const ShownTextCase &c, std::ostream *out) {
    *out << c.name;
}

class StatusLineText : public ::testing::TestWithParam<ShownTextCase> {};

TEST_P(StatusLineText, KeepsWhatHappenedTheFolderAndTheReasonReadable) {
    const ShownTextCase &c = GetParam();
    const QFontMetrics metrics(QApplication::font());
    const int width = c.widthInChars * metrics.horizontalAdvance(QLatin1Char('x'));
    const QString shown = QKStatusLabel::shownText(c.text, metrics, width);
    EXPECT_LE(metrics.horizontalAdvance(shown), width) << shown.toStdString();
    if (c.whole)
        EXPECT_EQ(shown, c.text);
    else
        EXPECT_NE(shown, c.text);
    for (const QString &part : c.readable)
        EXPECT_TRUE(shown.contains(part)) << part.toStdString() << " in " << shown.toStdString();
}

const QString deepFolder =
    QStringLiteral("/home/observer/") + QString(120, QLatin1Char('d')) + QStringLiteral("/Orion/M42 night");

const QString folder = QStringLiteral("/media/observer/astro/Orion/M42 night");
const QString failure =
    QStringLiteral("Failed to save image: Cannot write M42_001.fits in %1: No space left on device");

INSTANTIATE_TEST_SUITE_P(
    Table, StatusLineText,
    ::testing::Values(ShownTextCase{"SaveFailureKeepsItsWholeFolderAndReason",
                                    failure.arg(folder),
                                    75,
                                    {QStringLiteral("Failed"),
                                     folder + QStringLiteral(": No space left on device")},
                                    false},
                      ShownTextCase{"SaveFailureInAFolderTooDeepForTheLine",
                                    failure.arg(deepFolder),
                                    90,
                                    {QStringLiteral("Failed"), QStringLiteral(" /home/"),
                                     QStringLiteral("/M42 night: No space left on device")},
                                    false},
                      ShownTextCase{"SavedFile",
                                    QStringLiteral("Image ") + folder + QStringLiteral("/M42_001.fits saved"),
                                    40,
                                    {QStringLiteral("Image /media/"), QStringLiteral("/M42_001.fits saved")},
                                    false},
                      ShownTextCase{"ShortMessageFits",
                                    QStringLiteral("Failed to save image: Disk full"),
                                    60,
                                    {QStringLiteral("Failed to save image: Disk full")},
                                    true},
                      ShownTextCase{"LongMessageWithoutAPath",
                                    QStringLiteral("Capturing ") + QString(200, QLatin1Char('w')),
                                    40,
                                    {QStringLiteral("Capturing")},
                                    false},
                      ShownTextCase{"LineTooNarrowForTheReason", failure.arg(deepFolder), 15, {}, false}),
    CaseName());

// A status line of more than one line wraps a message too long for one between words, or between the
// folders of a path, never inside a quoted setting's name, and cuts only its last line.
struct ShownLinesCase {
    const char *name;
    QString text;
    int widthInChars;
    QStringList together; // each must show on one line, whole
    bool whole;           // every character of the text shows
};

void PrintTo(const ShownLinesCase &c, std::ostream *out) {
    *out << c.name;
}

class StatusLineLines : public ::testing::TestWithParam<ShownLinesCase> {};

TEST_P(StatusLineLines, WrapBetweenWordsAndKeepQuotedNamesWhole) {
    const ShownLinesCase &c = GetParam();
    const QFontMetrics metrics(QApplication::font());
    const int width = c.widthInChars * metrics.horizontalAdvance(QLatin1Char('x'));
    const QStringList lines = QKStatusLabel::shownLines(c.text, metrics, width, 2);
    ASSERT_LE(lines.size(), 2);
    for (const QString &line : lines)
        EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
    for (const QString &part : c.together)
        EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(),
                                [&](const QString &line) { return line.contains(part); }))
            << part.toStdString() << " in " << lines.join(" | ").toStdString();
    const auto letters = [](QString text) { return text.remove(QLatin1Char(' ')); };
    if (c.whole)
        EXPECT_EQ(letters(lines.join(QString())), letters(c.text)) << lines.join(" | ").toStdString();
    else
        EXPECT_NE(letters(lines.join(QString())), letters(c.text)) << lines.join(" | ").toStdString();
}

const QString stepperAdvice =
    QStringLiteral("Autofocus needs a focuser in stepper mode: turn on \"Treat every "
                   "focuser as a stepper\" under Devices in File ▸ Preferences…");

INSTANTIATE_TEST_SUITE_P(
    Table, StatusLineLines,
    ::testing::Values(
        ShownLinesCase{"ShortMessageOnOneLine", QStringLiteral("Image done"), 40, {"Image done"}, true},
        ShownLinesCase{"SaveFailureOverTwoLines",
                       failure.arg(QStringLiteral("/home/observer/Pictures/2026-12-13/M31")),
                       62,
                       {QStringLiteral("Failed to save image"), QStringLiteral("No space left on device")},
                       true},
        ShownLinesCase{"QuotedSettingNeverSplit",
                       stepperAdvice,
                       70,
                       {QStringLiteral("\"Treat every focuser as a stepper\"")},
                       true},
        ShownLinesCase{"TooLongForTwoLinesCutsTheLast",
                       QStringLiteral("Capturing ") + QString(200, QLatin1Char('w')),
                       40,
                       {QStringLiteral("Capturing")},
                       false}),
    CaseName());

// The folder question of Capture hides the sequencer's panel while it is open and shows it again,
// but only when it was in view: the bottom panel the observer was looking at stays in front.
TEST_F(ShellTest, CaptureLeavesTheBottomPanelInViewInFront) {
    TimeScale fast(0.02);
    standardDefaults().setBoolForKey(true, QStringLiteral("useSimulator"));
    QBMainWindow window;
    QKCameraController &camera = *window.cameraController();
    camera.initialize();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(waitUntil([&] { return camera.ui->cameraPopup->count() > 1; }));
    camera.ui->cameraPopup->setCurrentIndex(1);
    camera.cameraSelected(camera.ui->cameraPopup);
    ASSERT_TRUE(waitUntil([&] { return camera.cameraConnected; }));

    QTabBar *tabs = nullptr;
    for (QTabBar *bar : window.findChildren<QTabBar *>(Qt::FindDirectChildrenOnly))
        if (bar->count() == 4)
            tabs = bar;
    ASSERT_NE(tabs, nullptr);
    const auto front = [&] { return tabs->tabText(tabs->currentIndex()); };
    for (const char *title : {"Batch", "INDI Servers", "Plate Solver", "Sequencer"}) {
        SCOPED_TRACE(title);
        for (QDockWidget *dock : window.findChildren<QDockWidget *>())
            if (dock->windowTitle() == QLatin1String(title))
                dock->raise();
        processEventsFor(20);
        ASSERT_EQ(front(), QLatin1String(title));
        bool sequencerHidden = false;
        camera.folderQuestion = [&](const QString &, std::function<void(std::optional<QString>)> done) {
            sequencerHidden = !window.sequencerController()->panel()->isVisible();
            done(std::nullopt);
        };
        camera.captureAction();
        processEventsFor(20);
        // The sequencer in front makes way for the question; any other panel stays where it is.
        EXPECT_EQ(sequencerHidden, QLatin1String(title) == QLatin1String("Sequencer"));
        EXPECT_EQ(front(), QLatin1String(title));
    }
    window.delegate()->applicationWillTerminate();
}

// The main window's Camera menu holds the camera panel's seven commands; each does what the panel's
// control does, and is enabled when that control is. Dither and Suspend Guiding exist only here.
TEST_F(ShellTest, CameraMenuReachesEveryCameraCommand) {
    TimeScale fast(0.02);
    for (const char *key : {"useSX", "useAtik", "useASI", "useQSI", "useFLI", "useShoestring"})
        standardDefaults().setBoolForKey(false, QString::fromLatin1(key));
    standardDefaults().setBoolForKey(true, QStringLiteral("useSimulator"));
    standardDefaults().setBoolForKey(true, QStringLiteral("useStepperMode")); // auto-focus needs it
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());

    QBMainWindow window;
    QKCameraController &camera = *window.cameraController();
    QKFocuserController &focuser = *window.focuserController();
    camera.folderQuestion = [&folder](const QString &, std::function<void(std::optional<QString>)> done) {
        done(folder.path());
    };
    camera.initialize();
    focuser.initialize();
    window.show();

    QMenu *menu = nullptr;
    for (QAction *entry : window.menuBar()->actions())
        if (entry->menu() && entry->text().remove(QLatin1Char('&')) == QLatin1String("Camera"))
            menu = entry->menu();
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    for (QAction *entry : menu->actions())
        if (!entry->isSeparator())
            titles << entry->text();
    EXPECT_EQ(titles,
              (QStringList{"Preview", "Focus", "Capture", "Dither", "Suspend Guiding", "Abort", "Frame"}));
    const auto command = [menu](const char *title) {
        for (QAction *entry : menu->actions())
            if (entry->text() == QLatin1String(title))
                return entry;
        ADD_FAILURE() << "no " << title;
        return new QAction(menu);
    };
    // The commands follow the panel's own buttons.
    const auto followsThePanel = [&] {
        EXPECT_EQ(command("Preview")->isEnabled(), camera.ui->previewSegment->isEnabled());
        EXPECT_EQ(command("Focus")->isEnabled(), camera.ui->focusSegment->isEnabled());
        EXPECT_EQ(command("Capture")->isEnabled(), camera.ui->captureSegment->isEnabled());
        EXPECT_EQ(command("Abort")->isEnabled(), camera.ui->abortButton->isEnabled());
        EXPECT_EQ(command("Frame")->isEnabled(), camera.ui->frameButton->isEnabled());
    };

    // Without a camera nothing can run.
    for (const char *title : {"Preview", "Focus", "Capture", "Abort", "Frame"})
        EXPECT_FALSE(command(title)->isEnabled()) << title;
    followsThePanel();

    // Dither and Suspend Guiding are offered only while the guiding link is open; then they switch
    // on and off and are remembered.
    for (const bool linked : {false, true}) {
        window.guider()->setConnected(linked);
        EXPECT_EQ(command("Dither")->isEnabled(), linked);
        EXPECT_EQ(command("Suspend Guiding")->isEnabled(), linked);
    }
    for (const auto &[title, key] :
         {std::pair{"Dither", "dither"}, std::pair{"Suspend Guiding", "suspendGuiding"}}) {
        SCOPED_TRACE(title);
        const bool was = command(title)->isChecked();
        command(title)->trigger();
        EXPECT_NE(command(title)->isChecked(), was);
        EXPECT_EQ(standardDefaults().integerForKey(QString::fromLatin1(key)), was ? 0 : 1);
        command(title)->trigger();
        EXPECT_EQ(command(title)->isChecked(), was);
        EXPECT_EQ(standardDefaults().integerForKey(QString::fromLatin1(key)), was ? 1 : 0);
    }
    window.guider()->setConnected(false);

    ASSERT_TRUE(waitUntil([&] { return camera.ui->cameraPopup->count() > 1; }));
    camera.ui->cameraPopup->setCurrentIndex(1);
    camera.cameraSelected(camera.ui->cameraPopup);
    ASSERT_TRUE(waitUntil([&] { return camera.cameraConnected; }));
    EXPECT_TRUE(command("Preview")->isEnabled());
    EXPECT_TRUE(command("Capture")->isEnabled());
    EXPECT_FALSE(command("Abort")->isEnabled());
    followsThePanel();

    // The simulator answers every abort with an empty frame at its next pass, also when the loop's
    // last frame came first and ended it; what starts before that would end there.
    auto abortSettles = [&] {
        return waitUntil([&] {
            return camera.session().remainingCount() == 0 &&
                   window.cameraStatus()->lastMessage() == QStringLiteral("Aborted");
        });
    };

    // Preview loops until Abort.
    command("Preview")->trigger();
    EXPECT_EQ(camera.session().remainingCount(), -1);
    EXPECT_TRUE(command("Abort")->isEnabled());
    EXPECT_FALSE(command("Preview")->isEnabled());
    followsThePanel();
    ASSERT_TRUE(waitUntil([&] { return window.imageController()->current != nullptr; }));
    command("Abort")->trigger();
    ASSERT_TRUE(abortSettles());
    followsThePanel();

    // Frame, once a frame is shown: back to the whole sensor.
    ASSERT_TRUE(waitUntil([&] { return command("Frame")->isEnabled(); }));
    command("Frame")->trigger();
    EXPECT_EQ(window.cameraStatus()->lastMessage(), QStringLiteral("Reset frame"));

    // Focus, with a focuser connected and a star marked: the auto-focus loop runs until Abort.
    ASSERT_TRUE(waitUntil([&] { return focuser.focuserPopup()->count() > 1; }));
    focuser.focuserPopup()->setCurrentIndex(1);
    focuser.focuserSelected(focuser.focuserPopup());
    ASSERT_TRUE(waitUntil([&] { return focuser.focuserConnected; }));
    window.imageController()->marker = FITSStar{};
    camera.updateControls();
    ASSERT_TRUE(command("Focus")->isEnabled());
    followsThePanel();
    command("Focus")->trigger();
    EXPECT_TRUE(camera.session().isFocusing());
    EXPECT_EQ(camera.session().remainingCount(), -1);
    command("Abort")->trigger();
    ASSERT_TRUE(abortSettles());

    // Capture: a batch of the count field's frames into the chosen folder.
    camera.ui->countCombo->setEditText(QStringLiteral("2"));
    camera.ui->durationCombo->setEditText(QStringLiteral("0.01"));
    camera.ui->timeLapseCombo->setEditText(QStringLiteral("0"));
    command("Capture")->trigger();
    EXPECT_FALSE(command("Capture")->isEnabled());
    followsThePanel();
    ASSERT_TRUE(waitUntil([&] { return camera.session().remainingCount() == 0; }));
    EXPECT_EQ(QDir(folder.path()).entryList({QStringLiteral("*.fits")}).size(), 2);
    followsThePanel();
    EXPECT_TRUE(window.close());
}

// Each row is one start of the application with the settings the earlier rows left behind.
TEST_F(ShellTest, LaunchHandlesTheFirstLaunchOfEachVersionThenStartsThePanelsInOrder) {
    struct Launch {
        const char *version;
        bool first;
    };
    const Launch launches[] = {{"1.0", true}, {"1.0", false}, {"1.1", true}, {"1.0", false}, {"1.1", false}};

    for (const Launch &launch : launches) {
        SCOPED_TRACE(std::string("version ") + launch.version + (launch.first ? ", first" : ", again"));
        QCoreApplication::setApplicationVersion(QString::fromLatin1(launch.version));
        QBMainWindow window;
        QBApplicationDelegate *delegate = window.delegate();
        QStringList calls;
        delegate->callObserver = [&calls](const QString &call) { calls << call; };
        size_t wheelDriversWhileWhatsNew = 99, focuserDriversWhileWhatsNew = 99;
        int whatsNewShown = 0;
        delegate->whatsNewPresenter = [&] {
            ++whatsNewShown;
            wheelDriversWhileWhatsNew = window.filterWheelController()->drivers.size();
            focuserDriversWhileWhatsNew = window.focuserController()->drivers.size();
        };

        delegate->applicationDidFinishLaunching();

        QStringList expected;
        if (launch.first)
            expected << panelCalls(QStringLiteral("loadPreferences")) << QStringLiteral("whatsNew.show")
                     << QStringLiteral("settings.synchronize");
        expected << panelCalls(QStringLiteral("initialize"));
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(whatsNewShown, launch.first ? 1 : 0);
        if (launch.first) {
            // No driver exists until What's New has been closed.
            EXPECT_EQ(wheelDriversWhileWhatsNew, 0u);
            EXPECT_EQ(focuserDriversWhileWhatsNew, 0u);
        }
        // The panels really started, and the first-launch mark is on disk, not only in memory.
        EXPECT_FALSE(window.filterWheelController()->drivers.empty());
        EXPECT_FALSE(window.focuserController()->drivers.empty());
        EXPECT_EQ(window.solverStatus()->lastMessage(), QStringLiteral("Ready"));
        // Read the file itself once the store's writer has written it, as at the application's exit.
        ASSERT_TRUE(standardDefaults().flush());
        QFile onDisk(storeFile);
        ASSERT_TRUE(onDisk.open(QIODevice::ReadOnly));
        EXPECT_TRUE(onDisk.readAll().contains("initialized_" + QByteArray(launch.version) + "=YES"));
    }
}

TEST_F(ShellTest, TerminationShutsTheCameraThenTheFilterWheelThenTheFocuserDown) {
    QBMainWindow window;
    QBApplicationDelegate *delegate = window.delegate();
    delegate->whatsNewPresenter = [] {};
    delegate->applicationDidFinishLaunching();

    QStringList calls;
    delegate->callObserver = [&calls](const QString &call) { calls << call; };
    delegate->applicationWillTerminate();
    EXPECT_EQ(calls, (QStringList{QStringLiteral("camera.shutdown"), QStringLiteral("filterWheel.shutdown"),
                                  QStringLiteral("focuser.shutdown")}));
    EXPECT_EQ(window.filterWheelController()->device, nullptr);
    EXPECT_EQ(window.focuserController()->device, nullptr);
    EXPECT_FALSE(window.filterWheelController()->filterWheelConnected);
}

TEST_F(ShellTest, DevicePanelsCreateTheirDriversInTheFixedOrder) {
    struct Case {
        bool enabled;
        QStringList wheels;
        QStringList focusers;
    };
    const Case cases[] = {
        {true,
         {"Internal Filter Wheel Driver", "Filter Wheel Simulator Driver", "SX Filter Wheel Driver",
          "Atik EFW2 Filter Wheel Driver", "ASI EFW Driver", "FLI Filter Wheel Driver",
          "INDI Filter Wheel Driver"},
         {"Focuser Simulator Driver", "FCUSB Focuser Driver", "INDI Focuser Driver"}},
        {false, {"Internal Filter Wheel Driver", "INDI Filter Wheel Driver"}, {"INDI Focuser Driver"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.enabled ? "every family enabled" : "every family disabled");
        for (const char *key : {"useSimulator", "useSX", "useAtik", "useASI", "useFLI", "useShoestring"})
            standardDefaults().setBoolForKey(c.enabled, QString::fromLatin1(key));
        QKFilterWheelController wheels;
        QKFocuserController focusers;
        wheels.initialize();
        focusers.initialize();
        EXPECT_EQ(driverNames(wheels.drivers), c.wheels);
        EXPECT_EQ(driverNames(focusers.drivers), c.focusers);
    }
}

TEST_F(ShellTest, PanelsOtherPanelsCallAlreadyBehaveSafely) {
    // A frame that cannot be stored is reported as a failure, never as saved.
    QBBatchController batch;
    QKStatusController status;
    batch.statusController = &status;
    EXPECT_FALSE(batch.save(nullptr, dir.filePath(QStringLiteral("IMG_001.fits"))));
    EXPECT_EQ(status.lastMessage(), QStringLiteral("Failed to save image"));

    // The wheel pop-up follows the camera panel's busy flag; without a connected wheel the filter
    // pop-up stays disabled either way.
    QKFilterWheelController wheels;
    for (bool busy : {true, false, true}) {
        wheels.updateControls(busy);
        EXPECT_EQ(wheels.filterWheelPopup()->isEnabled(), !busy);
        EXPECT_FALSE(wheels.filterPopup()->isEnabled());
    }
    wheels.filterWheelConnected = true;
    wheels.updateControls(false);
    EXPECT_TRUE(wheels.filterPopup()->isEnabled());
    wheels.isMoving = true;
    wheels.updateControls(false);
    EXPECT_FALSE(wheels.filterPopup()->isEnabled());
}

namespace {

// The simulated focuser's position lives as long as the process, and the simulated camera blurs
// every frame by one pass of a 3 x 3 mean per step away from focus. A test that moved the focuser
// (the INDI server's MOVE leaves it 250 steps out, seconds of blurring a frame) would hand the
// later tests of its shard a camera whose batches outlast their bounds on a busy machine. Each
// test starts with the focuser at focus, as in a process of its own.
class SimulatedFocuserAtFocus : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { simulatorFocusOffset = 0; }
};

} // namespace

int main(int argc, char **argv) {
    const PrivateHome home;
    // Offscreen, with the screens a caller configured for it (the laptop-screen tests).
    if (!qgetenv("QT_QPA_PLATFORM").startsWith("offscreen"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quillbarrow"));
    QApplication::setApplicationName(QStringLiteral("quillbarrow_tests"));
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SimulatedFocuserAtFocus);
    const int result = RUN_ALL_TESTS();
    // Device jobs a test left running (a simulated frame being drawn) end before the application.
    waitBackgroundIdle(10000);
    return result;
}
