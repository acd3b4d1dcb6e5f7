#include "DriverAPI/QKCameraTimeline.h"

#include "Common/QKThread.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "image/FITSImage.h"

#include <QRectF>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// A frame or binning value as the hardware takes it; out-of-range values stay out of range (the
// hardware refuses them) instead of wrapping into plausible ones.
int clampToInt(int64_t value, bool &fits) {
    const int64_t clamped =
        std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    fits = fits && clamped == value;
    return int(clamped);
}

// The frame's bottom row counted from the sensor's other edge, without overflowing.
int64_t rowsBelow(int64_t sensorHeight, const QKFrame &frame, bool &fits) {
    int64_t below = 0;
    if (__builtin_sub_overflow(sensorHeight, frame.top, &below) ||
        __builtin_sub_overflow(below, frame.height, &below)) {
        fits = false;
        return std::numeric_limits<int64_t>::max();
    }
    return below;
}
} // namespace

QKCameraTimeline::QKCameraTimeline(const QString &name, const QKCameraTimelineOptions &options)
    : _name(name), _traits(options), _binnings(options.binnings) {}

QKCameraTimeline::~QKCameraTimeline() {
    _thread.stop();
}

QList<QKBinning> QKCameraTimeline::binnings() const {
    std::lock_guard guard(_stateLock);
    return _binnings;
}

void QKCameraTimeline::setBinnings(const QList<QKBinning> &binnings) {
    std::lock_guard guard(_stateLock);
    _binnings = binnings;
}

QKBinning QKCameraTimeline::binning() const {
    std::lock_guard guard(_stateLock);
    return _traits.cutsFrame ? _requestedBinning : _lastBinning;
}

void QKCameraTimeline::setBinning(QKBinning binning) {
    std::lock_guard guard(_stateLock);
    _requestedBinning = binning;
}

QKBinning QKCameraTimeline::requestedBinning() const {
    std::lock_guard guard(_stateLock);
    return _requestedBinning;
}

QKResolution QKCameraTimeline::resolution() const {
    std::lock_guard guard(_stateLock);
    return _resolution;
}

QKPizelSize QKCameraTimeline::pixelSize() const {
    std::lock_guard guard(_stateLock);
    return _pixelSize;
}

QKFrame QKCameraTimeline::frame() const {
    std::lock_guard guard(_stateLock);
    return _traits.cutsFrame ? _requestedFrame : _lastFrame;
}

void QKCameraTimeline::setFrame(QKFrame frame) {
    std::lock_guard guard(_stateLock);
    _requestedFrame = frame;
}

std::optional<double> QKCameraTimeline::temperature() const {
    if (!_hasTemperature)
        return std::nullopt;
    return _temperature.load();
}

std::optional<double> QKCameraTimeline::power() const {
    if (!_hasPower)
        return std::nullopt;
    return _power.load();
}

QKCameraDelegate *QKCameraTimeline::workDelegate() const {
    // Before the first open no connection has had work that could outlast it: the delegate stored
    // now is the one (a test's stand-in reports its sensor by hand without an open).
    const uint64_t connection = _workConnection;
    return connection == 0 ? delegate() : delegateOf(connection);
}

void QKCameraTimeline::sendMessage(bool error, const QString &text) {
    if (QKCameraDelegate *delegate = workDelegate())
        delegate->deviceNotificationErrorMessage(shared<QKDevice>(), error, text);
}

bool QKCameraTimeline::closing() const {
    std::lock_guard guard(_jobLock);
    return _closing;
}

bool QKCameraTimeline::waitExposure(double seconds) {
    std::unique_lock lock(_jobLock);
    return !_jobWake.wait_for(lock, QKTime::scaled(seconds), [this] { return _closing; });
}

bool QKCameraTimeline::pauseExposure(double seconds) {
    std::unique_lock lock(_jobLock);
    return !_jobWake.wait_for(lock, QKTime::scaled(seconds), [this] { return _closing || _aborted; });
}

void QKCameraTimeline::markAborted() {
    {
        // Under the lock, so a wait that has just found no abort cannot miss the wake-up.
        std::lock_guard guard(_jobLock);
        _aborted = true;
    }
    _jobWake.notify_all();
}

void QKCameraTimeline::dispatchJob(std::function<void()> job) {
    std::shared_ptr<QKCameraTimeline> self = shared<QKCameraTimeline>();
    if (!self)
        return;
    {
        std::lock_guard guard(_jobLock);
        ++_jobs;
    }
    dispatchBackground([self = std::move(self), job = std::move(job)] {
        job();
        {
            std::lock_guard guard(self->_jobLock);
            --self->_jobs;
        }
        self->_jobWake.notify_all();
    });
}

void QKCameraTimeline::runOnLane(std::function<void()> task) {
    std::shared_ptr<QKCameraTimeline> self = shared<QKCameraTimeline>();
    if (!self) {
        task();
        return;
    }
    _lane.post([self = std::move(self), task = std::move(task)] { task(); });
}

void QKCameraTimeline::beginClosing() {
    {
        std::lock_guard guard(_jobLock);
        _closing = true;
    }
    _jobWake.notify_all();
    interruptCamera();
}

void QKCameraTimeline::waitForJobs() {
    std::unique_lock lock(_jobLock);
    _jobWake.wait(lock, [this] { return _jobs == 0; });
}

void QKCameraTimeline::quiesce() {
    beginClosing();
    _thread.stop();
    waitForJobs();
}

bool QKCameraTimeline::connect(QKCameraDelegate *delegate) {
    QKCamera::connect(delegate);
    runOnLane([this, connection = connection()] { openOnLane(connection); });
    return _traits.connectReturnsOpened;
}

void QKCameraTimeline::openOnLane(uint64_t connection) {
    // A disconnect made before the open came to run: nobody waits for this connection (a later
    // connect has an open of its own queued behind this one).
    if (this->connection() != connection)
        return;
    // Ends what an earlier connection left running before this one opens the camera again; from
    // here on the camera's work and its reports belong to this connection.
    quiesce();
    _workConnection = connection;
    {
        std::lock_guard guard(_jobLock);
        _closing = _unloaded;
    }
    resumeCamera();
    QString error;
    if (!prepareOpen(error)) {
        sendError(error);
        return;
    }
    if (_unloaded || !openCamera()) {
        closeCamera();
        // Without a word the panel would wait for a connection that never comes; after a
        // disconnect (whose interrupt may be what failed the open) nobody waits for it.
        if (!closing())
            sendError(openFailure());
        return;
    }
    const std::weak_ptr<QKCameraTimeline> weak = shared<QKCameraTimeline>();
    const double period = _traits.tickSeconds;
    _thread.start(_traits.kind, this, [weak, period](QKWorkerControl &control) {
        do {
            // Held only for the tick, so the thread never keeps the camera alive between ticks.
            if (const std::shared_ptr<QKCameraTimeline> camera = weak.lock())
                camera->tick(control);
            else
                break;
        } while (control.sleepFor(period));
    });
}

void QKCameraTimeline::disconnect() {
    // The waits end now, so the lane's close below finds them ended within a second; the panel
    // hears the camera disconnected at once and nothing of the camera reaches it afterwards.
    beginClosing();
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationConnected(shared<QKCamera>(), false);
    QKCamera::disconnect();
    runOnLane([this] { closeOnLane(); });
}

void QKCameraTimeline::closeOnLane() {
    // The worker and the exposure jobs end before the device they talk to is closed.
    quiesce();
    // Nothing can deliver the exposure of a closed camera; a count-down left behind would read a
    // frame after the next connect.
    _remainingTime = 0;
    _exposing = false;
    _aborted = false;
    disconnecting();
    closeCamera();
}

void QKCameraTimeline::unload() {
    _unloaded = true;
    // The worker stops first: a tick serving the abort would end the exposure without the failure
    // report the panel's batch needs. Unplugged, every wait ends at once, so this is short.
    quiesce();
    _aborted = true;
    _remainingTime = 0;
    failExposure();
}

void QKCameraTimeline::failExposure(const QString &text) {
    if (_exposing.exchange(false))
        sendError(text);
}

void QKCameraTimeline::readFailed() {
    const QString text = takeReadFailure();
    // After an abort its empty frame ends the exposure (a second report would end the batch
    // twice); while closing, disconnect ends it quietly and unload reports it.
    if (_aborted || closing())
        return;
    const int attempt = _attempt;
    if (attempt < _traits.readRetries && !_givenUp && _exposing.exchange(false)) {
        sendMessage(false, text);
        const double duration = _requestedDuration;
        const bool dark = _dark;
        dispatchJob([this, duration, dark, attempt] { exposureJob(duration, dark, attempt + 1); });
        return;
    }
    failExposure(text);
}

void QKCameraTimeline::readOut(double seconds) {
    QKCameraReadout readout;
    {
        std::lock_guard guard(_stateLock);
        readout = _exposureReadout;
    }
    if (!readOnCamera(seconds, readout))
        readFailed();
}

bool QKCameraTimeline::serveAbort() {
    if (!_aborted.exchange(false))
        return false;
    _remainingTime = 0;
    // Ended already (its frame or its failure went out before the abort took): a second report
    // would meet the panel's next exposure.
    if (!_exposing.exchange(false))
        return true;
    if (QKCameraDelegate *delegate = workDelegate())
        delegate->cameraNotificationImage(shared<QKCamera>(), nullptr);
    return true;
}

void QKCameraTimeline::tick(QKWorkerControl &control) {
    if (!workDelegate())
        return;
    poll();
    // The abort's lane task ends the exposure once the waits it cut have ended; the count-down
    // stops here.
    if (_aborted)
        return;
    double remaining = _remainingTime;
    if (remaining <= 0)
        return;
    countingDown(remaining);
    if (remaining < 1) {
        if (!control.sleepFor(remaining))
            return; // disconnecting
        remaining = 0;
    } else {
        remaining -= 1;
    }
    _remainingTime = remaining;
    if (remaining != 0 || _traits.reportsCountDownEnd)
        remainingTime(remaining);
    if (remaining == 0) {
        // Counted as a job, so an abort's lane task waits for the readout it cut.
        {
            std::lock_guard guard(_jobLock);
            ++_jobs;
        }
        readOut(0);
        {
            std::lock_guard guard(_jobLock);
            --_jobs;
        }
        _jobWake.notify_all();
    }
}

QKCameraReadout QKCameraTimeline::beginExposure() {
    QKCameraReadout readout;
    {
        std::lock_guard guard(_stateLock);
        _exposureBinning = _requestedBinning;
        _exposureFrame = _requestedFrame;
        bool &fits = readout.fits;
        readout.xBinning = clampToInt(_requestedBinning.horizontal, fits);
        readout.yBinning = clampToInt(_requestedBinning.vertical, fits);
        if (_traits.cutsFrame) {
            readout.width = clampToInt(_resolution.width, fits);
            readout.height = clampToInt(_resolution.height, fits);
        } else {
            readout.x = clampToInt(_requestedFrame.left, fits);
            // The camera counts rows from the other edge.
            readout.y = clampToInt(rowsBelow(_resolution.height, _requestedFrame, fits), fits);
            readout.width = clampToInt(_requestedFrame.width, fits);
            readout.height = clampToInt(_requestedFrame.height, fits);
        }
        _exposureReadout = readout;
    }
    _givenUp = false;
    _exposing = true;
    return readout;
}

void QKCameraTimeline::exposureJob(double duration, bool dark, int attempt) {
    if (_aborted || _unloaded || closing())
        return;
    clearBeforeExposure();
    const QKCameraReadout readout = beginExposure();
    const bool shortExposure = duration < _traits.shortExposure;
    if ((!shortExposure || _traits.startsShortExposures) && !startOnCamera(duration, dark, readout)) {
        // A start cut by an abort ends with the abort's empty frame; one cut by a close, quietly.
        if (_aborted || closing())
            return;
        _exposing = false;
        sendError(QStringLiteral("Failed to start exposure"));
        return;
    }
    _duration = usedDuration(duration);
    _requestedDuration = duration;
    _dark = dark;
    _attempt = attempt;
    if (!shortExposure) {
        _remainingTime = duration;
        if (_traits.announcesLong)
            remainingTime(duration);
        return;
    }
    _remainingTime = 0;
    if (_traits.announcesShort)
        remainingTime(duration);
    readOut(duration);
    if (_hasCooler)
        afterShortExposure();
}

void QKCameraTimeline::startExposureDarkPreview(double duration, bool dark, bool /*preview*/) {
    if (!delegate())
        return;
    if (_aborted) {
        // An abort is still ending the exposure before: this one starts nothing and ends with an
        // empty frame, after the abort's own.
        runOnLane([this, connection = connection()] {
            if (QKCameraDelegate *delegate = delegateOf(connection))
                delegate->cameraNotificationImage(shared<QKCamera>(), nullptr);
        });
        return;
    }
    // In flight from now, so an abort made before the job runs still belongs to it.
    _exposing = true;
    dispatchExposure([this, duration, dark] { exposureJob(duration, dark); });
}

void QKCameraTimeline::dispatchExposure(std::function<void()> job) {
    // Through the lane, so the exposure starts only after an abort before it has spoken to the
    // camera.
    runOnLane([this, job = std::move(job)]() mutable { dispatchJob(std::move(job)); });
}

void QKCameraTimeline::abortExposure() {
    // An abort belongs to the exposure in flight; one made while idle would end the next.
    if (!_exposing)
        return;
    // Marked first: cutting the waits fails a readout in flight, which must then see the abort and
    // end quietly instead of reporting the failure.
    markAborted();
    interruptCamera();
    runOnLane([this] { abortOnLane(); });
}

void QKCameraTimeline::abortOnLane() {
    // The exposure's cut waits end first, and the exposure with them: the panel hears it ended
    // now, even when the camera does not answer the abort command below. An exposure started
    // after this report waits on the lane for that command.
    waitForJobs();
    if (closing() || _unloaded)
        return; // a close or an unplug ends the exposure its own way
    serveAbort();
    resumeCamera();
    if (!abortOnCamera())
        sendError(QStringLiteral("Failed to abort exposure"));
    clearAfterAbort();
}

bool QKCameraTimeline::opened(int width, int height, double pixelWidth, double pixelHeight) {
    QKCameraDelegate *delegate = workDelegate();
    // A disconnect under way cuts the open's transfers, and an open that reads on through the cut
    // ones must not report a camera the panel has already heard disconnected.
    if (!delegate || closing())
        return false;
    {
        std::lock_guard guard(_stateLock);
        _resolution = QKResolution{width, height};
        _pixelSize = QKPizelSize{pixelWidth, pixelHeight};
        _lastFrame = _requestedFrame = QKFrame{0, 0, width, height};
    }
    delegate->cameraNotificationConnected(shared<QKCamera>(), true);
    return true;
}

void QKCameraTimeline::remainingTime(double seconds) {
    if (QKCameraDelegate *delegate = workDelegate())
        delegate->cameraNotificationRemainingTime(shared<QKCamera>(), seconds);
}

void QKCameraTimeline::deliver(const std::shared_ptr<FITSImage> &image) {
    // The connection the readout began under: once it has ended, its frame (cut short, or of the
    // old settings) reaches nobody, even a panel that has connected again meanwhile.
    QKCameraDelegate *delegate = workDelegate();
    if (!delegate)
        return;
    // A frame read after its abort belongs to nobody: the abort's empty frame ends the exposure.
    if (_aborted)
        return;
    QKFrame frame;
    QKBinning binning;
    {
        // The exposure's own binning and frame: the header cards below read them back.
        std::lock_guard guard(_stateLock);
        _lastFrame = frame = _exposureFrame;
        _lastBinning = binning = _exposureBinning;
    }
    if (image && _traits.cutsFrame) {
        // Cut first: the header cards then describe the pixels delivered.
        const double bx = double(std::max<int64_t>(binning.horizontal, 1)),
                     by = double(std::max<int64_t>(binning.vertical, 1));
        image->subframe(QRectF(std::trunc(frame.left / bx), std::trunc(frame.top / by),
                               std::trunc(frame.width / bx), std::trunc(frame.height / by)));
    }
    if (image)
        addHeadersDuration(*image, _duration);
    _exposing = false;
    delegate->cameraNotificationImage(shared<QKCamera>(), image);
}

void QKCameraTimeline::temperatureAndPower(double temperature, std::optional<double> power) {
    _temperature = temperature;
    _hasTemperature = true;
    if (power) {
        _power = *power;
        _hasPower = true;
    }
    if (QKCameraDelegate *delegate = workDelegate())
        delegate->cameraNotificationTemperaturePower(shared<QKCamera>(), temperature, power);
}
