#include "usb/USBCamera.h"

#include "Common/QKThread.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "image/FITSImage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// A frame or binning value as the protocol takes it; out-of-range values stay out of range (the
// readout refuses them) instead of wrapping into plausible ones.
int clampToInt(int64_t value) {
    return int(std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
} // namespace

USBCamera::USBCamera(const QString &name, USBHandle handle, const USBCameraTraits &traits)
    : _name(name), _handle(std::move(handle)), _traits(traits) {}

USBCamera::~USBCamera() {
    _thread.stop();
    // A camera dropped while open (the application quitting) still lets its device go.
    usbCloseDevice(*_handle);
}

QKBinning USBCamera::binning() const {
    std::lock_guard guard(_stateLock);
    return _traits.cutsFrame ? _requestedBinning : _lastBinning;
}

void USBCamera::setBinning(QKBinning binning) {
    std::lock_guard guard(_stateLock);
    _requestedBinning = binning;
}

QKBinning USBCamera::requestedBinning() const {
    std::lock_guard guard(_stateLock);
    return _requestedBinning;
}

QKResolution USBCamera::resolution() const {
    std::lock_guard guard(_stateLock);
    return _resolution;
}

QKPizelSize USBCamera::pixelSize() const {
    std::lock_guard guard(_stateLock);
    return _pixelSize;
}

QKFrame USBCamera::frame() const {
    std::lock_guard guard(_stateLock);
    return _traits.cutsFrame ? _requestedFrame : _lastFrame;
}

void USBCamera::setFrame(QKFrame frame) {
    std::lock_guard guard(_stateLock);
    _requestedFrame = frame;
}

std::optional<double> USBCamera::temperature() const {
    if (!_hasTemperature)
        return std::nullopt;
    return _temperature.load();
}

std::optional<double> USBCamera::power() const {
    if (!_hasPower)
        return std::nullopt;
    return _power.load();
}

void USBCamera::sendError(const QString &text) {
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->deviceNotificationErrorMessage(shared<QKDevice>(), true, text);
}

bool USBCamera::connect(QKCameraDelegate *delegate) {
    QKCamera::connect(delegate);
    QString error;
    if (!prepareOpen(error)) {
        sendError(error);
        return false;
    }
    if (_unloaded || !openCamera()) {
        // Without a word the panel would wait for a connection that never comes.
        closeCamera();
        sendError(QStringLiteral("Failed to open camera"));
        return false;
    }
    const std::weak_ptr<USBCamera> weak = shared<USBCamera>();
    const double period = _traits.tickSeconds;
    _thread.start(_traits.kind, this, [weak, period](QKWorkerControl &control) {
        do {
            // Held only for the tick, so the thread never keeps the camera alive between ticks.
            if (const std::shared_ptr<USBCamera> camera = weak.lock())
                camera->tick(control);
            else
                break;
        } while (control.sleepFor(period));
    });
    return false;
}

void USBCamera::disconnect() {
    // The worker stops before the device it talks to is closed.
    _thread.stop();
    disconnecting();
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationConnected(shared<QKCamera>(), false);
    QKCamera::disconnect();
    closeCamera();
}

void USBCamera::unload() {
    _unloaded = true;
    _aborted = true;
    _thread.stop();
    _remainingTime = 0;
    failExposure();
}

void USBCamera::failExposure() {
    if (_exposing.exchange(false))
        sendError(QStringLiteral("Failed to read pixels"));
}

void USBCamera::readOut(double seconds) {
    USBReadout readout;
    {
        std::lock_guard guard(_stateLock);
        readout.xBinning = clampToInt(_requestedBinning.horizontal);
        readout.yBinning = clampToInt(_requestedBinning.vertical);
        if (_traits.cutsFrame) {
            readout.width = clampToInt(_resolution.width);
            readout.height = clampToInt(_resolution.height);
        } else {
            readout.x = clampToInt(_requestedFrame.left);
            // The camera counts rows from the other edge.
            readout.y = clampToInt(_resolution.height - _requestedFrame.top - _requestedFrame.height);
            readout.width = clampToInt(_requestedFrame.width);
            readout.height = clampToInt(_requestedFrame.height);
        }
    }
    if (!readOnCamera(seconds, readout))
        failExposure();
}

void USBCamera::tick(QKWorkerControl &control) {
    if (!delegate())
        return;
    poll();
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
    countingDown(remaining);
    if (remaining < 1) {
        if (!control.sleepFor(remaining))
            return; // disconnecting
        remaining = 0;
    } else {
        remaining -= 1;
    }
    _remainingTime = remaining;
    if (remaining != 0) {
        remainingTime(remaining);
        return;
    }
    readOut(0);
}

void USBCamera::exposureJob(double duration, bool dark) {
    if (_aborted || _unloaded)
        return;
    _exposing = true;
    const bool shortExposure = duration < _traits.shortExposure;
    if ((!shortExposure || _traits.startsShortExposures) && !startOnCamera(dark)) {
        _exposing = false;
        sendError(QStringLiteral("Failed to start exposure"));
        return;
    }
    _duration = usedDuration(duration);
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

void USBCamera::startExposureDarkPreview(double duration, bool dark, bool /*preview*/) {
    if (!delegate())
        return;
    dispatchBackground([self = shared<USBCamera>(), duration, dark] {
        if (self)
            self->exposureJob(duration, dark);
    });
}

void USBCamera::abortExposure() {
    if (!abortOnCamera())
        sendError(QStringLiteral("Failed to abort exposure"));
    _aborted = true;
}

bool USBCamera::opened(int width, int height, double pixelWidth, double pixelHeight) {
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

void USBCamera::remainingTime(double seconds) {
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationRemainingTime(shared<QKCamera>(), seconds);
}

void USBCamera::deliver(const std::shared_ptr<FITSImage> &image) {
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    QKFrame frame;
    QKBinning binning;
    {
        std::lock_guard guard(_stateLock);
        _lastFrame = frame = _requestedFrame;
        _lastBinning = binning = _requestedBinning;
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

void USBCamera::temperatureAndPower(double temperature, std::optional<double> power) {
    _temperature = temperature;
    _hasTemperature = true;
    if (power) {
        _power = *power;
        _hasPower = true;
    }
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationTemperaturePower(shared<QKCamera>(), temperature, power);
}
