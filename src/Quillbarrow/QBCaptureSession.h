#pragma once
// QBCaptureSession: the capture run of the camera panel, without widgets. It holds the run state
// (a batch, the preview loop or the focus loop; the time-lapse, dither and guiding waits; the run
// generations that stop a wait whose run is over), names the frame files, adds the observer's
// header cards, saves the frames of a batch and ends the batch when one cannot be saved.
//
// Who calls it: the camera panel presents it and forwards its controls' actions (Capture, Preview,
// Focus, Abort); the sequencer starts batches, waits and aborts through it; the focuser's
// auto-focus starts its frames and returns the loop to preview through it; the INDI server
// starts remote batches the same way. Nobody writes its state directly.
//
// What it asks of the panel (QBCaptureSessionObserver, main thread): the run's settings as the
// controls show them at each step, the folder question, the progress, count text and status
// light, the display of each frame, and the sequencer's and focuser's part of a run.
// What it tells the INDI server, the guiding application and the batch browser goes through the
// small links of QBCaptureLinks.h, set by the panel; the session runs whole without any of them.
//
// Frames: each frame is taken in on the main thread in the order the camera delivered it (file
// name, header cards, whether it is saved), then its display work runs on the background queue
// (the display's statistics and picture and the marked star through the observer), and the main
// thread shows it. Only then is a batch frame written, on the background queue by one writer in
// turn, and once written the main thread counts it and starts the next exposure or ends the run.
// One frame's display work runs at a time and a later frame waits its turn, but never for a
// write; frames are shown, saved and counted in arrival order, and none is shown before its
// statistics. A frame that could not be written still ends the batch as failed.
//
// Threads: everything runs on the main thread except delay() (called by the sequencer's runner and
// by the session's own time-lapse job on the background queue), isWaiting(), wakeWaits() and
// stopWaits(), which any thread may call. A wait reads only the atomic abort flag, the run
// generation and its caller's own condition, is woken the moment one of them changes, and hands
// every change of the run's display to the main thread; what an abort does to the run is settled on
// the main thread as the wait ends, never by the wait itself. The destructor ends the waits and
// waits for them before the session goes away.
//
// Units: durations and waits in seconds; temperatures (for the file name) in degrees Celsius.

#include "DriverAPI/QKBinning.h"
#include "DriverAPI/QKFrame.h"
#include "DriverAPI/QKResolution.h"
#include "Quillbarrow/QBCaptureLinks.h"
#include "Quillbarrow/QBFrameFile.h"
#include "image/FITSStar.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class FITSImage;
class QRectF;
struct FITSStar;
class QKCamera;
class QKStatusController;

// What the next frame is made of: its pixels and its planes (1 gray; 4 debayered: the gray plane,
// which debayering reads, and the three colour planes). No planes: no frames are coming.
struct QBFramePlanes {
    int width = 0; // pixels
    int height = 0;
    int64_t samples = 0; // width x height
    int planes = 0;
    bool operator==(const QBFramePlanes &) const = default;
};

// Why the fields cannot start a run: a status-line format naming the field and its arguments.
struct QBSettingsProblem {
    QString format;
    QVariantList arguments;
};

// The run's settings as the controls show them at the moment they are read.
struct QBCaptureSettings {
    double duration = 0;           // exposure time, seconds (never negative)
    int count = 0;                 // frames of a batch
    QString countText;             // the count as typed, shown in the frame count
    int timeLapse = 0;             // wait between frames, seconds
    QString name;                  // base of the file names
    bool dark = false;             // dark frames
    bool dither = false;           // dither between batch frames (item enabled and on)
    bool suspendGuiding = false;   // suspend guiding at the end of each exposure
    std::optional<QString> filter; // the wheel's filter title while a wheel is connected at a known slot
    bool filterWheelConnected = false;
    // Why no frame may start under the wheel's filter now, in the wheel's words (its move unsettled,
    // given up, the wheel lost since a filter was on); none when a frame may start.
    std::optional<QString> filterProblem;
    // The slot (from 1) the wheel last reported at rest (0: none known), and the count of the wheel's
    // news of a move: a frame is under `filter` when the count at its arrival is the one at its
    // exposure's start.
    int filterSlot = 0;
    quint64 filterReports = 0;
    std::optional<double> temperature; // sensor temperature, degrees Celsius, when known
    std::optional<QKBinning> binning;  // the binning chosen for the next exposures, when one is
    bool useFahrenheit = false;        // temperature part of the file name in degrees Fahrenheit
    // The first field a preview or focus loop cannot start with (duration, time lapse), and the
    // first a batch cannot start with (the same, then the count); none when the fields are good.
    std::optional<QBSettingsProblem> loopProblem;
    std::optional<QBSettingsProblem> batchProblem;
};

class QBCaptureSessionObserver {
public:
    virtual ~QBCaptureSessionObserver() = default;
    virtual QBCaptureSettings captureSettings() const = 0;
    // The selected camera (none: no camera), and whether it has reported itself connected.
    virtual std::shared_ptr<QKCamera> captureCamera() const = 0;
    virtual bool captureCameraConnected() const = 0;
    // The run changed (started, a frame counted, ended): bring the controls in line.
    virtual void captureStateChanged() = 0;
    // The exposure progress bar: maximum and value in seconds; the maximum shown now.
    virtual void captureProgress(double maximum, double value) = 0;
    virtual double captureProgressMaximum() const = 0;
    virtual void captureCountText(const QString &text) = 0;
    virtual void captureStatusImage(const QString &name) = 0;
    virtual void captureBeep() = 0;
    // An abort waits for the camera's empty frame or the end of the wait: Abort is not offered again.
    virtual void captureAbortPending() = 0;
    // Asks for the output folder, starting in `start` (empty: none yet); `done` gets the folder or
    // none when the observer cancelled, later or inside the call.
    virtual void captureAskFolder(const QString &start, std::function<void(std::optional<QString>)> done) = 0;
    // The run that asked the open folder question was aborted: the question goes unanswered (its
    // answer, if one still comes, starts nothing).
    virtual void captureFolderQuestionEnded() {}
    // The next frames will be `width` x `height` pixels (none: no frames are coming): what shows
    // them is made ahead.
    virtual void captureFramesComing(int, int) {}
    // The whole-frame work of showing `image` (statistics, picture, the marked star), set up now and
    // returned to run on the background queue before captureShow; empty when there is none.
    virtual std::function<void()> capturePrepare(const std::shared_ptr<FITSImage> &image) = 0;
    // Shows the frame; returns the marked star measured on it, or none when no star is marked.
    virtual std::optional<FITSStar> captureShow(const std::shared_ptr<FITSImage> &image) = 0;
    // The focus loop starts (the focuser panel may refuse the run by calling stopFocus: then no loop
    // starts for it, and the observer says why) / measured the marked star on a frame (auto-focus
    // takes its step).
    virtual void captureFocusStarted() = 0;
    virtual void captureFocusFrame(const FITSStar &star) = 0;
    // A run asked for ended, well or not, or a requested batch could not start (failed).
    virtual void captureRunEnded(bool failed) = 0;
};

class QBCaptureSession {
public:
    // The longest file name the file system takes, in bytes.
    static constexpr qsizetype maxFileNameBytes = 255;
    explicit QBCaptureSession(QBCaptureSessionObserver &observer);
    // Ends the waits in progress on other threads and waits for them.
    ~QBCaptureSession();
    QBCaptureSession(const QBCaptureSession &) = delete;
    QBCaptureSession &operator=(const QBCaptureSession &) = delete;

    // Collaborators (non-owning; may be null).
    QKStatusController *statusController = nullptr;
    QBCaptureServerLink *server = nullptr;
    QBCaptureGuiderLink *guider = nullptr;
    QBCaptureBatchLink *batch = nullptr;

    // --- The camera (main thread). ---
    bool canExpose() const;
    // The camera reported itself connected: it reads out its whole sensor, and the planes of its
    // next frames are prepared.
    void cameraConnected();
    // The camera was deselected: a run under way ends as failed; no frames are coming.
    void cameraDeselected();
    // The camera reported itself disconnected: the run ends as failed; no frames are coming.
    void cameraDisconnected();
    // The camera went away (unplugged, its server gone) or was disconnected: a sequence between its
    // batches cannot go on, and is told so in `why` at once (its wait ends now, not when it runs
    // out). A batch under way ends through frameLost or cameraDisconnected. Said once per run.
    void cameraGone(const QString &why);
    // The filter wheel was lost: a batch under a filter that waits for its next frame ends now, in
    // the wheel's words, rather than when its wait runs out. A frame on its way keeps its own end.
    void filterWheelLost();
    // The camera reported an error: the run ends as failed and no exposure counts as under way.
    void cameraFailed();
    // The readout frame asked of the camera for the next exposures, in sensor pixels (none: the
    // whole sensor). It sizes the file a frame makes, checked against the disk before each exposure,
    // and the planes prepared for the next frames.
    void setRequestedFrame(const std::optional<QKFrame> &frame);

    // --- The next frames' planes (main thread). ---
    // A frame's planes are tens of megabytes of fresh memory, a page fault per page on first touch
    // (most of a second for a 61 MP colour frame): they are made ahead, off the main thread
    // (FITSPlanePool::prepare), on every road that changes what the next frame needs (the camera
    // connected or gone, the binning, the readout frame, debayering) and at the start of every run,
    // one preparation at a time. A request for what is being prepared starts nothing; one for what
    // was prepared only makes up for planes since let go. The next frame's planes are made first,
    // the frame after's then: a frame's display work waits for the next frame's part of the
    // preparation under way, so it meets its planes made rather than racing their making, and not
    // for the frame after's, which the frame after waits for. A preparation started with an
    // exposure uses the exposure's time.
    // What the next frame of the current settings is made of: the requested frame (or the whole
    // sensor) at the chosen binning, four planes when it is debayered; none without a connected camera.
    QBFramePlanes nextFramePlanes() const;
    // The binning chosen or debayering changed: the next frames' planes are prepared.
    void nextFrameChanged();
    // Whether a frame `camera` reads out at `binning` is debayered: debayering is on and the camera
    // bins in colour or the frame is not binned.
    static bool debayers(const QKCamera &camera, QKBinning binning);
    // Makes the planes (FITSPlanePool::prepare unless replaced; tests replace it to hold a
    // preparation back and see what was asked): called with `frames` 1 for the next frame's, then
    // with 2 for the frame after's as well.
    void setFramePreparer(std::function<void(int64_t samples, int planes, int frames)> prepare);
    // Frames whose display work waits for a preparation under way (for tests). Any thread.
    int framesWaitingForPlanes() const;

    // --- Starts (main thread). ---
    // Capture (the camera panel's): asks for the folder unless "useDefaultFolder" is on and a folder
    // is known, or `askFolder` is off; then a batch of the count's frames. Refused with a message (and
    // the run reported failed) without a camera, a folder, a count of at least 1 or with a field the
    // settings call bad (batchProblem); the message names the field. While the session is busy with
    // a run (a batch or loop, an open folder question, a sequence) a Capture is refused in words
    // only: the run goes on and hears nothing of it. While a folder question is open an abort ends
    // the run and the question, and an answer to a question whose run was aborted or replaced starts
    // nothing.
    void capture(bool askFolder);
    // A sequence row's batch, asked by the sequence that is the session's run: as capture, the
    // folder asked only when `askFolder`. With `filter`, the batch's frames are taken only under that
    // filter: it is refused, as its first exposure would start, unless the wheel is at rest there,
    // whatever happened since the call (the folder question, a wait, another client turning the
    // wheel).
    void captureRow(bool askFolder, const std::optional<QString> &filter);
    // A batch in the folder already chosen, never asking (remote clients); refused in words only
    // while the session is busy with a run.
    void captureBatch();
    // A sequence runs from Execute to its end: all that time it is the session's run, between its
    // batches too (its wheel and time-lapse waits, its folder question), so a Capture from elsewhere
    // is refused as one during a batch is. It starts with nothing of an earlier run shown (the frame
    // count, a finished run's light); `why` at its end: why it failed, empty when it ended well, so
    // a run that ended before its batch began is not shown as one that finished well.
    void sequenceStarted();
    void sequenceEnded(const QString &why);
    // The preview loop: frames shown, never saved, until aborted. Refused with a message without a
    // camera or with a field the settings call bad (loopProblem).
    void preview();
    // The focus loop, or turns a running preview loop into it; refused like the preview loop.
    void focus();
    void abort();
    // Starts one exposure of the set duration (auto-focus calls it for its next frame).
    void startExposure(bool dark);
    // Auto-focus ends: a running loop goes on as a preview. Called from captureFocusStarted, it
    // refuses the run, and the focus action starts no loop.
    void stopFocus() { autofocus_ = false; }

    // --- Waits (any thread but the main thread). ---
    // Blocks for `seconds` in half-second steps of device time, showing the count-down on the bar
    // and blinking the status light; ends at once, quietly, on an abort, when the run it was called
    // in ends or is replaced, or when `until` holds (read when the waits are woken: its caller wakes
    // them with wakeWaits as it changes). Whoever aborted ends the run: the wait says nothing of it.
    void delay(int seconds, std::function<bool()> until = {});
    bool isWaiting() const;
    // Wakes every wait to look at its conditions again. Any thread.
    void wakeWaits();
    // Ends every wait at once (the sequencer going away). Any thread.
    void stopWaits() {
        abort_ = true;
        wakeWaits();
    }

    // --- Frames (main thread). ---
    void remainingTime(const std::shared_ptr<QKCamera> &camera, double remaining);
    void frame(const std::shared_ptr<QKCamera> &camera, const std::shared_ptr<FITSImage> &image);
    // True while a frame's work is under way or frames wait for it.
    // True while a frame's work is under way, frames wait for it, or a shown frame is not yet
    // written and counted.
    bool isProcessing() const { return processing_ || !pending_.empty() || !recording_.empty(); }
    // Writes a batch frame on the background queue (writeFrameFile unless replaced; tests replace
    // it before the first frame to hold a write back).
    void setFrameWriter(std::function<QBWrittenFrame(FITSImage &, const QString &)> write) {
        writes_->write = std::move(write);
    }
    // The exposure was lost (no frame): the run ends as aborted; `why` is said for a sequence when
    // no abort was asked for (the camera went away).
    void frameLost(const QString &why = QStringLiteral("the frame was lost"));

    // --- State (main thread). ---
    // -1 preview or focus loop, 0 idle, n > 0 frames of the batch left.
    int remainingCount() const { return remainingCount_; }
    // A batch or loop was started and the observer has not yet heard of its end (captureRunEnded
    // will come): true from the start through an abort until its frame, its loss or its wait's end.
    bool isRunOpen() const { return runOpen_; }
    bool isLooping() const { return remainingCount_ < 0; }
    // A folder question is open: its answer starts the run that asked it.
    bool isAskingFolder() const { return question_ != 0; }
    // A batch or loop is under way, a run waits for its folder, or a sequence runs: another Capture
    // is refused.
    bool isBusy() const { return remainingCount_ != 0 || isAskingFolder() || sequence_; }
    bool isFocusing() const { return autofocus_; }
    bool isAborting() const { return abort_; }
    // True from the start of an exposure until its frame, its loss or the camera's error arrives.
    bool isExposing() const { return exposing_; }
    bool guidingSuspended() const { return guidingSuspended_; }
    int imageIndex() const { return imageIndex_; }
    double duration() const { return duration_; }
    const std::optional<QString> &folder() const { return folder_; }
    // Why the last batch could not start or ended failed (a frame not saved, the camera gone); empty
    // from the start of every run and after one that ended well. Remote clients are told it.
    const QString &failure() const { return failure_; }
    // Why the last run asked for ended failed, as words that follow "failed: " (the sequencer ends
    // its line with them): its failure() with the first letter lowered, "aborted" after an abort,
    // or what else ended it (the camera deselected or gone, no folder chosen, a sequence's own
    // reason); empty after a run that ended well and from the start of every run. Set before the
    // observer hears of the end.
    const QString &endedWhy() const { return endedWhy_; }
    void setFolder(const std::optional<QString> &folder) { folder_ = folder; }
    // A batch of a sequence after its first reuses the folder without asking.
    bool selectFolder() const { return selectFolder_; }
    void setSelectFolder(bool ask) { selectFolder_ = ask; }
    // A camera connected: a new run may start clean.
    void clearAbort() { abort_ = false; }

    // --- File names and header cards. ---
    // Reads the flags that choose the parts of a frame's file name.
    void readFileNameFlags();
    // The full path for frame `index` of the current batch: the folder, the name and the optional
    // filter, binning, duration and temperature parts. The name and the filter title come from
    // outside (typed or sent by remote clients), so separators, ".." and control characters in them
    // are replaced. Empty without a folder.
    QString imagePath(int index) const;
    QString imagePath(int index, const QBCaptureSettings &settings) const;
    // One observer header card from a keyword and a value, or none (with the reason in `problem`)
    // when the keyword breaks the FITS rules or is reserved, or the card would not be valid. Values
    // that are not FITS numbers, logicals or well-formed quoted strings are quoted.
    static std::optional<QString> observerCard(const QString &keyword, const QString &value,
                                               QString *problem = nullptr);
    // `text` as a FITS string value: in single quotes, embedded quotes doubled.
    static QString fitsString(const QString &text);
    // The readout frame, in sensor pixels, of the rectangle `picked` on a frame taken with `current`
    // and `binning` (picture pixels, truncated toward zero), clipped to the sensor on every side;
    // none when nothing of it is left.
    static std::optional<QKFrame> readoutFrame(const QRectF &picked, const QKFrame &current,
                                               QKBinning binning, QKResolution sensor);
    // The flags read by readFileNameFlags (tests set them directly).
    bool encodeDuration = false;
    bool encodeBinning = false;
    bool encodeFilter = false;
    bool encodeTemperature = false;

    // For tests: the state of a run, set directly.
    void setRunState(int remainingCount, bool autofocus, double duration) {
        remainingCount_ = remainingCount;
        autofocus_ = autofocus;
        duration_ = duration;
    }

private:
    // A frame that arrived, in the order it did.
    struct Arrival {
        std::shared_ptr<QKCamera> camera;
        std::shared_ptr<FITSImage> image;
    };
    // What the main thread settled for a frame before its work, and what the work found.
    struct FrameWork {
        Arrival arrival;
        QBCaptureSettings settings;
        uint64_t run = 0;             // the run it belongs to
        bool save = false;            // a batch frame to store
        QString path;                 // where (empty: outside the folder)
        QString written;              // the file written (empty: none)
        QString error;                // why nothing was written
        std::optional<FITSStar> star; // the marked star measured on it when shown
        bool shown = false;
        bool writeDone = false; // its write has reported back (written or error set)
    };
    // The frames' writes, one at a time in the order queued, on the background queue. Shared with
    // the writing job, which may outlive the session. `lock` guards the queue and the flag between
    // the main thread and the writing job.
    struct Writes {
        std::function<QBWrittenFrame(FITSImage &, const QString &)> write = writeFrameFile;
        std::mutex lock;
        std::deque<std::shared_ptr<FrameWork>> queue;
        bool running = false;
    };
    // The preparations of the next frames' planes, one at a time on the background queue. Shared
    // with the preparing job and the frames' display work, which may outlive the session; `lock`
    // guards everything here.
    struct Preparation {
        std::function<void(int64_t, int, int)> prepare;
        std::mutex lock;
        std::condition_variable settled;
        QBFramePlanes wanted;      // what was last asked for
        bool queued = false;       // the next frame's planes of `wanted` wait for a preparation
        bool secondQueued = false; // the frame after's wait for one
        bool running = false;      // a preparation is under way
        bool firstRunning = false; // it makes the next frame's planes
        int waiting = 0;           // frames' display work waiting for it
        int framesSince = 0;       // frames whose display work began since the last request
    };
    // Asks for the planes of `planes` unless they are being prepared.
    void preparePlanes(const QBFramePlanes &planes);
    // Runs the preparations asked for until none is left (with `firstOnly`, until the next frame's
    // planes are made, the rest handed to the background queue), unless another thread runs them.
    static void runPreparations(const std::shared_ptr<Preparation> &preparation, bool firstOnly);
    // Runs or waits for the preparation of the planes a frame's display work needs (off the main
    // thread): the first frame after a request, the next frame's planes only; a later frame, the
    // frame after's too.
    static void awaitPreparations(const std::shared_ptr<Preparation> &preparation);
    void takeNextFrame();
    void showFrame(const std::shared_ptr<FrameWork> &work);
    void writeInTurn(const std::shared_ptr<FrameWork> &work);
    // The size of the file the next frame makes: the requested frame at the chosen binning.
    qint64 nextFrameBytes(const QKCamera &camera, const QBCaptureSettings &settings) const;
    // Why the folder cannot take the next frame of the batch (its space included, and a free name
    // for it: its own or one of its numbered ones); none when it can. `first` and `ahead`: as for
    // savePath.
    std::optional<QString> folderCannotTakeNextFrame(const QKCamera &camera,
                                                     const QBCaptureSettings &settings, int first,
                                                     const QStringList &ahead) const;
    // Why the frame file `path` cannot be made: its name with the "-NNN" of a taken name is longer
    // than a file name can be, naming the parts to blame (the name and the filter name, the longest
    // first, each with its bytes); none when it fits.
    std::optional<QString> fileNameTooLong(const QString &path, const QBCaptureSettings &settings) const;
    // The paths of run `run`'s frames still on their way to disk.
    QStringList pathsAhead(uint64_t run) const;
    void recordFrames();
    void finishFrame(const std::shared_ptr<FrameWork> &work);
    void startCapture(bool askFolder, const std::optional<QString> &filter);
    void startBatch(const std::optional<QString> &chosen);
    // No count or bar of an earlier batch is left beside a run that has none yet.
    void clearCount();
    void refuseBatch(const QString &format, const QVariantList &arguments = {});
    // Refuses the batch (and says why) when its count or numbers are bad; true when refused.
    bool refusesBatchSettings(const QBCaptureSettings &settings);
    void openRun();
    // Ends the run and reports it; `why`: what ended a failed run when neither a failure nor an
    // abort says it.
    void endRun(bool failed, const QString &why = {});
    void addHeaderCards(FITSImage &image, const QBCaptureSettings &settings);
    // The file a batch frame is saved under (the next free index when not reset per batch).
    // `first`: the index of the batch's first frame not yet stored; `ahead`: the paths of this run's
    // frames still on their way to disk, which come first; `duration`: the frame's exposure in
    // seconds, for its name.
    QString savePath(int first, const QBCaptureSettings &settings, const QStringList &ahead,
                     double duration) const;
    QString imagePath(int index, const QBCaptureSettings &settings, double duration) const;
    // A batch frame could not be stored: the batch ends as failed, saying why.
    void saveFailed(const QString &reason);
    // The batch under way ends as failed before its next exposure, with this message.
    void endBatchFailed(const QString &format, const QVariantList &arguments);
    void startExposureDelayed(bool dark, int interval, const QBCaptureSettings &settings);
    void delayInRun(int seconds, uint64_t run, const std::function<bool()> &until = {});
    // An abort met the run where nothing will report back (its wait ended, nothing in flight): the
    // run ends here, aborted, with no count or bar left of it; the caller says what it has to say
    // first, so the run's end comes last.
    void endAborted();
    void beginWait();
    void endWait();
    void resumeGuiding();
    void publish();
    void message(const QString &format, const QVariantList &arguments = {});
    // Queues `work` for the main thread while the session exists.
    void onMain(std::function<void()> work);

    QBCaptureSessionObserver &observer_;

    int remainingCount_ = 0;
    int imageIndex_ = 0;
    double duration_ = 0;
    std::optional<QString> folder_;
    // The filter the running batch started under (none: the batch has no wheel): a later frame of
    // the batch starts only under it, with the wheel at rest.
    std::optional<QString> batchFilter_;
    int batchSlot_ = 0;
    // The filter the batch asked for must be under (a sequence row's); none: whichever the wheel is at.
    std::optional<QString> wantedFilter_;
    // Where the wheel stood as the exposure under way started: the frame it gives is under that
    // filter only when the wheel had no news of a move by the frame's arrival.
    struct ExposureFilter {
        std::optional<QString> filter;
        int slot = 0;
        quint64 reports = 0;
    };
    std::optional<ExposureFilter> exposureFilter_;
    std::optional<QKFrame> requestedFrame_;
    QString failure_;
    QString endedWhy_;
    bool autofocus_ = false;
    bool guidingSuspended_ = false;
    bool selectFolder_ = true;
    bool sequence_ = false;          // a sequence is the session's run
    std::atomic<bool> abort_{false}; // read by waits on other threads

    // Each start and each end of a run gets a new number, so a wait of a run that ended (a device
    // error, the camera unplugged) stops, and one that ends late cannot start an exposure in the run
    // that replaced it. Atomic: the waits on other threads compare it on every step.
    std::atomic<uint64_t> runGeneration_{0};
    bool runOpen_ = false; // a run was started and its end not yet reported
    // The open folder question's number (0: none), and the last number given: an answer starts its
    // batch only while its question is the open one.
    uint64_t question_ = 0;
    uint64_t questions_ = 0;
    // An exposure was started and neither its frame nor its empty frame has come back: only then
    // does an abort get a report from the camera that ends the run.
    bool exposing_ = false;
    // Frames waiting for their work, oldest first, and whether one's display work is under way.
    std::deque<Arrival> pending_;
    bool processing_ = false;
    // Frames taken in and not yet counted (shown, or being written), oldest first.
    std::deque<std::shared_ptr<FrameWork>> recording_;
    const std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
    const std::shared_ptr<Preparation> preparation_;
    // The run whose time-lapse wait is pending (0: none); that wait ends the run on an abort.
    uint64_t waitRun_ = 0;
    // Waits in progress on other threads; the destructor ends them and waits for them.
    mutable std::mutex waitLock_;
    std::condition_variable waitEnded_;
    int waits_ = 0;
    // Wakes the waits: whoever sets what a wait looks at (the abort flag, the run generation, a
    // caller's condition) sets it first, then takes this lock and wakes them, and a wait looks under
    // it, so no wake falls between a wait's look and its sleep.
    std::mutex wakeLock_;
    std::condition_variable wake_;
    // Guards the queued work against a session destroyed before it runs; never reset.
    const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
