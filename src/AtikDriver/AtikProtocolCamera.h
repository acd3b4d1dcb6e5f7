#pragma once
// AtikProtocolCamera: an Atik camera whose family differs from its siblings only in the protocol
// functions it calls (the Sci, LF and Quicker cameras): a table of them, with the cooler
// functions absent for a family without one.

#include "AtikDriver/AtikCamera.h"

struct AtikProtocol {
    bool (*open)(USBDeviceRecord &, AtikCameraCallbacks *, const AtikMakerData &);
    void (*close)(USBDeviceRecord &);
    bool (*start)(USBDeviceRecord &, bool dark);
    bool (*read)(USBDeviceRecord &, const AtikReadout &, double seconds);
    bool (*abort)(USBDeviceRecord &);
    bool (*setCooler)(USBDeviceRecord &, bool on, double celsius) = nullptr;
    bool (*checkCooler)(USBDeviceRecord &) = nullptr;
    // The exposure time the camera really uses for a requested one; none when it is the same.
    double (*usedDuration)(double seconds) = nullptr;
};

class AtikProtocolCamera : public AtikCamera {
public:
    AtikProtocolCamera(const QString &name, USBHandle handle, const USBCameraTraits &traits,
                       AtikFamily family, const AtikProtocol &protocol);
    ~AtikProtocolCamera() override;

    void setCooler(double temperature) override;
    void setCoolerOff() override;

protected:
    bool openCamera() override { return _protocol.open(record(), this, makerData()); }
    void closeCamera() override { _protocol.close(record()); }
    bool startOnCamera(double, bool dark, const AtikReadout &) override {
        return _protocol.start(record(), dark);
    }
    bool readOnCamera(double seconds, const AtikReadout &readout) override {
        return _protocol.read(record(), readout, seconds);
    }
    bool abortOnCamera() override { return _protocol.abort(record()); }
    void poll() override;
    void afterShortExposure() override;
    double usedDuration(double requested) const override;

private:
    const AtikProtocol _protocol;
    std::atomic<bool> _requestedCoolerStatus{false};
    std::atomic<double> _requestedTemperature{20.0};
};
