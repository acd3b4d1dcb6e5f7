#pragma once
// EFW2FilterWheelDriver: the driver for Atik EFW2 filter wheels on HID. Its protocol work arrives later;
// until then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKFilterWheelDriver.h"

#include <QString>

class QKDriverDelegate;

class EFW2FilterWheelDriver : public QKFilterWheelDriver {
public:
    explicit EFW2FilterWheelDriver(QKDriverDelegate *delegate);

    // "Atik EFW2 Filter Wheel Driver".
    QString name() const override;
};
