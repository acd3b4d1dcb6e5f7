/*
 * Keeps the process-wide table of cameras' built-in focusers, with its own sLock and sInstance,
 * separate from the filter wheel driver's. added and removed take sLock, reach the newest live
 * driver through sInstance and change its table, reporting to the driver's delegate while the lock
 * is still held.
 */
#include "DriverAPI/QKInternalFocuserDriver.h"

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "DriverAPI/QKInternalDevices.h"
#include "DriverAPI/QKInternalFocuser.h"

#include <mutex>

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
    // Clears sInstance only when it still names this driver, so destroying an older driver leaves
    // a newer one in use.
    if (sInstance == this)
        sInstance = nullptr;
}

QString QKInternalFocuserDriver::name() const {
    return QStringLiteral("Internal Focuser Driver");
}

std::map<const QKCamera *, std::shared_ptr<QKInternalFocuser>> QKInternalFocuserDriver::devices() const {
    std::lock_guard guard(sLock);
    // A copy made under the lock, so the caller never reads the table while added or removed
    // change it.
    return _devices;
}

QKInternalFocuserDriver *QKInternalFocuserDriver::instance() {
    std::lock_guard guard(sLock);
    return sInstance;
}

void QKInternalFocuserDriver::added(const std::shared_ptr<QKCamera> &camera) {
    QKInternalDevices::withInstance(sLock, sInstance, camera, [&](QKInternalFocuserDriver &driver) {
        QKInternalDevices::add<QKInternalFocuser>(driver, driver._devices, camera);
    });
}

void QKInternalFocuserDriver::removed(const std::shared_ptr<QKCamera> &camera) {
    QKInternalDevices::withInstance(sLock, sInstance, camera, [&](QKInternalFocuserDriver &driver) {
        QKInternalDevices::remove<QKInternalFocuser>(driver, driver._devices, camera);
    });
}
