#include "Quillbarrow/QKFilterWheelController.h"

#include "ui_QKFilterWheelController.h"

#include "ASIDriver/ASIFilterWheelDriver.h"
#include "AtikDriver/EFW2FilterWheelDriver.h"
#include "Common/QKStatusController.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDevice.h"
#include "DriverAPI/QKFilterWheel.h"
#include "DriverAPI/QKInternalFilterWheelDriver.h"
#include "FLIDriver/FLIFilterWheelDriver.h"
#include "INDIDriver/INDIFilterWheelDriver.h"
#include "SXDriver/SXFilterWheelDriver.h"
#include "simulators/SIFilterWheelDriver.h"

#include <QComboBox>
#include <QPointer>
#include <QWidget>

#include <algorithm>

QKFilterWheelController::QKFilterWheelController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QKFilterWheelController>()),
      panel_(std::make_unique<QWidget>()) {
    ui->setupUi(panel_.get());
}

QKFilterWheelController::~QKFilterWheelController() = default;

QComboBox *QKFilterWheelController::filterWheelPopup() const {
    return ui->filterWheelPopup;
}

QComboBox *QKFilterWheelController::filterPopup() const {
    return ui->filterPopup;
}

void QKFilterWheelController::initialize() {
    auto &defaults = standardDefaults();
    // The built-in wheel driver comes first so that cameras with a wheel can announce it.
    drivers.push_back(std::make_unique<QKInternalFilterWheelDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useSimulator"), true))
        drivers.push_back(std::make_unique<SIFilterWheelDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useSX"), true))
        drivers.push_back(std::make_unique<SXFilterWheelDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useAtik"), true))
        drivers.push_back(std::make_unique<EFW2FilterWheelDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useASI"), true))
        drivers.push_back(std::make_unique<ASIFilterWheelDriver>(this));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useFLI"), true))
        drivers.push_back(std::make_unique<FLIFilterWheelDriver>(this));
    drivers.push_back(std::make_unique<INDIFilterWheelDriver>(this, indiController));
    updateControls(false);
}

void QKFilterWheelController::shutdown() {
    if (device) {
        device->disconnect();
        device.reset();
    }
    filterWheelConnected = false;
}

void QKFilterWheelController::loadPreferences() {}

void QKFilterWheelController::savePreferences() {}

void QKFilterWheelController::updateControls(bool busy) {
    ui->filterWheelPopup->setEnabled(!busy);
    ui->filterPopup->setEnabled(!busy && filterWheelConnected && !isMoving);
}

void QKFilterWheelController::driverNotificationDeviceAdded(QKDriver *,
                                                            const std::shared_ptr<QKDevice> &added) {
    dispatchMain(0, [this, guard = QPointer(this), added] {
        if (!guard)
            return;
        if (std::find(devices.begin(), devices.end(), added) != devices.end())
            return;
        devices.push_back(added);
        ui->filterWheelPopup->addItem(added->name());
    });
}

void QKFilterWheelController::driverNotificationDeviceRemoved(QKDriver *,
                                                              const std::shared_ptr<QKDevice> &removed) {
    dispatchMain(0, [this, guard = QPointer(this), removed] {
        if (!guard)
            return;
        const auto found = std::find(devices.begin(), devices.end(), removed);
        if (found == devices.end())
            return;
        // Item k + 1 of the wheel pop-up stands for element k of `devices`.
        ui->filterWheelPopup->removeItem(int(found - devices.begin()) + 1);
        devices.erase(found);
    });
}

void QKFilterWheelController::driverNotificationMessage(QKDriver *, const QString &message) {
    dispatchMain(0, [this, guard = QPointer(this), message] {
        if (guard && statusController)
            statusController->messageText(message);
    });
}
