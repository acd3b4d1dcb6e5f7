#include "SXDriver/SXCameraDriver.h"

#include "DriverAPI/QKDriverDelegate.h"
#include "SXDriver/SXCamera.h"
#include "SXDriver/SXProtocol.h"

SXCameraDriver::SXCameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {
    _watch = sxWatch(this);
}

SXCameraDriver::~SXCameraDriver() = default;

QString SXCameraDriver::name() const {
    return QStringLiteral("SX Camera Driver");
}

void SXCameraDriver::addedName(const USBHandle &handle, const QString &name) {
    auto camera = std::make_shared<SXCamera>(name, handle);
    _devices[handle.get()] = camera;
    delegate()->driverNotificationDeviceAdded(this, camera);
}

void SXCameraDriver::removed(const USBHandle &handle) {
    const auto found = _devices.find(handle.get());
    if (found == _devices.end())
        return;
    const std::shared_ptr<SXCamera> camera = found->second;
    _devices.erase(found);
    camera->unload();
    delegate()->driverNotificationDeviceRemoved(this, camera);
}
