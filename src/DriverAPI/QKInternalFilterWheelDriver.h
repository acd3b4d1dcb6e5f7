#pragma once
// QKInternalFilterWheelDriver: lists the filter wheels built into cameras. The filter wheel panel
// builds one first among its drivers; the newest one built is the process-wide `instance`, which
// cameras reach through the static operations below.
//
// What a camera with a built-in wheel does:
// - during its connect, once it knows the wheel has at least one slot: added(itself);
// - whenever the wheel reaches a slot: filterWheelNotificationFilter(itself, slot);
// - when a move fails: deviceNotificationError(itself, text);
// - when it disconnects or is unplugged: removed(itself).
//
// Threads: the static operations run on the calling camera's thread (connect/disconnect on the
// main thread, slot reports from a worker or hardware callback) and call the delegates on that
// thread. One process-wide recursive lock guards `instance` and every driver's `devices`; it is
// held across the delegate calls so that added, replaced and removed reports reach the panel in
// the order the tables changed, and so that a driver being destroyed is never used. The panels
// only queue work in these calls, so no lock is taken inside them that could invert the order.

#include "DriverAPI/QKFilterWheelDriver.h"

#include <functional>
#include <map>
#include <memory>

class QKCamera;
class QKFilterWheelDelegate;
class QKInternalFilterWheel;

class QKInternalFilterWheelDriver : public QKFilterWheelDriver {
public:
    // Starts with an empty table and becomes `instance` (replacing an earlier driver).
    explicit QKInternalFilterWheelDriver(QKDriverDelegate *delegate);
    // Stops being `instance` if it still is.
    ~QKInternalFilterWheelDriver() override;

    // "Internal Filter Wheel Driver".
    QString name() const override;

    // The wheels listed, by their camera (compared by identity); a snapshot.
    std::map<const QKCamera *, std::shared_ptr<QKInternalFilterWheel>> devices() const;

    // The driver the static operations work on; null until one is built.
    static QKInternalFilterWheelDriver *instance();

    // Without an instance, nothing. Otherwise builds a wheel for `camera`, lists it under the
    // camera and reports driverNotificationDeviceAdded. A wheel already listed for the camera is
    // first reported removed (driverNotificationDeviceRemoved), so the panel keeps no orphan.
    static void added(const std::shared_ptr<QKCamera> &camera);
    // Without an instance, nothing. Otherwise takes the camera's wheel out of the table and, if
    // there was one, reports driverNotificationDeviceRemoved with it.
    static void removed(const std::shared_ptr<QKCamera> &camera);
    // Without an instance, nothing. Otherwise, when the camera has a listed wheel and that wheel
    // has a delegate (it is connected), reports filterWheelNotificationFilter(wheel, filter) to it.
    static void filterWheelNotificationFilter(const std::shared_ptr<QKCamera> &camera, int filter);
    // Without an instance, nothing. Otherwise, when the camera has a listed wheel with a delegate,
    // reports deviceNotificationErrorMessage(wheel, true, text) to it (a move that failed).
    static void deviceNotificationError(const std::shared_ptr<QKCamera> &camera, const QString &text);

private:
    // Calls `report` with the camera's wheel and its delegate, when the wheel is listed and connected.
    static void reportToWheel(const std::shared_ptr<QKCamera> &camera,
                              const std::function<void(const std::shared_ptr<QKInternalFilterWheel> &,
                                                       QKFilterWheelDelegate *)> &report);

    std::map<const QKCamera *, std::shared_ptr<QKInternalFilterWheel>> _devices;
};
