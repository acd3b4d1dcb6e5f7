#include "Quillbarrow/QBImageController.h"

#include "ui_QBImageController.h"

#include <QWidget>

QBImageController::QBImageController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QBImageController>()), panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());
}

QBImageController::~QBImageController() = default;

std::optional<FITSStar> QBImageController::view(std::shared_ptr<FITSImage> image) {
    current = std::move(image);
    return marker;
}

void QBImageController::initialize() {}

void QBImageController::loadPreferences() {}

void QBImageController::savePreferences() {}
