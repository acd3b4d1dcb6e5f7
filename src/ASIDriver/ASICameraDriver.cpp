#include "ASIDriver/ASICameraDriver.h"

ASICameraDriver::ASICameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {}

QString ASICameraDriver::name() const {
    return QStringLiteral("ASI Camera Driver");
}
