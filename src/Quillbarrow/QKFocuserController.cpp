#include "Quillbarrow/QKFocuserController.h"

#include "ui_QKFocuserController.h"

#include "Common/QKStatusController.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDevice.h"
#include "INDIDriver/INDIFocuserDriver.h"
#include "Shoestring/FCUSBFocuserDriver.h"
#include "image/FITSStar.h"
#include "simulators/SIFocuserDriver.h"

#include <QComboBox>
#include <QPointer>
#include <QWidget>

#include <algorithm>

QKFocuserController::QKFocuserController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QKFocuserController>()), panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());
}

QKFocuserController::~QKFocuserController() = default;

QComboBox *QKFocuserController::focuserPopup() const {
    return ui->focuserPopup;
}

void QKFocuserController::initialize() {
    auto &defaults = standardDefaults();
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useSimulator"), true))
        drivers.push_back(std::make_unique<SIFocuserDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useShoestring"), true))
        drivers.push_back(std::make_unique<FCUSBFocuserDriver>(this));
    drivers.push_back(std::make_unique<INDIFocuserDriver>(this, indiController));
}

void QKFocuserController::loadPreferences() {}

void QKFocuserController::savePreferences() {}

void QKFocuserController::updateControls(bool busy) {
    ui->focuserPopup->setEnabled(!busy);
}

void QKFocuserController::resetAutofocus() {}

void QKFocuserController::autofocus(const FITSStar &) {}

void QKFocuserController::driverNotificationDeviceAdded(QKDriver *, const std::shared_ptr<QKDevice> &added) {
    dispatchMain(0, [this, guard = QPointer(this), added] {
        if (!guard)
            return;
        if (std::find(devices.begin(), devices.end(), added) != devices.end())
            return;
        devices.push_back(added);
        ui->focuserPopup->addItem(added->name());
    });
}

void QKFocuserController::driverNotificationDeviceRemoved(QKDriver *,
                                                          const std::shared_ptr<QKDevice> &removed) {
    dispatchMain(0, [this, guard = QPointer(this), removed] {
        if (!guard)
            return;
        const auto found = std::find(devices.begin(), devices.end(), removed);
        if (found == devices.end())
            return;
        // Entry k + 1 of the focuser pop-up stands for element k of `devices`.
        ui->focuserPopup->removeItem(int(found - devices.begin()) + 1);
        devices.erase(found);
    });
}

void QKFocuserController::driverNotificationMessage(QKDriver *, const QString &message) {
    dispatchMain(0, [this, guard = QPointer(this), message] {
        if (guard && statusController)
            statusController->messageText(message);
    });
}
