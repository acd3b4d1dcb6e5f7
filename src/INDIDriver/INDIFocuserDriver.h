#pragma once
// INDIFocuserDriver: the driver for the focusers that INDI servers announce: an INDIFocuser for every device
// whose driver interface has the focuser bit (8). The shared work is INDIDeviceDriver's.

#include "DriverAPI/QKFocuserDriver.h"
#include "INDIDriver/INDIDeviceDriver.h"
#include "INDIDriver/INDIFocuser.h"

#include <QString>

class INDIFocuserDriver : public INDIDeviceDriver<QKFocuserDriver, INDIFocuser> {
public:
    // Registers with the connection manager (when one is given); unregisters when destroyed.
    INDIFocuserDriver(QKDriverDelegate *delegate, INDIController *indiController)
        : INDIDeviceDriver(delegate, indiController, "INDIFocuserDriver") {}

    ~INDIFocuserDriver() override { leaveController(); }

    // "INDI Focuser Driver".
    QString name() const override { return QStringLiteral("INDI Focuser Driver"); }
};
