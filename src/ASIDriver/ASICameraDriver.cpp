#include "ASIDriver/ASICameraDriver.h"

#include "ASIDriver/ASICamera.h"
#include "DriverAPI/QKDriverDelegate.h"

ASICameraDriver::ASICameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {
    ASICameraHelper::initialize(this);
}

ASICameraDriver::~ASICameraDriver() = default;

QString ASICameraDriver::name() const {
    return QStringLiteral("ASI Camera Driver");
}

void ASICameraDriver::added(const ASICameraHandle &handle, const QString &name) {
    auto camera = std::make_shared<ASICamera>(name, handle);
    _devices[handle.get()] = camera;
    delegate()->driverNotificationDeviceAdded(this, camera);
}

void ASICameraDriver::removed(const ASICameraHandle &handle) {
    const auto found = _devices.find(handle.get());
    if (found == _devices.end())
        return;
    const std::shared_ptr<ASICamera> camera = found->second;
    _devices.erase(found);
    camera->unload();
    delegate()->driverNotificationDeviceRemoved(this, camera);
}
