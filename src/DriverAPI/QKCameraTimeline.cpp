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

void QKCameraTimeline::sendMessage(bool error, const QString &text) {
    if (QKCameraDelegate *delegate = this->delegate())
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

void QKCameraTimeline::quiesce() {
    {
        std::lock_guard guard(_jobLock);
        _closing = true;
    }
    _jobWake.notify_all();
    interruptCamera();
    _thread.stop();
    std::unique_lock lock(_jobLock);
    _jobWake.wait(lock, [this] { return _jobs == 0; });
}

bool QKCameraTimeline::connect(QKCameraDelegate *delegate) {
    QKCamera::connect(delegate);
    // Ends what an earlier connection left running before this one opens the camera again.
    quiesce();
    {
        std::lock_guard guard(_jobLock);
        _closing = _unloaded;
    }
    QString error;
    if (!prepareOpen(error)) {
        sendError(error);
        return false;
    }
    if (_unloaded || !openCamera()) {
        // Without a word the panel would wait for a connection that never comes.
        closeCamera();
        sendError(openFailure());
        return false;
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
    return _traits.connectReturnsOpened;
}

void QKCameraTimeline::disconnect() {
    // The worker and the exposure jobs end before the device they talk to is closed.
    quiesce();
    // Nothing can deliver the exposure of a closed camera; a count-down left behind would read a
    // frame after the next connect.
    _remainingTime = 0;
    _exposing = false;
    disconnecting();
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationConnected(shared<QKCamera>(), false);
    QKCamera::disconnect();
    closeCamera();
}

void QKCameraTimeline::unload() {
    _unloaded = true;
    // The worker stops first: a tick serving the abort would end the exposure without the failure
    // report the panel's batch needs.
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
    // After an abort its empty frame ends the exposure (a second report would end the batch
    // twice); while closing, disconnect ends it quietly and unload reports it.
    if (_aborted || closing())
        return;
    const int attempt = _attempt;
    if (attempt < _traits.readRetries && !_givenUp && _exposing.exchange(false)) {
        sendMessage(false, QStringLiteral("Failed to read pixels"));
        const double duration = _requestedDuration;
        const bool dark = _dark;
        dispatchJob([this, duration, dark, attempt] { exposureJob(duration, dark, attempt + 1); });
        return;
    }
    failExposure();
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
    _exposing = false;
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationImage(shared<QKCamera>(), nullptr);
    return true;
}

void QKCameraTimeline::tick(QKWorkerControl &control) {
    if (!delegate())
        return;
    poll();
    if (_aborted && !(_traits.abortsOnlyCountDown && _remainingTime <= 0)) {
        serveAbort();
        return;
    }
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
    if (remaining == 0)
        readOut(0);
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
    const QKCameraReadout readout = beginExposure();
    const bool shortExposure = duration < _traits.shortExposure;
    if ((!shortExposure || _traits.startsShortExposures) && !startOnCamera(duration, dark, readout)) {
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
    dispatchJob([this, duration, dark] { exposureJob(duration, dark); });
}

void QKCameraTimeline::abortExposure() {
    // Marked first: stopping the camera fails a readout in flight, which must then see the abort and
    // end quietly instead of reporting the failure.
    markAborted();
    if (!abortOnCamera())
        sendError(QStringLiteral("Failed to abort exposure"));
}

bool QKCameraTimeline::opened(int width, int height, double pixelWidth, double pixelHeight) {
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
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
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationRemainingTime(shared<QKCamera>(), seconds);
}

void QKCameraTimeline::deliver(const std::shared_ptr<FITSImage> &image) {
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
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
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationTemperaturePower(shared<QKCamera>(), temperature, power);
}
