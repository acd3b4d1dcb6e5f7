#pragma once
// IC24CameraDriver and IC24Camera: Atik IC24-family cameras (314L to FS90) on the USB bus. The
// camera keeps the requested and the last binning and frame, times exposures below 1 s in the
// camera (on the background queue) and counts longer ones down on its worker, which also polls
// the cooler and, while a move is under way, the built-in filter wheel. A camera whose details
// report a wheel offers it (5 slots) to the filter wheel panel through the internal wheel driver.

#include "AtikDriver/AtikCamera.h"
#include "usb/USBCameraDriver.h"

class IC24Camera : public AtikCamera {
public:
    IC24Camera(const QString &name, USBHandle handle);
    ~IC24Camera() override;

    bool hasShutter() const override { return _hasShutter; }
    void setCooler(double temperature) override;
    void setCoolerOff() override;
    int filterCount() const override { return _filterCount; }
    int filter() const override { return _filter; }
    void setFilter(int filter) override;

    void filterWheel(int position) override;

protected:
    bool openCamera() override;
    void closeCamera() override;
    bool startOnCamera(double seconds, bool dark, const AtikReadout &readout) override;
    bool readOnCamera(double seconds, const AtikReadout &readout) override;
    bool abortOnCamera() override;
    void poll() override;
    void afterShortExposure() override;
    void connected(const AtikParams &params) override;
    void disconnecting() override;

private:
    std::atomic<bool> _hasShutter{false};
    std::atomic<bool> _requestedCoolerStatus{false};
    std::atomic<double> _requestedTemperature{20.0};
    std::atomic<bool> _checkFilter{false};
    std::atomic<int> _filterCount{0};
    std::atomic<int> _filter{0};
};

class IC24CameraDriver : public USBCameraDriver {
public:
    // "Atik IC24 Camera Driver".
    explicit IC24CameraDriver(QKDriverDelegate *delegate);
};
