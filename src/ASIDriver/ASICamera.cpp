#include "ASIDriver/ASICamera.h"

#include "ASIDriver/ASICameraLog.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCameraDelegate.h"

#include <cmath>
#include <limits>
#include <utility>

namespace {
QKCameraTimelineOptions asiOptions() {
    QKCameraTimelineOptions o{"ASICamera", {{1, 1}}, 2.0};
    o.startsShortExposures = true;
    o.readRetries = 2;
    o.connectReturnsOpened = true;
    o.reportsCountDownEnd = true;
    return o;
}

// A control range's end as the camera reports it: its low 16 bits, unsigned.
double rangeEnd(long value) {
    return double(uint16_t(value));
}

// How long an exposure job that found the camera gone waits for the driver's unload (a give-up
// bound); the driver makes it at once from the main thread, so only a driver already gone lets it
// run out.
constexpr double kUnloadWait = 10.0;

// Whether `value` truncated toward zero fits the kit's control value.
bool fitsControl(double value) {
    return std::isfinite(value) && value > double(std::numeric_limits<long>::min()) &&
           value < double(std::numeric_limits<long>::max());
}
} // namespace

ASICamera::ASICamera(const QString &name, ASICameraHandle handle)
    : QKCameraTimeline(name, asiOptions()), _handle(std::move(handle)) {}

ASICamera::~ASICamera() {
    stopTimeline();
    // The record outlives the camera; it must not call back into a camera that is gone.
    ASICameraCallbacks *self = this;
    _handle->delegate.compare_exchange_strong(self, nullptr);
}

double ASICamera::gain() const {
    return double(ASICameraHelper::get(_handle, ASI_GAIN));
}

double ASICamera::gamma() const {
    return double(ASICameraHelper::get(_handle, ASI_GAMMA));
}

void ASICamera::setControl(int control, double value, const char *what) {
    if (!fitsControl(value)) {
        qCWarning(lcASICamera, "ASICamera: %s %g refused", what, value);
        return;
    }
    runOnLane([this, control, value] { ASICameraHelper::set(_handle, control, int64_t(std::trunc(value))); });
}

void ASICamera::setGain(double gain) {
    setControl(ASI_GAIN, gain, "gain");
}

void ASICamera::setGamma(double gamma) {
    setControl(ASI_GAMMA, gamma, "gamma");
}

void ASICamera::setCooler(double temperature) {
    if (!std::isfinite(temperature)) {
        qCWarning(lcASICamera, "ASICamera: set point %g refused", temperature);
        return;
    }
    _requestedTemperature = temperature;
    _requestedCoolerStatus = true;
    runOnLane([this, temperature] { ASICameraHelper::setCooler(_handle, true, temperature); });
}

void ASICamera::setCoolerOff() {
    _requestedCoolerStatus = false;
    runOnLane([this] { ASICameraHelper::setCooler(_handle, false, _requestedTemperature); });
}

void ASICamera::poll() {
    // The wish is read under the record's cooler lock: one read here, before a panel call that
    // changes it, would send the old wish after the new one.
    if (auto probe = ASICameraHelper::coolerTickProbe.load())
        probe();
    ASICameraHelper::applyCoolerWish(_handle);
    // The temperature read finds an unplugged camera within a tick, also during a count-down.
    reportIfGone();
}

bool ASICamera::reportIfGone() {
    if (!ASICameraHelper::removed(_handle))
        return false;
    if (!_goneReported.exchange(true)) {
        qCWarning(lcASICamera, "ASICamera: %s has left the bus", qPrintable(_name));
        if (_unplugHook)
            _unplugHook();
    }
    return true;
}

void ASICamera::closeUnplugged() {
    // Unloaded: the worker and the jobs have ended, and the kit's calls on a camera that left the
    // bus fail at once. The kit keeps nothing of it open.
    runOnLane([this] { closeCamera(); });
}

bool ASICamera::endIfGone() {
    if (!reportIfGone())
        return false;
    // waitExposure takes device time: the bound is handed over as the device time that lasts as
    // long as the bound does.
    waitExposure(kUnloadWait * QKTime::limitFactor() / QKTime::scale());
    return true;
}

bool ASICamera::openCamera() {
    {
        std::lock_guard guard(_openFailureLock);
        _openFailure.clear();
    }
    if (!ASICameraHelper::open(_handle, this)) {
        // The kit knows what stopped it (a missing or malformed maker's file, a firmware load that
        // failed ...). Read now, while the kit still holds it; it goes into the one message the
        // failed open sends, so the status line keeps it.
        const QString why = ASICameraHelper::openFailure(_handle);
        std::lock_guard guard(_openFailureLock);
        _openFailure = why;
        return false;
    }
    if (QKCameraDelegate *delegate = workDelegate()) {
        const std::shared_ptr<QKCamera> self = shared<QKCamera>();
        delegate->cameraNotificationEnabledGainMinMax(self, true, gain(), _minGain, _maxGain);
        delegate->cameraNotificationEnabledGammaMinMax(self, true, gamma(), _minGamma, _maxGamma);
    }
    return true;
}

QString ASICamera::openFailure() const {
    QString why;
    {
        std::lock_guard guard(_openFailureLock);
        why = _openFailure;
    }
    return why.isEmpty() ? QKCameraTimeline::openFailure()
                         : QKCameraTimeline::openFailure() + QStringLiteral(": ") + why;
}

void ASICamera::closeCamera() {
    ASICameraHelper::close(_handle);
}

void ASICamera::interruptCamera() {
    // Closing (disconnect, unload) also cuts the kit's transfers: the close that follows on the
    // lane must not wait out the requests of a camera that stopped answering. An abort keeps
    // them, since the camera stays in use.
    ASICameraHelper::interrupt(_handle, closing());
}

void ASICamera::resumeCamera() {
    ASICameraHelper::resume(_handle);
}

bool ASICamera::abortOnCamera() {
    return ASICameraHelper::abortExposure(_handle);
}

int ASICamera::chooseMode() const {
    if (standardDefaults().boolForKeyDefaultValue(QStringLiteral("useRawASI"), false))
        return ASI_FMT_RAW16;
    return _color ? ASI_FMT_RGB24 : ASI_FMT_Y8;
}

bool ASICamera::startOnCamera(double seconds, bool dark, const QKCameraReadout &r) {
    _mode = chooseMode();
    if (!r.fits) {
        qCWarning(lcASICamera, "ASICamera: a frame or binning beyond 32 bits refused");
        return false;
    }
    if (ASICameraHelper::startExposure(_handle, seconds, dark, r.x, r.y, r.width, r.height, r.xBinning,
                                       _mode))
        return true;
    endIfGone();
    return false;
}

bool ASICamera::readOnCamera(double seconds, const QKCameraReadout &) {
    {
        std::lock_guard guard(_readFaultLock);
        _readFault.clear();
    }
    // A short exposure is timed here; the sleep ends early on an abort or a disconnect, and an
    // abort skips the read.
    if (seconds > 0 && (!pauseExposure(seconds) || _aborted))
        return false;
    bool timedOut = false;
    if (ASICameraHelper::readPixels(_handle, _mode, &timedOut))
        return true;
    if (endIfGone())
        return false;
    if (timedOut)
        giveUpExposure();
    // Also after the wait gave up: a camera that sends only parts of frames may keep the kit's
    // exposure trying until then.
    const QString fault = ASICameraHelper::frameFault(_handle);
    std::lock_guard guard(_readFaultLock);
    _readFault = fault;
    return false;
}

QString ASICamera::takeReadFailure() {
    QString reason;
    {
        std::lock_guard guard(_readFaultLock);
        reason = std::exchange(_readFault, QString());
    }
    return reason.isEmpty() ? QKCameraTimeline::takeReadFailure()
                            : QKCameraTimeline::takeReadFailure() + QStringLiteral(": ") + reason;
}

void ASICamera::startExposureDarkPreview(double duration, bool dark, bool preview) {
    if (!delegate())
        return;
    if (!standardDefaults().boolForKeyDefaultValue(QStringLiteral("useVideoASI"), false)) {
        QKCameraTimeline::startExposureDarkPreview(duration, dark, preview);
        return;
    }
    if (_aborted) {
        QKCameraTimeline::startExposureDarkPreview(duration, dark, preview); // the empty frame
        return;
    }
    markInFlight();
    dispatchExposure([this, duration] { videoJob(duration); });
}

void ASICamera::videoJob(double duration) {
    if (_aborted || closing())
        return;
    _mode = chooseMode();
    const QKCameraReadout r = beginExposure();
    _duration = duration;
    if (r.fits && ASICameraHelper::captureSingleFrame(_handle, duration, r.x, r.y, r.width, r.height,
                                                      r.xBinning, _mode))
        return;
    endIfGone();
    if (closing())
        return; // disconnect ends it quietly; unload reports it
    failExposure(QStringLiteral("Failed to capture frame"));
}

void ASICamera::params(int model, int width, int height, int bitsPerPixel, double pixelWidth,
                       double pixelHeight, int colorMatrix, bool guiderPort, bool cooler, bool shutter,
                       const QList<int> &binnings, const QList<int> &modes, long minGain, long maxGain,
                       long minGamma, long maxGamma) {
    if (!workDelegate())
        return;
    qCInfo(lcASICamera, "model        %d", model);
    qCInfo(lcASICamera, "resolution   %dx%dx%d", width, height, bitsPerPixel);
    qCInfo(lcASICamera, "pixel size   %3.1fx%3.1f", pixelWidth, pixelHeight);
    qCInfo(lcASICamera, "color matrix 0x%04x", unsigned(colorMatrix));
    qCInfo(lcASICamera, "binnings     %d", int(binnings.size()));
    qCInfo(lcASICamera, "modes        %d", int(modes.size()));
    qCInfo(lcASICamera, "gain         %ld - %ld", minGain, maxGain);
    qCInfo(lcASICamera, "gamma        %ld - %ld", minGamma, maxGamma);
    qCInfo(lcASICamera, "capabilities guiderPort=%d cooler=%d shutter=%d", int(guiderPort), int(cooler),
           int(shutter));
    _hasShutter = shutter;
    QList<QKBinning> offered;
    for (int n : binnings)
        offered.append(QKBinning{n, n});
    setBinnings(offered);
    _minGain = rangeEnd(minGain);
    _maxGain = rangeEnd(maxGain);
    _minGamma = rangeEnd(minGamma);
    _maxGamma = rangeEnd(maxGamma);
    _hasCooler = cooler;
    _color = colorMatrix != -1;
    opened(width, height, pixelWidth, pixelHeight);
}

void ASICamera::image(const std::shared_ptr<FITSImage> &image) {
    deliver(image);
}

void ASICamera::cooler(bool, double temperature) {
    temperatureAndPower(temperature, std::nullopt);
}
