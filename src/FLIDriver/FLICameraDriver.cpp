#include "FLIDriver/FLICameraDriver.h"

FLICameraDriver::FLICameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {}

QString FLICameraDriver::name() const {
    return QStringLiteral("FLI Camera Driver");
}
