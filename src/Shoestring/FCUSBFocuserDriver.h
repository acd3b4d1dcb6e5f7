#pragma once
// FCUSBFocuserDriver: finds Shoestring FCUSB focusers on HID (vendor 0x134A, products 0x9023,
// 0x9024 and 0x903F) from its creation (by the focuser panel, on the main thread), creates one
// FCUSBFocuser per focuser, and disconnects an unplugged focuser before reporting it removed.

#include "DriverAPI/QKFocuserDriver.h"
#include "Shoestring/FCUSBFocuser.h"
#include "usb/HIDDeviceDriver.h"

class FCUSBFocuserDriver : public HIDDeviceDriver<FCUSBFocuser, QKFocuserDriver> {
public:
    explicit FCUSBFocuserDriver(QKDriverDelegate *delegate) : HIDDeviceDriver(delegate) {
        _watches = fcusbWatch(this);
    }

    // "FCUSB Focuser Driver".
    QString name() const override { return QStringLiteral("FCUSB Focuser Driver"); }
};
