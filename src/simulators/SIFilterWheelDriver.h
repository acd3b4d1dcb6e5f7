#pragma once
// SIFilterWheelDriver: "Filter Wheel Simulator Driver". On construction it creates one simulated
// filter wheel and reports it added to its delegate; it keeps no device list and never reports a
// removal.
//
// Threads: created by the filter wheel panel on the main thread; reports on that thread.

#include "DriverAPI/QKFilterWheelDriver.h"

class SIFilterWheelDriver : public QKFilterWheelDriver {
public:
    explicit SIFilterWheelDriver(QKDriverDelegate *delegate);

    QString name() const override { return QStringLiteral("Filter Wheel Simulator Driver"); }
};
