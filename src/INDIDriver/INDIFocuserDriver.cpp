/*
 * Out-of-line constructor and name of the INDI focuser driver; the constructor keeps the
 * controller it is given.
 */
#include "INDIDriver/INDIFocuserDriver.h"

INDIFocuserDriver::INDIFocuserDriver(QKDriverDelegate *delegate, INDIController *indiController)
    : QKFocuserDriver(delegate), indiController_(indiController) {}

QString INDIFocuserDriver::name() const {
    return QStringLiteral("INDI Focuser Driver");
}
