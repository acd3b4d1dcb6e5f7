#include "Quillbarrow/QBMainWindow.h"

#include "Common/QKStatusController.h"
#include "Quillbarrow/QBApplicationDelegate.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBHelpViewer.h"
#include "Quillbarrow/QBINDIController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBPreferencesSheet.h"
#include "Quillbarrow/QBServer.h"
#include "Quillbarrow/QBSolverController.h"
#include "Quillbarrow/QBWindowPlacement.h"
#include "Quillbarrow/QFClient.h"
#include "Quillbarrow/QHClient.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKSequencerController.h"
#include "Quillbarrow/QKStatusLabel.h"
#include "Quillbarrow/QKWhatsNew.h"
#include "Quillbarrow/VersionCheck.h"
#include "ui_QBImageController.h"
#include "ui_QBPreferences.h"
#include "ui_QKCameraController.h"

#include <QDialogButtonBox>

#include <QCoreApplication>
#include <QDockWidget>
#include <QLabel>
#include <QMenuBar>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

QBMainWindow::QBMainWindow(QWidget *parent)
    : QMainWindow(parent), cameraStatus_(std::make_unique<QKStatusController>()),
      filterWheelStatus_(std::make_unique<QKStatusController>()),
      focuserStatus_(std::make_unique<QKStatusController>()),
      sequencerStatus_(std::make_unique<QKStatusController>()),
      imageStatus_(std::make_unique<QKStatusController>()),
      batchStatus_(std::make_unique<QKStatusController>()),
      solverStatus_(std::make_unique<QKStatusController>()),
      windowStatus_(std::make_unique<QKStatusController>()), indi_(std::make_unique<QBINDIController>()),
      server_(std::make_unique<QBServer>()), guider_(std::make_unique<QFClient>()),
      telescope_(std::make_unique<QHClient>()), whatsNew_(std::make_unique<QKWhatsNew>()),
      helpViewer_(std::make_unique<QBHelpViewer>()), versionCheck_(std::make_unique<VersionCheck>()),
      camera_(std::make_unique<QKCameraController>()),
      filterWheel_(std::make_unique<QKFilterWheelController>()),
      focuser_(std::make_unique<QKFocuserController>()),
      sequencer_(std::make_unique<QKSequencerController>()), image_(std::make_unique<QBImageController>()),
      batch_(std::make_unique<QBBatchController>()), solver_(std::make_unique<QBSolverController>()),
      delegate_(std::make_unique<QBApplicationDelegate>()) {
    setWindowTitle(QStringLiteral("Quillbarrow"));
    preferenceSheet_ = new QBPreferencesSheet(this);
    connectOutlets();
    server_->serve();
    layOutPanels();
    buildMenus();
    // Roomy where the screen allows it, never larger than the screen.
    resize(1500, 950);
    fitNewWindowOnScreen(this);
    // The frame is what the observer looks at: the bottom panels start low and the image takes the
    // rest (each dock can still be dragged larger; a short bottom panel scrolls). On a short screen
    // they still get room for half of the tallest of them, so that every control, Execute last,
    // is in view or one page down; the image window's statistics scroll beside the picture then.
    const int line = fontMetrics().height();
    int tallest = 0;
    for (QDockWidget *dock : findChildren<QDockWidget *>())
        if (dockWidgetArea(dock) == Qt::BottomDockWidgetArea)
            tallest = std::max(tallest, dock->widget()->sizeHint().height());
    // Half the panel, and its dock's title and status line.
    const int lowest = tallest / 2 + 3 * line;
    const int bottom = std::clamp(height() - image_->panel()->minimumSizeHint().height() - 8 * line, lowest,
                                  std::max(lowest, 260));
    resizeDocks({sequencerDock_}, {bottom}, Qt::Vertical);
}

// The controllers go first (members are destroyed before the window's children), taking their
// panels out of the layout as they go. The INDI server outlives them, so it lets go of them first.
QBMainWindow::~QBMainWindow() {
    server_->cameraController = nullptr;
    server_->filterWheelController = nullptr;
    server_->focuserController = nullptr;
    server_->statusController = nullptr;
    server_->qhClient = nullptr;
}

void QBMainWindow::connectOutlets() {
    camera_->filterWheelController = filterWheel_.get();
    camera_->focuserController = focuser_.get();
    camera_->sequencerController = sequencer_.get();
    camera_->batchController = batch_.get();
    camera_->imageController = image_.get();
    camera_->statusController = cameraStatus_.get();
    camera_->indiController = indi_.get();
    camera_->server = server_.get();
    camera_->qfClient = guider_.get();

    filterWheel_->cameraController = camera_.get();
    filterWheel_->sequencerController = sequencer_.get();
    filterWheel_->statusController = filterWheelStatus_.get();
    filterWheel_->indiController = indi_.get();
    filterWheel_->server = server_.get();

    focuser_->cameraController = camera_.get();
    focuser_->statusController = focuserStatus_.get();
    focuser_->indiController = indi_.get();
    focuser_->server = server_.get();

    sequencer_->cameraController = camera_.get();
    sequencer_->filterWheelController = filterWheel_.get();
    sequencer_->statusController = sequencerStatus_.get();

    image_->cameraController = camera_.get();
    image_->solverController = solver_.get();
    image_->sequencerController = sequencer_.get();
    image_->statusController = imageStatus_.get();

    batch_->imageController = image_.get();
    batch_->statusController = batchStatus_.get();

    solver_->imageController = image_.get();
    solver_->statusController = solverStatus_.get();
    solver_->qhClient = telescope_.get();

    server_->cameraController = camera_.get();
    server_->filterWheelController = filterWheel_.get();
    server_->focuserController = focuser_.get();
    server_->statusController = cameraStatus_.get();
    server_->qhClient = telescope_.get();

    delegate_->window = this;
    delegate_->cameraController = camera_.get();
    delegate_->filterWheelController = filterWheel_.get();
    delegate_->focuserController = focuser_.get();
    delegate_->solverController = solver_.get();
    delegate_->sequencerController = sequencer_.get();
    delegate_->batchController = batch_.get();
    delegate_->imageController = image_.get();
    delegate_->statusController = windowStatus_.get();
    delegate_->indiController = indi_.get();
    delegate_->whatsNew = whatsNew_.get();
    delegate_->helpViewer = helpViewer_.get();
    delegate_->versionCheck = versionCheck_.get();

    versionCheck_->window = this;
    versionCheck_->say = [this](const QString &text) { windowStatus_->messageText(text); };

    delegate_->preferenceSheet = preferenceSheet_;
    const Ui::QBPreferences &ui = *preferenceSheet_->ui;
    delegate_->debayerImages = ui.debayerImages;
    delegate_->debayerOffsetXText = ui.debayerOffsetXText;
    delegate_->debayerOffsetYText = ui.debayerOffsetYText;
    delegate_->encodeTemperature = ui.encodeTemperature;
    delegate_->encodeDuration = ui.encodeDuration;
    delegate_->encodeBinning = ui.encodeBinning;
    delegate_->encodeFilter = ui.encodeFilter;
    delegate_->useFahrenheit = ui.useFahrenheit;
    delegate_->crosshair = ui.crosshair;
    delegate_->hidePanels = ui.hidePanels;
    delegate_->resetImageIndex = ui.resetImageIndex;
    delegate_->set1Radio = ui.set1Radio;
    delegate_->set2Radio = ui.set2Radio;
    delegate_->set1Filter1Text = ui.set1Filter1Text;
    delegate_->set1Filter2Text = ui.set1Filter2Text;
    delegate_->set1Filter3Text = ui.set1Filter3Text;
    delegate_->set1Filter4Text = ui.set1Filter4Text;
    delegate_->set1Filter5Text = ui.set1Filter5Text;
    delegate_->set1Filter6Text = ui.set1Filter6Text;
    delegate_->set1Filter7Text = ui.set1Filter7Text;
    delegate_->set1Filter8Text = ui.set1Filter8Text;
    delegate_->set1Filter9Text = ui.set1Filter9Text;
    delegate_->set2Filter1Text = ui.set2Filter1Text;
    delegate_->set2Filter2Text = ui.set2Filter2Text;
    delegate_->set2Filter3Text = ui.set2Filter3Text;
    delegate_->set2Filter4Text = ui.set2Filter4Text;
    delegate_->set2Filter5Text = ui.set2Filter5Text;
    delegate_->set2Filter6Text = ui.set2Filter6Text;
    delegate_->set2Filter7Text = ui.set2Filter7Text;
    delegate_->set2Filter8Text = ui.set2Filter8Text;
    delegate_->set2Filter9Text = ui.set2Filter9Text;
    delegate_->name1 = ui.name1;
    delegate_->name2 = ui.name2;
    delegate_->name3 = ui.name3;
    delegate_->name4 = ui.name4;
    delegate_->name5 = ui.name5;
    delegate_->name6 = ui.name6;
    delegate_->name7 = ui.name7;
    delegate_->name8 = ui.name8;
    delegate_->name9 = ui.name9;
    delegate_->value1 = ui.value1;
    delegate_->value2 = ui.value2;
    delegate_->value3 = ui.value3;
    delegate_->value4 = ui.value4;
    delegate_->value5 = ui.value5;
    delegate_->value6 = ui.value6;
    delegate_->value7 = ui.value7;
    delegate_->value8 = ui.value8;
    delegate_->value9 = ui.value9;
    delegate_->speedMinText = ui.speedMinText;
    delegate_->speedMaxText = ui.speedMaxText;
    delegate_->useStepperMode = ui.useStepperMode;
    delegate_->useSimulator = ui.useSimulator;
    delegate_->useAtik = ui.useAtik;
    delegate_->useSX = ui.useSX;
    delegate_->useASI = ui.useASI;
    delegate_->useRawASI = ui.useRawASI;
    delegate_->useQSI = ui.useQSI;
    delegate_->useFLI = ui.useFLI;
    delegate_->useShoestring = ui.useShoestring;
    delegate_->useINDIFilterNames = ui.useINDIFilterNames;
    delegate_->useINDILocalUploadMode = ui.useINDILocalUploadMode;
    delegate_->devicePortText = ui.devicePortText;
    delegate_->useDefaultFolder = ui.useDefaultFolder;
    // OK and Cancel go to the delegate; closing the sheet any other way (Escape, its close button)
    // is a Cancel.
    connect(ui.buttonBox, &QDialogButtonBox::accepted, delegate_.get(),
            [this] { delegate_->preferencesOK(preferenceSheet_); });
    connect(ui.buttonBox, &QDialogButtonBox::rejected, preferenceSheet_, &QDialog::reject);
    connect(preferenceSheet_, &QDialog::rejected, delegate_.get(),
            [this] { delegate_->preferencesCancel(preferenceSheet_); });
}

namespace {

// A panel in a scroll area that asks for the panel's whole size but can be made shorter: then it
// scrolls up and down, so every control stays reachable on a small screen. With `keepWidth` the
// panel is never narrower than it needs (the window gives it that width) and never scrolls sideways;
// otherwise it scrolls sideways too. The scroll area has no frame: where there is room it looks like
// the panel alone.
class MainWindowPanelScroll : public QScrollArea {
public:
    MainWindowPanelScroll(QWidget *panel, bool keepWidth) : keepWidth_(keepWidth) {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        if (keepWidth)
            setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWidget(panel);
    }

    QSize sizeHint() const override {
        // QScrollArea would cap the hint at a few dozen characters; the panel asks for its room.
        return widget() ? widget()->sizeHint().expandedTo(minimumSizeHint()) : QScrollArea::sizeHint();
    }

    QSize minimumSizeHint() const override {
        const QSize inner = widget() ? widget()->minimumSizeHint() : QSize();
        const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
        // Room for a few lines of the panel and the scroll bar beside it.
        const int height = std::min(inner.height(), 4 * fontMetrics().height()) + bar;
        const int width =
            keepWidth_ ? inner.width() + bar : std::min(inner.width(), 8 * fontMetrics().height()) + bar;
        return {width, height};
    }

private:
    bool keepWidth_;
};

} // namespace

QWidget *QBMainWindow::withStatusLine(QWidget *panel, QKStatusController *status, PanelScroll scroll,
                                      int lines) {
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new MainWindowPanelScroll(panel, scroll == PanelScroll::Vertical), 1);
    if (status) {
        auto *label = new QKStatusLabel(box, lines);
        layout->addWidget(label);
        status->setStatusText(label);
    }
    return box;
}

void QBMainWindow::layOutPanels() {
    // Every control stays reachable on a laptop screen (1366 x 768): each panel scrolls when it gets
    // less room than it asks for. The image window's picture has its own scroll view and takes the
    // room that is left; the window itself scrolls only when even its statistics do not fit.
    auto *splitter = new QSplitter(Qt::Horizontal, this);
    // The camera panel's line says why a frame was not saved (the folder and the system's reason)
    // and why auto-focus did not start (the preference to change): three lines keep both readable
    // on a laptop screen, where the panel is some fifty characters wide.
    splitter->addWidget(withStatusLine(camera_->panel(), cameraStatus_.get(), PanelScroll::Vertical, 3));
    splitter->addWidget(withStatusLine(image_->panel(), imageStatus_.get(), PanelScroll::Vertical));
    splitter->setStretchFactor(1, 1);
    splitter->setChildrenCollapsible(false);
    setCentralWidget(splitter);

    auto dock = [this](QWidget *panel, QKStatusController *status, const QString &title, const QString &name,
                       Qt::DockWidgetArea area, int lines = 1) {
        auto *widget = new QDockWidget(title, this);
        widget->setObjectName(name);
        widget->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
        widget->setWidget(withStatusLine(
            panel, status, area == Qt::RightDockWidgetArea ? PanelScroll::Vertical : PanelScroll::Both,
            lines));
        addDockWidget(area, widget);
        return widget;
    };
    // The wheel's line says why a move was given up, in the wheel's own words (some seventy
    // characters), and the focuser's why auto-focus did not start, naming the preference to turn on
    // (some 120): three lines each of the narrow dock beside the image.
    dock(filterWheel_->panel(), filterWheelStatus_.get(), tr("Filter Wheel"),
         QStringLiteral("filterWheelDock"), Qt::RightDockWidgetArea, 3);
    dock(focuser_->panel(), focuserStatus_.get(), tr("Focuser"), QStringLiteral("focuserDock"),
         Qt::RightDockWidgetArea, 3);
    auto *sequencer = dock(sequencer_->panel(), sequencerStatus_.get(), tr("Sequencer"),
                           QStringLiteral("sequencerDock"), Qt::BottomDockWidgetArea);
    auto *batch = dock(batch_->panel(), batchStatus_.get(), tr("Batch"), QStringLiteral("batchDock"),
                       Qt::BottomDockWidgetArea);
    auto *solver = dock(solver_->panel(), solverStatus_.get(), tr("Plate Solver"),
                        QStringLiteral("solverDock"), Qt::BottomDockWidgetArea);
    auto *servers = dock(indi_->panel(), nullptr, tr("INDI Servers"), QStringLiteral("indiServersDock"),
                         Qt::BottomDockWidgetArea);
    tabifyDockWidget(sequencer, batch);
    tabifyDockWidget(batch, solver);
    tabifyDockWidget(solver, servers);
    sequencer->raise();
    sequencerDock_ = sequencer;

    auto *label = new QKStatusLabel(this);
    statusBar()->addWidget(label, 1);
    windowStatus_->setStatusText(label);
}

void QBMainWindow::buildMenus() {
    const Ui::QBImageController &image = *image_->ui;
    auto *file = menuBar()->addMenu(tr("&File"));
    file->addAction(image.loadMenu);
    file->addSeparator();
    auto *preferences = file->addAction(tr("Preferences…"));
    preferences->setMenuRole(QAction::PreferencesRole);
    preferences->setShortcut(QKeySequence::Preferences);
    connect(preferences, &QAction::triggered, delegate_.get(), [this] { delegate_->preferences(this); });
    file->addSeparator();
    auto *quit = file->addAction(tr("Quit"));
    quit->setMenuRole(QAction::QuitRole);
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, [] { QCoreApplication::quit(); });

    // The image window's commands, which it also keeps enabled or disabled itself.
    auto *view = menuBar()->addMenu(tr("&View"));
    view->addAction(image.zoomInMenu);
    view->addAction(image.zoomActualSizeMenu);
    view->addAction(image.zoomToFitMenu);
    view->addAction(image.zoomOutMenu);
    view->addSeparator();
    view->addAction(image.crosshairMenu);

    // The camera panel's commands. The panel enables them as it enables its own controls; Dither and
    // Suspend Guiding have no control on the panel and are reached only here.
    const Ui::QKCameraController &camera = *camera_->ui;
    auto *cameraMenu = menuBar()->addMenu(tr("&Camera"));
    cameraMenu->addAction(camera.previewMenu);
    cameraMenu->addAction(camera.focusMenu);
    cameraMenu->addAction(camera.captureMenu);
    cameraMenu->addSeparator();
    cameraMenu->addAction(camera.ditherMenu);
    cameraMenu->addAction(camera.suspendGuidingMenu);
    cameraMenu->addSeparator();
    cameraMenu->addAction(camera.abortMenu);
    cameraMenu->addAction(camera.frameMenu);

    // Paging through the frames of the batch; the batch browser enables these.
    auto *go = menuBar()->addMenu(tr("&Go"));
    go->addAction(batch_->previousImageMenu());
    go->addAction(batch_->showInFinderMenu());
    go->addAction(batch_->nextImageMenu());

    auto *help = menuBar()->addMenu(tr("&Help"));
    auto *gettingStarted = help->addAction(tr("Getting Started"));
    connect(gettingStarted, &QAction::triggered, delegate_.get(),
            [this] { delegate_->showGettingStarted(this); });
    auto *premiersPas = help->addAction(tr("Premiers pas (français)"));
    connect(premiersPas, &QAction::triggered, delegate_.get(), [this] { delegate_->showPremiersPass(this); });
    auto *whatsNew = help->addAction(tr("What's New"));
    connect(whatsNew, &QAction::triggered, delegate_.get(), [this] { delegate_->showWhatsNew(this); });
    help->addSeparator();
    auto *productPage = help->addAction(tr("Product Page"));
    connect(productPage, &QAction::triggered, delegate_.get(), [this] { delegate_->showProductPage(this); });
    auto *contact = help->addAction(tr("Contact Us…"));
    connect(contact, &QAction::triggered, delegate_.get(), [this] { delegate_->contactUs(this); });
    auto *checkVersion = help->addAction(tr("Check for a New Version"));
    connect(checkVersion, &QAction::triggered, versionCheck_.get(), &VersionCheck::checkVersionAsked);
}
