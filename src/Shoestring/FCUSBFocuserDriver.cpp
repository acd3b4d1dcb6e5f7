/*
 * Defines the driver's constructor and its "FCUSB Focuser Driver" name.
 */
#include "Shoestring/FCUSBFocuserDriver.h"

FCUSBFocuserDriver::FCUSBFocuserDriver(QKDriverDelegate *delegate) : QKFocuserDriver(delegate) {}

QString FCUSBFocuserDriver::name() const {
    return QStringLiteral("FCUSB Focuser Driver");
}
