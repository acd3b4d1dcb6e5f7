#include "DriverAPI/QKInternalFocuserDriver.h"

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "DriverAPI/QKInternalFocuser.h"

#include <mutex>
#include <utility>

namespace {
// Guards sInstance and the table of every driver of this class (see the header).
std::recursive_mutex sLock;
QKInternalFocuserDriver *sInstance = nullptr;
} // namespace

QKInternalFocuserDriver::QKInternalFocuserDriver(QKDriverDelegate *delegate) : QKFocuserDriver(delegate) {
    std::lock_guard guard(sLock);
    sInstance = this;
}

QKInternalFocuserDriver::~QKInternalFocuserDriver() {
    std::lock_guard guard(sLock);
    if (sInstance == this)
        sInstance = nullptr;
}

QString QKInternalFocuserDriver::name() const {
    return QStringLiteral("Internal Focuser Driver");
}

std::map<const QKCamera *, std::shared_ptr<QKInternalFocuser>> QKInternalFocuserDriver::devices() const {
    std::lock_guard guard(sLock);
    return _devices;
}

QKInternalFocuserDriver *QKInternalFocuserDriver::instance() {
    std::lock_guard guard(sLock);
    return sInstance;
}

void QKInternalFocuserDriver::added(const std::shared_ptr<QKCamera> &camera) {
    if (!camera)
        return;
    std::lock_guard guard(sLock);
    QKInternalFocuserDriver *driver = sInstance;
    if (!driver)
        return;
    auto focuser = std::make_shared<QKInternalFocuser>(camera);
    std::shared_ptr<QKInternalFocuser> replaced = std::exchange(driver->_devices[camera.get()], focuser);
    if (replaced)
        driver->delegate()->driverNotificationDeviceRemoved(driver, replaced);
    driver->delegate()->driverNotificationDeviceAdded(driver, focuser);
}

void QKInternalFocuserDriver::removed(const std::shared_ptr<QKCamera> &camera) {
    if (!camera)
        return;
    std::lock_guard guard(sLock);
    QKInternalFocuserDriver *driver = sInstance;
    if (!driver)
        return;
    auto found = driver->_devices.find(camera.get());
    if (found == driver->_devices.end())
        return;
    std::shared_ptr<QKInternalFocuser> focuser = std::move(found->second);
    driver->_devices.erase(found);
    driver->delegate()->driverNotificationDeviceRemoved(driver, focuser);
}
