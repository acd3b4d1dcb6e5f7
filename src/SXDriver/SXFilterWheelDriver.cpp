/*
 * Adds the single Starlight Xpress wheel watch at construction and gives the driver's name.
 */
#include "SXDriver/SXFilterWheelDriver.h"

SXFilterWheelDriver::SXFilterWheelDriver(QKDriverDelegate *delegate) : HIDDeviceDriver(delegate) {
    _watches.push_back(sxWheelWatch(this));
}

QString SXFilterWheelDriver::name() const {
    return QStringLiteral("SX Filter Wheel Driver");
}
