/*
 * Out-of-line constructor and name of the INDI filter wheel driver; the constructor keeps the
 * controller it is given.
 */
#include "INDIDriver/INDIFilterWheelDriver.h"

INDIFilterWheelDriver::INDIFilterWheelDriver(QKDriverDelegate *delegate, INDIController *indiController)
    : QKFilterWheelDriver(delegate), indiController_(indiController) {}

QString INDIFilterWheelDriver::name() const {
    return QStringLiteral("INDI Filter Wheel Driver");
}
