#pragma once
// QKFilterWheelDriver: the base of every filter wheel driver. It adds nothing to QKDriver; its delegate is
// the filter wheel panel.

#include "DriverAPI/QKDriver.h"

class QKFilterWheelDriver : public QKDriver {
public:
    explicit QKFilterWheelDriver(QKDriverDelegate *delegate) : QKDriver(delegate) {}
};
