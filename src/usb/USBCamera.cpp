#include "usb/USBCamera.h"

USBCamera::USBCamera(const QString &name, USBHandle handle, const USBCameraTraits &traits)
    : QKCameraTimeline(name, traits), _handle(std::move(handle)) {}

USBCamera::~USBCamera() {
    stopWorker();
    // A camera dropped while open (the application quitting) still lets its device go.
    usbCloseDevice(*_handle);
}
