/*
 * Turns the bus watch's reports into panel notices. Each wheel announced goes into the table and
 * is passed to the delegate as added. When a wheel leaves, its table entry is told it was
 * unplugged before the delegate hears it is removed.
 */
#include "FLIDriver/FLIFilterWheelDriver.h"

#include "DriverAPI/QKDriverDelegate.h"

FLIFilterWheelDriver::FLIFilterWheelDriver(QKDriverDelegate *delegate)
    : QKFilterWheelDriver(delegate), _table(FLIFilterWheelHelper::kDomain) {
    _watch = FLIFilterWheelHelper::initialize(this);
}

FLIFilterWheelDriver::~FLIFilterWheelDriver() {
    // Nothing arrives or leaves once the watch has gone.
    _watch.reset();
}

QString FLIFilterWheelDriver::name() const {
    return QStringLiteral("FLI Filter Wheel Driver");
}

void FLIFilterWheelDriver::addedName(const USBHandle &handle, const QString &name) {
    delegate()->driverNotificationDeviceAdded(this, _table.add(handle, name));
}

void FLIFilterWheelDriver::removed(const USBHandle &handle) {
    // A handle the table gives no wheel for reports nothing; unplugged runs first, so polling ends
    // before the panel drops the wheel.
    if (const std::shared_ptr<FLIFilterWheel> wheel = _table.remove(handle)) {
        wheel->unplugged();
        delegate()->driverNotificationDeviceRemoved(this, wheel);
    }
}
