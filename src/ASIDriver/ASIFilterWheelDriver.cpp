/*
 * A filter wheel driver that adds only its reported name to the base driver.
 */
#include "ASIDriver/ASIFilterWheelDriver.h"

ASIFilterWheelDriver::ASIFilterWheelDriver(QKDriverDelegate *delegate) : QKFilterWheelDriver(delegate) {}

QString ASIFilterWheelDriver::name() const {
    return QStringLiteral("ASI EFW Driver");
}
