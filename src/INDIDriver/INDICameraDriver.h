#pragma once
// INDICameraDriver: the driver for the cameras that INDI servers announce: an INDICamera for every device
// whose driver interface has the camera bit (2). The shared work is INDIDeviceDriver's.

#include "DriverAPI/QKCameraDriver.h"
#include "INDIDriver/INDICamera.h"
#include "INDIDriver/INDIDeviceDriver.h"

#include <QString>

class INDICameraDriver : public INDIDeviceDriver<QKCameraDriver, INDICamera> {
public:
    // Registers with the connection manager (when one is given); unregisters when destroyed.
    INDICameraDriver(QKDriverDelegate *delegate, INDIController *indiController)
        : INDIDeviceDriver(delegate, indiController, "INDICameraDriver") {}

    ~INDICameraDriver() override { leaveController(); }

    // "INDI Camera Driver".
    QString name() const override { return QStringLiteral("INDI Camera Driver"); }
};
