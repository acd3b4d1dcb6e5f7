#include "AtikDriver/LFCameraDriver.h"

LFCameraDriver::LFCameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {}

QString LFCameraDriver::name() const {
    return QStringLiteral("Atik LF Camera Driver");
}
