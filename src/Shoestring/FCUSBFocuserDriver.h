#pragma once
// FCUSBFocuserDriver: the driver for Shoestring FCUSB focusers on HID. Its protocol work arrives later; until
// then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKFocuserDriver.h"

#include <QString>

class QKDriverDelegate;

class FCUSBFocuserDriver : public QKFocuserDriver {
public:
    explicit FCUSBFocuserDriver(QKDriverDelegate *delegate);

    // "FCUSB Focuser Driver".
    QString name() const override;
};
