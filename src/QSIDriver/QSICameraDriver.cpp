/*
 * Builds the QSI driver by handing its delegate to the base class, and gives the driver's display
 * name.
 */
#include "QSIDriver/QSICameraDriver.h"

QSICameraDriver::QSICameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {}

QString QSICameraDriver::name() const {
    return QStringLiteral("QSI Camera Driver");
}
