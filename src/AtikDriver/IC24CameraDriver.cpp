#include "AtikDriver/IC24CameraDriver.h"

IC24CameraDriver::IC24CameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {}

QString IC24CameraDriver::name() const {
    return QStringLiteral("Atik IC24 Camera Driver");
}
