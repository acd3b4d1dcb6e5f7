#pragma once
// QKCameraDriver: the base of every camera driver. It adds nothing to QKDriver; its delegate is
// the camera panel.

#include "DriverAPI/QKDriver.h"

class QKCameraDriver : public QKDriver {
public:
    explicit QKCameraDriver(QKDriverDelegate *delegate) : QKDriver(delegate) {}
};
