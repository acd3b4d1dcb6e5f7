#include "simulators/SICamera.h"

#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"
#include "simulators/SISimulators.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

namespace {

constexpr double kAmbientTemperature = 20.0; // degrees C; the cooler's set point when it is off
constexpr double kCoolerStep = 0.1;          // degrees C per pass
constexpr int32_t kBlurChunk = 8;            // blur passes between checks for a stop

// The `width` x `height` pixels at (left, top) of the sample after a cyclic shift of its whole
// pixel sequence by (x, y), in a plane from the plane pool (malloc()); null when out of memory. `top` counts
// rows from the bottom (the display convention of FITSImage::subframe). The same pixels, shift and rounding
// as FITSImage::scrollXY followed by FITSImage::subframe, without shifting or copying the rest of the sample.
// The rectangle must lie inside the sample.
uint16_t *cutShifted(const SimulatorSample &sample, double x, double y, int64_t left, int64_t top,
                     int64_t width, int64_t height) {
    const int64_t w = sample.width, n = int64_t(sample.pixels.size());
    // Rounding half away from zero, then the remainder with the sign of the dividend.
    const double rows = std::isfinite(y) ? std::fmod(std::round(-y), double(sample.height)) : 0;
    const double columns = std::isfinite(x) ? std::fmod(std::round(x), double(w)) : 0;
    int64_t shift = int64_t(rows) * w + int64_t(columns);
    shift = ((shift % n) + n) % n;

    uint16_t *plane = FITSPlanePool::take(width * height);
    if (!plane)
        return nullptr;
    const uint16_t *pixels = sample.pixels.data();
    const int64_t firstRow = sample.height - top - height;
    for (int64_t i = 0; i < height; ++i) {
        // Shifted pixel k is sample pixel (k + shift) mod n; a row may wrap round the sample's end.
        const int64_t from = ((firstRow + i) * w + left + shift) % n;
        const int64_t head = std::min(width, n - from);
        uint16_t *out = plane + i * width;
        std::memcpy(out, pixels + from, size_t(head) * sizeof(uint16_t));
        if (head < width)
            std::memcpy(out + head, pixels, size_t(width - head) * sizeof(uint16_t));
    }
    return plane;
}

} // namespace

SICamera::SICamera(QKResolution resolution)
    : rotation(standardDefaults().doubleForKeyDefaultValue(QStringLiteral("ccdSimulatorRotation"), 25) *
               std::numbers::pi / 180.0),
      _resolution(resolution), _lastFrame{0, 0, resolution.width, resolution.height},
      _requestedFrame{0, 0, resolution.width, resolution.height} {}

std::shared_ptr<SICamera> SICamera::create() {
    const std::shared_ptr<const SimulatorSample> sample = simulatorMonoSample();
    if (!sample) {
        qCWarning(lcSimulators, "The simulated camera's sample frame \"Mono\" cannot be loaded");
        return nullptr;
    }
    return std::make_shared<SICamera>(QKResolution{int64_t(sample->width), int64_t(sample->height)});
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
    {
        // Nobody waits any more for what an earlier connection left running.
        std::lock_guard guard(_stateLock);
        _inFlight.clear();
        _abortPending.clear();
        _remainingTime = 0;
    }
    const std::weak_ptr<SICamera> weak = shared<SICamera>();
    _thread.start("SICamera", this, [weak](QKWorkerControl &control) {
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

void SICamera::pass(QKWorkerControl &control) {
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
    bool counting = false, finished = false;
    double remaining = 0;
    Exposure exposure;
    std::set<uint64_t> aborted;
    {
        std::lock_guard guard(_stateLock);
        aborted.swap(_abortPending);
        if (!aborted.empty()) {
            if (aborted.count(_longExposure.id))
                _remainingTime = 0;
        } else if (_remainingTime > 0) {
            counting = true;
            remaining = std::max(_remainingTime - 1.0, 0.0);
            _remainingTime = remaining;
            finished = remaining == 0;
            exposure = _longExposure;
        }
    }
    if (!aborted.empty()) {
        for (const uint64_t id : aborted)
            if (endExposure(id, false))
                if (QKCameraDelegate *delegate = this->delegate())
                    delegate->cameraNotificationImage(shared<QKCamera>(), nullptr);
        return;
    }
    if (!counting)
        return;
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationRemainingTime(shared<QKCamera>(), remaining);
    if (finished && delegate() && control.sleepFor(0.1))
        deliverFrame(takeRequest(), exposure, &control);
}

SICamera::Request SICamera::takeRequest() {
    std::lock_guard guard(_stateLock);
    _lastFrame = _requestedFrame;
    _lastBinning = _requestedBinning;
    return Request{_lastBinning, _lastFrame};
}

void SICamera::deliverFrame(const Request &request, const Exposure &exposure, QKWorkerControl *control) {
    QString error;
    std::shared_ptr<FITSImage> image = synthesize(request, exposure, &error, control);
    if (control && control->stopRequested())
        return; // disconnecting: the frame was abandoned and nobody waits for it
    // A frame made after its abort belongs to nobody: the abort's null image ends the exposure.
    if (!endExposure(exposure.id, true))
        return;
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    if (!image)
        delegate->deviceNotificationErrorMessage(shared<QKDevice>(), true, error);
    delegate->cameraNotificationImage(shared<QKCamera>(), image);
}

bool SICamera::endExposure(uint64_t id, bool unlessAborted) {
    std::lock_guard guard(_stateLock);
    if (unlessAborted && _abortPending.count(id))
        return false;
    return _inFlight.erase(id) > 0;
}

void SICamera::startExposureDarkPreview(double duration, bool dark, bool /*preview*/) {
    const Exposure exposure{duration, dark, ++_lastExposure};
    _dark = dark;
    _duration = duration;
    {
        std::lock_guard guard(_stateLock);
        _inFlight.insert(exposure.id);
    }
    if (duration < 1) {
        // The job keeps the camera alive until it ends, and the exposure's settings with it.
        dispatchBackground([self = shared<SICamera>(), exposure] {
            if (!self || !self->delegate())
                return;
            const Request request = self->takeRequest();
            if (QKCameraDelegate *delegate = self->delegate())
                delegate->cameraNotificationRemainingTime(self, exposure.duration);
            QKTime::sleep(exposure.duration);
            if (QKCameraDelegate *delegate = self->delegate())
                delegate->cameraNotificationRemainingTime(self, 0);
            self->deliverFrame(request, exposure, nullptr);
        });
        return;
    }
    std::lock_guard guard(_stateLock);
    if (_remainingTime > 0) {
        _inFlight.erase(_longExposure.id);
        _abortPending.erase(_longExposure.id);
    }
    _longExposure = exposure;
    _remainingTime = duration;
}

void SICamera::abortExposure() {
    // Only the exposures in flight are aborted; an abort made while idle would end the next.
    std::lock_guard guard(_stateLock);
    _abortPending.insert(_inFlight.begin(), _inFlight.end());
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
    std::shared_ptr<FITSImage> image = synthesize(request, Exposure{_duration, _dark}, &error, nullptr);
    if (!image)
        qCWarning(lcSimulators).noquote() << error;
    return image;
}

std::shared_ptr<FITSImage> SICamera::synthesize(const Request &request, const Exposure &exposure,
                                                QString *error, QKWorkerControl *control) {
    std::lock_guard guard(_synthesisLock);

    const int64_t b = request.binning.horizontal;
    if (b < 1) {
        *error = QStringLiteral("CCD Simulator: binning %1 is not supported").arg(b);
        return nullptr;
    }
    const std::shared_ptr<const SimulatorSample> sample =
        b == 1 ? simulatorMonoSample() : simulatorMono2x2Sample();
    if (!sample) {
        *error = QStringLiteral("CCD Simulator: the sample frame \"%1\" cannot be loaded")
                     .arg(b == 1 ? QStringLiteral("Mono") : QStringLiteral("Mono_2x2"));
        return nullptr;
    }

    // The frame is in unbinned sensor pixels; the binned sample holds it divided by the binning.
    const QKFrame &f = request.frame;
    const int64_t left = f.left / b, top = f.top / b, width = f.width / b, height = f.height / b;
    if (left < 0 || top < 0 || width < 1 || height < 1 || left + width > sample->width ||
        top + height > sample->height) {
        *error = QStringLiteral("CCD Simulator: the frame (%1, %2, %3, %4) does not lie inside the sensor")
                     .arg(f.left)
                     .arg(f.top)
                     .arg(f.width)
                     .arg(f.height);
        return nullptr;
    }

    // The drifted field cut to the frame, read straight from the shared sample: only the frame's
    // own pixels are copied, whatever the sensor's size.
    const double s = std::sin(rotation), c = std::cos(rotation);
    uint16_t *plane = cutShifted(*sample, -(c * _raOffset - s * _decOffset),
                                 -(s * _raOffset + c * _decOffset), left, top, width, height);
    if (!plane) {
        *error = QStringLiteral("CCD Simulator: no memory for a %1 x %2 frame").arg(width).arg(height);
        return nullptr;
    }
    std::shared_ptr<FITSImage> image =
        FITSImage::initWithPixelsWidthHeightGray(int32_t(width), int32_t(height), plane);
    if (!image->hasGray()) {
        *error = QStringLiteral("CCD Simulator: a %1 x %2 frame cannot be made").arg(width).arg(height);
        return nullptr;
    }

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

    image->randomNoise(exposure.dark);
    addHeadersDuration(*image, exposure.duration);
    return image;
}
