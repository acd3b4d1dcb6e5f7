/*
 * Defines the driver's constructor, which passes the delegate to its base, and its fixed name.
 */
#include "AtikDriver/EFW2FilterWheelDriver.h"

EFW2FilterWheelDriver::EFW2FilterWheelDriver(QKDriverDelegate *delegate) : QKFilterWheelDriver(delegate) {}

QString EFW2FilterWheelDriver::name() const {
    return QStringLiteral("Atik EFW2 Filter Wheel Driver");
}
