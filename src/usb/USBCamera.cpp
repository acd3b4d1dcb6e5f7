#include "usb/USBCamera.h"

USBCamera::USBCamera(const QString &name, USBHandle handle, const USBCameraTraits &traits)
    : QKCameraTimeline(name, traits), _handle(std::move(handle)) {}

USBCamera::~USBCamera() {
    stopWorker();
    // A camera dropped while open (the application quitting) still lets its device go.
    usbCloseDevice(*_handle);
}

QString USBCamera::openFailure() const {
    QString reason;
    {
        std::lock_guard guard(_handle->mutex);
        reason = _handle->openFailure;
    }
    return reason.isEmpty() ? QKCameraTimeline::openFailure()
                            : QKCameraTimeline::openFailure() + QStringLiteral(": ") + reason;
}
