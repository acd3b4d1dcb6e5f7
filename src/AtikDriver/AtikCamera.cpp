#include "AtikDriver/AtikCamera.h"

#include "Common/QKThread.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "image/FITSImage.h"
#include "usb/USBLog.h"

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

AtikCamera::AtikCamera(const QString &name, USBHandle handle, const AtikCameraTraits &traits)
    : _name(name), _handle(std::move(handle)), _traits(traits) {}

AtikCamera::~AtikCamera() {
    _thread.stop();
    // A camera dropped while open (the application quitting) still lets its device go.
    usbCloseDevice(*_handle);
}

QKBinning AtikCamera::binning() const {
    std::lock_guard guard(_stateLock);
    return _traits.cutsFrame ? _requestedBinning : _lastBinning;
}

void AtikCamera::setBinning(QKBinning binning) {
    std::lock_guard guard(_stateLock);
    _requestedBinning = binning;
}

QKResolution AtikCamera::resolution() const {
    std::lock_guard guard(_stateLock);
    return _resolution;
}

QKPizelSize AtikCamera::pixelSize() const {
    std::lock_guard guard(_stateLock);
    return _pixelSize;
}

QKFrame AtikCamera::frame() const {
    std::lock_guard guard(_stateLock);
    return _traits.cutsFrame ? _requestedFrame : _lastFrame;
}

void AtikCamera::setFrame(QKFrame frame) {
    std::lock_guard guard(_stateLock);
    _requestedFrame = frame;
}

std::optional<double> AtikCamera::temperature() const {
    if (!_hasTemperature)
        return std::nullopt;
    return _temperature.load();
}

std::optional<double> AtikCamera::power() const {
    if (!_hasPower)
        return std::nullopt;
    return _power.load();
}

void AtikCamera::sendError(const QString &text) {
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->deviceNotificationErrorMessage(shared<QKDevice>(), true, text);
}

bool AtikCamera::connect(QKCameraDelegate *delegate) {
    QKCamera::connect(delegate);
    AtikMakerData data;
    if (_traits.makerData) {
        QString error;
        std::optional<AtikMakerData> loaded = atikLoadMakerData(*_traits.makerData, &error);
        if (!loaded) {
            qCWarning(lcUSB, "%s", qPrintable(error));
            sendError(error);
            return false;
        }
        data = std::move(*loaded);
    }
    if (_unloaded || !openCamera(data)) {
        // Without a word the panel would wait for a connection that never comes.
        closeCamera();
        sendError(QStringLiteral("Failed to open camera"));
        return false;
    }
    const std::weak_ptr<AtikCamera> weak = shared<AtikCamera>();
    const double period = _traits.tickSeconds;
    _thread.start(_traits.kind, this, [weak, period](QKWorkerControl &control) {
        do {
            // Held only for the tick, so the thread never keeps the camera alive between ticks.
            if (const std::shared_ptr<AtikCamera> camera = weak.lock())
                camera->tick(control);
            else
                break;
        } while (control.sleepFor(period));
    });
    return false;
}

void AtikCamera::disconnect() {
    // The worker stops before the device it talks to is closed.
    _thread.stop();
    disconnecting();
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationConnected(shared<QKCamera>(), false);
    QKCamera::disconnect();
    closeCamera();
}

void AtikCamera::unload() {
    _unloaded = true;
    _aborted = true;
    _thread.stop();
    _remainingTime = 0;
    failExposure();
}

void AtikCamera::failExposure() {
    if (_exposing.exchange(false))
        sendError(QStringLiteral("Failed to read pixels"));
}

void AtikCamera::readOut(double seconds) {
    AtikReadout readout;
    {
        std::lock_guard guard(_stateLock);
        readout.xBinning = clampToInt(_requestedBinning.horizontal);
        readout.yBinning = clampToInt(_requestedBinning.vertical);
        if (_traits.cutsFrame) {
            readout.width = _resolution.width;
            readout.height = _resolution.height;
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

void AtikCamera::tick(QKWorkerControl &control) {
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

void AtikCamera::exposureJob(double duration, bool dark) {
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
            remaining(duration);
        return;
    }
    _remainingTime = 0;
    if (_traits.announcesShort)
        remaining(duration);
    readOut(duration);
    if (_hasCooler)
        afterShortExposure();
}

void AtikCamera::startExposureDarkPreview(double duration, bool dark, bool /*preview*/) {
    if (!delegate())
        return;
    dispatchBackground([self = shared<AtikCamera>(), duration, dark] {
        if (self)
            self->exposureJob(duration, dark);
    });
}

void AtikCamera::abortExposure() {
    if (delegate() && !abortOnCamera())
        sendError(QStringLiteral("Failed to abort exposure"));
    _aborted = true;
}

void AtikCamera::params(const AtikParams &p) {
    QKCameraDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    qCInfo(lcUSB, "model        %d", p.model);
    qCInfo(lcUSB, "resolution   %dx%dx%d", p.width, p.height, p.bitsPerPixel);
    qCInfo(lcUSB, "pixel size   %3.1fx%3.1f", p.pixelWidth, p.pixelHeight);
    qCInfo(lcUSB, "color matrix 0x%04x", unsigned(p.colorMatrix));
    qCInfo(lcUSB, "capabilities guiderPort=%d cooler=%d shutter=%d filterWheel=%d", int(p.guiderPort),
           int(p.cooler), int(p.shutter), int(p.filterWheel));
    {
        std::lock_guard guard(_stateLock);
        _resolution = QKResolution{p.width, p.height};
        _pixelSize = QKPizelSize{p.pixelWidth, p.pixelHeight};
        _lastFrame = _requestedFrame = QKFrame{0, 0, p.width, p.height};
    }
    _hasCooler = p.cooler;
    delegate->cameraNotificationConnected(shared<QKCamera>(), true);
    connected(p);
}

void AtikCamera::remaining(double seconds) {
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationRemainingTime(shared<QKCamera>(), seconds);
}

void AtikCamera::image(const std::shared_ptr<FITSImage> &image) {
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

void AtikCamera::cooler(bool, double temperature, std::optional<double> power) {
    _temperature = temperature;
    _hasTemperature = true;
    if (power) {
        _power = *power;
        _hasPower = true;
    }
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationTemperaturePower(shared<QKCamera>(), temperature, power);
}
