#pragma once
// QuickerCameraDriver: Atik Quicker-family cameras on the USB bus. The camera keeps one binning
// and one frame, always reads the whole sensor and cuts the frame out of the image before the
// header cards are written; exposures below 1.3 s are timed by the camera on the background
// queue (EXPTIME then holds the time the camera's units really stand for), longer ones are
// counted down by the worker. There is no cooler.

#include "usb/USBCameraDriver.h"

class QuickerCameraDriver : public USBCameraDriver {
public:
    // "Atik Quicker Camera Driver".
    explicit QuickerCameraDriver(QKDriverDelegate *delegate);
};
