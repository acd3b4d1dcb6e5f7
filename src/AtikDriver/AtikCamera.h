#pragma once
// AtikCamera: the directly driven USB camera (USBCamera) as the five Atik families (IC24, Sci,
// LF, Quicker, GP) share it: the callbacks their protocol layers report through, and the camera
// maker's data that the FX2 families read at every connect before anything is sent to the camera
// (a missing or malformed file fails the connection with a message naming it).

#include "AtikDriver/AtikMakerData.h"
#include "usb/USBCamera.h"

#include <optional>

// What an open reports: model number, sensor size in pixels, bits per pixel, pixel size in
// micrometres, colour matrix and the capability flags.
struct AtikParams {
    int model = 0;
    int width = 0, height = 0;
    int bitsPerPixel = 16;
    double pixelWidth = 0, pixelHeight = 0;
    int colorMatrix = 0;
    bool guiderPort = false, cooler = false, shutter = false, filterWheel = false;
};

using AtikReadout = USBReadout;

// What the protocol layers report to the device object.
class AtikCameraCallbacks : public USBDeviceDelegate {
public:
    virtual void params(const AtikParams &params) = 0;
    // Seconds left of the exposure being read.
    virtual void remaining(double seconds) = 0;
    // The frame read out.
    virtual void image(const std::shared_ptr<FITSImage> &image) = 0;
    // Cooler state, sensor temperature in degrees C and, where the camera tells, power in percent.
    virtual void cooler(bool on, double temperature, std::optional<double> power) = 0;
    // Built-in wheel position, 0 while it moves.
    virtual void filterWheel(int) {}
    // The open is still trying a camera that has not answered yet: `text` for the panel's status
    // line, so a wait of a minute does not look like a hang.
    virtual void stillTrying(const QString &) {}
};

class AtikCamera : public USBCamera, public AtikCameraCallbacks {
public:
    // `makerData`: the family whose files the open needs; none for the GP camera.
    AtikCamera(const QString &name, USBHandle handle, const USBCameraTraits &traits,
               std::optional<AtikFamily> makerData);

    void params(const AtikParams &params) override;
    void remaining(double seconds) override { remainingTime(seconds); }
    void image(const std::shared_ptr<FITSImage> &image) override { deliver(image); }
    void cooler(bool, double temperature, std::optional<double> power) override {
        temperatureAndPower(temperature, power);
    }
    void stillTrying(const QString &text) override { sendMessage(false, text); }

protected:
    bool prepareOpen(QString &error) override;
    // After the connected report (the IC24 offers its built-in wheel here).
    virtual void connected(const AtikParams &) {}
    // The maker's data read by the connect in progress.
    const AtikMakerData &makerData() const { return _makerData; }

private:
    const std::optional<AtikFamily> _family;
    AtikMakerData _makerData; // main thread: written and read by connect
};
