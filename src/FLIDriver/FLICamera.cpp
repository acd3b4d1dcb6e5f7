/*
 * Drives an FLI camera through FLICameraHelper as a QKCameraTimeline. The timeline calls the open,
 * close, interrupt, resume, start, read, abort and poll hooks. The helper, given this camera at
 * open, calls back model, cooler, remaining and image, which become the timeline's opened,
 * temperature, remaining-time and deliver calls.
 */
#include "FLIDriver/FLICamera.h"

#include "Common/QKThread.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "image/FITSImage.h"

namespace {
const QKCameraTimelineOptions kOptions{
    .kind = "FLICamera",
    .binnings = {QKBinning{1, 1}},
    .shortExposure = 2.0,
    .startsShortExposures = true,
};
} // namespace

FLICamera::FLICamera(const QString &name, USBHandle handle)
    : QKCameraTimeline(name, kOptions), _handle(std::move(handle)) {}

FLICamera::~FLICamera() {
    // A camera dropped while open (the application quitting) lets its library handle go.
    stopTimeline();
    FLICameraHelper::close(_handle);
}

bool FLICamera::openCamera() {
    return FLICameraHelper::open(_handle, this, _openFailure, [this] { return closing(); });
}

QString FLICamera::openFailure() const {
    // With no message from the helper, the timeline's own failure text is used.
    if (_openFailure.isEmpty())
        return QKCameraTimeline::openFailure();
    return QStringLiteral("Failed to open camera: %1").arg(_openFailure);
}

void FLICamera::closeCamera() {
    FLICameraHelper::close(_handle);
}

void FLICamera::interruptCamera() {
    // A disconnect or an unplug lets the device go; an abort fails the calls that follow (the
    // readout's next poll would otherwise wait out a silent camera's time-out again) until the
    // abort has served and resumes the camera.
    if (closing())
        FLICameraHelper::letGo(_handle);
    else
        FLICameraHelper::interrupt(_handle);
}

void FLICamera::resumeCamera() {
    FLICameraHelper::resume(_handle);
}

void FLICamera::unplugged() {
    unload();
    closeCamera();
}

bool FLICamera::startOnCamera(double seconds, bool dark, const QKCameraReadout &readout) {
    if (!readout.fits) {
        qCWarning(lcFLI, "FLI exposure frame out of range");
        return false;
    }
    // Only xBinning is passed: every binning this camera lists is square (b x b), so the y binning
    // matches.
    return FLICameraHelper::startExposure(_handle, seconds, dark, readout.x, readout.y, readout.width,
                                          readout.height, readout.xBinning);
}

bool FLICamera::readOnCamera(double seconds, const QKCameraReadout &) {
    if (seconds > 0)
        pauseExposure(seconds);
    if (serveAbort())
        return true;
    if (closing())
        return false; // the timeline ends the exposure as it closes
    // With seconds 0 or less, the stored _duration is given to readPixels instead; the callback
    // lets the helper wait through pauseExposure.
    const bool read = FLICameraHelper::readPixels(_handle, seconds > 0 ? seconds : _duration.load(),
                                                  [this](double wait) { return pauseExposure(wait); });
    // An abort made during the readout ends the exposure without a frame.
    if (!read && serveAbort())
        return true;
    return read;
}

bool FLICamera::abortOnCamera() {
    return FLICameraHelper::abortExposure(_handle);
}

void FLICamera::poll() {
    // False until model reports a cooler, so no temperature is read before that.
    if (_hasCooler)
        FLICameraHelper::checkTemperature(_handle);
}

void FLICamera::setCooler(double temperature) {
    runOnLane([this, temperature] { FLICameraHelper::setCooler(_handle, true, temperature); });
}

void FLICamera::setCoolerOff() {
    runOnLane([this] { FLICameraHelper::setCooler(_handle, false, 20.0); });
}

void FLICamera::model(const QString &model, int64_t width, int64_t height, double pixelWidth,
                      double pixelHeight, bool cooler, bool shutter, int64_t maxBinning) {
    // Without a delegate to work for, the model is ignored and the camera is not reported opened.
    if (!workDelegate())
        return;
    qCInfo(lcFLI, "model        %s", qUtf8Printable(model));
    qCInfo(lcFLI, "resolution   %dx%d", int(width), int(height));
    qCInfo(lcFLI, "pixel size   %3.1fx%3.1f", pixelWidth, pixelHeight);
    qCInfo(lcFLI, "maxBinning     %d", int(maxBinning));
    qCInfo(lcFLI, "capabilities cooler=%d shutter=%d", int(cooler), int(shutter));
    QList<QKBinning> binnings;
    // Powers of two up to maxBinning: a maxBinning of 5 gives 1x1, 2x2 and 4x4; a value of 0 or
    // less gives an empty list.
    for (int64_t b = 1; b <= maxBinning; b *= 2)
        binnings << QKBinning{b, b};
    setBinnings(binnings);
    _hasShutter = shutter;
    _hasCooler = cooler;
    opened(int(width), int(height), pixelWidth, pixelHeight);
}

// The first argument is ignored; only the temperature and power are passed on.
void FLICamera::cooler(bool, double temperature, double power) {
    temperatureAndPower(temperature, power);
}

void FLICamera::remaining(double seconds) {
    remainingTime(seconds);
}

void FLICamera::image(const std::shared_ptr<FITSImage> &image) {
    deliver(image);
}
