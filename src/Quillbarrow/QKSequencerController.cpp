#include "Quillbarrow/QKSequencerController.h"

#include "ui_QKSequencerController.h"

#include <QPushButton>
#include <QWidget>

QKSequencerController::QKSequencerController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QKSequencerController>()),
      panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());
}

QKSequencerController::~QKSequencerController() = default;

QPushButton *QKSequencerController::executeButton() const {
    return ui->executeButton;
}

void QKSequencerController::initialize() {}

void QKSequencerController::loadPreferences() {}

void QKSequencerController::savePreferences() {}

void QKSequencerController::batchDone() {}

void QKSequencerController::batchFailed() {}

void QKSequencerController::hide(QObject *) {
    panel_->hide();
}

void QKSequencerController::panel(QObject *) {
    panel_->show();
    panel_->raise();
}
