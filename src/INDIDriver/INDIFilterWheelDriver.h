#pragma once
// INDIFilterWheelDriver: the driver for the filter wheels that INDI servers announce. Its protocol work
// arrives later; until then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKFilterWheelDriver.h"

#include <QString>

class INDIController;
class QKDriverDelegate;

class INDIFilterWheelDriver : public QKFilterWheelDriver {
public:
    INDIFilterWheelDriver(QKDriverDelegate *delegate, INDIController *indiController);

    // "INDI Filter Wheel Driver".
    QString name() const override;

    // The INDI connection manager this driver listens to; not owned.
    INDIController *indiController() const { return indiController_; }

private:
    INDIController *const indiController_;
};
