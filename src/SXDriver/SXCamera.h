#pragma once
// SXCamera: one Starlight Xpress camera on the USB bus, presented as a QKCamera.
//
// Worker protocol:
// - The panel calls every operation on the main thread: connect (opens the camera; the parameters
//   arrive during the open and report the camera connected), disconnect, the binning and frame
//   setters, exposure start and abort, the cooler.
// - While connected, the worker thread runs one tick a second (device time): it sends the cooler
//   request (the answer reports the temperature), serves a pending abort with an empty frame, and
//   counts a long exposure (2 s or more) down, clearing the vertical registers once while 3 to 4 s
//   remain and reading the frame out at 0.
// - Every exposure starts on the shared background queue; a short one (below 2 s) is timed by the
//   camera itself (the delayed read) and read out there too.
// - The protocol's mutex on the device record keeps the worker's and the queue's exchanges apart.
//   The camera's own fields are atomics, or guarded by _stateLock (requested and last binning
//   and frame).
// - disconnect stops the worker with its flag and joins it before the device is closed; an
//   exposure still on the background queue then finds the device closed and its delegate gone.
// - Unplugged: the driver unloads the camera (abort marked, worker stopped); an exposure in flight
//   ends with "Failed to read pixels", so the panel's batch fails instead of waiting. The record
//   is shared, so nothing here ever reaches freed memory.
//
// Reports go straight to the delegate on the reporting thread; the panel hops to the main thread.

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKWorkerThread.h"
#include "SXDriver/SXProtocol.h"

#include <atomic>
#include <mutex>

class SXCamera : public QKCamera, public SXCameraCallbacks {
public:
    SXCamera(const QString &name, USBHandle handle);
    ~SXCamera() override;

    QString name() const override { return _name; }
    // 1x1, 2x2 and 4x4.
    QList<QKBinning> binnings() const override;
    QKBinning binning() const override;
    void setBinning(QKBinning binning) override;
    QKResolution resolution() const override;
    QKPizelSize pixelSize() const override;
    QKFrame frame() const override;
    void setFrame(QKFrame frame) override;
    bool canSubframe() const override { return true; }
    bool hasShutter() const override { return _hasShutter; }

    // Returns false: a successful connection shows only as cameraNotificationConnected(true); a
    // failed open reports "Failed to open camera".
    bool connect(QKCameraDelegate *delegate) override;
    void disconnect() override;

    void startExposureDarkPreview(double duration, bool dark, bool preview) override;
    void abortExposure() override;

    std::optional<double> temperature() const override;
    bool hasCooler() const override { return _hasCooler; }
    void setCooler(double temperature) override;
    void setCoolerOff() override;

    // The camera was unplugged: no more exposures, worker stopped.
    void unload();

    // Protocol callbacks.
    void paramsWidthHeightBitsPerPixelPixelWidthPixelHeightColorMatrixGuiderPortCoolerShutter(
        int model, int width, int height, int bitsPerPixel, double pixelWidth, double pixelHeight,
        int colorMatrix, bool guiderPort, bool cooler, bool shutter) override;
    void remaining(double seconds) override;
    void image(const std::shared_ptr<FITSImage> &image) override;
    void coolerTemperature(bool on, double temperature) override;

private:
    void tick(QKWorkerControl &control);
    // Reads the requested frame out (exposure 0: the caller has timed it); reports a failure.
    void readOut(double exposure);
    // Ends the exposure in flight with "Failed to read pixels", once.
    void failExposure();
    void sendError(const QString &text);

    const QString _name;
    const USBHandle _handle;

    mutable std::mutex _stateLock; // guards the six fields below (main thread, worker, queue)
    QKBinning _lastBinning;
    QKBinning _requestedBinning;
    QKResolution _resolution;
    QKPizelSize _pixelSize;
    QKFrame _lastFrame;
    QKFrame _requestedFrame;

    std::atomic<bool> _hasTemperature{false};
    std::atomic<double> _temperature{0};
    std::atomic<bool> _hasGuiderPort{false};
    std::atomic<bool> _hasShutter{false};
    std::atomic<bool> _hasCooler{false};
    std::atomic<bool> _requestedCoolerStatus{false};
    std::atomic<double> _requestedTemperature{20.0};
    std::atomic<double> _duration{0};
    std::atomic<double> _remainingTime{0};
    std::atomic<bool> _aborted{false};
    std::atomic<bool> _exposing{false}; // an exposure is started and has not ended
    std::atomic<bool> _unloaded{false};

    // Last, so it is destroyed first: its destructor stops the worker before any field goes.
    QKWorkerThread _thread;
};
