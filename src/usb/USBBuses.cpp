// Which buses the layers watch: the platform's, made on first use, unless a test put its own in
// place. Read on the main thread when a driver starts its watch.

#include "usb/USBPlatformBuses.h"

#include <atomic>

namespace {
std::atomic<USBBus *> usbOverride{nullptr};
std::atomic<HIDBus *> hidOverride{nullptr};
} // namespace

USBBus &usbBus() {
    if (USBBus *bus = usbOverride)
        return *bus;
    static const std::unique_ptr<USBBus> platform = makeLibusbBus();
    return *platform;
}

void setUSBBus(USBBus *bus) {
    usbOverride = bus;
}

HIDBus &hidBus() {
    if (HIDBus *bus = hidOverride)
        return *bus;
    static const std::unique_ptr<HIDBus> platform = makeHidapiBus();
    return *platform;
}

void setHIDBus(HIDBus *bus) {
    hidOverride = bus;
}

QString usbOpenFailureText(const USBResult &result, const QString &node) {
    switch (result.status) {
    case USBStatus::NoAccess:
        return usbNoPermissionText(node);
    case USBStatus::NoDevice:
        return QStringLiteral("Cannot open %1: the device is gone (unplugged)").arg(node);
    case USBStatus::Timeout:
        return QStringLiteral("Cannot open %1: the device does not answer").arg(node);
    default:
        return QStringLiteral("Cannot open %1: the system refused it (error %2; another program may be "
                              "using the device)")
            .arg(node)
            .arg(result.code);
    }
}

QString usbNoPermissionText(const QString &node) {
    return QStringLiteral(
               "Cannot open %1: no permission to read and write it (install the udev rules, see the "
               "README)")
        .arg(node);
}
