#pragma once
// SXCameraDriver: finds Starlight Xpress cameras on the USB bus (the USB camera driver over the
// family's model table) and offers each as an SXCamera.

#include "usb/USBCameraDriver.h"

class SXCameraDriver : public USBCameraDriver {
public:
    // "SX Camera Driver".
    explicit SXCameraDriver(QKDriverDelegate *delegate);
};
