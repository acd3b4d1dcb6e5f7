#pragma once
// SICamera: the simulated camera "CCD Simulator", a complete camera that needs no hardware.
//
// Every frame is cut from one of the two sample frames (simulatorMonoSample / simulatorMono2x2Sample),
// blurred by |simulatorFocusOffset| passes of a 3 x 3 mean (sharpest at focuser position 0),
// overlaid with random noise and given the standard header cards. The samples are decoded once and
// shared by all cameras; a frame copies only its own pixels from them and blurs only those, so its
// cost follows the frame's size, not the sensor's. The cooler walks towards its set point by 0.1
// degrees C a second and settles on it.
//
// Worker protocol:
// - The caller (the camera panel, on the main thread) calls every operation: connect, disconnect,
//   the binning and frame setters, exposure start and abort, the cooler.
// - While connected, the camera thread runs one pass a second (device time, QKTime): it steps the
//   cooler and reports cameraNotificationTemperaturePower; serves an abort with a null image;
//   counts a long exposure (1 s or more) down, reporting cameraNotificationRemainingTime each
//   pass, and 0.1 s after the last report (0) makes the frame and reports cameraNotificationImage.
// - A short exposure (below 1 s) runs as one job on the shared background queue: it reports the
//   duration, sleeps it, reports 0 and then the frame.
// - An exposure is in flight from its start until it ends with one image report: its frame, or
//   the null image of its abort. An abort belongs to the exposures in flight (without one it does
//   nothing); a frame made after its exposure's abort is dropped, and an abort that comes after
//   the frame was reported finds nothing to end, so a batch never meets a second report for one
//   exposure. A long exposure started while another is counted down takes its place; the one
//   replaced ends without a report.
// - setCooler, setCoolerOff, connect and disconnect report on the caller's thread.
// - Reports go straight to the delegate on the reporting thread; the panel hops to the main
//   thread itself. A report finds the delegate through delegate() and is skipped once disconnect
//   has dropped it.
// - disconnect stops the camera thread with a flag and joins it (a frame being synthesised is
//   abandoned between blur passes), so no pass runs once disconnect returns. A short exposure
//   already queued keeps the camera alive until it ends and drops its reports once the delegate
//   is gone.
//
// Each exposure carries its own duration and dark flag to its frame: a short exposure's job holds
// them, and the long exposure's pair waits with its countdown. An exposure started while another
// runs therefore never lends it its EXPTIME or turns its light frame dark.
//
// Shared state: the set point, temperature, last requested duration, remaining time, dark flag and
// last exposure id are atomics; the requested and last binning and frame, the long exposure's
// settings, the exposures in flight and aborted, and the countdown's read-modify-write are guarded
// by _stateLock (main thread, camera thread, background jobs). _synthesisLock makes one frame at
// a time. Neither lock is held while a delegate is called.
//
// Create with SICamera::create() (or std::make_shared): the camera thread reaches the camera
// through a weak pointer.

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKWorkerThread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

class FITSImage;

class SICamera : public QKCamera {
public:
    // The camera over a sensor of `resolution` pixels (the size of the "Mono" sample).
    explicit SICamera(QKResolution resolution);

    // Loads "Mono" for the sensor size and makes the camera; null when the sample cannot be
    // loaded (the camera would not know its sensor).
    static std::shared_ptr<SICamera> create();

    QString name() const override { return QStringLiteral("CCD Simulator"); }

    QList<QKBinning> binnings() const override;
    QKBinning binning() const override;
    void setBinning(QKBinning binning) override;
    QKResolution resolution() const override { return _resolution; }
    QKPizelSize pixelSize() const override;
    QKFrame frame() const override;
    void setFrame(QKFrame frame) override;
    bool canSubframe() const override { return true; }
    bool hasShutter() const override { return false; }

    bool connect(QKCameraDelegate *delegate) override;
    void disconnect() override;

    // `duration` in seconds (non-negative); `preview` is not used.
    void startExposureDarkPreview(double duration, bool dark, bool preview) override;
    void abortExposure() override;

    // 100 while the sensor is warmer than the set point, else 0.
    std::optional<double> power() const override;
    // Sensor temperature in degrees C; always known.
    std::optional<double> temperature() const override { return _temperature.load(); }
    bool hasCooler() const override { return true; }
    // Set point in degrees C.
    void setCooler(double temperature) override;
    // Set point back to 20 degrees C, the ambient temperature.
    void setCoolerOff() override;

    // One new frame from the requested binning and frame, with the duration and dark flag of the
    // last exposure started, and the standard header cards; null when the sample cannot be loaded or
    // the requested frame does not lie inside it.
    std::shared_ptr<FITSImage> synthesizeImage();

    // Angle between the sky axes and the frame axes in radians ("ccdSimulatorRotation" degrees).
    const double rotation;

private:
    struct Request {
        QKBinning binning;
        QKFrame frame;
    };
    // What one exposure asked for, kept with it until its frame is made.
    struct Exposure {
        double duration = 0; // seconds
        bool dark = false;
        uint64_t id = 0; // counted from 1 over the camera's life
    };

    // Makes one frame under _synthesisLock. `error` receives the reason for a null result;
    // `control`, when given, abandons the work once a stop is requested.
    std::shared_ptr<FITSImage> synthesize(const Request &request, const Exposure &exposure, QString *error,
                                          QKWorkerControl *control);
    // Copies the requested binning and frame to the last ones and returns them.
    Request takeRequest();
    // Makes the frame of a finished exposure and reports it (an error message first when none).
    void deliverFrame(const Request &request, const Exposure &exposure, QKWorkerControl *control);
    // One pass of the camera thread.
    void pass(QKWorkerControl &control);
    // Ends exposure `id` when it is still in flight; false when it has ended already (its frame
    // or its abort reported, or a later long exposure took its place). With `unlessAborted`, an
    // exposure whose abort is pending is not ended (its frame is dropped).
    bool endExposure(uint64_t id, bool unlessAborted);
    void reportTemperature(double temperature, double power);

    const QKResolution _resolution;

    mutable std::mutex _stateLock; // guards the seven fields below and the countdown's update
    QKBinning _lastBinning;
    QKBinning _requestedBinning;
    QKFrame _lastFrame;
    QKFrame _requestedFrame;
    Exposure _longExposure;           // the exposure the camera thread counts down
    std::set<uint64_t> _inFlight;     // exposures started and not yet ended
    std::set<uint64_t> _abortPending; // exposures aborted, their null image not yet reported

    std::atomic<double> _duration{0}; // of the last exposure started, for synthesizeImage()
    std::atomic<double> _remainingTime{0};
    std::atomic<uint64_t> _lastExposure{0}; // the id of the last exposure started
    std::atomic<bool> _dark{false};
    std::atomic<double> _temperature{20.0};
    std::atomic<double> _requestedTemperature{20.0};

    // Drift of the field along the two sky axes, in pixels. Nothing moves them yet.
    const double _raOffset = 0;
    const double _decOffset = 0;

    std::mutex _synthesisLock;
    // Last, so it is destroyed first: its destructor stops the camera thread before any other
    // member goes.
    QKWorkerThread _thread;
};
