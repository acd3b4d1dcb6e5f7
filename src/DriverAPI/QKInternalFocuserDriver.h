#pragma once
// QKInternalFocuserDriver: lists the focusers built into cameras, the same way
// QKInternalFilterWheelDriver lists built-in wheels. No camera has a built-in focuser today and
// no panel builds this driver, but a camera that gets one calls added(itself) during its connect
// and removed(itself) when it disconnects. The newest driver built is the process-wide
// `instance`, which the static operations work on.
//
// Threads: the static operations run on the calling camera's thread and call the delegate on
// that thread. One process-wide recursive lock guards `instance` and every driver's `devices`;
// it is held across the delegate calls so that added, replaced and removed reports reach the
// panel in the order the tables changed, and so that a driver being destroyed is never used.

#include "DriverAPI/QKFocuserDriver.h"

#include <map>
#include <memory>

class QKCamera;
class QKInternalFocuser;

class QKInternalFocuserDriver : public QKFocuserDriver {
public:
    // Starts with an empty table and becomes `instance` (replacing an earlier driver).
    explicit QKInternalFocuserDriver(QKDriverDelegate *delegate);
    // Stops being `instance` if it still is.
    ~QKInternalFocuserDriver() override;

    // "Internal Focuser Driver".
    QString name() const override;

    // The focusers listed, by their camera (compared by identity); a snapshot.
    std::map<const QKCamera *, std::shared_ptr<QKInternalFocuser>> devices() const;

    // The driver the static operations work on; null until one is built.
    static QKInternalFocuserDriver *instance();

    // Without an instance, nothing. Otherwise builds a focuser for `camera`, lists it under the
    // camera and reports driverNotificationDeviceAdded. A focuser already listed for the camera
    // is first reported removed (driverNotificationDeviceRemoved), so the panel keeps no orphan.
    static void added(const std::shared_ptr<QKCamera> &camera);
    // Without an instance, nothing. Otherwise takes the camera's focuser out of the table and,
    // if there was one, reports driverNotificationDeviceRemoved with it.
    static void removed(const std::shared_ptr<QKCamera> &camera);

private:
    std::map<const QKCamera *, std::shared_ptr<QKInternalFocuser>> _devices;
};
