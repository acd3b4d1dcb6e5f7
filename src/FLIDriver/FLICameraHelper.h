#pragma once
// FLICameraHelper: the one place that calls libfli for FLI cameras; class operations only. The
// handle is the USB device record the watcher announced; open hangs the camera's libfli device
// (FLICameraRecord) on it and makes the camera (the record's delegate) the receiver of the
// callbacks, which arrive synchronously on the caller's thread. Each failed libfli call is logged
// with its code.
//
// Threads: open and close on the camera's lane; the exposure start and readout on the background
// queue or the camera's worker, the temperature check on the worker; letGo on any thread. Every libfli call
// holds the record's lock for that call only (FLIDevice::call), so the threads never talk to the camera at
// once and nothing is called after close.

#include "FLIDriver/FLIDevice.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class FITSImage;

// The camera's side of the bridge.
class FLICameraProtocol : public USBDeviceDelegate {
public:
    // The open's report: model, visible size in pixels, pixel size in micrometres, whether the
    // camera has a cooler and a shutter, the largest binning.
    virtual void model(const QString &model, int64_t width, int64_t height, double pixelWidth,
                       double pixelHeight, bool cooler, bool shutter, int64_t maxBinning) = 0;
    // The temperature check's report (degrees Celsius, percent).
    virtual void cooler(bool on, double temperature, double power) = 0;
    // Seconds left; the bridge sends only 0, just before the frame.
    virtual void remaining(double seconds) = 0;
    virtual void image(const std::shared_ptr<FITSImage> &image) = 0;
};

// One open camera: the library handle and what the bridge keeps beside it (under its lock).
class FLICameraRecord : public FLIDevice {
public:
    using FLIDevice::FLIDevice;
    bool coolerOn = false;
    int64_t visibleLeft = 0, visibleTop = 0, visibleRight = 0, visibleBottom = 0;
    int64_t imageWidth = 0, imageHeight = 0; // binned size of the exposure in progress
};

class FLICameraHelper {
public:
    // The libfli domain of the cameras: USB, camera.
    static constexpr long kDomain = 0x102;
    // Largest side of a visible area the camera accepts, in pixels.
    static constexpr int64_t kLargestSide = 65535;
    // Seconds a readout may take beyond the exposure time before it is given up (a give-up bound,
    // scaled by QKTime::limitFactor(), never shorter than the exposure it follows).
    static constexpr double kReadoutAllowance = 30.0;

    // Waits up to `seconds` of device time; false when the wait was ended early (an abort or a
    // disconnect), which ends the readout.
    using Wait = std::function<bool(double seconds)>;

    // Turns the library's diagnostics on and watches the bus for the cameras of the model table.
    static std::unique_ptr<USBWatch> initialize(USBDriverDelegate *driver);
    // Opens the camera and reports it through `model`; false (the handle left hung on the
    // record for close) when FLIOpen or the visible area fails, or the area is under 1 x 1 or
    // over kLargestSide a side. `why` gets the reason the panel shows when the camera could not
    // be told apart from others, did not answer or was refused by the library. `abandoned` says whether a
    // disconnect came while FLIOpen ran: the camera just opened is then let go at once.
    static bool open(const USBHandle &handle, FLICameraProtocol *camera, QString &why,
                     const std::function<bool()> &abandoned);
    // Lets the open camera go without waiting (FLIDevice::letGo): any thread, the main thread too.
    static void letGo(const USBHandle &handle);
    // An abort's cut (FLIDevice::interrupt) and its end; any thread, without waiting.
    static void interrupt(const USBHandle &handle);
    static void resume(const USBHandle &handle);
    static bool setCooler(const USBHandle &handle, bool on, double temperature);
    // Reports through `cooler`.
    static bool checkTemperature(const USBHandle &handle);
    // Frame in unbinned sensor pixels, rows counted from the visible area's top.
    static bool startExposure(const USBHandle &handle, double seconds, bool dark, int x, int y, int width,
                              int height, int binning);
    static bool abortExposure(const USBHandle &handle);
    // Waits (through `wait`) until the frame is ready, at most `seconds` plus kReadoutAllowance as
    // a give-up bound (QKTime::limit), reads it row by row and reports `remaining` 0 and `image`.
    // False when a call failed, the camera was in an unexpected state, the wait was ended or the
    // bound passed (the exposure is then cancelled).
    static bool readPixels(const USBHandle &handle, double seconds, const Wait &wait);
    // Closes the library handle and takes the record off; harmless when not open.
    static void close(const USBHandle &handle);
};
