/*
 * Announces one new simulated filter wheel to the delegate as soon as the driver is constructed.
 */
#include "simulators/SIFilterWheelDriver.h"

#include "DriverAPI/QKDriverDelegate.h"
#include "simulators/SIFilterWheel.h"

SIFilterWheelDriver::SIFilterWheelDriver(QKDriverDelegate *delegate) : QKFilterWheelDriver(delegate) {
    this->delegate()->driverNotificationDeviceAdded(this, std::make_shared<SIFilterWheel>());
}
