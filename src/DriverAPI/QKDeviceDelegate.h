#pragma once
// QKDeviceDelegate: what every device delegate receives; the first part of the camera, filter
// wheel and focuser delegates. Called on the device's own threads (see QKDriverDelegate.h for
// the main-thread rule).

#include <QString>
#include <memory>

class QKDevice;

class QKDeviceDelegate {
public:
    virtual ~QKDeviceDelegate() = default;

    // A message of the device for the status line (a plain text, never a format). error = true
    // reports a failure; the camera panel then ends the running batch.
    virtual void deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &device, bool error,
                                                const QString &message) = 0;
};
