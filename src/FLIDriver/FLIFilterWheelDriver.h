#pragma once
// FLIFilterWheelDriver: the driver for FLI filter wheels on the USB bus. Its protocol work arrives later;
// until then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKFilterWheelDriver.h"

#include <QString>

class QKDriverDelegate;

class FLIFilterWheelDriver : public QKFilterWheelDriver {
public:
    explicit FLIFilterWheelDriver(QKDriverDelegate *delegate);

    // "FLI Filter Wheel Driver".
    QString name() const override;
};
