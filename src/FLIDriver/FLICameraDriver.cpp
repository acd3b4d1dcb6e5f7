#include "FLIDriver/FLICameraDriver.h"

#include "DriverAPI/QKDriverDelegate.h"
#include "FLIDriver/FLICamera.h"

FLICameraDriver::FLICameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {
    _watch = FLICameraHelper::initialize(this);
}

FLICameraDriver::~FLICameraDriver() {
    _watch.reset();
    for (const auto &[record, camera] : _devices)
        fliDeviceLeft(FLICameraHelper::kDomain, record->locationID);
}

QString FLICameraDriver::name() const {
    return QStringLiteral("FLI Camera Driver");
}

void FLICameraDriver::addedName(const USBHandle &handle, const QString &name) {
    fliDeviceArrived(FLICameraHelper::kDomain, handle->locationID);
    auto camera = std::make_shared<FLICamera>(name, handle);
    _devices[handle.get()] = camera;
    delegate()->driverNotificationDeviceAdded(this, camera);
}

void FLICameraDriver::removed(const USBHandle &handle) {
    const auto found = _devices.find(handle.get());
    if (found == _devices.end())
        return;
    const std::shared_ptr<FLICamera> camera = found->second;
    _devices.erase(found);
    fliDeviceLeft(FLICameraHelper::kDomain, handle->locationID);
    camera->unplugged();
    delegate()->driverNotificationDeviceRemoved(this, camera);
}
