// The main window and the help windows on a laptop screen (1366 x 768): the window fits, and every
// control of every panel lies on the screen, wholly visible once its panel is shown and scrolled to
// it; what the panels say there is shown whole, and before it is too late. The simulated camera,
// filter wheel and focuser are connected, so the panels show what they show at work (the
// sequencer's binning entries among them).
//
// These tests need a screen of that size. CTest runs them as "quillbarrow_fits_a_laptop_screen",
// under Qt's offscreen platform configured with one 1366 x 768 screen (laptop_screen.json); under
// any other screen they are skipped.

#include "Common/QKStatusController.h"
#include "Common/QKUserDefaults.h"
#include "QBTestSupport.h"
#include "Quillbarrow/QBApplicationDelegate.h"
#include "Quillbarrow/QBHelpViewer.h"
#include "Quillbarrow/QBINDIController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBMainWindow.h"
#include "Quillbarrow/QBPreferencesSheet.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKSequencerController.h"
#include "Quillbarrow/QKStatusLabel.h"
#include "ui_QBINDIController.h"
#include "ui_QBPreferences.h"
#include "ui_QKCameraController.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabBar>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <iostream>
#include <optional>

namespace {

const QSize laptopScreen(1366, 768);

bool onLaptopScreen() {
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen && screen->geometry().size() == laptopScreen;
}

QString describe(const QWidget *widget) {
    QString text = QString::fromLatin1(widget->metaObject()->className()) + u' ' + widget->objectName();
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
        text += QStringLiteral(" \"%1\"").arg(button->text());
    return text;
}

QRect globalRect(const QWidget *widget) {
    return {widget->mapToGlobal(QPoint(0, 0)), widget->size()};
}

// True when `widget` is a part of a bigger control of `panel`: the line edit of an editable combo
// box, the headers and scroll bars of a table, the scroll bars of the image window's picture.
bool partOfAControl(const QWidget *widget, const QWidget *panel) {
    for (const QWidget *parent = widget->parentWidget(); parent && parent != panel;
         parent = parent->parentWidget())
        if (qobject_cast<const QComboBox *>(parent) || qobject_cast<const QAbstractScrollArea *>(parent))
            return true;
    return false;
}

// The controls of a panel: what the observer clicks, types into or drags.
QList<QWidget *> controlsOf(QWidget *panel) {
    QList<QWidget *> controls;
    for (QWidget *widget : panel->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(panel) || partOfAControl(widget, panel))
            continue;
        if (qobject_cast<QAbstractButton *>(widget) || qobject_cast<QComboBox *>(widget) ||
            qobject_cast<QLineEdit *>(widget) || qobject_cast<QAbstractSlider *>(widget) ||
            qobject_cast<QAbstractSpinBox *>(widget) || qobject_cast<QAbstractItemView *>(widget))
            controls << widget;
    }
    return controls;
}

// Scrolls every scroll area around `control` until the whole control shows, as the observer would
// with the scroll bars. (QScrollArea::ensureWidgetVisible would bring only a text field's cursor
// into view, which leaves the bottom of a field cut off.)
void scrollTo(QWidget *control) {
    for (QWidget *parent = control->parentWidget(); parent; parent = parent->parentWidget()) {
        auto *scroll = qobject_cast<QScrollArea *>(parent);
        if (!scroll || !scroll->widget() || !scroll->widget()->isAncestorOf(control))
            continue;
        const QRect inside(control->mapTo(scroll->widget(), QPoint(0, 0)), control->size());
        const QSize view = scroll->viewport()->size();
        const auto bringIn = [](QScrollBar *bar, int start, int end, int length) {
            if (start < bar->value())
                bar->setValue(start);
            else if (end > bar->value() + length)
                bar->setValue(end - length);
        };
        bringIn(scroll->horizontalScrollBar(), inside.left(), inside.left() + inside.width(), view.width());
        bringIn(scroll->verticalScrollBar(), inside.top(), inside.top() + inside.height(), view.height());
    }
    QCoreApplication::processEvents();
}

// Each control of `panel` lies on the screen and is wholly visible, not clipped by the window or a
// scroll area, once scrolled to. An empty text when all are.
QString unreachableControls(QWidget *panel, const QRect &screen) {
    QString problems;
    const QList<QWidget *> controls = controlsOf(panel);
    if (controls.isEmpty())
        return QStringLiteral("no controls found");
    for (QWidget *control : controls) {
        scrollTo(control);
        const QRect shown = globalRect(control);
        const bool onScreen = screen.contains(shown);
        // Reachable: on the screen and, once scrolled to, shown whole.
        const QRect visible = control->visibleRegion().boundingRect();
        const bool whole = visible.size() == control->size();
        if (!onScreen || !whole)
            problems += describe(control) + QStringLiteral(" at %1,%2 %3x%4%5; ")
                                                .arg(shown.x())
                                                .arg(shown.y())
                                                .arg(shown.width())
                                                .arg(shown.height())
                                                .arg(onScreen ? QStringLiteral(" is cut off")
                                                              : QStringLiteral(" is off the screen"));
    }
    return problems;
}

// A status line's text without its line breaks and blanks: the same words wherever the lines break.
QString letters(QString text) {
    return text.remove(QLatin1Char('\n')).remove(QLatin1Char(' '));
}

// The status line under `panel` (the label beside the scroll area the window puts it in).
QKStatusLabel *statusLineOf(QWidget *panel) {
    for (QWidget *parent = panel->parentWidget(); parent; parent = parent->parentWidget())
        if (auto *line = parent->findChild<QKStatusLabel *>(QString(), Qt::FindDirectChildrenOnly))
            return line;
    return nullptr;
}

// The scroll area a bottom panel lies in, its dock raised.
QScrollArea *raiseDockOf(QBMainWindow &window, QWidget *panel) {
    for (QDockWidget *dock : window.findChildren<QDockWidget *>()) {
        if (!dock->widget()->isAncestorOf(panel))
            continue;
        dock->raise();
        QCoreApplication::processEvents();
        return dock->widget()->findChild<QScrollArea *>(QString(), Qt::FindDirectChildrenOnly);
    }
    return nullptr;
}

// Shows the window and connects the simulated camera, filter wheel and focuser, as at work.
void openWithSimulators(QBMainWindow &window) {
    window.delegate()->whatsNewPresenter = [] {};
    window.delegate()->applicationDidFinishLaunching();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QKCameraController *camera = window.cameraController();
    ASSERT_TRUE(waitUntil([&] { return camera->ui->cameraPopup->count() >= 2; }));
    camera->ui->cameraPopup->setCurrentIndex(1);
    emit camera->ui->cameraPopup->activated(1);
    ASSERT_TRUE(waitUntil([&] { return camera->cameraConnected; }));
    QKFilterWheelController *wheel = window.filterWheelController();
    ASSERT_TRUE(waitUntil([&] { return wheel->filterWheelPopup()->count() >= 2; }));
    wheel->filterWheelPopup()->setCurrentIndex(1);
    emit wheel->filterWheelPopup()->activated(1);
    QKFocuserController *focuser = window.focuserController();
    ASSERT_TRUE(waitUntil([&] { return focuser->focuserPopup()->count() >= 2; }));
    focuser->focuserPopup()->setCurrentIndex(1);
    focuser->focuserSelected();
    ASSERT_TRUE(waitUntil([&] { return wheel->filterWheelConnected && focuser->focuserConnected; }));
    processEventsFor(50);
}

// The laptop-screen tests, skipped under any other screen. Those of the main window open it through
// openWindow(); the settings, the time scale and the window last until the test has ended.
class LaptopScreen : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onLaptopScreen())
            GTEST_SKIP()
                << "needs a 1366 x 768 screen (the CTest quillbarrow_fits_a_laptop_screen gives one)";
    }
    void TearDown() override {
        mainWindow.reset();
        fast.reset();
        settings.reset();
    }

    // The main window under temporary settings and a fast time scale, opened with the simulated
    // camera, filter wheel and focuser connected.
    void openWindow() {
        settings.emplace();
        fast.emplace(0.01);
        standardDefaults().setBoolForKey(true, QStringLiteral("useSimulator"));
        mainWindow.emplace();
        openWithSimulators(*mainWindow);
    }

    std::optional<TemporarySettings> settings;
    std::optional<TimeScale> fast;
    std::optional<QBMainWindow> mainWindow;
};

} // namespace

TEST_F(LaptopScreen, MainWindowFitsAndEveryPanelsControlsLieOnTheScreen) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    QBMainWindow &window = *mainWindow;
    QKCameraController *camera = window.cameraController();
    QKFilterWheelController *wheel = window.filterWheelController();
    QKFocuserController *focuser = window.focuserController();

    const QRect screen = window.screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(window.frameGeometry()))
        << window.frameGeometry().x() << "," << window.frameGeometry().y() << " "
        << window.frameGeometry().width() << "x" << window.frameGeometry().height();
    for (QWidget *bar :
         {static_cast<QWidget *>(window.menuBar()), static_cast<QWidget *>(window.statusBar())})
        EXPECT_TRUE(screen.contains(globalRect(bar))) << describe(bar).toStdString();

    // The panels beside the image, and each tab of the bottom panels in turn.
    for (QWidget *panel :
         {camera->panel(), window.imageController()->panel(), wheel->panel(), focuser->panel()}) {
        SCOPED_TRACE(panel->windowTitle().toStdString());
        EXPECT_EQ(unreachableControls(panel, screen).toStdString(), "");
    }
    const QList<QTabBar *> tabBars = window.findChildren<QTabBar *>(Qt::FindDirectChildrenOnly);
    ASSERT_FALSE(tabBars.isEmpty());
    QStringList tabs;
    for (QTabBar *bar : tabBars) {
        for (int i = 0; i < bar->count(); ++i) {
            tabs << bar->tabText(i);
            EXPECT_TRUE(
                screen.contains(QRect(bar->mapToGlobal(bar->tabRect(i).topLeft()), bar->tabRect(i).size())))
                << bar->tabText(i).toStdString();
        }
    }
    EXPECT_EQ(tabs, (QStringList{"Sequencer", "Batch", "Plate Solver", "INDI Servers"}));
    for (QDockWidget *dock : window.findChildren<QDockWidget *>()) {
        if (window.dockWidgetArea(dock) != Qt::BottomDockWidgetArea)
            continue;
        SCOPED_TRACE(dock->windowTitle().toStdString());
        dock->raise();
        processEventsFor(20);
        // The panel in the dock, under the scroll area the window puts it in.
        auto *scroll = dock->widget()->findChild<QScrollArea *>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_NE(scroll, nullptr);
        EXPECT_EQ(unreachableControls(scroll->widget(), screen).toStdString(), "");
    }

    // The bottom panels' main buttons are in view at once, or one page down, and never to the side:
    // the bottom panels get room for them on a laptop screen.
    struct MainButton {
        const char *panel;
        const char *button;
    };
    const MainButton mainButtons[] = {
        {"Sequencer", "executeButton"},        {"Plate Solver", "solveButton"}, {"Batch", "previousButton"},
        {"Batch", "showInFinderButton"},       {"Batch", "nextButton"},         {"INDI Servers", "addButton"},
        {"INDI Servers", "lanternhallButton"},
    };
    for (const MainButton &main : mainButtons) {
        SCOPED_TRACE(std::string(main.panel) + " " + main.button);
        QDockWidget *dock = nullptr;
        for (QDockWidget *candidate : window.findChildren<QDockWidget *>())
            if (candidate->windowTitle() == QString::fromLatin1(main.panel))
                dock = candidate;
        ASSERT_NE(dock, nullptr);
        dock->raise();
        processEventsFor(20);
        auto *scroll = dock->widget()->findChild<QScrollArea *>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_NE(scroll, nullptr);
        auto *button = scroll->widget()->findChild<QAbstractButton *>(QString::fromLatin1(main.button));
        ASSERT_NE(button, nullptr);
        scroll->horizontalScrollBar()->setValue(0);
        scroll->verticalScrollBar()->setValue(0);
        QCoreApplication::processEvents();
        const QRect place(button->mapTo(scroll->widget(), QPoint(0, 0)), button->size());
        const QSize view = scroll->viewport()->size();
        EXPECT_LE(place.left() + place.width(), view.width());
        EXPECT_LE(place.top() + place.height(), 2 * view.height())
            << "the button ends " << place.top() + place.height() << " points down a view of "
            << view.height();
    }

    // "Start INDI Server…" that cannot start says why in the panel, and the message is in view with
    // the button the observer just pressed, whose message it is.
    {
        QBINDIController *servers = window.indiController();
        QDockWidget *dock = nullptr;
        for (QDockWidget *candidate : window.findChildren<QDockWidget *>())
            if (candidate->widget()->isAncestorOf(servers->panel()))
                dock = candidate;
        ASSERT_NE(dock, nullptr);
        dock->raise();
        processEventsFor(20);
        auto *scroll = dock->widget()->findChild<QScrollArea *>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_NE(scroll, nullptr);
        servers->launcher = [](const QString &, QString *why) {
            *why =
                QStringLiteral("it is not installed on this computer, nor on any folder of the search path");
            return false;
        };
        scrollTo(servers->ui->lanternhallButton);
        QTest::mouseClick(servers->ui->lanternhallButton, Qt::LeftButton);
        ASSERT_FALSE(servers->ui->messageText->text().isEmpty());
        const auto inView = [&](QWidget *widget) {
            const QRect place(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
            return scroll->viewport()->rect().contains(place);
        };
        EXPECT_TRUE(waitUntil([&] { return inView(servers->ui->messageText); }))
            << "message at " << servers->ui->messageText->mapTo(scroll->viewport(), QPoint(0, 0)).y()
            << " height " << servers->ui->messageText->height() << " in a view of "
            << scroll->viewport()->height();
        processEventsFor(50); // and it stays there once the panel has settled
        EXPECT_TRUE(inView(servers->ui->messageText));
        EXPECT_TRUE(inView(servers->ui->lanternhallButton));
    }

    // The sequencer's binning column shows the camera's binnings in full ("Binning 2 x 2").
    QKSequencerController *sequencer = window.sequencerController();
    for (QDockWidget *dock : window.findChildren<QDockWidget *>())
        if (dock->widget()->isAncestorOf(sequencer->panel()))
            dock->raise();
    sequencer->updateControls(nullptr);
    processEventsFor(20);
    for (QComboBox *popup : sequencer->binningPopups) {
        ASSERT_GE(popup->findText(QStringLiteral("Binning 2 x 2")), 0);
        const int textWidth = popup->fontMetrics().horizontalAdvance(QStringLiteral("Binning 2 x 2"));
        EXPECT_GT(popup->sizeHint().width(), textWidth); // it asks for room for its longest entry
        EXPECT_GE(popup->width(), popup->sizeHint().width()) << "and gets it";
    }
    camera->abortAction();
    window.delegate()->applicationWillTerminate();
}

// What the camera panel's status line says on a laptop screen, whole: a disk too small for a frame,
// refused before the exposure; a failed save's folder and reason; an auto-focus run refused outside
// stepper mode, naming the preference as the preferences sheet does.
TEST_F(LaptopScreen, CameraStatusLineSaysWhyInFull) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    QBMainWindow &window = *mainWindow;
    QKCameraController *camera = window.cameraController();
    QKStatusLabel *line = statusLineOf(camera->panel());
    ASSERT_NE(line, nullptr);
    const auto shown = [line] { return line->shownLines().join(QLatin1Char('\n')); };

    // A disk of 16 kB: Capture is refused before the camera exposes, saying what the disk holds.
    {
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QString folder = root.filePath(QStringLiteral("2026-12-13/M31"));
        QDir().mkpath(folder);
        if (QProcess::execute(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=16k", "tmpfs", folder}) !=
            0) {
            std::cout << "[ SKIPPED  ] the full disk: no small disk can be mounted here" << std::endl;
        } else {
            camera->session().setFolder(folder);
            camera->session().setSelectFolder(false);
            camera->captureAction();
            processEventsFor(20);
            EXPECT_FALSE(camera->session().isExposing());
            EXPECT_EQ(camera->session().remainingCount(), 0);
            EXPECT_TRUE(QRegularExpression(
                            QStringLiteral("^Cannot save images in ") + QRegularExpression::escape(folder) +
                            QStringLiteral(": the disk holds 16 kB, a frame needs [0-9.]+ MB$"))
                            .match(line->text())
                            .hasMatch())
                << line->text().toStdString();
            // Every word of it is on the line.
            EXPECT_EQ(QString(shown()).remove(QLatin1Char('\n')).remove(QLatin1Char(' ')),
                      QString(line->text()).remove(QLatin1Char(' ')))
                << shown().toStdString();
            QProcess::execute(QStringLiteral("umount"), {folder});
        }
    }

    // A failed save keeps what happened, the folder and the reason readable.
    const QString folder = QStringLiteral("/home/observer/Pictures/2026-12-13/M31");
    window.cameraController()->statusController->message(
        QStringLiteral("Failed to save image: %@"), {QStringLiteral("Cannot write M31_001.fits in ") +
                                                     folder + QStringLiteral(": No space left on device")});
    processEventsFor(20);
    const QString saveFailure = shown();
    EXPECT_TRUE(saveFailure.startsWith(QStringLiteral("Failed"))) << saveFailure.toStdString();
    // Word for word, wherever the lines break (spaces aside).
    EXPECT_TRUE(letters(saveFailure).contains(letters(folder + QStringLiteral(": No space left on device"))))
        << saveFailure.toStdString();

    // Focus with the simulated focuser, which moves for a time: refused, and the camera's line says
    // why instead of "Autofocus started".
    camera->focusAction();
    processEventsFor(20);
    EXPECT_FALSE(camera->session().isFocusing());
    EXPECT_EQ(camera->session().remainingCount(), 0);
    const QString refusal = shown();
    EXPECT_TRUE(refusal.startsWith(QStringLiteral("Autofocus needs a focuser in stepper mode")))
        << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(QStringLiteral("\"Treat every focuser as a stepper\"")))
        << refusal.toStdString();
    EXPECT_TRUE(letters(refusal).contains(QStringLiteral("File▸Preferences…"))) << refusal.toStdString();
    window.delegate()->applicationWillTerminate();
}

// The help windows open wholly on the screen, title bar room included, whatever their document.
TEST_F(LaptopScreen, HelpWindowsOpenWhollyOnTheScreen) {
    TemporarySettings settings;
    QBHelpViewer viewer;
    for (const char *name : {"GettingStarted", "PremiersPas", "WhatsNew"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(viewer.showDocument(QString::fromLatin1(name)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer.window()));
        const QRect screen = viewer.window()->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(viewer.window()->frameGeometry()));
        // Room left for a title bar a window manager may add.
        EXPECT_LE(viewer.window()->frameGeometry().height() + viewer.window()->fontMetrics().height(),
                  screen.height());
    }
}

// The INDI servers panel with two servers listed: the list takes the room the rest leaves and
// scrolls, so the fields, Add and Remove, the message line and the launch buttons are in view at
// once, and so is the list. Enter in the port field adds. After Remove nothing is selected and
// Remove is disabled, through the reloads that follow, so a second click removes no server unseen.
TEST_F(LaptopScreen, INDIServersPanelKeepsItsControlsInViewWithServersListed) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    QBMainWindow &window = *mainWindow;
    QBINDIController *servers = window.indiController();
    Ui::QBINDIController &ui = *servers->ui;
    QTableWidget *table = ui.serversView;
    QScrollArea *scroll = raiseDockOf(window, servers->panel());
    ASSERT_NE(scroll, nullptr);
    // The reloads the manager posts (at a removal, and when a connection ends), counted.
    const auto reloads = std::make_shared<int>(0);
    const std::function<void()> reload = servers->reloadHandler;
    servers->reloadHandler = [reload, reloads] {
        reload();
        ++*reloads;
    };

    QTcpServer first, second;
    ASSERT_TRUE(first.listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(second.listen(QHostAddress::LocalHost, 0));
    ui.hostText->setText(QStringLiteral("127.0.0.1"));
    ui.portText->setText(QString::number(first.serverPort()));
    QTest::mouseClick(ui.addButton, Qt::LeftButton);
    ui.portText->setText(QString::number(second.serverPort()));
    QTest::keyClick(ui.portText, Qt::Key_Return);
    ASSERT_EQ(table->rowCount(), 2) << "Enter in the port field adds";
    EXPECT_EQ(table->item(1, 1)->text(), QString::number(second.serverPort()));
    ASSERT_TRUE(waitUntil([&] { return servers->clients().size() == 2; }));
    // A refused Add, so the message line has something to say.
    ui.portText->setText(QStringLiteral("99999"));
    QTest::mouseClick(ui.addButton, Qt::LeftButton);
    ASSERT_EQ(ui.messageText->text(), QStringLiteral("99999 is not a TCP port"));

    const auto place = [&](QWidget *widget) {
        return QRect(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
    };
    const auto outOfView = [&] {
        QStringList out;
        for (QWidget *widget :
             std::initializer_list<QWidget *>{table, ui.hostText, ui.portText, ui.addButton, ui.removeButton,
                                              ui.messageText, ui.lanternhallButton, ui.lanterndeskButton})
            if (!widget->isVisible() || !scroll->viewport()->rect().contains(place(widget)))
                out << describe(widget);
        // The list shows its first row whole.
        if (!table->viewport()->rect().contains(table->visualItemRect(table->item(0, 0))))
            out << QStringLiteral("the list's first row");
        return out.join(QStringLiteral(", "));
    };
    EXPECT_TRUE(waitUntil([&] { return outOfView().isEmpty(); }))
        << outOfView().toStdString() << " out of a view " << scroll->viewport()->height() << " high";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest); // and so it stays
    EXPECT_EQ(outOfView().toStdString(), "");
    for (QWidget *widget :
         std::initializer_list<QWidget *>{ui.removeButton, ui.messageText, ui.lanternhallButton})
        EXPECT_TRUE(window.screen()->availableGeometry().contains(globalRect(widget)))
            << describe(widget).toStdString();

    // Remove the first server.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualItemRect(table->item(0, 0)).center());
    ASSERT_TRUE(ui.removeButton->isEnabled());
    const int before = *reloads;
    QTest::mouseClick(ui.removeButton, Qt::LeftButton);
    ASSERT_EQ(table->rowCount(), 1);
    // The removal's reload and the end of its connection, then one reload more.
    ASSERT_TRUE(waitUntil([&] { return *reloads > before && servers->clients().size() == 1; }));
    const int seen = *reloads;
    servers->reloadList();
    ASSERT_TRUE(waitUntil([&] { return *reloads > seen; }));
    EXPECT_TRUE(table->selectionModel()->selectedRows().isEmpty());
    EXPECT_FALSE(ui.removeButton->isEnabled());
    QTest::mouseClick(ui.removeButton, Qt::LeftButton);
    ASSERT_EQ(table->rowCount(), 1) << "a second click removed the server that moved up";
    EXPECT_EQ(table->item(0, 1)->text(), QString::number(second.serverPort()));
    EXPECT_EQ(servers->clients().size(), 1u);
    EXPECT_EQ(outOfView().toStdString(), "");
    servers->reloadHandler = reload;
    window.delegate()->applicationWillTerminate();
}

// A refused cooler set point gives the field back to the set point in force, and the camera's line
// says why.
TEST_F(LaptopScreen, CoolerFieldShowsTheSetPointInForceAfterARefusal) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    QBMainWindow &window = *mainWindow;
    QKCameraController *camera = window.cameraController();
    QKStatusLabel *line = statusLineOf(camera->panel());
    ASSERT_NE(line, nullptr);
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QLineEdit *field = camera->ui->coolerCombo->lineEdit();
    ASSERT_TRUE(camera->ui->coolerCombo->isEnabled());
    // Typed, then left with Tab, as the observer does.
    const auto typeAndLeave = [&](const QString &text) {
        scrollTo(field);
        field->setFocus();
        EXPECT_TRUE(waitUntil([&] { return field->hasFocus(); }));
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Tab);
    };
    typeAndLeave(QStringLiteral("-20"));
    ASSERT_TRUE(waitUntil([&] { return line->text() == QStringLiteral("Cool down to -20 °C"); }))
        << line->text().toStdString();
    struct Refused {
        const char *typed;
        const char *said;
    };
    for (const Refused &refused :
         {Refused{"-300", "Cooler set point must lie between -100 °C and 50 °C, not -300 °C"},
          Refused{"cold", "Cooler set point must be Off or a temperature, not cold"}}) {
        SCOPED_TRACE(refused.typed);
        typeAndLeave(QString::fromUtf8(refused.typed));
        EXPECT_TRUE(waitUntil([&] { return line->text() == QString::fromUtf8(refused.said); }))
            << line->text().toStdString();
        EXPECT_EQ(camera->ui->coolerCombo->currentText(), QStringLiteral("-20"));
    }
    window.delegate()->applicationWillTerminate();
}

// The focuser's line shows the refusal of an auto-focus run outside stepper mode whole, and it and
// the camera's line (where Focus was pressed) let it go once the preference it names is turned on.
TEST_F(LaptopScreen, FocuserLineShowsTheAutofocusRefusalWholeUntilTheSettingIsOn) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    QBMainWindow &window = *mainWindow;
    QKFocuserController *focuser = window.focuserController();
    QKStatusLabel *line = statusLineOf(focuser->panel());
    QKStatusLabel *cameraLine = statusLineOf(window.cameraController()->panel());
    ASSERT_NE(line, nullptr);
    ASSERT_NE(cameraLine, nullptr);
    window.cameraController()->focusAction();
    const auto refused = [](QKStatusLabel *label) {
        return label->text().startsWith(QStringLiteral("Autofocus needs a focuser in stepper mode"));
    };
    ASSERT_TRUE(waitUntil([&] { return refused(line) && refused(cameraLine); }))
        << line->text().toStdString() << " | " << cameraLine->text().toStdString();
    EXPECT_EQ(letters(line->shownLines().join(QLatin1Char('\n'))), letters(line->text()))
        << line->shownLines().join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(window.screen()->availableGeometry().contains(globalRect(line)));

    window.delegate()->preferences(nullptr);
    window.preferenceSheet()->ui->useStepperMode->setChecked(true);
    window.delegate()->preferencesOK(nullptr);
    EXPECT_TRUE(waitUntil([&] { return line->text().isEmpty(); })) << line->text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !refused(cameraLine); })) << cameraLine->text().toStdString();
    window.delegate()->applicationWillTerminate();
}

// When a frame's name and all its 99 numbered names exist, Capture says so before the exposure, as
// for a full disk: at the start of a batch, and before a later frame of it.
TEST_F(LaptopScreen, CaptureSaysBeforeTheExposureThatNoFileNameIsFree) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    QBMainWindow &window = *mainWindow;
    QKCameraController *camera = window.cameraController();
    QKStatusLabel *line = statusLineOf(camera->panel());
    ASSERT_NE(line, nullptr);
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir folder(root.path());
    camera->session().setFolder(folder.path());
    camera->session().setSelectFolder(false);
    camera->ui->countCombo->setEditText(QStringLiteral("2"));
    camera->ui->durationCombo->setEditText(QStringLiteral("1"));
    camera->ui->timeLapseCombo->setEditText(QStringLiteral("0"));
    camera->ui->nameText->setText(QStringLiteral("M31"));
    const auto frames = [&] { return folder.entryList({QStringLiteral("*.fits")}, QDir::Files, QDir::Name); };
    const auto ended = [&] {
        return camera->session().remainingCount() == 0 && !camera->session().isExposing();
    };

    // A first batch gives the names its two frames take.
    camera->captureAction();
    ASSERT_TRUE(waitUntil([&] { return ended() && frames().size() == 2; })) << line->text().toStdString();
    const QStringList names = frames();
    const auto base = [](const QString &name) { return name.chopped(int(QStringLiteral(".fits").size())); };
    const auto takeEveryName = [&](const QString &name) {
        for (int i = 1; i <= 99; ++i) {
            QFile file(folder.filePath(base(name) + QString::asprintf("-%03d.fits", i)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    };
    const auto noFreeName = [&](const QString &name) {
        return QStringLiteral("Cannot save images in %1: %2 and %3-001.fits to %3-099.fits all exist")
            .arg(folder.path(), name, base(name));
    };

    // The first frame's names all taken: refused before the camera exposes.
    ASSERT_NO_FATAL_FAILURE(takeEveryName(names[0]));
    camera->captureAction();
    EXPECT_FALSE(camera->session().isExposing());
    EXPECT_EQ(camera->session().remainingCount(), 0);
    EXPECT_EQ(line->text(), noFreeName(names[0]));
    EXPECT_EQ(frames().size(), 2 + 99);

    // Only the second frame's: the first is stored, and the batch ends before the second exposure.
    for (const QString &name : frames()) {
        if (name.startsWith(base(names[0]))) {
            ASSERT_TRUE(folder.remove(name));
        }
    }
    ASSERT_NO_FATAL_FAILURE(takeEveryName(names[1]));
    camera->captureAction();
    ASSERT_TRUE(waitUntil([&] { return ended(); }));
    EXPECT_EQ(line->text(), noFreeName(names[1]));
    EXPECT_TRUE(folder.exists(names[0]));
    EXPECT_EQ(frames().size(), 2 + 99);
    window.delegate()->applicationWillTerminate();
}

// The filter wheel's line, in the narrow dock beside the image, shows whole why a move was given up
// (the wheel's own words, the longest some seventy characters), as the focuser's line beside it does.
TEST_F(LaptopScreen, FilterWheelLineShowsAGivenUpMoveWhole) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    QBMainWindow &window = *mainWindow;
    QKFilterWheelController *wheel = window.filterWheelController();
    QKStatusLabel *line = statusLineOf(wheel->panel());
    ASSERT_NE(line, nullptr);
    for (const char *said : {"Filter wheel did not come to a filter slot: its server reports it busy",
                             "\"Filter Simulator\" stopped at slot 2 and did not reach slot 3",
                             "the filter wheel was lost before it reached Filter #3"}) {
        SCOPED_TRACE(said);
        wheel->statusController->messageText(QString::fromUtf8(said));
        processEventsFor(20);
        EXPECT_EQ(letters(line->shownLines().join(QLatin1Char('\n'))), letters(QString::fromUtf8(said)))
            << line->shownLines().join(QStringLiteral(" | ")).toStdString();
    }
    EXPECT_TRUE(window.screen()->availableGeometry().contains(globalRect(line)));
    window.delegate()->applicationWillTerminate();
}
