#pragma once
// INDIFocuserDriver: the driver for the focusers that INDI servers announce. Its protocol work arrives later;
// until then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKFocuserDriver.h"

#include <QString>

class INDIController;
class QKDriverDelegate;

class INDIFocuserDriver : public QKFocuserDriver {
public:
    INDIFocuserDriver(QKDriverDelegate *delegate, INDIController *indiController);

    // "INDI Focuser Driver".
    QString name() const override;

    // The INDI connection manager this driver listens to; not owned.
    INDIController *indiController() const { return indiController_; }

private:
    INDIController *const indiController_;
};
