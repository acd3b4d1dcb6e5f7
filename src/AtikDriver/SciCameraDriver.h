#pragma once
// SciCameraDriver: Atik Sci-family cameras (T5, VS, Infinity) on the USB bus. The camera keeps the
// requested and the last binning and frame, lets the protocol time exposures below 1 s on the
// background queue (reporting the time before the readout) and counts longer ones down on its
// worker, which also polls the cooler (temperature and power).

#include "usb/USBCameraDriver.h"

class SciCameraDriver : public USBCameraDriver {
public:
    // "Atik Sci Camera Driver".
    explicit SciCameraDriver(QKDriverDelegate *delegate);
};
