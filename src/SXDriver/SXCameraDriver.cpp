#include "SXDriver/SXCameraDriver.h"

SXCameraDriver::SXCameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {}

QString SXCameraDriver::name() const {
    return QStringLiteral("SX Camera Driver");
}
