#pragma once
// QKDriverDelegate: how a driver reports the devices it finds. Implemented by the camera, filter
// wheel and focuser panels.
//
// Threads: drivers call these operations on whatever thread they are on (a hot-plug callback,
// an INDI parser thread, a camera's worker); implementations move their work to the main thread
// with dispatchMain(0, ...) before touching a control. The device pointer stays valid in the
// queued work because it is shared.

#include <QString>
#include <memory>

class QKDevice;
class QKDriver;

class QKDriverDelegate {
public:
    virtual ~QKDriverDelegate() = default;

    // The driver found a device; the panel adds it to its list and pop-up, as a device of its
    // own kind (the camera panel as a QKCamera, and so on).
    virtual void driverNotificationDeviceAdded(QKDriver *driver, const std::shared_ptr<QKDevice> &device) = 0;

    // The device went away; the panel drops it from its list and pop-up. A driver reports a
    // device removed at most once for each time it reported it added.
    virtual void driverNotificationDeviceRemoved(QKDriver *driver,
                                                 const std::shared_ptr<QKDevice> &device) = 0;

    // A message of the driver for the panel's status line (a plain text, never a format).
    virtual void driverNotificationMessage(QKDriver *driver, const QString &message) = 0;
};
