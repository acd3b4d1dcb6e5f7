/*
 * Drives the simulated wheel's turn as a chain of delayed main-thread steps. setFilter checks the
 * slot, records the target, and starts a chain only when none is running. Each timerHit then
 * advances one slot, wrapping after the last, until the target is reached. connect and disconnect
 * report the connection state around the base class calls.
 */
#include "simulators/SIFilterWheel.h"

#include "Common/QKThread.h"
#include "DriverAPI/QKFilterWheelDelegate.h"

bool SIFilterWheel::connect(QKFilterWheelDelegate *delegate) {
    QKFilterWheel::connect(delegate);
    if (delegate)
        delegate->filterWheelNotificationConnected(shared<QKFilterWheel>(), true);
    return true;
}

void SIFilterWheel::disconnect() {
    // Reported before the base disconnect, while the delegate is still set.
    if (QKFilterWheelDelegate *delegate = this->delegate())
        delegate->filterWheelNotificationConnected(shared<QKFilterWheel>(), false);
    QKFilterWheel::disconnect();
}

void SIFilterWheel::setFilter(int filter) {
    QKFilterWheelDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    if (filter < 1 || filter > FILTER_COUNT) {
        delegate->deviceNotificationErrorMessage(
            shared<QKDevice>(), true,
            QStringLiteral("FW Simulator has no filter slot %1 (slots 1 to %2)")
                .arg(filter)
                .arg(FILTER_COUNT));
        return;
    }
    _requestedFilter = filter;
    if (_filter == filter) {
        delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), filter);
        return;
    }
    delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), 0);
    // A turn already under way picks up the new target, so a second chain would step the wheel
    // twice a second.
    if (!_turning) {
        _turning = true;
        scheduleStep(0.5);
    }
}

void SIFilterWheel::scheduleStep(double afterSeconds) {
    dispatchMain(afterSeconds, [weak = std::weak_ptr<SIFilterWheel>(shared<SIFilterWheel>())] {
        if (const std::shared_ptr<SIFilterWheel> wheel = weak.lock())
            wheel->timerHit();
    });
}

void SIFilterWheel::timerHit() {
    // A request for the slot the wheel is at (already reported by setFilter) ends the turn here.
    if (_filter == _requestedFilter) {
        _turning = false;
        return;
    }
    // Wraps forwards: from 5, 5 % 5 + 1 gives 1; from 2 it gives 3.
    _filter = _filter % FILTER_COUNT + 1;
    if (_filter != _requestedFilter) {
        scheduleStep(1.0);
        return;
    }
    _turning = false;
    if (QKFilterWheelDelegate *delegate = this->delegate())
        delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), _filter);
}
