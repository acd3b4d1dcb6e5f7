#include "AtikDriver/IC24CameraDriver.h"

#include "AtikDriver/IC24Protocol.h"
#include "Common/QKThread.h"
#include "DriverAPI/QKInternalFilterWheelDriver.h"

IC24Camera::IC24Camera(const QString &name, USBHandle handle)
    : AtikCamera(name, std::move(handle),
                 USBCameraTraits{"IC24Camera", {{1, 1}, {2, 2}, {4, 4}}, 1.0, 1.0, false, true},
                 AtikFamily::IC24) {}

bool IC24Camera::openCamera() {
    return ic24Open(record(), this, makerData());
}

void IC24Camera::closeCamera() {
    ic24Close(record());
}

bool IC24Camera::startOnCamera(double, bool dark, const AtikReadout &) {
    return ic24StartExposure(record(), dark);
}

bool IC24Camera::readOnCamera(double seconds, const AtikReadout &readout) {
    return ic24ReadPixels(record(), readout, seconds);
}

bool IC24Camera::abortOnCamera() {
    return ic24AbortExposure(record());
}

void IC24Camera::poll() {
    if (_hasCooler)
        ic24CheckCooler(record());
    if (_filterCount >= 1 && _checkFilter) {
        _movesSentAtReading = _movesSent;
        ic24CheckFilterWheel(record());
    }
}

void IC24Camera::afterShortExposure() {
    ic24CheckCooler(record());
}

void IC24Camera::connected(const AtikParams &params) {
    _hasShutter = params.shutter;
    _lastSlot = 0;
    _wheelTarget = 0;
    forgetRestingSlot();
    if (params.filterWheel) {
        _filterCount = 5;
        _checkFilter = true;
        QKInternalFilterWheelDriver::added(shared<QKCamera>());
    } else {
        _filterCount = 0;
    }
}

IC24Camera::~IC24Camera() {
    stopTimeline();
}

void IC24Camera::disconnecting() {
    dropWheel();
}

void IC24Camera::unplugged() {
    dropWheel();
}

void IC24Camera::dropWheel() {
    ++_wheelMove;
    _checkFilter = false;
    forgetRestingSlot();
    if (_filterCount.exchange(0) > 0)
        QKInternalFilterWheelDriver::removed(shared<QKCamera>());
}

void IC24Camera::setCooler(double temperature) {
    _requestedTemperature = temperature;
    _requestedCoolerStatus = true;
    runOnLane([this, temperature] { ic24SetCooler(record(), true, temperature); });
}

void IC24Camera::setCoolerOff() {
    _requestedCoolerStatus = false;
    runOnLane([this] { ic24SetCooler(record(), false, 0); });
}

void IC24Camera::forgetRestingSlot() {
    std::lock_guard guard(_restLock);
    _restingSlot = 0;
}

void IC24Camera::setFilter(int filter) {
    bool there = false;
    {
        std::lock_guard guard(_restLock);
        // The slot the wheel was last read resting at, with every move asked sent before that
        // reading: it is there, as the other wheels answer. Sent on, the wheel would read as turning
        // for a poll or two, and a panel that asked only to hear the slot (as it does on
        // connecting) would see a move nobody asked for.
        there = filter > 0 && filter == _restingSlot;
        if (!there) {
            _restingSlot = 0;
            ++_movesAsked;
        }
    }
    if (there) {
        QKInternalFilterWheelDriver::filterWheelNotificationFilter(shared<QKCamera>(), filter);
        return;
    }
    // The target before the move's number: a check that reads the number first and then the target
    // finds either the old number (and its end is dropped) or the new target.
    _wheelTarget = filter;
    const uint64_t move = ++_wheelMove;
    const int from = _lastSlot > 0 ? _lastSlot.load() : 1;
    const int steps = USBMoveWatchdog::wheelSteps(from, filter, _filterCount);
    // The watchdog lives on the main thread, whichever thread asks for the move.
    const std::weak_ptr<IC24Camera> weak = shared<IC24Camera>();
    dispatchMain(0, [weak, move, filter, steps] {
        const std::shared_ptr<IC24Camera> self = weak.lock();
        if (!self || self->_wheelMove != move)
            return;
        self->_wheelWatchdog.start(steps, [weak, move, filter] {
            if (const std::shared_ptr<IC24Camera> camera = weak.lock())
                camera->wheelMoveTimedOut(move, filter);
        });
    });
    // Polled from when the move has gone out: a reading of the slot the wheel leaves would end it.
    runOnLane([this, filter] {
        ic24SetFilter(record(), filter);
        ++_movesSent;
        _checkFilter = true;
    });
}

void IC24Camera::wheelMoveTimedOut(uint64_t move, int filter) {
    if (move != _wheelMove || _filterCount == 0)
        return;
    _checkFilter = false;
    const std::shared_ptr<QKCamera> self = shared<QKCamera>();
    QKInternalFilterWheelDriver::deviceNotificationError(self, QKFilterWheel::notReachedWords(filter));
    // The slot the wheel reads now is shown again (it stands there, jammed); a wheel that reads
    // as turning is at no slot anyone knows, and the slot the move left is not named.
    if (const int now = _filter; now > 0)
        QKInternalFilterWheelDriver::filterWheelNotificationFilter(self, now);
}

void IC24Camera::filterWheel(int position) {
    {
        // Stored before the slot is, so whoever sees the slot and asks for it finds it at rest. A
        // slot other than the target of the move asked last is left to that move's time-out, and a
        // request meanwhile is sent.
        std::lock_guard guard(_restLock);
        const int target = _wheelTarget;
        if (position > 0 && _movesSentAtReading == _movesAsked && (target == 0 || target == position))
            _restingSlot = position;
        else
            _restingSlot = 0;
    }
    if (position != _filter.exchange(position))
        QKInternalFilterWheelDriver::filterWheelNotificationFilter(shared<QKCamera>(), position);
    if (position > 0) {
        _lastSlot = position;
        if (_movesSentAtReading != _movesSent)
            return;
        _checkFilter = false;
        // A move sent between the count's check and the stop keeps its polling: the lane counts
        // the move before it asks for polling, so one of the two stores of the flag sees it.
        if (_movesSentAtReading != _movesSent) {
            _checkFilter = true;
            return;
        }
        // A slot other than the one asked for leaves the move to its time-out.
        const uint64_t move = _wheelMove;
        if (position == _wheelTarget)
            dispatchMain(0, [weak = std::weak_ptr<IC24Camera>(shared<IC24Camera>()), move] {
                if (const std::shared_ptr<IC24Camera> self = weak.lock(); self && self->_wheelMove == move)
                    self->_wheelWatchdog.finish();
            });
    }
}

IC24CameraDriver::IC24CameraDriver(QKDriverDelegate *delegate)
    : USBCameraDriver(
          delegate, QStringLiteral("Atik IC24 Camera Driver"),
          [](const QString &name, const USBHandle &handle) {
              return std::make_shared<IC24Camera>(name, handle);
          },
          ic24Watch) {}

void IC24CameraDriver::removed(const USBHandle &handle) {
    const auto found = devices().find(handle.get());
    const std::shared_ptr<IC24Camera> camera =
        found != devices().end() ? std::dynamic_pointer_cast<IC24Camera>(found->second) : nullptr;
    // The panel hears first that the camera went, then its built-in wheel goes with it: a batch
    // under the wheel's filter ends as the camera's loss, not as a wheel lost between two frames.
    USBCameraDriver::removed(handle);
    if (camera)
        camera->unplugged();
}
