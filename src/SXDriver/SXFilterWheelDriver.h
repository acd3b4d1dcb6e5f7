#pragma once
// SXFilterWheelDriver: finds Starlight Xpress filter wheels on HID (0x1278:0x0920) from its
// creation (by the filter wheel panel, on the main thread), creates one SXFilterWheel per wheel,
// passes each status report to its wheel, and disconnects an unplugged wheel before reporting it
// removed.

#include "DriverAPI/QKFilterWheelDriver.h"
#include "SXDriver/SXFilterWheel.h"
#include "usb/HIDDeviceDriver.h"

class SXFilterWheelDriver : public HIDDeviceDriver<SXFilterWheel, QKFilterWheelDriver> {
public:
    explicit SXFilterWheelDriver(QKDriverDelegate *delegate);

    // "SX Filter Wheel Driver".
    QString name() const override;
};
