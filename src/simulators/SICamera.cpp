#include "simulators/SICamera.h"

#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "image/FITSImage.h"
#include "simulators/SISimulators.h"

#include <QRectF>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr double kAmbientTemperature = 20.0; // degrees C; the cooler's set point when it is off
constexpr double kCoolerStep = 0.1;          // degrees C per pass
constexpr int32_t kBlurChunk = 8;            // blur passes between checks for a stop

QString describe(const void *object) {
    return QStringLiteral("<SICamera: 0x%1>").arg(reinterpret_cast<quintptr>(object), 0, 16);
}

} // namespace

SICamera::SICamera(QKResolution resolution)
    : rotation(standardDefaults().doubleForKeyDefaultValue(QStringLiteral("ccdSimulatorRotation"), 25) *
               std::numbers::pi / 180.0),
      _resolution(resolution), _lastFrame{0, 0, resolution.width, resolution.height},
      _requestedFrame{0, 0, resolution.width, resolution.height} {}

SICamera::~SICamera() {
    _thread.stop();
}

std::shared_ptr<SICamera> SICamera::create() {
    const std::optional<QString> path = simulatorMonoPath();
    const std::shared_ptr<FITSImage> sample = path ? FITSImage::initWithPath(*path) : nullptr;
    if (!sample || sample->width() < 1 || sample->height() < 1) {
        qCWarning(lcSimulators, "The simulated camera's sample frame \"Mono\" cannot be loaded");
        return nullptr;
    }
    return std::make_shared<SICamera>(
        QKResolution{static_cast<int64_t>(sample->width()), static_cast<int64_t>(sample->height())});
}

QList<QKBinning> SICamera::binnings() const {
    return simulatorBinnings();
}

QKBinning SICamera::binning() const {
    std::lock_guard guard(_stateLock);
    return _lastBinning;
}

void SICamera::setBinning(QKBinning binning) {
    std::lock_guard guard(_stateLock);
    _requestedBinning = binning;
}

QKPizelSize SICamera::pixelSize() const {
    return simulatorPixelSize();
}

QKFrame SICamera::frame() const {
    std::lock_guard guard(_stateLock);
    return _lastFrame;
}

void SICamera::setFrame(QKFrame frame) {
    std::lock_guard guard(_stateLock);
    _requestedFrame = frame;
}

std::optional<double> SICamera::power() const {
    return _temperature > _requestedTemperature ? 100.0 : 0.0;
}

bool SICamera::connect(QKCameraDelegate *delegate) {
    QKCamera::connect(delegate);
    const std::weak_ptr<SICamera> weak = shared<SICamera>();
    _thread.start(describe(this), [weak](SIWorkerControl &control) {
        do {
            // Held only for the pass, so the thread never keeps a camera alive between passes.
            if (const std::shared_ptr<SICamera> camera = weak.lock())
                camera->pass(control);
            else
                break;
        } while (control.sleepFor(1.0));
    });
    if (delegate)
        delegate->cameraNotificationConnected(shared<QKCamera>(), true);
    return true;
}

void SICamera::disconnect() {
    _thread.stop();
    QKCamera::disconnect();
}

void SICamera::reportTemperature(double temperature, double power) {
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationTemperaturePower(shared<QKCamera>(), temperature, power);
}

void SICamera::pass(SIWorkerControl &control) {
    // Cooler: one step towards the set point. The sensor lands on the set point once a step would
    // leave it within half a step, so it settles there instead of hunting around a value that
    // repeated steps of 0.1 never hit exactly.
    const double target = _requestedTemperature;
    const double current = _temperature;
    if (current != target) {
        const bool cooling = current > target;
        double next = current + (cooling ? -kCoolerStep : kCoolerStep);
        if (std::abs(target - next) < kCoolerStep / 2 || (cooling ? next < target : next > target))
            next = target;
        _temperature = next;
        reportTemperature(next, cooling ? 100.0 : 0.0);
    }

    // Exposure: an abort first, else one second of a long exposure's countdown.
    bool aborted = false, counting = false, finished = false;
    double remaining = 0;
    {
        std::lock_guard guard(_stateLock);
        if (_aborted) {
            aborted = true;
            _remainingTime = 0;
            _aborted = false;
        } else if (_remainingTime > 0) {
            counting = true;
            remaining = std::max(_remainingTime - 1.0, 0.0);
            _remainingTime = remaining;
            finished = remaining == 0;
        }
    }
    if (aborted) {
        if (QKCameraDelegate *delegate = this->delegate())
            delegate->cameraNotificationImage(shared<QKCamera>(), nullptr);
        return;
    }
    if (!counting)
        return;
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationRemainingTime(shared<QKCamera>(), remaining);
    if (finished && delegate() && control.sleepFor(0.1))
        deliverFrame(takeRequest(), &control);
}

SICamera::Request SICamera::takeRequest() {
    std::lock_guard guard(_stateLock);
    _lastFrame = _requestedFrame;
    _lastBinning = _requestedBinning;
    return Request{_lastBinning, _lastFrame};
}

void SICamera::deliverFrame(const Request &request, SIWorkerControl *control) {
    QString error;
    std::shared_ptr<FITSImage> image = synthesize(request, _dark, _duration, &error, control);
    if (control && control->stopRequested())
        return; // disconnecting: the frame was abandoned and nobody waits for it
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    if (!image)
        delegate->deviceNotificationErrorMessage(shared<QKDevice>(), true, error);
    delegate->cameraNotificationImage(shared<QKCamera>(), image);
}

void SICamera::startExposureDarkPreview(double duration, bool dark, bool /*preview*/) {
    _dark = dark;
    if (duration < 1) {
        // The job keeps the camera alive until it ends.
        dispatchBackground([self = shared<SICamera>(), duration] {
            if (!self || !self->delegate())
                return;
            const Request request = self->takeRequest();
            self->_duration = duration;
            if (QKCameraDelegate *delegate = self->delegate())
                delegate->cameraNotificationRemainingTime(self, duration);
            QKTime::sleep(duration);
            if (QKCameraDelegate *delegate = self->delegate())
                delegate->cameraNotificationRemainingTime(self, 0);
            self->deliverFrame(request, nullptr);
        });
        return;
    }
    std::lock_guard guard(_stateLock);
    _aborted = false;
    _duration = duration;
    _remainingTime = duration;
}

void SICamera::abortExposure() {
    _aborted = true;
}

void SICamera::setCooler(double temperature) {
    _requestedTemperature = temperature;
    const double current = _temperature;
    reportTemperature(current, current > temperature ? 100.0 : 0.0);
}

void SICamera::setCoolerOff() {
    _requestedTemperature = kAmbientTemperature;
    reportTemperature(_temperature, 0.0);
}

std::shared_ptr<FITSImage> SICamera::synthesizeImage() {
    Request request;
    {
        std::lock_guard guard(_stateLock);
        request = Request{_requestedBinning, _requestedFrame};
    }
    QString error;
    std::shared_ptr<FITSImage> image = synthesize(request, _dark, _duration, &error, nullptr);
    if (!image)
        qCWarning(lcSimulators).noquote() << error;
    return image;
}

std::shared_ptr<FITSImage> SICamera::synthesize(const Request &request, bool dark, double duration,
                                                QString *error, SIWorkerControl *control) {
    std::lock_guard guard(_synthesisLock);

    const int64_t b = request.binning.horizontal;
    if (b < 1) {
        *error = QStringLiteral("CCD Simulator: binning %1 is not supported").arg(b);
        return nullptr;
    }
    const std::optional<QString> path = b == 1 ? simulatorMonoPath() : simulatorMono2x2Path();
    std::shared_ptr<FITSImage> image = path ? FITSImage::initWithPath(*path) : nullptr;
    if (!image || !image->hasGray()) {
        *error = QStringLiteral("CCD Simulator: the sample frame \"%1\" cannot be loaded")
                     .arg(b == 1 ? QStringLiteral("Mono") : QStringLiteral("Mono_2x2"));
        return nullptr;
    }

    const double s = std::sin(rotation), c = std::cos(rotation);
    image->scrollXY(-(c * _raOffset - s * _decOffset), -(s * _raOffset + c * _decOffset));

    // The frame is in unbinned sensor pixels; the binned sample holds it divided by the binning.
    const QKFrame &f = request.frame;
    const int64_t left = f.left / b, top = f.top / b, width = f.width / b, height = f.height / b;
    if (left < 0 || top < 0 || width < 1 || height < 1 || left + width > int64_t(image->width()) ||
        top + height > int64_t(image->height())) {
        *error = QStringLiteral("CCD Simulator: the frame (%1, %2, %3, %4) does not lie inside the sensor")
                     .arg(f.left)
                     .arg(f.top)
                     .arg(f.width)
                     .arg(f.height);
        return nullptr;
    }
    image->subframe(QRectF(double(left), double(top), double(width), double(height)));

    // Defocus: one 3 x 3 mean per step away from focus, in chunks so a disconnect need not wait
    // for a long blur.
    const int64_t offset = simulatorFocusOffset.load();
    const uint64_t magnitude = offset < 0 ? 0 - uint64_t(offset) : uint64_t(offset);
    int64_t passes = int64_t(std::min<uint64_t>(magnitude, std::numeric_limits<int32_t>::max()));
    while (passes > 0) {
        if (control && control->stopRequested()) {
            *error = QStringLiteral("CCD Simulator: disconnected while making a frame");
            return nullptr;
        }
        const int32_t chunk = int32_t(std::min<int64_t>(passes, kBlurChunk));
        image->blur2(chunk);
        passes -= chunk;
    }

    image->randomNoise(dark);
    addHeadersDuration(*image, duration);
    return image;
}
