/*
 * Announces one new simulated focuser to the delegate as soon as the driver is constructed.
 */
#include "simulators/SIFocuserDriver.h"

#include "DriverAPI/QKDriverDelegate.h"
#include "simulators/SIFocuser.h"

SIFocuserDriver::SIFocuserDriver(QKDriverDelegate *delegate) : QKFocuserDriver(delegate) {
    this->delegate()->driverNotificationDeviceAdded(this, std::make_shared<SIFocuser>());
}
