#include "FLIDriver/FLIFilterWheelDriver.h"

#include "DriverAPI/QKDriverDelegate.h"
#include "FLIDriver/FLIDevice.h"
#include "FLIDriver/FLIFilterWheel.h"

FLIFilterWheelDriver::FLIFilterWheelDriver(QKDriverDelegate *delegate) : QKFilterWheelDriver(delegate) {
    _watch = FLIFilterWheelHelper::initialize(this);
}

FLIFilterWheelDriver::~FLIFilterWheelDriver() {
    _watch.reset();
    for (const auto &[record, wheel] : _devices)
        fliDeviceLeft(FLIFilterWheelHelper::kDomain, record->locationID);
}

QString FLIFilterWheelDriver::name() const {
    return QStringLiteral("FLI Filter Wheel Driver");
}

void FLIFilterWheelDriver::addedName(const USBHandle &handle, const QString &name) {
    fliDeviceArrived(FLIFilterWheelHelper::kDomain, handle->locationID);
    auto wheel = std::make_shared<FLIFilterWheel>(name, handle);
    _devices[handle.get()] = wheel;
    delegate()->driverNotificationDeviceAdded(this, wheel);
}

void FLIFilterWheelDriver::removed(const USBHandle &handle) {
    const auto found = _devices.find(handle.get());
    if (found == _devices.end())
        return;
    const std::shared_ptr<FLIFilterWheel> wheel = found->second;
    _devices.erase(found);
    fliDeviceLeft(FLIFilterWheelHelper::kDomain, handle->locationID);
    wheel->unplugged();
    delegate()->driverNotificationDeviceRemoved(this, wheel);
}
