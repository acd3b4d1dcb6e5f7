#pragma once
// The steps the drivers of cameras' built-in filter wheels and focusers share: each keeps a table
// of the devices it lists by camera, and a process-wide instance behind its own recursive lock (see
// QKInternalFilterWheelDriver.h). The lock is held across the delegate calls so that the reports
// reach the panel in the order the table changed.

#include "DriverAPI/QKDriverDelegate.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

class QKCamera;

namespace QKInternalDevices {

template <typename Device> using Table = std::map<const QKCamera *, std::shared_ptr<Device>>;

// Runs `work(driver)` under `lock` with the driver `instance` names then; nothing for a null camera
// or while there is no instance. `instance` is read only once the lock is held.
template <typename Driver, typename Work>
void withInstance(std::recursive_mutex &lock, Driver *const &instance,
                  const std::shared_ptr<QKCamera> &camera, Work work) {
    if (!camera)
        return;
    std::lock_guard guard(lock);
    if (Driver *driver = instance)
        work(*driver);
}

// Builds a device for `camera`, lists it and reports it added; a device the camera already had
// is reported removed first, so the panel keeps no orphan.
template <typename Device, typename Driver>
void add(Driver &driver, Table<Device> &devices, const std::shared_ptr<QKCamera> &camera) {
    auto device = std::make_shared<Device>(camera);
    std::shared_ptr<Device> replaced = std::exchange(devices[camera.get()], device);
    if (replaced)
        driver.delegate()->driverNotificationDeviceRemoved(&driver, replaced);
    driver.delegate()->driverNotificationDeviceAdded(&driver, device);
}

// Takes the camera's device out of the table and reports it removed; nothing when it has none.
template <typename Device, typename Driver>
void remove(Driver &driver, Table<Device> &devices, const std::shared_ptr<QKCamera> &camera) {
    auto found = devices.find(camera.get());
    if (found == devices.end())
        return;
    std::shared_ptr<Device> device = std::move(found->second);
    devices.erase(found);
    driver.delegate()->driverNotificationDeviceRemoved(&driver, device);
}

} // namespace QKInternalDevices
