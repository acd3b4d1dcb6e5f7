#include "AtikDriver/GPCameraDriver.h"

GPCameraDriver::GPCameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {}

QString GPCameraDriver::name() const {
    return QStringLiteral("Atik GP Camera Driver");
}
