/*
 * USBCamera's timeline hooks forward to the USB device layer. Interrupt and resume cut and restore
 * the record's transfers, and both clear hooks drain stale input under the record's mutex. Both
 * failure texts append the record's own reason to the timeline's. The destructor stops the
 * timeline before it closes the device.
 */
#include "usb/USBCamera.h"

#include <utility>

USBCamera::USBCamera(const QString &name, USBHandle handle, const USBCameraTraits &traits)
    : QKCameraTimeline(name, traits), _handle(std::move(handle)) {}

USBCamera::~USBCamera() {
    stopTimeline();
    // A camera dropped while open (the application quitting) still lets its device go.
    usbCloseDevice(*_handle);
}

void USBCamera::interruptCamera() {
    usbInterrupt(*_handle);
}

void USBCamera::resumeCamera() {
    usbResume(*_handle);
}

void USBCamera::clearAfterAbort() {
    std::lock_guard guard(_handle->mutex);
    // Only an open, still plugged record is drained, since usbDrainInputs expects the mutex held
    // and the record usable.
    if (_handle->usable())
        usbDrainInputs(*_handle);
}

void USBCamera::clearBeforeExposure() {
    std::lock_guard guard(_handle->mutex);
    if (_handle->usable())
        usbDrainInputs(*_handle);
}

QString USBCamera::takeReadFailure() {
    QString reason;
    {
        std::lock_guard guard(_handle->mutex);
        // The fault is taken rather than read, so exchange empties readFault and one refused frame
        // is reported once.
        reason = std::exchange(_handle->readFault, QString());
    }
    return reason.isEmpty() ? QKCameraTimeline::takeReadFailure()
                            : QKCameraTimeline::takeReadFailure() + QStringLiteral(": ") + reason;
}

QString USBCamera::openFailure() const {
    QString reason;
    {
        std::lock_guard guard(_handle->mutex);
        reason = _handle->openFailure;
    }
    // A device that left every transfer of its open unanswered: the family's reason or this one.
    if (reason.isEmpty() && _handle->neverAnswered())
        reason = QStringLiteral("the camera does not answer");
    return reason.isEmpty() ? QKCameraTimeline::openFailure()
                            : QKCameraTimeline::openFailure() + QStringLiteral(": ") + reason;
}
