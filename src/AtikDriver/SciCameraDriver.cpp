#include "AtikDriver/SciCameraDriver.h"

SciCameraDriver::SciCameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {}

QString SciCameraDriver::name() const {
    return QStringLiteral("Atik Sci Camera Driver");
}
