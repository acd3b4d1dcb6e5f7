#include "SXDriver/SXFilterWheelDriver.h"

SXFilterWheelDriver::SXFilterWheelDriver(QKDriverDelegate *delegate) : QKFilterWheelDriver(delegate) {}

QString SXFilterWheelDriver::name() const {
    return QStringLiteral("SX Filter Wheel Driver");
}
