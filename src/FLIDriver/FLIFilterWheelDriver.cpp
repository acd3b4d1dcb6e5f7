#include "FLIDriver/FLIFilterWheelDriver.h"

FLIFilterWheelDriver::FLIFilterWheelDriver(QKDriverDelegate *delegate) : QKFilterWheelDriver(delegate) {}

QString FLIFilterWheelDriver::name() const {
    return QStringLiteral("FLI Filter Wheel Driver");
}
