#include "AtikDriver/QuickerCameraDriver.h"

QuickerCameraDriver::QuickerCameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {}

QString QuickerCameraDriver::name() const {
    return QStringLiteral("Atik Quicker Camera Driver");
}
