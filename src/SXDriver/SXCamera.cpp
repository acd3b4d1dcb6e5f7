#include "SXDriver/SXCamera.h"

#include "Common/QKThread.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "image/FITSImage.h"
#include "usb/USBLog.h"

#include <algorithm>
#include <limits>

namespace {
constexpr double kShortExposure = 2.0; // seconds; below it the camera times the exposure itself

// A frame or binning value as the protocol takes it; out-of-range values stay out of range (the
// protocol refuses them) instead of wrapping into plausible ones.
int clampToInt(int64_t value) {
    return int(std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
} // namespace

SXCamera::SXCamera(const QString &name, USBHandle handle) : _name(name), _handle(std::move(handle)) {}

SXCamera::~SXCamera() {
    _thread.stop();
    // A camera dropped while open (the application quitting) still lets its device go.
    usbCloseDevice(*_handle);
}

QList<QKBinning> SXCamera::binnings() const {
    return {{1, 1}, {2, 2}, {4, 4}};
}

QKBinning SXCamera::binning() const {
    std::lock_guard guard(_stateLock);
    return _lastBinning;
}

void SXCamera::setBinning(QKBinning binning) {
    std::lock_guard guard(_stateLock);
    _requestedBinning = binning;
}

QKResolution SXCamera::resolution() const {
    std::lock_guard guard(_stateLock);
    return _resolution;
}

QKPizelSize SXCamera::pixelSize() const {
    std::lock_guard guard(_stateLock);
    return _pixelSize;
}

QKFrame SXCamera::frame() const {
    std::lock_guard guard(_stateLock);
    return _lastFrame;
}

void SXCamera::setFrame(QKFrame frame) {
    std::lock_guard guard(_stateLock);
    _requestedFrame = frame;
}

std::optional<double> SXCamera::temperature() const {
    if (!_hasTemperature)
        return std::nullopt;
    return _temperature.load();
}

void SXCamera::setCooler(double temperature) {
    _requestedTemperature = temperature;
    _requestedCoolerStatus = true;
}

void SXCamera::setCoolerOff() {
    _requestedCoolerStatus = false;
}

void SXCamera::sendError(const QString &text) {
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->deviceNotificationErrorMessage(shared<QKDevice>(), true, text);
}

bool SXCamera::connect(QKCameraDelegate *delegate) {
    QKCamera::connect(delegate);
    if (_unloaded || !sxOpen(*_handle, this)) {
        // Without a word the panel would wait for a connection that never comes.
        sxClose(*_handle);
        sendError(QStringLiteral("Failed to open camera"));
        return false;
    }
    const std::weak_ptr<SXCamera> weak = shared<SXCamera>();
    _thread.start("SXCamera", this, [weak](QKWorkerControl &control) {
        do {
            // Held only for the tick, so the thread never keeps the camera alive between ticks.
            if (const std::shared_ptr<SXCamera> camera = weak.lock())
                camera->tick(control);
            else
                break;
        } while (control.sleepFor(1.0));
    });
    return false;
}

void SXCamera::disconnect() {
    // The worker stops before the device it talks to is closed.
    _thread.stop();
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationConnected(shared<QKCamera>(), false);
    QKCamera::disconnect();
    sxClose(*_handle);
}

void SXCamera::unload() {
    _unloaded = true;
    _aborted = true;
    _thread.stop();
    _remainingTime = 0;
    failExposure();
}

void SXCamera::failExposure() {
    if (_exposing.exchange(false))
        sendError(QStringLiteral("Failed to read pixels"));
}

void SXCamera::readOut(double exposure) {
    int x, y, width, height, xBinning, yBinning;
    {
        std::lock_guard guard(_stateLock);
        x = clampToInt(_requestedFrame.left);
        // The camera counts rows from the other edge.
        y = clampToInt(_resolution.height - _requestedFrame.top - _requestedFrame.height);
        width = clampToInt(_requestedFrame.width);
        height = clampToInt(_requestedFrame.height);
        xBinning = clampToInt(_requestedBinning.horizontal);
        yBinning = clampToInt(_requestedBinning.vertical);
    }
    if (!sxReadPixels(*_handle, x, y, width, height, xBinning, exposure, yBinning))
        failExposure();
}

void SXCamera::tick(QKWorkerControl &control) {
    if (!delegate())
        return;
    if (_hasCooler)
        sxSetCooler(*_handle, _requestedCoolerStatus, _requestedTemperature);
    if (_aborted) {
        _remainingTime = 0;
        _aborted = false;
        _exposing = false;
        if (QKCameraDelegate *delegate = this->delegate())
            delegate->cameraNotificationImage(shared<QKCamera>(), nullptr);
        return;
    }
    double remaining = _remainingTime;
    if (remaining <= 0)
        return;
    if (remaining >= 3 && remaining < 4)
        sxClearPixelsNoWipe(*_handle);
    if (remaining < 1) {
        if (!control.sleepFor(remaining))
            return; // disconnecting
        remaining = 0;
    } else {
        remaining -= 1;
    }
    _remainingTime = remaining;
    if (remaining != 0) {
        if (QKCameraDelegate *delegate = this->delegate())
            delegate->cameraNotificationRemainingTime(shared<QKCamera>(), remaining);
        return;
    }
    readOut(0);
}

void SXCamera::startExposureDarkPreview(double duration, bool dark, bool /*preview*/) {
    if (!delegate())
        return;
    dispatchBackground([self = shared<SXCamera>(), duration, dark] {
        if (!self || self->_aborted || self->_unloaded)
            return;
        int yBinning;
        {
            std::lock_guard guard(self->_stateLock);
            yBinning = clampToInt(self->_requestedBinning.vertical);
        }
        self->_exposing = true;
        if (!sxStartExposure(*self->_handle, dark, yBinning)) {
            self->_exposing = false;
            self->sendError(QStringLiteral("Failed to start exposure"));
            return;
        }
        self->_duration = duration;
        if (duration < kShortExposure) {
            self->_remainingTime = 0;
            self->readOut(duration);
        } else {
            self->_remainingTime = duration;
        }
    });
}

void SXCamera::abortExposure() {
    if (!sxAbortExposure(*_handle))
        sendError(QStringLiteral("Failed to abort exposure"));
    _aborted = true;
}

void SXCamera::paramsWidthHeightBitsPerPixelPixelWidthPixelHeightColorMatrixGuiderPortCoolerShutter(
    int model, int width, int height, int bitsPerPixel, double pixelWidth, double pixelHeight,
    int colorMatrix, bool guiderPort, bool cooler, bool shutter) {
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    qCInfo(lcUSB, "model        %d", model);
    qCInfo(lcUSB, "resolution   %dx%dx%d", width, height, bitsPerPixel);
    qCInfo(lcUSB, "pixel size   %3.1fx%3.1f", pixelWidth, pixelHeight);
    qCInfo(lcUSB, "color matrix 0x%04x", unsigned(colorMatrix));
    qCInfo(lcUSB, "capabilities guiderPort=%d cooler=%d shutter=%d", int(guiderPort), int(cooler),
           int(shutter));
    {
        std::lock_guard guard(_stateLock);
        _resolution = QKResolution{width, height};
        _pixelSize = QKPizelSize{pixelWidth, pixelHeight};
        _lastFrame = _requestedFrame = QKFrame{0, 0, width, height};
    }
    _hasGuiderPort = guiderPort;
    _hasCooler = cooler;
    _hasShutter = shutter;
    delegate->cameraNotificationConnected(shared<QKCamera>(), true);
}

void SXCamera::remaining(double seconds) {
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationRemainingTime(shared<QKCamera>(), seconds);
}

void SXCamera::image(const std::shared_ptr<FITSImage> &image) {
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    {
        std::lock_guard guard(_stateLock);
        _lastFrame = _requestedFrame;
        _lastBinning = _requestedBinning;
    }
    if (image)
        addHeadersDuration(*image, _duration);
    _exposing = false;
    delegate->cameraNotificationImage(shared<QKCamera>(), image);
}

void SXCamera::coolerTemperature(bool, double temperature) {
    _temperature = temperature;
    _hasTemperature = true;
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationTemperaturePower(shared<QKCamera>(), temperature, std::nullopt);
}
