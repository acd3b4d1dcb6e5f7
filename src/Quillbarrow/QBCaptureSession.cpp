#include "Quillbarrow/QBCaptureSession.h"

#include "Common/QKFormat.h"
#include "Common/QKStatusController.h"
#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCamera.h"
#include "Quillbarrow/QBFrameFile.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"
#include "image/FITSStar.h"

#include <QDir>
#include <QFileInfo>
#include <QRectF>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace {

// The keyword of a value card ("KEYWORD = value"), blanks trimmed; none for commentary cards.
std::optional<QString> sessionValueKeyword(const QString &card) {
    if (card.size() < 10 || QStringView(card).mid(8, 2) != QLatin1String("= "))
        return std::nullopt;
    return card.left(8).trimmed();
}

// A part of a file name taken from outside (the name field, a filter title): path separators and
// control characters (line separators and bidirectional controls among them) become "_", and so
// does every "..", so the part can name nothing but a file in the chosen folder, and shows as it is.
QString safeNamePart(const QString &text) {
    QString part;
    part.reserve(text.size());
    for (const QChar c : text)
        part += (c == QLatin1Char('/') || c == QLatin1Char('\\') || isNameControl(c)) ? QLatin1Char('_') : c;
    while (part.contains(QLatin1String("..")))
        part.replace(QLatin1String(".."), QLatin1String("_"));
    return part;
}

// True when `path` names an entry directly inside `folder`.
bool liesInFolder(const QString &path, const QString &folder) {
    const QString dir = QDir::cleanPath(QDir(folder).absolutePath());
    const QFileInfo file(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    return file.fileName() != QLatin1String("..") && file.fileName() != QLatin1String(".") &&
           QDir::cleanPath(file.absolutePath()) == dir;
}

// A rectangle coordinate of the image window in whole pixels (truncated toward zero), bounded so
// the arithmetic on it cannot overflow.
int64_t wholePixels(double value) {
    if (!std::isfinite(value))
        return 0;
    return static_cast<int64_t>(std::trunc(std::clamp(value, -1e12, 1e12)));
}

// Card texts are printable ASCII only.
bool printableAscii(const QString &text) {
    return std::all_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

// Why no frame may start under `filter` now: the wheel's position unsettled, the wheel gone, or at
// rest elsewhere (at another slot than `slot`; with `slot` 0, under another name). None when a frame
// may start.
std::optional<QString> notUnder(const QString &filter, int slot, const QBCaptureSettings &settings) {
    if (settings.filterProblem)
        return settings.filterProblem;
    if (!settings.filterWheelConnected)
        return QStringLiteral("the filter wheel is not connected");
    if (!settings.filter)
        return QStringLiteral("the filter wheel's position is not known");
    if (slot > 0 ? settings.filterSlot != slot : *settings.filter != filter)
        return QStringLiteral("the filter wheel now stands at %1").arg(*settings.filter);
    return std::nullopt;
}

} // namespace

QBCaptureSession::QBCaptureSession(QBCaptureSessionObserver &observer)
    : observer_(observer), preparation_(std::make_shared<Preparation>()) {
    preparation_->prepare = FITSPlanePool::prepare;
}

QBCaptureSession::~QBCaptureSession() {
    // A wait on another thread reads the abort flag: end it and let it finish before the fields go.
    stopWaits();
    {
        std::unique_lock lock(waitLock_);
        waitEnded_.wait(lock, [this] { return waits_ == 0; });
    }
    alive_->store(false);
    // No frames of this session's camera are coming any more: the planes kept for them may go. The
    // withdrawal runs in turn after a preparation under way (here when none is), never before it.
    bool run = false;
    {
        std::lock_guard lock(preparation_->lock);
        if (preparation_->wanted.planes > 0 || preparation_->queued || preparation_->secondQueued) {
            preparation_->wanted = {};
            preparation_->queued = true;
            run = !preparation_->running;
        }
    }
    if (run)
        runPreparations(preparation_, false);
}

void QBCaptureSession::onMain(std::function<void()> work) {
    dispatchMain(0, [alive = alive_, work = std::move(work)] {
        if (alive->load())
            work();
    });
}

void QBCaptureSession::message(const QString &format, const QVariantList &arguments) {
    if (statusController)
        statusController->message(format, arguments);
}

void QBCaptureSession::publish() {
    if (server)
        server->captureInfoChanged();
}

void QBCaptureSession::resumeGuiding() {
    if (guidingSuspended_) {
        guidingSuspended_ = false;
        if (guider)
            guider->resume();
    }
}

// ---------------------------------------------------------------------------------------------------
// The camera

bool QBCaptureSession::canExpose() const {
    return observer_.captureCamera() && observer_.captureCameraConnected();
}

void QBCaptureSession::cameraConnected() {
    requestedFrame_.reset();
    nextFrameChanged();
}

void QBCaptureSession::cameraDeselected() {
    exposing_ = false;
    requestedFrame_.reset();
    if (remainingCount_ != 0) {
        remainingCount_ = 0;
        endRun(true, QStringLiteral("the camera was deselected"));
    }
    cameraGone(QStringLiteral("the camera was deselected"));
    nextFrameChanged();
}

void QBCaptureSession::cameraDisconnected() {
    const bool running = remainingCount_ != 0 || exposing_;
    if (remainingCount_ > 0)
        failure_ = QStringLiteral("The camera was disconnected");
    remainingCount_ = 0;
    exposing_ = false;
    if (running) {
        // The exposure under way will never report: its count-down and count go with it.
        resumeGuiding();
        observer_.captureProgress(observer_.captureProgressMaximum(), 0);
        observer_.captureCountText(QString());
    }
    endRun(true);
    cameraGone(QStringLiteral("the camera was disconnected"));
    nextFrameChanged();
    if (running)
        publish();
}

void QBCaptureSession::cameraGone(const QString &why) {
    // Between a sequence's batches no run of the session's is open to end: the sequence is told
    // itself, and the wait it is in (its time-lapse before a row) ends with the run generation.
    if (!sequence_ || runOpen_ || isAskingFolder() || !endedWhy_.isEmpty())
        return;
    ++runGeneration_;
    wakeWaits();
    endedWhy_ = why;
    observer_.captureRunEnded(true);
}

void QBCaptureSession::filterWheelLost() {
    // Only the time-lapse wait is cut short: an exposure under way gives its frame, which was taken
    // under the filter, and the next one is refused as it would start.
    if (remainingCount_ <= 0 || !batchFilter_ || abort_ || waitRun_ == 0 || waitRun_ != runGeneration_)
        return;
    if (const std::optional<QString> why = notUnder(*batchFilter_, batchSlot_, observer_.captureSettings()))
        endBatchFailed(QStringLiteral("No frame can be taken under %@: %@"), {*batchFilter_, *why});
}

void QBCaptureSession::setRequestedFrame(const std::optional<QKFrame> &frame) {
    requestedFrame_ = frame;
    nextFrameChanged();
}

// ---------------------------------------------------------------------------------------------------
// The next frames' planes

bool QBCaptureSession::debayers(const QKCamera &camera, QKBinning binning) {
    return standardDefaults().boolForKeyDefaultValue(QStringLiteral("debayerImages"), false) &&
           ((binning.horizontal == 1 && binning.vertical == 1) || camera.hasColourBinning());
}

QBFramePlanes QBCaptureSession::nextFramePlanes() const {
    const std::shared_ptr<QKCamera> camera = observer_.captureCamera();
    if (!camera || !observer_.captureCameraConnected())
        return {};
    const QKResolution sensor = camera->resolution();
    const QKFrame frame = requestedFrame_.value_or(QKFrame{0, 0, sensor.width, sensor.height});
    const QKBinning binning = observer_.captureSettings().binning.value_or(camera->binning());
    if (binning.horizontal <= 0 || binning.vertical <= 0)
        return {};
    const int64_t width = frame.width / binning.horizontal, height = frame.height / binning.vertical;
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX)
        return {};
    return {int(width), int(height), width * height, debayers(*camera, binning) ? 4 : 1};
}

void QBCaptureSession::nextFrameChanged() {
    preparePlanes(nextFramePlanes());
}

void QBCaptureSession::setFramePreparer(
    std::function<void(int64_t samples, int planes, int frames)> prepare) {
    std::lock_guard lock(preparation_->lock);
    preparation_->prepare = std::move(prepare);
}

void QBCaptureSession::preparePlanes(const QBFramePlanes &planes) {
    const std::shared_ptr<Preparation> preparation = preparation_;
    bool changed = false, start = false;
    {
        std::lock_guard lock(preparation->lock);
        // Nothing was asked and nothing is wanted: another panel's planes are not withdrawn.
        if (planes.planes <= 0 && preparation->wanted.planes <= 0 && !preparation->queued &&
            !preparation->secondQueued)
            return;
        // What is being prepared, or waits for it, is not asked for twice.
        const bool pending = preparation->queued || preparation->secondQueued || preparation->running;
        if (planes == preparation->wanted && pending)
            return;
        changed = !(planes == preparation->wanted);
        preparation->wanted = planes;
        // Otherwise a job is under way or on the queue, and takes this up next.
        start = !pending;
        preparation->queued = true;
        preparation->framesSince = 0;
    }
    // The pictures that show the frames are prepared along with their planes.
    if (changed)
        observer_.captureFramesComing(planes.width, planes.height);
    // Otherwise the preparation under way, or the job queued, runs it next.
    if (start)
        dispatchBackground([preparation] { runPreparations(preparation, false); });
}

void QBCaptureSession::runPreparations(const std::shared_ptr<Preparation> &preparation, bool firstOnly) {
    std::unique_lock lock(preparation->lock);
    if (preparation->running)
        return;
    for (;;) {
        // The next frame's planes first, each time something new is asked; the frame after's when
        // nothing else waits. A frame's display waits for the first part only.
        int frames = 0;
        if (preparation->queued) {
            preparation->queued = false;
            preparation->secondQueued = preparation->wanted.planes > 0;
            preparation->firstRunning = true;
            frames = 1;
        } else if (preparation->secondQueued && !firstOnly) {
            preparation->secondQueued = false;
            frames = 2;
        } else {
            break;
        }
        preparation->running = true;
        const QBFramePlanes planes = preparation->wanted;
        const auto prepare = preparation->prepare;
        lock.unlock();
        prepare(planes.samples, planes.planes, frames);
        lock.lock();
        preparation->running = false;
        preparation->firstRunning = false;
        preparation->settled.notify_all();
    }
    // A frame's own job made its planes: the frame after's are made on the background queue, not
    // in the frame's time.
    if (preparation->secondQueued) {
        lock.unlock();
        dispatchBackground([preparation] { runPreparations(preparation, false); });
    }
}

void QBCaptureSession::awaitPreparations(const std::shared_ptr<Preparation> &preparation) {
    // The first frame after a request needs the next frame's planes; every later one, those of the
    // frame after (the one before is still on show), and meets them made rather than racing their
    // making. A preparation asked for and not yet started runs here, in the frame's own job, as far
    // as this frame needs; one under way on another thread is waited for as far as that.
    int frame = 0;
    {
        std::lock_guard lock(preparation->lock);
        frame = preparation->framesSince++;
    }
    runPreparations(preparation, frame == 0);
    std::unique_lock lock(preparation->lock);
    ++preparation->waiting;
    preparation->settled.wait(lock, [&] {
        return !preparation->queued && !preparation->firstRunning &&
               (frame == 0 || (!preparation->secondQueued && !preparation->running));
    });
    --preparation->waiting;
}

int QBCaptureSession::framesWaitingForPlanes() const {
    std::lock_guard lock(preparation_->lock);
    return preparation_->waiting;
}

void QBCaptureSession::cameraFailed() {
    if (remainingCount_ > 0)
        failure_ = QStringLiteral("The camera reported an error");
    // A refused or failed readout ends the exposure with this report alone: no frame follows.
    exposing_ = false;
    remainingCount_ = 0;
    endRun(true);
    observer_.captureStateChanged();
    observer_.captureStatusImage(QStringLiteral("NSStatusNone"));
    observer_.captureBeep();
    publish();
}

// ---------------------------------------------------------------------------------------------------
// Runs

void QBCaptureSession::openRun() {
    // A run started while a folder question was open replaces the run that asked it.
    question_ = 0;
    // The planes prepared on the way here are normally still there; this makes up for planes a
    // frame of another size took meanwhile, and prepares them when nothing did.
    nextFrameChanged();
    failure_.clear();
    endedWhy_.clear();
    ++runGeneration_;
    runOpen_ = true;
}

void QBCaptureSession::endRun(bool failed, const QString &why) {
    if (!runOpen_)
        return;
    runOpen_ = false;
    ++runGeneration_; // a wait of the run that ended stops, at once
    wakeWaits();
    batchFilter_.reset();
    batchSlot_ = 0;
    endedWhy_ = !failed               ? QString()
                : !failure_.isEmpty() ? afterColon(failure_)
                : abort_              ? QStringLiteral("aborted")
                                      : why;
    observer_.captureRunEnded(failed);
}

void QBCaptureSession::refuseBatch(const QString &format, const QVariantList &arguments) {
    failure_ = stringWithFormat(format, arguments);
    endedWhy_ = afterColon(failure_);
    message(format, arguments);
    remainingCount_ = 0;
    clearCount();
    observer_.captureStateChanged();
    // The sequencer waits for the end of the batch it asked for; this one never started.
    observer_.captureRunEnded(true);
}

bool QBCaptureSession::refusesBatchSettings(const QBCaptureSettings &settings) {
    if (settings.count < 1) {
        refuseBatch(QStringLiteral("Count must be at least 1"));
        return true;
    }
    if (settings.batchProblem) {
        refuseBatch(settings.batchProblem->format, settings.batchProblem->arguments);
        return true;
    }
    return false;
}

void QBCaptureSession::clearCount() {
    // A bar a time-lapse wait left full would say a frame had been taken, and the count a batch
    // before left that this one finished.
    observer_.captureProgress(observer_.captureProgressMaximum(), 0);
    observer_.captureCountText(QString());
}

void QBCaptureSession::capture(bool askFolder) {
    // The run under way goes on (an open question's answer starts its batch, a sequence's next row
    // its own), and hears nothing of this start: a refusal of a start that is not the run's own must
    // not end the run.
    if (isBusy()) {
        message(QStringLiteral("Capture already running"));
        return;
    }
    startCapture(askFolder, std::nullopt);
}

void QBCaptureSession::captureRow(bool askFolder, const std::optional<QString> &filter) {
    if (isAskingFolder()) {
        message(QStringLiteral("Capture already running"));
        return;
    }
    startCapture(askFolder, filter);
}

void QBCaptureSession::sequenceStarted() {
    sequence_ = true;
    failure_.clear();
    endedWhy_.clear();
    clearCount();
    observer_.captureStateChanged();
}

void QBCaptureSession::sequenceEnded(const QString &why) {
    sequence_ = false;
    if (!why.isEmpty()) {
        endedWhy_ = why;
        // A run that stopped between its rows (refused, aborted, its camera or wheel lost) leaves
        // no count or bar of a row before: they would read as the run's progress.
        clearCount();
    }
    observer_.captureStateChanged();
}

void QBCaptureSession::startCapture(bool askFolder, const std::optional<QString> &filter) {
    autofocus_ = false;
    wantedFilter_ = filter;
    if (!canExpose()) {
        refuseBatch(QStringLiteral("No camera connected"));
        return;
    }
    const QBCaptureSettings settings = observer_.captureSettings();
    if (refusesBatchSettings(settings))
        return;
    const bool reuse =
        folder_ && standardDefaults().boolForKeyDefaultValue(QStringLiteral("useDefaultFolder"), false);
    // A kept folder that has gone (deleted, its disk unmounted) would refuse every Capture: the
    // observer is asked for another one, starting from what is left of its path.
    const bool gone = reuse && askFolder && !QFileInfo(*folder_).isDir();
    if ((reuse && !gone) || !askFolder) {
        startBatch(std::nullopt);
        return;
    }
    QString start = folder_.value_or(QString());
    if (gone) {
        message(QStringLiteral("The folder %@ does not exist any more: choose where the images go"),
                {*folder_});
        while (!start.isEmpty() && !QFileInfo(start).isDir()) {
            const QString parent = QFileInfo(start).absolutePath();
            start = parent == start ? QString() : parent;
        }
    }
    const uint64_t question = ++questions_;
    question_ = question;
    observer_.captureAskFolder(start, [this, alive = alive_, question](std::optional<QString> chosen) {
        // An answer to a question whose run was aborted or replaced starts nothing.
        if (!alive->load() || question_ != question)
            return;
        question_ = 0;
        if (!chosen) {
            endedWhy_ = QStringLiteral("no folder was chosen for the images");
            clearCount();
            observer_.captureStateChanged();
            observer_.captureRunEnded(true);
            return;
        }
        if (chosen->trimmed().isEmpty()) {
            refuseBatch(QStringLiteral("No folder chosen for the images"));
            return;
        }
        startBatch(*chosen);
    });
}

void QBCaptureSession::captureBatch() {
    // A remote request must not restart a batch or loop under way, nor start one beside the run
    // that waits for its folder or the sequence between its batches; refused in words only, it
    // ends none of them.
    if (isBusy()) {
        message(QStringLiteral("Capture already running"));
        return;
    }
    wantedFilter_.reset();
    startBatch(std::nullopt);
}

void QBCaptureSession::startBatch(const std::optional<QString> &chosen) {
    if (chosen)
        folder_ = *chosen;
    // Frames taken without a folder, a camera or a count would be shown but never saved nor
    // counted, and the batch would never end.
    if (!canExpose()) {
        refuseBatch(QStringLiteral("No camera connected"));
        return;
    }
    if (!folder_ || folder_->trimmed().isEmpty()) {
        refuseBatch(QStringLiteral("No folder chosen for the images"));
        return;
    }
    const QBCaptureSettings settings = observer_.captureSettings();
    if (refusesBatchSettings(settings))
        return;
    // A sequence row's frames are its filter's: the wheel reached it before the batch was asked
    // for, but the folder question, a wait or another client of the wheel may have come between.
    if (wantedFilter_) {
        if (const std::optional<QString> why = notUnder(*wantedFilter_, 0, settings)) {
            refuseBatch(QStringLiteral("No frame can be taken under %@: %@"), {*wantedFilter_, *why});
            return;
        }
    }
    // A frame started while the wheel turns would be saved under the filter it is leaving; one
    // started after a move given up, under a filter nobody knows.
    if (settings.filterWheelConnected && settings.filterProblem) {
        if (!settings.filter || settings.filter->isEmpty())
            refuseBatch(QStringLiteral("No frame can be taken: %@"), {*settings.filterProblem});
        else
            refuseBatch(QStringLiteral("No frame can be taken under %@: %@"),
                        {*settings.filter, *settings.filterProblem});
        return;
    }
    // A frame that could not be saved would be an exposure lost (minutes of the night each): the
    // folder is tried before the first one, and its free space before every one (startExposure).
    // Each frame's save is still checked as it is written.
    const std::shared_ptr<QKCamera> camera = observer_.captureCamera();
    if (const std::optional<QString> reason = folderCannotTakeNextFrame(*camera, settings, 1, {})) {
        refuseBatch(QStringLiteral("Cannot save images in %@: %@"), {*folder_, *reason});
        return;
    }
    imageIndex_ = 1;
    remainingCount_ = settings.count;
    batchFilter_ = settings.filter;
    batchSlot_ = settings.filterSlot;
    abort_ = false;
    if (batch)
        batch->captureBatchStarted();
    openRun();
    startExposure(settings.dark);
}

void QBCaptureSession::preview() {
    autofocus_ = false;
    if (!canExpose()) {
        message(QStringLiteral("No camera connected"));
        return;
    }
    if (const auto problem = observer_.captureSettings().loopProblem) {
        message(problem->format, problem->arguments);
        return;
    }
    remainingCount_ = -1;
    abort_ = false;
    openRun();
    startExposure(false);
}

void QBCaptureSession::focus() {
    if (!canExpose()) {
        message(QStringLiteral("No camera connected"));
        return;
    }
    if (const auto problem = observer_.captureSettings().loopProblem) {
        message(problem->format, problem->arguments);
        return;
    }
    autofocus_ = true;
    observer_.captureFocusStarted();
    if (!autofocus_) {
        // The focuser panel refused the run and the observer said why: no loop is started for it,
        // and nothing says it started.
        observer_.captureStateChanged();
        return;
    }
    message(QStringLiteral("Autofocus started"));
    // A running preview loop goes on; its next frames feed the auto-focus.
    if (remainingCount_ != -1) {
        remainingCount_ = -1;
        abort_ = false;
        openRun();
        startExposure(false);
    }
}

void QBCaptureSession::abort() {
    if (statusController)
        statusController->log(QStringLiteral("Abort"));
    if (isAskingFolder()) {
        // The run that waits for its folder ends here, and its question with it: the answer starts
        // nothing.
        question_ = 0;
        abort_ = true;
        autofocus_ = false;
        remainingCount_ = 0;
        failure_.clear();
        endedWhy_ = QStringLiteral("aborted");
        message(QStringLiteral("Aborted"));
        observer_.captureCountText(QString());
        observer_.captureStateChanged();
        observer_.captureRunEnded(true);
        observer_.captureStatusImage(QStringLiteral("NSStatusNone"));
        observer_.captureFolderQuestionEnded();
        publish();
        return;
    }
    const std::shared_ptr<QKCamera> camera = observer_.captureCamera();
    if (!camera)
        return;
    abort_ = true;
    autofocus_ = false;
    resumeGuiding();
    if (!exposing_ && !isProcessing() && (waitRun_ == 0 || waitRun_ != runGeneration_)) {
        // Nothing is in flight (a focus frame without a star, the focuser moving between frames, a
        // sequence between its batches): no frame or empty frame will come back to end the run, so
        // it ends here, and a wait of the sequence's ends with it.
        endAborted();
        wakeWaits();
        return;
    }
    // The camera's empty frame, or the end of the wait (woken now), ends the run.
    if (exposing_)
        camera->abortExposure();
    observer_.captureAbortPending();
    wakeWaits();
}

void QBCaptureSession::startExposure(bool dark) {
    const QBCaptureSettings settings = observer_.captureSettings();
    const std::shared_ptr<QKCamera> camera = observer_.captureCamera();
    if (!camera)
        return;
    // The first exposure of a batch was checked as the batch started; each later one is checked
    // again, since the frames before it (and other programs) fill the disk and take names.
    if (remainingCount_ > 0 && imageIndex_ > 1 && folder_) {
        if (const std::optional<QString> reason =
                folderCannotTakeNextFrame(*camera, settings, imageIndex_, pathsAhead(runGeneration_))) {
            endBatchFailed(QStringLiteral("Cannot save images in %@: %@"), {*folder_, *reason});
            return;
        }
        // The batch's frames are all under the filter it started with: a wheel lost or turning
        // since would give a frame with no FILTER card, and one turned since (another client of its
        // server, its hand control) a frame under another filter than the batch's.
        if (batchFilter_) {
            if (const std::optional<QString> why = notUnder(*batchFilter_, batchSlot_, settings)) {
                endBatchFailed(QStringLiteral("No frame can be taken under %@: %@"), {*batchFilter_, *why});
                return;
            }
        }
    }
    // Said once the exposure is sure to start: a refused frame says only why.
    if (remainingCount_ == -1) {
        observer_.captureCountText(QString());
        if (!autofocus_)
            message(QStringLiteral("Capturing image in preview mode"));
    } else {
        observer_.captureCountText(QString::number(imageIndex_) + QLatin1Char('/') + settings.countText);
        message(QStringLiteral("Capturing image"));
    }
    duration_ = std::max(0.0, settings.duration);
    observer_.captureProgress(duration_, duration_);
    observer_.captureStateChanged();
    exposing_ = true;
    // An exposure begun while the wheel turns (a preview loop goes on through a move), or while
    // its position is unsettled, is under no one filter: the title the panel still shows is the
    // slot the wheel is leaving.
    exposureFilter_ = ExposureFilter{settings.filterProblem ? std::nullopt : settings.filter,
                                     settings.filterSlot, settings.filterReports};
    camera->startExposureDarkPreview(duration_, dark, remainingCount_ < 0);
}

// ---------------------------------------------------------------------------------------------------
// Waits

bool QBCaptureSession::isWaiting() const {
    std::lock_guard lock(waitLock_);
    return waits_ > 0;
}

void QBCaptureSession::wakeWaits() {
    { std::lock_guard lock(wakeLock_); }
    wake_.notify_all();
}

void QBCaptureSession::beginWait() {
    std::lock_guard lock(waitLock_);
    ++waits_;
}

void QBCaptureSession::endWait() {
    std::lock_guard lock(waitLock_);
    if (--waits_ == 0)
        waitEnded_.notify_all();
}

void QBCaptureSession::startExposureDelayed(bool dark, int interval, const QBCaptureSettings &settings) {
    message(settings.dither ? QStringLiteral("Dithering") : QStringLiteral("Waiting"));
    if (remainingCount_ == -1)
        observer_.captureCountText(QString());
    else
        observer_.captureCountText(QLatin1Char('[') + QString::number(imageIndex_) + QStringLiteral("]/") +
                                   settings.countText);
    const uint64_t run = runGeneration_;
    waitRun_ = run;
    beginWait(); // counted before the job is queued, so the destructor waits for it
    dispatchBackground([this, dark, interval, run] {
        delayInRun(interval, run);
        onMain([this, dark, run] {
            if (waitRun_ == run)
                waitRun_ = 0;
            // The run may have been ended or replaced some other way during the wait.
            if (run != runGeneration_)
                return;
            // An abort is settled here, once, whenever it came: before the wait's first look, during
            // a step or after its last one. Until this step abort() left the run to it.
            if (abort_) {
                message(QStringLiteral("Aborted"));
                endAborted();
                return;
            }
            if (remainingCount_ == 0)
                return;
            startExposure(dark);
        });
        endWait();
    });
}

void QBCaptureSession::delay(int seconds, std::function<bool()> until) {
    delayInRun(seconds, runGeneration_, until);
}

void QBCaptureSession::endAborted() {
    remainingCount_ = 0;
    resumeGuiding();
    clearCount();
    observer_.captureStateChanged();
    endRun(true);
    observer_.captureStatusImage(QStringLiteral("NSStatusNone"));
    publish();
}

void QBCaptureSession::delayInRun(int seconds, uint64_t run, const std::function<bool()> &until) {
    if (seconds < 1)
        return;
    beginWait();
    // Once the run is over its wait must not blink the light or move the progress bar of whatever
    // starts next; the steps already queued check the run again on the main thread.
    const auto current = [this, run] { return runGeneration_ == run; };
    const auto over = [&] { return abort_ || !current() || (until && until()); };
    {
        std::unique_lock lock(wakeLock_);
        for (int i = 1; i <= seconds && !over(); ++i) {
            onMain([this, seconds, i, current] {
                if (!current())
                    return;
                observer_.captureProgress(seconds, i);
                observer_.captureStatusImage(QStringLiteral("NSStatusNone"));
            });
            if (wake_.wait_for(lock, QKTime::scaled(0.5), over))
                break;
            onMain([this, current] {
                if (current())
                    observer_.captureStatusImage(QStringLiteral("NSStatusPartiallyAvailable"));
            });
            if (wake_.wait_for(lock, QKTime::scaled(0.5), over))
                break;
        }
    }
    endWait();
}

// ---------------------------------------------------------------------------------------------------
// Frames

void QBCaptureSession::remainingTime(const std::shared_ptr<QKCamera> &camera, double remaining) {
    observer_.captureProgress(observer_.captureProgressMaximum(), remaining);

    // Guiding is suspended once per frame: INDI cameras a little before a long exposure ends (their
    // readout report may come late), every other camera when the readout starts.
    const bool allowed = observer_.captureSettings().suspendGuiding && !abort_ && !guidingSuspended_;
    QKUserDefaults &defaults = standardDefaults();
    const double threshold = defaults.doubleForKeyDefaultValue(QStringLiteral("indiSuspendThreshold"), 5.0);
    const double advance = defaults.doubleForKeyDefaultValue(QStringLiteral("indiSuspendAdvance"), 2.0);
    const bool early = camera->isINDI() && !(duration_ <= threshold); // a NaN threshold counts as exceeded
    if (allowed && (early ? remaining < advance : remaining == 0)) {
        if (guider)
            guider->suspend();
        guidingSuspended_ = true;
    }

    if (remaining == 0 && !abort_) {
        observer_.captureStatusImage(QStringLiteral("NSStatusUnavailable"));
        if (remainingCount_ > 0)
            message(QStringLiteral("Downloading image"));
    } else {
        if (remainingCount_ > 0)
            message(QStringLiteral("Capturing image"));
        observer_.captureStatusImage(QStringLiteral("NSStatusPartiallyAvailable"));
    }
    publish();
}

void QBCaptureSession::frameLost(const QString &why) {
    exposing_ = false;
    resumeGuiding();
    observer_.captureProgress(observer_.captureProgressMaximum(), 0);
    remainingCount_ = 0;
    message(QStringLiteral("Aborted"));
    observer_.captureCountText(QString());
    endRun(true, why);
    observer_.captureStateChanged();
    observer_.captureStatusImage(QStringLiteral("NSStatusNone"));
    publish();
}

void QBCaptureSession::frame(const std::shared_ptr<QKCamera> &camera,
                             const std::shared_ptr<FITSImage> &image) {
    pending_.push_back({camera, image});
    if (!processing_)
        takeNextFrame();
}

void QBCaptureSession::takeNextFrame() {
    if (processing_ || pending_.empty())
        return;
    const Arrival arrival = pending_.front();
    pending_.pop_front();
    exposing_ = false;
    const std::optional<ExposureFilter> exposed = std::exchange(exposureFilter_, std::nullopt);
    resumeGuiding();
    if (!arrival.image) {
        frameLost();
        takeNextFrame();
        return;
    }
    observer_.captureProgress(observer_.captureProgressMaximum(), 0);
    if (remainingCount_ > 0)
        message(QStringLiteral("Image done"));

    auto work = std::make_shared<FrameWork>();
    work->arrival = arrival;
    work->settings = observer_.captureSettings();
    // A frame is under the filter its exposure started under (a batch's, with the wheel at rest)
    // when the wheel had no news of a move by its arrival, even when the wheel went away while it
    // was read out. With news of one it was under no one filter: it is carded with none, and a
    // batch's frame is not saved under either filter's name.
    std::optional<QString> movedWhy;
    if (exposed) {
        const QBCaptureSettings now = work->settings;
        if (now.filterReports == exposed->reports) {
            work->settings.filter = exposed->filter;
        } else {
            work->settings.filter.reset();
            if (exposed->filter) {
                const bool atRest = now.filter && now.filterSlot > 0 && !now.filterProblem;
                movedWhy = !atRest ? QStringLiteral("moved away from %1").arg(*exposed->filter)
                           : now.filterSlot == exposed->slot
                               ? QStringLiteral("moved away from %1 and back").arg(*exposed->filter)
                               : QStringLiteral("moved from %1 to %2").arg(*exposed->filter, *now.filter);
            }
        }
    }
    work->run = runGeneration_;
    FITSImage &image = *arrival.image;
    QKUserDefaults &defaults = standardDefaults();
    if (debayers(*arrival.camera, arrival.camera->binning())) {
        image.setBayerOffsetX(FITSImage::normalizedBayerOffset(
            defaults.integerForKeyDefaultValue(QStringLiteral("debayerOffsetX"), 0)));
        image.setBayerOffsetY(FITSImage::normalizedBayerOffset(
            defaults.integerForKeyDefaultValue(QStringLiteral("debayerOffsetY"), 0)));
    }
    addHeaderCards(image, work->settings);
    // Frames of this run shown before this one may still be on their way to disk, not yet counted:
    // they take the frames and file numbers before this one.
    const QStringList ahead = pathsAhead(work->run);
    if (movedWhy && remainingCount_ - int(ahead.size()) > 0 && !abort_ && folder_)
        endBatchFailed(QStringLiteral("Frame %d was exposed while the filter wheel %@; the frame is lost"),
                       {qlonglong(imageIndex_ + ahead.size()), *movedWhy});
    work->save = remainingCount_ - int(ahead.size()) > 0 && !abort_ && folder_;
    if (work->save) {
        const QString path = savePath(imageIndex_, work->settings, ahead, duration_);
        if (liesInFolder(path, *folder_))
            work->path = path;
        else
            work->error = QStringLiteral("%1 is outside the folder").arg(path);
    }
    recording_.push_back(work);

    // The display's work off the main thread; nothing else touches the frame until it is shown.
    processing_ = true;
    dispatchBackground([this, alive = alive_, work, preparation = preparation_,
                        prepare = observer_.capturePrepare(arrival.image)] {
        // The planes this frame's work takes are being made: it meets them made, not half made.
        awaitPreparations(preparation);
        if (prepare)
            prepare();
        dispatchMain(0, [this, alive, work] {
            if (alive->load())
                showFrame(work);
        });
    });
}

void QBCaptureSession::showFrame(const std::shared_ptr<FrameWork> &work) {
    // The frame is on screen before it is on disk: its write, which may take longer than its
    // display, then runs behind it and never holds up the display of a later frame.
    processing_ = false;
    work->star = observer_.captureShow(work->arrival.image);
    work->shown = true;
    if (!work->path.isEmpty())
        writeInTurn(work);
    recordFrames();
    takeNextFrame();
}

void QBCaptureSession::writeInTurn(const std::shared_ptr<FrameWork> &work) {
    // One writer at a time, in the order the frames were shown: a batch's files appear in order,
    // and a write queued here runs even after the session is gone, so the program's exit, which
    // waits for the background queue, waits for it too.
    const std::shared_ptr<Writes> writes = writes_;
    bool start = false;
    {
        std::lock_guard lock(writes->lock);
        writes->queue.push_back(work);
        start = !std::exchange(writes->running, true);
    }
    if (!start)
        return;
    dispatchBackground([this, alive = alive_, writes] {
        for (;;) {
            std::shared_ptr<FrameWork> next;
            {
                std::lock_guard lock(writes->lock);
                if (writes->queue.empty()) {
                    writes->running = false;
                    return;
                }
                next = writes->queue.front();
                writes->queue.pop_front();
            }
            const QBWrittenFrame written = writes->write(*next->arrival.image, next->path);
            dispatchMain(0, [this, alive, next, written] {
                if (!alive->load())
                    return;
                next->written = written.path;
                next->error = written.error;
                next->writeDone = true;
                recordFrames();
            });
        }
    });
}

void QBCaptureSession::recordFrames() {
    // Frames are counted, and the run goes on, in the order they arrived, each once it is shown
    // and, when it is saved, written.
    while (!recording_.empty()) {
        const std::shared_ptr<FrameWork> work = recording_.front();
        if (!work->shown || (!work->path.isEmpty() && !work->writeDone))
            return;
        recording_.pop_front();
        finishFrame(work);
    }
}

void QBCaptureSession::finishFrame(const std::shared_ptr<FrameWork> &work) {
    const QBCaptureSettings &settings = work->settings;
    const std::optional<FITSStar> &star = work->star;

    if (work->run != runGeneration_) {
        // The run ended while the frame was worked on (the camera went away, an error): it is shown
        // and a file written for it is listed, but it starts nothing.
        if (!work->written.isEmpty() && batch)
            batch->captureFrameStored(work->written);
        publish();
        return;
    }
    if (work->save) {
        if (work->written.isEmpty()) {
            saveFailed(work->error);
            publish();
            return;
        }
        if (batch)
            batch->captureFrameStored(work->written);
        --remainingCount_;
        ++imageIndex_;
    }

    if (autofocus_ && !abort_) {
        if (star)
            observer_.captureFocusFrame(*star);
        else
            abort();
    } else if (remainingCount_ != 0 && !abort_) {
        int wait = settings.timeLapse;
        if (remainingCount_ != -1 && settings.dither) {
            if (guider)
                guider->dither();
            wait = std::max(wait, 10); // the guider needs time to settle after the dither
        }
        if (wait == 0)
            startExposure(settings.dark);
        else
            startExposureDelayed(settings.dark, wait, settings);
    } else {
        const bool failed = abort_;
        remainingCount_ = 0;
        if (failed) {
            // An abort that met the frame on its way (read out, shown, written) ends the run here:
            // the frame is no count of the batch's, and "Image done" must not be its last word.
            message(QStringLiteral("Aborted"));
            clearCount();
        }
        observer_.captureStateChanged();
        observer_.captureBeep();
        endRun(failed);
    }
    publish();
}

// ---------------------------------------------------------------------------------------------------
// File names, header cards, saving

void QBCaptureSession::readFileNameFlags() {
    QKUserDefaults &defaults = standardDefaults();
    encodeDuration = defaults.boolForKeyDefaultValue(QStringLiteral("encodeDuration"), true);
    encodeBinning = defaults.boolForKeyDefaultValue(QStringLiteral("encodeBinning"), true);
    encodeFilter = defaults.boolForKeyDefaultValue(QStringLiteral("encodeFilter"), true);
    encodeTemperature = defaults.boolForKeyDefaultValue(QStringLiteral("encodeTemperature"), false);
}

QString QBCaptureSession::fitsString(const QString &text) {
    QString doubled = text;
    doubled.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}

std::optional<QString> QBCaptureSession::observerCard(const QString &keyword, const QString &value,
                                                      QString *problem) {
    const auto refuse = [problem](const QString &reason) -> std::optional<QString> {
        if (problem)
            *problem = reason;
        return std::nullopt;
    };
    const QString name = keyword.trimmed();
    const QString text = value.trimmed();
    if (!printableAscii(text))
        return refuse(QStringLiteral("its value holds characters a FITS header cannot"));

    QString card;
    if (name.startsWith(QLatin1String("COMMENT"))) {
        card = QStringLiteral("COMMENT   ") + text;
    } else {
        switch (FITSImage::keywordFault(name)) {
        case FITSImage::KeywordFault::Empty:
        case FITSImage::KeywordFault::Malformed:
            return refuse(QStringLiteral("a keyword has at most 8 characters of A-Z, 0-9, - and _"));
        case FITSImage::KeywordFault::Reserved:
            return refuse(QStringLiteral("the keyword is reserved"));
        case FITSImage::KeywordFault::None:
            break;
        }
        // Numbers, logicals and strings already in quotes go in as typed; anything else is a string.
        static const QRegularExpression literal(
            QStringLiteral("^([+-]?(\\d+\\.?\\d*|\\.\\d+)([EeDd][+-]?\\d+)?|T|F|'([^']|'')*')$"));
        const QString shown = literal.match(text).hasMatch() ? text : fitsString(text);
        card = name + keywordPadding().left(std::max<qsizetype>(0, 8 - name.size())) + QStringLiteral("= ") +
               shown;
    }
    if (card.size() > 80)
        return refuse(QStringLiteral("the card is longer than 80 characters"));
    return card;
}

void QBCaptureSession::addHeaderCards(FITSImage &image, const QBCaptureSettings &settings) {
    QStringList ours;
    if (settings.filter)
        ours.append(QStringLiteral("FILTER  = ") + fitsString(*settings.filter));
    if (server)
        ours.append(server->captureHeaderCards());

    QKUserDefaults &defaults = standardDefaults();
    for (int row = 1; row <= 9; ++row) {
        const QString name =
            defaults.stringForKeyDefaultValue(QStringLiteral("fitsHeader%1").arg(row), QString());
        const QString value =
            defaults.stringForKeyDefaultValue(QStringLiteral("fitsHeaderValue%1").arg(row), QString());
        if (name.trimmed().isEmpty() || value.trimmed().isEmpty())
            continue;
        QString problem;
        if (const std::optional<QString> card = observerCard(name, value, &problem))
            ours.append(*card);
        else
            message(QStringLiteral("Header card %@ left out: %@"), {name, problem});
    }

    // A card written here replaces the card of the same keyword the frame came with (an INDI
    // server's stale FILTER, say): readers take the first card of a keyword, so a second one would
    // leave the stale value in force. Commentary cards (no "= ") are never replaced.
    QSet<QString> written;
    for (const QString &card : std::as_const(ours))
        if (const std::optional<QString> keyword = sessionValueKeyword(card))
            written.insert(*keyword);
    QStringList cards = image.header();
    cards.removeIf([&](const QString &card) {
        const std::optional<QString> keyword = sessionValueKeyword(card);
        return keyword && written.contains(*keyword);
    });
    image.setHeader(cards + ours);
}

QString QBCaptureSession::imagePath(int index) const {
    return imagePath(index, observer_.captureSettings());
}

QString QBCaptureSession::imagePath(int index, const QBCaptureSettings &settings) const {
    return imagePath(index, settings, duration_);
}

QString QBCaptureSession::imagePath(int index, const QBCaptureSettings &settings, double duration) const {
    if (!folder_)
        return {};
    const QString filterPart =
        encodeFilter && settings.filter ? QLatin1Char('_') + safeNamePart(*settings.filter) : QString();
    QString binningPart;
    const std::shared_ptr<QKCamera> camera = observer_.captureCamera();
    const QKBinning binning = camera ? camera->binning() : QKBinning{};
    if (!encodeBinning || binning.horizontal != 1 || binning.vertical != 1)
        binningPart = QStringLiteral("_%1x%2").arg(binning.horizontal).arg(binning.vertical);
    const QString durationPart =
        encodeDuration ? stringWithFormat(QStringLiteral("_%1.0fs"), {duration}) : QString();
    QString temperaturePart;
    if (encodeTemperature && settings.temperature) {
        const double celsius = *settings.temperature;
        if (settings.useFahrenheit)
            temperaturePart = QStringLiteral("_%1F").arg(std::lround(celsius * 1.8 + 32));
        else
            temperaturePart = QStringLiteral("_%1C").arg(std::lround(celsius));
    }
    return stringWithFormat(QStringLiteral("%@/%@%@%@%@%@_%03d.fits"),
                            {*folder_, safeNamePart(settings.name), filterPart, binningPart, durationPart,
                             temperaturePart, index});
}

std::optional<QKFrame> QBCaptureSession::readoutFrame(const QRectF &picked, const QKFrame &current,
                                                      QKBinning binning, QKResolution sensor) {
    const int64_t x = wholePixels(picked.x()), y = wholePixels(picked.y());
    const int64_t w = wholePixels(picked.width()), h = wholePixels(picked.height());
    const int64_t left = std::max<int64_t>(0, current.left + x * binning.horizontal);
    const int64_t top = std::max<int64_t>(0, current.top + y * binning.vertical);
    const int64_t right = std::min<int64_t>(sensor.width, current.left + (x + w) * binning.horizontal);
    const int64_t bottom = std::min<int64_t>(sensor.height, current.top + (y + h) * binning.vertical);
    if (w <= 0 || h <= 0 || right <= left || bottom <= top)
        return std::nullopt;
    return QKFrame{left, top, right - left, bottom - top};
}

QStringList QBCaptureSession::pathsAhead(uint64_t run) const {
    QStringList ahead;
    for (const std::shared_ptr<FrameWork> &earlier : recording_)
        if (earlier->save && earlier->run == run && !earlier->path.isEmpty())
            ahead.append(earlier->path);
    return ahead;
}

QString QBCaptureSession::savePath(int first, const QBCaptureSettings &settings, const QStringList &ahead,
                                   double duration) const {
    int index = first + int(ahead.size());
    if (!standardDefaults().boolForKeyDefaultValue(QStringLiteral("resetImageIndex"), true)) {
        // Numbering goes on after the files already in the folder and fills gaps; the names of
        // frames still being written are taken too.
        index = 1;
        while (index < std::numeric_limits<int>::max()) {
            const QString path = imagePath(index, settings, duration);
            if (!QFileInfo::exists(path) && !ahead.contains(path))
                break;
            ++index;
        }
    }
    return imagePath(index, settings, duration);
}

qint64 QBCaptureSession::nextFrameBytes(const QKCamera &camera, const QBCaptureSettings &settings) const {
    const QKResolution sensor = camera.resolution();
    const QKFrame frame = requestedFrame_.value_or(QKFrame{0, 0, sensor.width, sensor.height});
    const QKBinning binning = settings.binning.value_or(camera.binning());
    // The camera's standard cards, the server's and the observer's nine rows fit in two blocks.
    constexpr int headerCards = 72;
    return frameFileBytes(frame.width / std::max<int64_t>(1, binning.horizontal),
                          frame.height / std::max<int64_t>(1, binning.vertical), 1, headerCards);
}

std::optional<QString> QBCaptureSession::folderCannotTakeNextFrame(const QKCamera &camera,
                                                                   const QBCaptureSettings &settings,
                                                                   int first,
                                                                   const QStringList &ahead) const {
    const QString path = savePath(first, settings, ahead, std::max(0.0, settings.duration));
    // Parts of the name come from outside (a filter another client of the wheel's server renamed, a
    // remote client's name): a name the file system cannot take would lose the frame after its
    // exposure.
    if (std::optional<QString> reason = fileNameTooLong(path, settings))
        return reason;
    if (std::optional<QString> reason = folderCannotTakeFile(*folder_, nextFrameBytes(camera, settings)))
        return reason;
    // A frame that finds no free name is lost after its exposure, like one the disk cannot hold. The
    // name is the one the frame will get when it arrives, with the duration it is exposed for.
    return noFreeFileName(path);
}

std::optional<QString> QBCaptureSession::fileNameTooLong(const QString &path,
                                                         const QBCaptureSettings &settings) const {
    // Room for the "-NNN" a taken name gets.
    constexpr qsizetype taken = 4;
    const qsizetype bytes = QFileInfo(path).fileName().toUtf8().size();
    if (bytes + taken <= maxFileNameBytes)
        return std::nullopt;
    // The parts to blame: those that come from outside, the longest first.
    struct Part {
        QString what;
        qsizetype bytes;
    };
    std::vector<Part> parts{{QStringLiteral("the name %1").arg(quotedShort(settings.name)),
                             safeNamePart(settings.name).toUtf8().size()}};
    if (encodeFilter && settings.filter)
        parts.push_back({QStringLiteral("the filter name %1").arg(quotedShort(*settings.filter)),
                         safeNamePart(*settings.filter).toUtf8().size()});
    std::stable_sort(parts.begin(), parts.end(),
                     [](const Part &a, const Part &b) { return a.bytes > b.bytes; });
    QStringList blamed;
    for (const Part &part : parts)
        if (part.bytes > 0)
            blamed << QStringLiteral("%1 takes %2").arg(part.what).arg(part.bytes);
    return QStringLiteral("a frame's file name holds at most %1 bytes, and the next one would take %2: %3")
        .arg(maxFileNameBytes)
        .arg(bytes + taken)
        .arg(blamed.join(QStringLiteral(", ")));
}

void QBCaptureSession::saveFailed(const QString &reason) {
    // A frame that was not stored does not count: the batch ends here as failed, saying why.
    endBatchFailed(QStringLiteral("Failed to save image: %@"), {reason});
}

void QBCaptureSession::endBatchFailed(const QString &format, const QVariantList &arguments) {
    failure_ = stringWithFormat(format, arguments);
    message(format, arguments);
    remainingCount_ = 0;
    observer_.captureProgress(observer_.captureProgressMaximum(), 0);
    observer_.captureCountText(QString());
    observer_.captureStateChanged();
    observer_.captureBeep();
    endRun(true);
    observer_.captureStatusImage(QStringLiteral("NSStatusNone"));
}
