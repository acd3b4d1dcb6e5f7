#pragma once
// QKCameraTimeline: the exposure timeline of every camera that runs its own worker thread (the
// directly driven USB cameras and the cameras behind the vendor kits). A concrete camera brings
// its hardware calls through the hooks below and its differences through its options.
//
// Worker protocol:
// - The panel calls every operation on the main thread and each returns at once: connect, the
//   closing part of disconnect, the abort's camera command and the kit cameras' cooler, gain,
//   gamma and filter calls run on the camera's lane (QKDeviceLane), one after the other, and
//   report through the delegate. connect stores the delegate at once; disconnect marks the camera
//   closing, ends the hardware waits (interruptCamera), reports the camera disconnected and drops
//   the delegate at once, and leaves stopping the worker and closing the device to the lane.
// - While connected, the worker thread runs one tick per period of device time: the camera's polls
//   (cooler, built-in wheel, temperature), then, unless an abort is pending, a long exposure is
//   counted down and read out at 0.
// - Every exposure starts on the shared background queue as a job the camera keeps count of; a
//   short one is timed by the camera (or by the hardware layer) and read out there too. The
//   worker's readout at the end of a count-down counts as such a job too.
// - An exposure is in flight from its start call until it ends (delivered, failed or aborted). An
//   abort belongs to the exposure in flight (without one it does nothing): it is marked, the
//   hardware waits are cut (interruptCamera), and its lane task waits for the cut job to end,
//   ends the exposure with one empty frame (unless the camera's own readout has ended it first),
//   lets the hardware work again (resumeCamera), stops the exposure on the camera and clears what
//   it left (clearAfterAbort). Exposures are dispatched from the lane too, so the next one starts
//   after that command. A frame read after its abort is dropped. An exposure started while an
//   abort is pending (only a remote request can) starts nothing and gets an empty frame, after the
//   abort's own.
// - Each exposure keeps the binning and frame it was started with: its start and its readout use
//   them, and its delivery makes them the last binning and frame before the header cards are
//   written, whatever was requested meanwhile.
// - The camera's own fields are atomics, or guarded by _stateLock (binning, frame, sensor); no
//   lock of the timeline is held across a hardware call.
// - Closing (the lane's part of disconnect) ends the waits of the hardware layer and of the
//   exposure job (waitExposure), stops the worker (flag and join) and waits for the exposure jobs
//   to end before the device is closed; a job queued meanwhile finds the camera closing and does
//   nothing.
// - Unplugged: the driver unloads the camera (abort marked, waits ended, worker stopped); an
//   exposure in flight ends with "Failed to read pixels", so the panel's batch fails instead of
//   waiting.
// - Destruction: every concrete camera calls stopTimeline() first in its destructor, so the worker
//   never polls a camera whose derived parts are already gone.
//
// A readout that fails reports "Failed to read pixels" (with the hardware's reason, takeReadFailure)
// and delivers no frame; with readRetries the
// same exposure is started again that many times first (each failure reported without the error
// flag), unless the camera gave it up (giveUpExposure). A readout that fails after an abort
// reports nothing: the abort's empty frame ends the exposure; one that fails while the camera
// closes reports nothing either (disconnect ends it quietly, unload reports it). Cameras that
// read the whole sensor cut the requested frame out of the image before the header cards are
// written, so the cards describe the pixels delivered.
//
// Reports go straight to the delegate on the reporting thread; the panel hops to the main thread.
// Every report belongs to the connection the camera's work runs under (workDelegate): the lane's
// open takes the new connection's number only once the worker and the jobs of the one before have
// ended, and the lane runs the tasks queued under the old connection before it. So a readout deaf to
// interrupts that ends after a disconnect and the next connect hands its frame to nobody, however
// soon the same panel connected again; the disconnect's own report goes out at once.

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKDeviceLane.h"
#include "DriverAPI/QKWorkerThread.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// An exposure's geometry as the hardware layers take it: frame in sensor pixels (rows counted from
// the camera's own first row, the other edge from QKFrame's top) and binning. A value that does
// not fit an int is clamped, so it stays out of range instead of wrapping into a plausible one,
// and `fits` is false.
struct QKCameraReadout {
    int x = 0, y = 0, width = 0, height = 0;
    int xBinning = 1, yBinning = 1;
    bool fits = true;
};

struct QKCameraTimelineOptions {
    const char *kind;          // the class named in the worker's log lines
    QList<QKBinning> binnings; // offered until the camera reports its own
    double shortExposure;      // below it the exposure job reads out itself (seconds)
    double tickSeconds = 1.0;
    bool cutsFrame = false;            // reads the whole sensor and cuts the frame out of the image
    bool startsShortExposures = false; // the exposure start runs before a short readout too
    bool announcesShort = false;       // remaining time reported before a short readout
    bool announcesLong = false;        // remaining time reported when a long exposure starts
    int readRetries = 0;               // a failed readout starts the same exposure again this often
    bool connectReturnsOpened = false; // connect answers true (the open goes on on the lane)
    bool reportsCountDownEnd = false;  // the count-down reports 0 before its readout
};

class QKCameraTimeline : public QKCamera {
public:
    QKCameraTimeline(const QString &name, const QKCameraTimelineOptions &options);
    ~QKCameraTimeline() override;

    QString name() const override { return _name; }
    QList<QKBinning> binnings() const override;
    QKBinning binning() const override;
    void setBinning(QKBinning binning) override;
    QKResolution resolution() const override;
    QKPizelSize pixelSize() const override;
    QKFrame frame() const override;
    void setFrame(QKFrame frame) override;
    bool canSubframe() const override { return true; }

    // Returns at once; the open runs on the lane. A successful connection shows as
    // cameraNotificationConnected(true), sent by the camera while it opens; a failed open reports
    // "Failed to open camera". Returns false unless the options say connectReturnsOpened.
    bool connect(QKCameraDelegate *delegate) override;
    void disconnect() override;

    void startExposureDarkPreview(double duration, bool dark, bool preview) override;
    void abortExposure() override;

    std::optional<double> temperature() const override;
    std::optional<double> power() const override;
    bool hasCooler() const override { return _hasCooler; }

    // The camera was unplugged or dropped by its driver: no more exposures, waits ended, worker
    // stopped, an exposure in flight failed.
    void unload();

protected:
    // Runs before the device is opened; false fails the connection with `error` and sends nothing
    // to the camera.
    virtual bool prepareOpen(QString &) { return true; }
    // The camera's hardware calls.
    virtual bool openCamera() = 0;
    // The message of a failed openCamera.
    virtual QString openFailure() const { return QStringLiteral("Failed to open camera"); }
    virtual void closeCamera() = 0;
    virtual bool startOnCamera(double /*seconds*/, bool /*dark*/, const QKCameraReadout &) { return true; }
    // Reads the frame out; `seconds` above 0 times the exposure first (in the camera, or with
    // waitExposure), 0 ends one the worker has counted down.
    virtual bool readOnCamera(double seconds, const QKCameraReadout &readout) = 0;
    // Stops the exposure on the camera; false reports "Failed to abort exposure".
    virtual bool abortOnCamera() { return true; }
    // Ends the waits inside the hardware layer (abort, disconnect, unload) within a second of
    // device time; they and later ones fail at once until resumeCamera. Called on any thread.
    virtual void interruptCamera() {}
    // The hardware works again after an interrupt (before an open, after an abort has cut the
    // exposure's waits).
    virtual void resumeCamera() {}
    // After an abort's camera command: clears what the cut exposure left on the camera's pipes,
    // so the next exposure starts on clean ones.
    virtual void clearAfterAbort() {}
    // Before each exposure: reads off what a camera that sent more than it was asked left on its
    // pipes (after a reply, a frame), so the exposure's answers and frame start in step.
    virtual void clearBeforeExposure() {}
    // The report of a failed readout, with the reason the hardware layer gave when it had one
    // ("Failed to read pixels: the camera sent 1,392 bytes more than the frame"). Takes the
    // reason, so it never describes a later failure.
    virtual QString takeReadFailure() { return QStringLiteral("Failed to read pixels"); }
    // The worker's polls before the count-down, a step of the count-down with `remaining` seconds
    // left before it, and the cooler poll after a short exposure.
    virtual void poll() {}
    virtual void countingDown(double) {}
    virtual void afterShortExposure() {}
    // Called before the device is closed, once the worker and the exposure jobs have ended.
    virtual void disconnecting() {}
    // The exposure time the frame really had, for its EXPTIME card.
    virtual double usedDuration(double requested) const { return requested; }

    // What the hardware reports, as the camera's callbacks pass it on.
    // The sensor from the open; reports the camera connected. False without a delegate.
    bool opened(int width, int height, double pixelWidth, double pixelHeight);
    // Replaces the binnings offered (a camera that reports its own).
    void setBinnings(const QList<QKBinning> &binnings);
    void remainingTime(double seconds);
    void deliver(const std::shared_ptr<FITSImage> &image);
    // The frame read belongs to nobody any more (its exposure was aborted): it ends the exposure
    // without a report.
    void dropFrame() { _exposing = false; }
    void temperatureAndPower(double temperature, std::optional<double> power);

    // One exposure on the background queue: the start, then a short readout or the count-down.
    // `attempt` counts the starts again after failed readouts.
    void exposureJob(double duration, bool dark, int attempt = 0);
    // Runs `job` on the background queue as one of the camera's exposure jobs, which disconnect
    // waits for.
    void dispatchJob(std::function<void()> job);
    // The same, dispatched from the camera's lane (an exposure's start).
    void dispatchExposure(std::function<void()> job);
    // Takes the requested binning and frame as the exposure's own and marks an exposure running;
    // for a camera that runs an exposure of its own shape instead of exposureJob.
    QKCameraReadout beginExposure();
    // Ends the running exposure as failed with `text` (error flag set); nothing when none runs.
    void failExposure(const QString &text = QStringLiteral("Failed to read pixels"));
    // The failed readout of the running exposure is not started again (it already waited its
    // bound).
    void giveUpExposure() { _givenUp = true; }
    // Waits `seconds` of device time; false when disconnect or unload ended the wait first.
    bool waitExposure(double seconds);
    // The same, also ended by an abort (markAborted).
    bool pauseExposure(double seconds);
    // Marks an abort pending and ends the waits of pauseExposure.
    void markAborted();
    // Ends an aborted exposure with its frame-less report (none when it has ended already); false
    // when no abort was pending.
    bool serveAbort();
    // True from disconnect or unload until the next connect.
    bool closing() const;
    // An exposure is started and has not ended (delivered, failed or aborted).
    bool exposing() const { return _exposing; }
    // An exposure is in flight from its start call on (for a camera that runs its own job).
    void markInFlight() { _exposing = true; }

    // The delegate of the connection the camera's work belongs to; null once that connection has
    // ended. Every report of the worker, the exposure jobs, the lane and the hardware callbacks
    // goes through it, never through the delegate stored now.
    QKCameraDelegate *workDelegate() const;
    void sendError(const QString &text) { sendMessage(true, text); }
    void sendMessage(bool error, const QString &text);
    QKBinning requestedBinning() const;

    const QString _name;
    const QKCameraTimelineOptions _traits;
    std::atomic<bool> _hasCooler{false};
    std::atomic<bool> _aborted{false};
    std::atomic<double> _duration{0};

    // Stops the worker; a subclass whose destructor closes its hardware calls it first.
    void stopWorker() { _thread.stop(); }
    // What every concrete camera's destructor calls first: the worker stops (and is joined) while
    // the whole camera still exists.
    void stopTimeline() { _thread.stop(); }
    // Runs `task` on the camera's lane, after the calls made before it (in place when the camera
    // is not shared, which only a test's stand-in is).
    void runOnLane(std::function<void()> task);

private:
    void tick(QKWorkerControl &control);
    // Reads the exposure's frame out (0: the worker has timed the exposure); reports a failure.
    void readOut(double seconds);
    void readFailed();
    // Marks the camera closing, ends the waits, stops the worker and waits for the jobs.
    void quiesce();
    // Marks the camera closing and ends every wait; returns at once.
    void beginClosing();
    // Waits until no exposure job runs.
    void waitForJobs();
    // The lane's parts of connect, disconnect and abort.
    void openOnLane(uint64_t connection);
    void closeOnLane();
    void abortOnLane();

    mutable std::mutex _stateLock; // guards the fields below up to _exposureReadout
    QList<QKBinning> _binnings;
    QKBinning _lastBinning;
    QKBinning _requestedBinning;
    QKResolution _resolution;
    QKPizelSize _pixelSize;
    QKFrame _lastFrame;
    QKFrame _requestedFrame;
    QKBinning _exposureBinning; // the running exposure's own
    QKFrame _exposureFrame;
    QKCameraReadout _exposureReadout;

    std::atomic<bool> _hasTemperature{false};
    std::atomic<double> _temperature{0};
    std::atomic<bool> _hasPower{false};
    std::atomic<double> _power{0};
    std::atomic<double> _remainingTime{0};
    std::atomic<bool> _exposing{false}; // an exposure is started and has not ended
    std::atomic<bool> _unloaded{false};
    // The running exposure as started, for a start again after a failed readout.
    std::atomic<double> _requestedDuration{0};
    std::atomic<bool> _dark{false};
    std::atomic<int> _attempt{0};
    std::atomic<bool> _givenUp{false};
    // The connection the worker, the exposure jobs and the lane's tasks belong to: set by the lane's
    // open once the earlier connection's work has ended.
    std::atomic<uint64_t> _workConnection{0};

    mutable std::mutex _jobLock;      // guards the two below
    std::condition_variable _jobWake; // closing set, an abort marked, or a job ended
    bool _closing = false;
    int _jobs = 0;

    QKDeviceLane _lane;
    // Last, so it is destroyed first: its destructor stops the worker before any field goes.
    QKWorkerThread _thread;
};
