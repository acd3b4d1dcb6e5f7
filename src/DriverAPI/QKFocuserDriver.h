#pragma once
// QKFocuserDriver: the base of every focuser driver. It adds nothing to QKDriver; its delegate is
// the focuser panel.

#include "DriverAPI/QKDriver.h"

class QKFocuserDriver : public QKDriver {
public:
    explicit QKFocuserDriver(QKDriverDelegate *delegate) : QKDriver(delegate) {}
};
