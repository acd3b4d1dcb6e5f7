#pragma once
// INDICameraDriver: the driver for the cameras that INDI servers announce. Its protocol work arrives later;
// until then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKCameraDriver.h"

#include <QString>

class INDIController;
class QKDriverDelegate;

class INDICameraDriver : public QKCameraDriver {
public:
    INDICameraDriver(QKDriverDelegate *delegate, INDIController *indiController);

    // "INDI Camera Driver".
    QString name() const override;

    // The INDI connection manager this driver listens to; not owned.
    INDIController *indiController() const { return indiController_; }

private:
    INDIController *const indiController_;
};
