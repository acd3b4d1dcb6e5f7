#pragma once
// SXFilterWheelDriver: the driver for Starlight Xpress filter wheels on HID. Its protocol work arrives later;
// until then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKFilterWheelDriver.h"

#include <QString>

class QKDriverDelegate;

class SXFilterWheelDriver : public QKFilterWheelDriver {
public:
    explicit SXFilterWheelDriver(QKDriverDelegate *delegate);

    // "SX Filter Wheel Driver".
    QString name() const override;
};
