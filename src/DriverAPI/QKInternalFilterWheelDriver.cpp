/*
 * Keeps the process-wide table of cameras' built-in filter wheels. Cameras call the static
 * operations; each takes sLock, finds the live driver through sInstance, and either changes that
 * driver's table or passes a report to the wheel's connected panel. Because sLock is recursive, a
 * delegate called while it is held may call these operations again on the same thread without
 * deadlocking.
 */
#include "DriverAPI/QKInternalFilterWheelDriver.h"

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "DriverAPI/QKFilterWheelDelegate.h"
#include "DriverAPI/QKInternalDevices.h"
#include "DriverAPI/QKInternalFilterWheel.h"

#include <mutex>

namespace {
// Guards sInstance and the table of every driver of this class (see the header).
std::recursive_mutex sLock;
QKInternalFilterWheelDriver *sInstance = nullptr;
} // namespace

QKInternalFilterWheelDriver::QKInternalFilterWheelDriver(QKDriverDelegate *delegate)
    : QKFilterWheelDriver(delegate) {
    std::lock_guard guard(sLock);
    // A later driver simply overwrites an earlier one. The earlier driver keeps its table but no
    // longer receives camera calls.
    sInstance = this;
}

QKInternalFilterWheelDriver::~QKInternalFilterWheelDriver() {
    std::lock_guard guard(sLock);
    // The check keeps a newer driver in place: destroying driver A after driver B was built leaves
    // sInstance pointing at B.
    if (sInstance == this)
        sInstance = nullptr;
}

QString QKInternalFilterWheelDriver::name() const {
    return QStringLiteral("Internal Filter Wheel Driver");
}

std::map<const QKCamera *, std::shared_ptr<QKInternalFilterWheel>>
QKInternalFilterWheelDriver::devices() const {
    std::lock_guard guard(sLock);
    // Returned by value, so the caller reads it after the lock is released.
    return _devices;
}

QKInternalFilterWheelDriver *QKInternalFilterWheelDriver::instance() {
    std::lock_guard guard(sLock);
    return sInstance;
}

void QKInternalFilterWheelDriver::added(const std::shared_ptr<QKCamera> &camera) {
    QKInternalDevices::withInstance(sLock, sInstance, camera, [&](QKInternalFilterWheelDriver &driver) {
        QKInternalDevices::add<QKInternalFilterWheel>(driver, driver._devices, camera);
    });
}

void QKInternalFilterWheelDriver::removed(const std::shared_ptr<QKCamera> &camera) {
    QKInternalDevices::withInstance(sLock, sInstance, camera, [&](QKInternalFilterWheelDriver &driver) {
        QKInternalDevices::remove<QKInternalFilterWheel>(driver, driver._devices, camera);
    });
}

void QKInternalFilterWheelDriver::reportToWheel(
    const std::shared_ptr<QKCamera> &camera,
    const std::function<void(const std::shared_ptr<QKInternalFilterWheel> &, QKFilterWheelDelegate *)>
        &report) {
    QKInternalDevices::withInstance(sLock, sInstance, camera, [&](QKInternalFilterWheelDriver &driver) {
        // A camera with no listed wheel (never added, or already removed) sends nothing.
        auto found = driver._devices.find(camera.get());
        if (found == driver._devices.end())
            return;
        // A copy: the delegate may change the table while it is called.
        const std::shared_ptr<QKInternalFilterWheel> wheel = found->second;
        // A listed wheel that is not yet connected has no delegate, so its reports are dropped.
        if (QKFilterWheelDelegate *wheelDelegate = wheel->delegate())
            report(wheel, wheelDelegate);
    });
}

void QKInternalFilterWheelDriver::filterWheelNotificationFilter(const std::shared_ptr<QKCamera> &camera,
                                                                int filter) {
    // The lambda captures filter by reference; that works because reportToWheel calls it before
    // returning.
    reportToWheel(camera,
                  [&](const std::shared_ptr<QKInternalFilterWheel> &wheel, QKFilterWheelDelegate *to) {
                      to->filterWheelNotificationFilter(wheel, filter);
                  });
}

void QKInternalFilterWheelDriver::deviceNotificationError(const std::shared_ptr<QKCamera> &camera,
                                                          const QString &text) {
    reportToWheel(camera,
                  [&](const std::shared_ptr<QKInternalFilterWheel> &wheel, QKFilterWheelDelegate *to) {
                      to->deviceNotificationErrorMessage(wheel, true, text);
                  });
}
