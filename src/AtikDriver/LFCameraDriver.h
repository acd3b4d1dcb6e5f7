#pragma once
// LFCameraDriver and LFCamera: Atik LF-family cameras on the USB bus. Like the Sci camera (the
// requested and the last binning and frame, exposures below 1 s timed by the protocol, longer
// ones counted down by the worker, which polls the cooler) but with binnings up to 6 x 6, no
// cooler power kept, the cooler assumed until the open says otherwise, and a built-in wheel
// answered as absent.

#include "AtikDriver/AtikProtocolCamera.h"
#include "usb/USBCameraDriver.h"

class LFCamera : public AtikProtocolCamera {
public:
    LFCamera(const QString &name, USBHandle handle);
    ~LFCamera() override { stopTimeline(); }

    std::optional<double> power() const override { return std::nullopt; }
    int filterCount() const override { return 0; }
    int filter() const override { return 1; }
    void setFilter(int) override {}
};

class LFCameraDriver : public USBCameraDriver {
public:
    // "Atik LF Camera Driver".
    explicit LFCameraDriver(QKDriverDelegate *delegate);
};
