#include "Quillbarrow/QBMainWindow.h"

#include "Common/QKStatusController.h"
#include "Quillbarrow/QBApplicationDelegate.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBINDIController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBServer.h"
#include "Quillbarrow/QBSolverController.h"
#include "Quillbarrow/QFClient.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKFilterWheelController.h"
#include "Quillbarrow/QKFocuserController.h"
#include "Quillbarrow/QKSequencerController.h"
#include "Quillbarrow/QKWhatsNew.h"

#include <QCoreApplication>
#include <QDockWidget>
#include <QLabel>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>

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
      whatsNew_(std::make_unique<QKWhatsNew>()), camera_(std::make_unique<QKCameraController>()),
      filterWheel_(std::make_unique<QKFilterWheelController>()),
      focuser_(std::make_unique<QKFocuserController>()),
      sequencer_(std::make_unique<QKSequencerController>()), image_(std::make_unique<QBImageController>()),
      batch_(std::make_unique<QBBatchController>()), solver_(std::make_unique<QBSolverController>()),
      delegate_(std::make_unique<QBApplicationDelegate>()) {
    setWindowTitle(QStringLiteral("Quillbarrow"));
    connectOutlets();
    layOutPanels();
    buildMenus();
    resize(1200, 800);
}

// The controllers go first (members are destroyed before the window's children), taking their
// panels out of the layout as they go.
QBMainWindow::~QBMainWindow() = default;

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
    image_->statusController = imageStatus_.get();

    batch_->imageController = image_.get();
    batch_->statusController = batchStatus_.get();

    solver_->imageController = image_.get();
    solver_->statusController = solverStatus_.get();

    server_->cameraController = camera_.get();
    server_->filterWheelController = filterWheel_.get();
    server_->focuserController = focuser_.get();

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
}

QWidget *QBMainWindow::withStatusLine(QWidget *panel, QKStatusController *status) {
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel, 1);
    auto *label = new QLabel(box);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    status->setStatusText(label);
    return box;
}

void QBMainWindow::layOutPanels() {
    auto *splitter = new QSplitter(Qt::Horizontal, this);
    splitter->addWidget(withStatusLine(camera_->panel(), cameraStatus_.get()));
    splitter->addWidget(withStatusLine(image_->panel(), imageStatus_.get()));
    splitter->setStretchFactor(1, 1);
    setCentralWidget(splitter);

    auto dock = [this](QWidget *panel, QKStatusController *status, const QString &title, const QString &name,
                       Qt::DockWidgetArea area) {
        auto *widget = new QDockWidget(title, this);
        widget->setObjectName(name);
        widget->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
        widget->setWidget(withStatusLine(panel, status));
        addDockWidget(area, widget);
        return widget;
    };
    dock(filterWheel_->panel(), filterWheelStatus_.get(), tr("Filter Wheel"),
         QStringLiteral("filterWheelDock"), Qt::RightDockWidgetArea);
    dock(focuser_->panel(), focuserStatus_.get(), tr("Focuser"), QStringLiteral("focuserDock"),
         Qt::RightDockWidgetArea);
    auto *sequencer = dock(sequencer_->panel(), sequencerStatus_.get(), tr("Sequencer"),
                           QStringLiteral("sequencerDock"), Qt::BottomDockWidgetArea);
    auto *batch = dock(batch_->panel(), batchStatus_.get(), tr("Batch"), QStringLiteral("batchDock"),
                       Qt::BottomDockWidgetArea);
    auto *solver = dock(solver_->panel(), solverStatus_.get(), tr("Plate Solver"),
                        QStringLiteral("solverDock"), Qt::BottomDockWidgetArea);
    tabifyDockWidget(sequencer, batch);
    tabifyDockWidget(batch, solver);
    sequencer->raise();

    auto *label = new QLabel(this);
    statusBar()->addWidget(label, 1);
    windowStatus_->setStatusText(label);
}

void QBMainWindow::buildMenus() {
    auto *file = menuBar()->addMenu(tr("&File"));
    auto *preferences = file->addAction(tr("Preferences…"));
    preferences->setMenuRole(QAction::PreferencesRole);
    preferences->setShortcut(QKeySequence::Preferences);
    connect(preferences, &QAction::triggered, delegate_.get(), [this] { delegate_->preferences(this); });
    file->addSeparator();
    auto *quit = file->addAction(tr("Quit"));
    quit->setMenuRole(QAction::QuitRole);
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, [] { QCoreApplication::quit(); });

    auto *help = menuBar()->addMenu(tr("&Help"));
    auto *whatsNew = help->addAction(tr("What's New"));
    connect(whatsNew, &QAction::triggered, delegate_.get(), [this] { delegate_->showWhatsNew(this); });
}
