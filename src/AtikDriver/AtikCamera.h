#pragma once
// AtikCamera: what the five directly driven Atik camera families (IC24, Sci, LF, Quicker, GP)
// share as QKCameras; each family adds its protocol calls and its few differences (traits below).
//
// Worker protocol:
// - The panel calls every operation on the main thread: connect (reads the maker's data, opens
//   the camera; the parameters arrive during the open and report the camera connected),
//   disconnect, the binning and frame setters, exposure start and abort, the cooler.
// - While connected, the worker thread runs one tick per period (1 s of device time, 5 s for the
//   GP camera): the family's polls (cooler, built-in wheel, temperature), then a pending abort is
//   served with an empty frame, or a long exposure is counted down and read out at 0.
// - Every exposure starts on the shared background queue; a short one is timed by the camera (or
//   by the protocol layer) and read out there too.
// - The protocol layer holds the device record's mutex for every command sequence, so the worker
//   and the queue never interleave on the wire. The camera's fields are atomics, or guarded by
//   _stateLock (binning, frame, sensor).
// - disconnect stops the worker (flag and join) before the device is closed.
// - Unplugged: the driver unloads the camera; an exposure in flight ends with "Failed to read
//   pixels".
//
// A readout that fails reports "Failed to read pixels" and delivers no frame. Families that read
// the whole sensor (GP, Quicker) cut the requested frame out of it before the header cards are
// written, so the cards describe the pixels delivered.

#include "AtikDriver/AtikMakerData.h"
#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKWorkerThread.h"
#include "usb/USBDeviceLayer.h"

#include <atomic>
#include <mutex>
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
};

// A readout as the protocol layers take it: frame in sensor pixels (rows counted from the
// camera's own first row) and binning.
struct AtikReadout {
    int x = 0, y = 0, width = 0, height = 0;
    int xBinning = 1, yBinning = 1;
};

struct AtikCameraTraits {
    const char *kind;
    QList<QKBinning> binnings;
    std::optional<AtikFamily> makerData; // the files the open needs; none for the GP camera
    double shortExposure;                // below it the exposure job reads out itself (seconds)
    double tickSeconds = 1.0;
    bool cutsFrame = false;            // reads the whole sensor and cuts the frame out of the image
    bool startsShortExposures = false; // the exposure start runs before a short readout too
    bool announcesShort = false;       // remaining time reported before a short readout
    bool announcesLong = false;        // remaining time reported when a long exposure starts
};

class AtikCamera : public QKCamera, public AtikCameraCallbacks {
public:
    AtikCamera(const QString &name, USBHandle handle, const AtikCameraTraits &traits);
    ~AtikCamera() override;

    QString name() const override { return _name; }
    QList<QKBinning> binnings() const override { return _traits.binnings; }
    QKBinning binning() const override;
    void setBinning(QKBinning binning) override;
    QKResolution resolution() const override;
    QKPizelSize pixelSize() const override;
    QKFrame frame() const override;
    void setFrame(QKFrame frame) override;
    bool canSubframe() const override { return true; }

    // Returns false: a successful connection shows only as cameraNotificationConnected(true). A
    // missing or malformed maker's file reports the message naming it and sends nothing to the
    // camera; a failed open reports "Failed to open camera".
    bool connect(QKCameraDelegate *delegate) override;
    void disconnect() override;

    void startExposureDarkPreview(double duration, bool dark, bool preview) override;
    void abortExposure() override;

    std::optional<double> temperature() const override;
    std::optional<double> power() const override;
    bool hasCooler() const override { return _hasCooler; }

    // The camera was unplugged: no more exposures, worker stopped, an exposure in flight failed.
    void unload();

    void params(const AtikParams &params) override;
    void remaining(double seconds) override;
    void image(const std::shared_ptr<FITSImage> &image) override;
    void cooler(bool on, double temperature, std::optional<double> power) override;

protected:
    // The family's protocol.
    virtual bool openCamera(const AtikMakerData &data) = 0;
    virtual void closeCamera() = 0;
    virtual bool startOnCamera(bool) { return true; }
    // Reads the frame out; `seconds` above 0 times the exposure in the camera, 0 ends one the
    // worker has counted down.
    virtual bool readOnCamera(double seconds, const AtikReadout &readout) = 0;
    // Stops the exposure on the camera; false reports "Failed to abort exposure".
    virtual bool abortOnCamera() { return true; }
    // The worker's polls before the count-down, and the cooler poll after a short exposure.
    virtual void poll() {}
    virtual void afterShortExposure() {}
    // Called after the connected report (the IC24 offers its built-in wheel here) and before the
    // device is closed.
    virtual void connected(const AtikParams &) {}
    virtual void disconnecting() {}
    // The exposure time the frame really had, for its EXPTIME card.
    virtual double usedDuration(double requested) const { return requested; }

    void sendError(const QString &text);
    USBDeviceRecord &record() const { return *_handle; }

    const QString _name;
    const USBHandle _handle;
    const AtikCameraTraits _traits;
    std::atomic<bool> _hasCooler{false};
    std::atomic<bool> _aborted{false};
    std::atomic<double> _duration{0};

    // One exposure on the background queue: the start, then a short readout or the count-down.
    void exposureJob(double duration, bool dark);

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
