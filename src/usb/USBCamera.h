#pragma once
// USBCamera: what the directly driven USB cameras (Starlight Xpress, the Atik families) share as
// QKCameras; each family adds its protocol calls through the hooks below and its differences
// through its traits.
//
// Worker protocol:
// - The panel calls every operation on the main thread: connect (opens the camera; the parameters
//   arrive during the open and report the camera connected), disconnect, the binning and frame
//   setters, exposure start and abort, the cooler.
// - While connected, the worker thread runs one tick per period of device time: the family's polls
//   (cooler, built-in wheel, temperature), then a pending abort is served with an empty frame, or
//   a long exposure is counted down and read out at 0.
// - Every exposure starts on the shared background queue; a short one is timed by the camera (or
//   by the protocol layer) and read out there too.
// - The protocol layer holds the device record's mutex for every command sequence, so the worker
//   and the queue never interleave on the wire. The camera's own fields are atomics, or guarded by
//   _stateLock (binning, frame, sensor).
// - disconnect stops the worker (flag and join) before the device is closed; an exposure still on
//   the background queue then finds the device closed and its delegate gone.
// - Unplugged: the driver unloads the camera (abort marked, worker stopped); an exposure in flight
//   ends with "Failed to read pixels", so the panel's batch fails instead of waiting. The record
//   is shared, so nothing here ever reaches freed memory.
//
// A readout that fails reports "Failed to read pixels" and delivers no frame. Families that read
// the whole sensor cut the requested frame out of the image before the header cards are written,
// so the cards describe the pixels delivered.
//
// Reports go straight to the delegate on the reporting thread; the panel hops to the main thread.

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKWorkerThread.h"
#include "usb/USBDeviceLayer.h"

#include <atomic>
#include <mutex>
#include <optional>

// A readout as the protocol layers take it: frame in sensor pixels (rows counted from the
// camera's own first row) and binning.
struct USBReadout {
    int x = 0, y = 0, width = 0, height = 0;
    int xBinning = 1, yBinning = 1;
};

struct USBCameraTraits {
    const char *kind;
    QList<QKBinning> binnings;
    double shortExposure; // below it the exposure job reads out itself (seconds)
    double tickSeconds = 1.0;
    bool cutsFrame = false;            // reads the whole sensor and cuts the frame out of the image
    bool startsShortExposures = false; // the exposure start runs before a short readout too
    bool announcesShort = false;       // remaining time reported before a short readout
    bool announcesLong = false;        // remaining time reported when a long exposure starts
};

class USBCamera : public QKCamera {
public:
    USBCamera(const QString &name, USBHandle handle, const USBCameraTraits &traits);
    ~USBCamera() override;

    QString name() const override { return _name; }
    QList<QKBinning> binnings() const override { return _traits.binnings; }
    QKBinning binning() const override;
    void setBinning(QKBinning binning) override;
    QKResolution resolution() const override;
    QKPizelSize pixelSize() const override;
    QKFrame frame() const override;
    void setFrame(QKFrame frame) override;
    bool canSubframe() const override { return true; }

    // Returns false: a successful connection shows only as cameraNotificationConnected(true); a
    // failed open reports "Failed to open camera".
    bool connect(QKCameraDelegate *delegate) override;
    void disconnect() override;

    void startExposureDarkPreview(double duration, bool dark, bool preview) override;
    void abortExposure() override;

    std::optional<double> temperature() const override;
    std::optional<double> power() const override;
    bool hasCooler() const override { return _hasCooler; }

    // The camera was unplugged: no more exposures, worker stopped, an exposure in flight failed.
    void unload();

protected:
    // Runs before the device is opened; false fails the connection with `error` and sends nothing
    // to the camera.
    virtual bool prepareOpen(QString &) { return true; }
    // The family's protocol.
    virtual bool openCamera() = 0;
    virtual void closeCamera() = 0;
    virtual bool startOnCamera(bool) { return true; }
    // Reads the frame out; `seconds` above 0 times the exposure in the camera, 0 ends one the
    // worker has counted down.
    virtual bool readOnCamera(double seconds, const USBReadout &readout) = 0;
    // Stops the exposure on the camera; false reports "Failed to abort exposure".
    virtual bool abortOnCamera() { return true; }
    // The worker's polls before the count-down, a step of the count-down with `remaining` seconds
    // left before it, and the cooler poll after a short exposure.
    virtual void poll() {}
    virtual void countingDown(double) {}
    virtual void afterShortExposure() {}
    // Called before the device is closed.
    virtual void disconnecting() {}
    // The exposure time the frame really had, for its EXPTIME card.
    virtual double usedDuration(double requested) const { return requested; }

    // What the protocol reports, as the family's callbacks pass it on.
    // The sensor from the open; reports the camera connected. False without a delegate.
    bool opened(int width, int height, double pixelWidth, double pixelHeight);
    void remainingTime(double seconds);
    void deliver(const std::shared_ptr<FITSImage> &image);
    // The frame read belongs to nobody any more (its exposure was aborted): it ends the exposure
    // without a report.
    void dropFrame() { _exposing = false; }
    void temperatureAndPower(double temperature, std::optional<double> power);

    // One exposure on the background queue: the start, then a short readout or the count-down.
    void exposureJob(double duration, bool dark);
    void sendError(const QString &text);
    QKBinning requestedBinning() const;
    USBDeviceRecord &record() const { return *_handle; }

    const QString _name;
    const USBHandle _handle;
    const USBCameraTraits _traits;
    std::atomic<bool> _hasCooler{false};
    std::atomic<bool> _aborted{false};
    std::atomic<double> _duration{0};

private:
    void tick(QKWorkerControl &control);
    // Reads the requested frame out (0: the worker has timed the exposure); reports a failure.
    void readOut(double seconds);
    void failExposure();

    mutable std::mutex _stateLock; // guards the six fields below (main thread, worker, queue)
    QKBinning _lastBinning;
    QKBinning _requestedBinning;
    QKResolution _resolution;
    QKPizelSize _pixelSize;
    QKFrame _lastFrame;
    QKFrame _requestedFrame;

    std::atomic<bool> _hasTemperature{false};
    std::atomic<double> _temperature{0};
    std::atomic<bool> _hasPower{false};
    std::atomic<double> _power{0};
    std::atomic<double> _remainingTime{0};
    std::atomic<bool> _exposing{false}; // an exposure is started and has not ended
    std::atomic<bool> _unloaded{false};

    // Last, so it is destroyed first: its destructor stops the worker before any field goes.
    QKWorkerThread _thread;
};
