#include "usb/USBCameraDriver.h"

#include "DriverAPI/QKDriverDelegate.h"
#include "usb/USBCamera.h"

USBCameraDriver::USBCameraDriver(QKDriverDelegate *delegate, const QString &name, Make make, Watch watch)
    : QKCameraDriver(delegate), _name(name), _make(std::move(make)) {
    _watch = watch(this);
}

USBCameraDriver::~USBCameraDriver() = default;

void USBCameraDriver::addedName(const USBHandle &handle, const QString &name) {
    std::shared_ptr<USBCamera> camera = _make(name, handle);
    _devices[handle.get()] = camera;
    delegate()->driverNotificationDeviceAdded(this, camera);
}

void USBCameraDriver::removed(const USBHandle &handle) {
    const auto found = _devices.find(handle.get());
    if (found == _devices.end())
        return;
    const std::shared_ptr<USBCamera> camera = found->second;
    _devices.erase(found);
    // Reported before the exposure fails, so the panel learns the camera went away during it
    // rather than only that a readout failed.
    delegate()->driverNotificationDeviceRemoved(this, camera);
    camera->unload();
}
