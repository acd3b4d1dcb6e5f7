/*
 * Maps each USBCamera hook onto a Starlight Xpress protocol call on this camera's device record,
 * and the protocol calls back through the SXCameraCallbacks overrides with sensor parameters,
 * remaining time, frames and cooler readings. Cooler requests are only stored in atomics here and
 * sent from poll, so a new setting reaches the camera on the worker's next tick.
 */
#include "SXDriver/SXCamera.h"

#include "usb/USBLog.h"

SXCamera::SXCamera(const QString &name, USBHandle handle)
    : USBCamera(name, std::move(handle),
                USBCameraTraits{"SXCamera", {{1, 1}, {2, 2}, {4, 4}}, 2.0, 1.0, false, true}) {}

SXCamera::~SXCamera() {
    stopTimeline();
}

// Only records the request; poll sends it, and only after the sensor query has reported a cooler.
void SXCamera::setCooler(double temperature) {
    _requestedTemperature = temperature;
    _requestedCoolerStatus = true;
}

void SXCamera::setCoolerOff() {
    _requestedCoolerStatus = false;
}

bool SXCamera::openCamera() {
    return sxOpen(record(), this);
}

void SXCamera::closeCamera() {
    sxClose(record());
}

// The exposure length is not used at the start: readOnCamera passes the seconds on to the read.
bool SXCamera::startOnCamera(double, bool dark, const USBReadout &readout) {
    return sxStartExposure(record(), dark, readout.yBinning);
}

bool SXCamera::readOnCamera(double seconds, const USBReadout &r) {
    return sxReadPixels(record(), r.x, r.y, r.width, r.height, r.xBinning, seconds, r.yBinning);
}

bool SXCamera::abortOnCamera() {
    return sxAbortExposure(record());
}

void SXCamera::poll() {
    if (_hasCooler)
        sxSetCooler(record(), _requestedCoolerStatus, _requestedTemperature);
}

// Clears the vertical registers while 3 to 4 s remain; sxClearPixelsNoWipe does nothing on a
// camera without a shutter.
void SXCamera::countingDown(double remaining) {
    if (remaining >= 3 && remaining < 4)
        sxClearPixelsNoWipe(record());
}

void SXCamera::paramsWidthHeightBitsPerPixelPixelWidthPixelHeightColorMatrixGuiderPortCoolerShutter(
    int model, int width, int height, int bitsPerPixel, double pixelWidth, double pixelHeight,
    int colorMatrix, bool guiderPort, bool cooler, bool shutter) {
    // Without a delegate the parameters are dropped: the capabilities stay false and opened is not
    // called.
    if (!workDelegate())
        return;
    qCInfo(lcUSB, "model        %d", model);
    qCInfo(lcUSB, "resolution   %dx%dx%d", width, height, bitsPerPixel);
    qCInfo(lcUSB, "pixel size   %3.1fx%3.1f", pixelWidth, pixelHeight);
    qCInfo(lcUSB, "color matrix 0x%04x", unsigned(colorMatrix));
    qCInfo(lcUSB, "capabilities guiderPort=%d cooler=%d shutter=%d", int(guiderPort), int(cooler),
           int(shutter));
    // Stored before opened, so hasShutter and poll already see them.
    _hasGuiderPort = guiderPort;
    _hasCooler = cooler;
    _hasShutter = shutter;
    opened(width, height, pixelWidth, pixelHeight);
}

// The on flag is not used, and the power is reported as unknown.
void SXCamera::coolerTemperature(bool, double temperature) {
    temperatureAndPower(temperature, std::nullopt);
}
