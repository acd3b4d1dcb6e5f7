#include "simulators/SIFocuser.h"

#include "Common/QKThread.h"
#include "DriverAPI/QKFocuserDelegate.h"
#include "simulators/SISimulators.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace {

// -amount without overflow for the most negative count.
int64_t negated(int64_t amount) {
    return amount == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -amount;
}

} // namespace

void SIFocuser::setSpeed(double speed) {
    if (std::isnan(speed))
        return;
    _speed = std::clamp(speed, 0.0, 1.0);
}

int64_t SIFocuser::position() const {
    return simulatorFocusOffset.load();
}

bool SIFocuser::connect(QKFocuserDelegate *delegate) {
    QKFocuser::connect(delegate);
    _thread.stop();
    simulatorFocusOffset = 0;
    // A move left over from an earlier connection must not run on at the first opening of the gate.
    _move = 0;
    _steps = 0;

    const std::weak_ptr<SIFocuser> weak = shared<SIFocuser>();
    // The new control starts with the gate closed.
    _thread.start("SIFocuser", this, [weak](QKWorkerControl &control) {
        for (;;) {
            std::shared_ptr<SIFocuser> focuser;
            {
                std::unique_lock lock(control.mutex);
                control.wake.wait(lock, [&control] { return control.stop || control.gateOpen; });
                if (control.stop || !(focuser = weak.lock()))
                    break;
                const std::optional<int64_t> moved = focuser->pass();
                // Taken before the pass lock is given back, so a stop cannot report in between.
                std::unique_lock report(focuser->_reportLock);
                lock.unlock();
                if (moved)
                    focuser->reportPosition(moved);
            }
            const double interval = 0.01 * (11.0 - 10.0 * focuser->speed());
            focuser.reset();
            if (!control.sleepFor(interval))
                break;
        }
    });

    if (delegate) {
        delegate->focuserNotificationConnected(shared<QKFocuser>(), true);
        delegate->focuserNotificationTemperature(shared<QKFocuser>(), temperature());
    }
    return true;
}

void SIFocuser::disconnect() {
    _thread.stop();
    reportPosition(std::nullopt);
    QKFocuser::disconnect();
}

std::optional<int64_t> SIFocuser::pass() {
    bool changed = false;
    bool counted = false;
    if (const int64_t move = _move; move != 0) {
        simulatorFocusOffset += move;
        changed = true;
    }
    if (const int64_t steps = _steps; steps != 0) {
        const int64_t step = steps > 0 ? 1 : -1;
        simulatorFocusOffset += step;
        _steps = steps - step;
        counted = _steps == 0;
        changed = true;
    }
    if (counted) {
        dispatchMain(0, [weak = std::weak_ptr<SIFocuser>(shared<SIFocuser>())] {
            if (const std::shared_ptr<SIFocuser> focuser = weak.lock())
                focuser->closeGateAtRest();
        });
    }
    return changed ? std::optional<int64_t>(simulatorFocusOffset.load()) : std::nullopt;
}

void SIFocuser::closeGateAtRest() {
    const std::shared_ptr<QKWorkerControl> control = _thread.control();
    if (!control)
        return;
    std::lock_guard lock(control->mutex);
    // A move issued after the counted move ended keeps the gate open.
    if (_move == 0 && _steps == 0)
        control->gateOpen = false;
}

void SIFocuser::startMove(const std::function<void()> &setMotion) {
    // The motion is written under the focuser's lock, so a pass in progress cannot overwrite it.
    // The "moving" report goes out before the first step's report: the report lock is taken
    // before the worker can run a pass with the new motion.
    std::unique_lock report(_reportLock, std::defer_lock);
    if (const std::shared_ptr<QKWorkerControl> control = _thread.control()) {
        {
            std::lock_guard lock(control->mutex);
            setMotion();
            control->gateOpen = true;
            report.lock();
        }
        control->wake.notify_all();
    } else {
        setMotion();
        report.lock();
    }
    reportPosition(std::nullopt);
}

void SIFocuser::moveIn() {
    startMove([this] { _move = -1; });
}

void SIFocuser::moveOut() {
    startMove([this] { _move = 1; });
}

void SIFocuser::moveIn(int64_t amount) {
    startMove([this, amount] { _steps = negated(amount); });
}

void SIFocuser::moveOut(int64_t amount) {
    startMove([this, amount] { _steps = amount; });
}

void SIFocuser::stop() {
    const std::shared_ptr<QKWorkerControl> control = _thread.control();
    std::unique_lock<std::mutex> lock;
    if (control)
        lock = std::unique_lock(control->mutex); // waits for a pass in progress
    if (_move == 0 && _steps == 0)
        return;
    _move = 0;
    _steps = 0;
    if (control)
        control->gateOpen = false;
    // Reported after the report of the last pass, never before it.
    std::unique_lock report(_reportLock);
    if (lock.owns_lock())
        lock.unlock();
    reportPosition(simulatorFocusOffset.load());
}

void SIFocuser::reportPosition(std::optional<int64_t> position) {
    if (QKFocuserDelegate *delegate = this->delegate())
        delegate->focuserNotificationPosition(shared<QKFocuser>(), position);
}
