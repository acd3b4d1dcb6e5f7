#pragma once
// INDIFilterWheelDriver: the driver for the filter wheels that INDI servers announce: an INDIFilterWheel for
// every device whose driver interface has the filter wheel bit (16). The shared work is INDIDeviceDriver's.

#include "DriverAPI/QKFilterWheelDriver.h"
#include "INDIDriver/INDIDeviceDriver.h"
#include "INDIDriver/INDIFilterWheel.h"

#include <QString>

class INDIFilterWheelDriver : public INDIDeviceDriver<QKFilterWheelDriver, INDIFilterWheel> {
public:
    // Registers with the connection manager (when one is given); unregisters when destroyed.
    INDIFilterWheelDriver(QKDriverDelegate *delegate, INDIController *indiController)
        : INDIDeviceDriver(delegate, indiController, "INDIFilterWheelDriver") {}

    ~INDIFilterWheelDriver() override { leaveController(); }

    // "INDI Filter Wheel Driver".
    QString name() const override { return QStringLiteral("INDI Filter Wheel Driver"); }
};
