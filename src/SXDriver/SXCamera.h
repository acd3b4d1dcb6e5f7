#pragma once
// SXCamera: one Starlight Xpress camera on the USB bus, a directly driven USB camera (USBCamera,
// which holds the worker, exposure, abort and unplug protocol the USB cameras share).
//
// What is its own:
// - exposures below 2 s are timed by the camera itself (the delayed read) on the background
//   queue; longer ones are counted down by the worker, which clears the vertical registers once
//   while 3 to 4 s remain and reads the frame out at 0;
// - the exposure start gets the requested vertical binning (interlaced sensors clear their two
//   fields apart at binning 1);
// - the worker sends the cooler request every tick; its answer reports the temperature.

#include "SXDriver/SXProtocol.h"
#include "usb/USBCamera.h"

#include <atomic>

class SXCamera : public USBCamera, public SXCameraCallbacks {
public:
    SXCamera(const QString &name, USBHandle handle);
    ~SXCamera() override;

    bool hasShutter() const override { return _hasShutter; }
    void setCooler(double temperature) override;
    void setCoolerOff() override;

    // Protocol callbacks.
    void paramsWidthHeightBitsPerPixelPixelWidthPixelHeightColorMatrixGuiderPortCoolerShutter(
        int model, int width, int height, int bitsPerPixel, double pixelWidth, double pixelHeight,
        int colorMatrix, bool guiderPort, bool cooler, bool shutter) override;
    void remaining(double seconds) override { remainingTime(seconds); }
    void image(const std::shared_ptr<FITSImage> &image) override { deliver(image); }
    void coolerTemperature(bool on, double temperature) override;

protected:
    bool openCamera() override;
    void closeCamera() override;
    bool startOnCamera(double seconds, bool dark, const USBReadout &readout) override;
    bool readOnCamera(double seconds, const USBReadout &readout) override;
    bool abortOnCamera() override;
    void poll() override;
    void countingDown(double remaining) override;

private:
    std::atomic<bool> _hasGuiderPort{false};
    std::atomic<bool> _hasShutter{false};
    std::atomic<bool> _requestedCoolerStatus{false};
    std::atomic<double> _requestedTemperature{20.0};
};
