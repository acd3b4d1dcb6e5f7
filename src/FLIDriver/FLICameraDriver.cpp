#include "FLIDriver/FLICameraDriver.h"

#include "DriverAPI/QKDriverDelegate.h"

FLICameraDriver::FLICameraDriver(QKDriverDelegate *delegate)
    : QKCameraDriver(delegate), _table(FLICameraHelper::kDomain) {
    _watch = FLICameraHelper::initialize(this);
}

FLICameraDriver::~FLICameraDriver() {
    // Nothing arrives or leaves once the watch has gone.
    _watch.reset();
}

QString FLICameraDriver::name() const {
    return QStringLiteral("FLI Camera Driver");
}

void FLICameraDriver::addedName(const USBHandle &handle, const QString &name) {
    delegate()->driverNotificationDeviceAdded(this, _table.add(handle, name));
}

void FLICameraDriver::removed(const USBHandle &handle) {
    if (const std::shared_ptr<FLICamera> camera = _table.remove(handle)) {
        // Reported before the exposure fails, so the panel learns the camera went away during it
        // rather than only that a readout failed.
        delegate()->driverNotificationDeviceRemoved(this, camera);
        camera->unplugged();
    }
}
