/*
 * Keeps one camera per USB device record: the watch reports arrivals and removals, each arrival
 * makes a camera through the factory and announces it, and each removal unloads and announces it.
 */
#include "AtikDriver/AtikCameraDriver.h"

#include "AtikDriver/AtikCamera.h"
#include "DriverAPI/QKDriverDelegate.h"

AtikCameraDriver::AtikCameraDriver(QKDriverDelegate *delegate, const QString &name, Make make, Watch watch)
    : QKCameraDriver(delegate), _name(name), _make(std::move(make)) {
    // Started in the body, after _make and _devices exist, because the watch may report devices
    // that are already plugged in at once.
    _watch = watch(this);
}

AtikCameraDriver::~AtikCameraDriver() = default;

void AtikCameraDriver::addedName(const USBHandle &handle, const QString &name) {
    std::shared_ptr<AtikCamera> camera = _make(name, handle);
    _devices[handle.get()] = camera;
    delegate()->driverNotificationDeviceAdded(this, camera);
}

void AtikCameraDriver::removed(const USBHandle &handle) {
    const auto found = _devices.find(handle.get());
    if (found == _devices.end())
        return;
    // Held here so the camera outlives its table entry through the unload and the removal notice.
    const std::shared_ptr<AtikCamera> camera = found->second;
    _devices.erase(found);
    camera->unload();
    delegate()->driverNotificationDeviceRemoved(this, camera);
}
