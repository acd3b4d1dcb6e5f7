#pragma once
// ASIFilterWheelDriver: the driver for ZWO EFW filter wheels through the EFW kit. Its protocol work arrives
// later; until then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKFilterWheelDriver.h"

#include <QString>

class QKDriverDelegate;

class ASIFilterWheelDriver : public QKFilterWheelDriver {
public:
    explicit ASIFilterWheelDriver(QKDriverDelegate *delegate);

    // "ASI EFW Driver".
    QString name() const override;
};
