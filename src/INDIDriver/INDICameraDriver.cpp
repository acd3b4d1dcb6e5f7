/*
 * Gives the INDI camera driver a constructor that keeps the INDI controller, and its display name.
 */
#include "INDIDriver/INDICameraDriver.h"

INDICameraDriver::INDICameraDriver(QKDriverDelegate *delegate, INDIController *indiController)
    : QKCameraDriver(delegate), indiController_(indiController) {}

QString INDICameraDriver::name() const {
    return QStringLiteral("INDI Camera Driver");
}
