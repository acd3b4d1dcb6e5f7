#include "Quillbarrow/QBSolverController.h"

#include "ui_QBSolverController.h"

#include "Common/QKStatusController.h"
#include "Quillbarrow/QBImageController.h"

#include <QPushButton>
#include <QWidget>

QBSolverController::QBSolverController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QBSolverController>()), panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());
    ui->solveButton->setEnabled(false);
}

QBSolverController::~QBSolverController() = default;

void QBSolverController::initialize() {
    if (statusController)
        statusController->message(QStringLiteral("Ready"));
}

void QBSolverController::updateControls() {
    ui->solveButton->setEnabled(imageController && imageController->current != nullptr);
}

void QBSolverController::panel(QObject *) {
    panel_->show();
    panel_->raise();
}

void QBSolverController::loadPreferences() {}

void QBSolverController::savePreferences() {}
