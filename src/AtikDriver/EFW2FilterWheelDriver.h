#pragma once
// EFW2FilterWheelDriver: finds Atik EFW2 filter wheels on HID (0x04D8:0x003F) from its creation
// (by the filter wheel panel, on the main thread), creates one EFW2FilterWheel per wheel, passes
// each status report to its wheel, and disconnects an unplugged wheel before reporting it
// removed.

#include "AtikDriver/EFW2FilterWheel.h"
#include "DriverAPI/QKFilterWheelDriver.h"
#include "usb/HIDDeviceDriver.h"

class EFW2FilterWheelDriver : public HIDDeviceDriver<EFW2FilterWheel, QKFilterWheelDriver> {
public:
    explicit EFW2FilterWheelDriver(QKDriverDelegate *delegate) : HIDDeviceDriver(delegate) {
        _watches.push_back(efw2Watch(this));
    }

    // "Atik EFW2 Filter Wheel Driver".
    QString name() const override { return QStringLiteral("Atik EFW2 Filter Wheel Driver"); }
};
