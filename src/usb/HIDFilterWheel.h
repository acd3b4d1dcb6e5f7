#pragma once
// HIDFilterWheel: what the two HID filter wheels (Starlight Xpress, Atik EFW2) share: the device
// handle, the slot count and slot, connect (a status query; the wheel is connected when its first
// report with a slot count arrives), disconnect, the bounded move, and the re-query a second
// later. Each family adds its reports and its move rule.
//
// Threads: main thread only: the HID layer's reports, the panel's calls and the delayed queries
// (dispatchMain). A query or time-out that fires after the wheel is unplugged finds its record
// gone and sends nothing.

#include "Common/QKThread.h"
#include "DriverAPI/QKFilterWheel.h"
#include "DriverAPI/QKFilterWheelDelegate.h"
#include "usb/HIDDeviceLayer.h"
#include "usb/USBMoveWatchdog.h"

class HIDFilterWheel : public QKFilterWheel {
public:
    explicit HIDFilterWheel(HIDHandle handle) : _handle(std::move(handle)) {}

    int filterCount() const override { return _filterCount; }
    int filter() const override { return _filter; }

    // Stores the delegate, forgets the slot and count and asks the wheel for its status. A wheel
    // that has not reported its slot count within a slot step's time (a give-up bound) is given up:
    // the panel hears why, and the wheel lets go of the panel as a failed open does.
    bool connect(QKFilterWheelDelegate *delegate) override {
        QKFilterWheel::connect(delegate);
        _filter = 0;
        _reported = 0;
        _moveTarget = 0;
        _filterCount = 0;
        _timedOut = false;
        _answeredNoSlots = false;
        _watchdog.start(1, [weak = weak_from_this()] {
            auto self = std::static_pointer_cast<HIDFilterWheel>(weak.lock());
            if (self && self->_filterCount == 0)
                self->connectTimedOut();
        });
        query();
        return true;
    }

    void disconnect() override {
        _watchdog.finish();
        if (QKFilterWheelDelegate *delegate = this->delegate())
            delegate->filterWheelNotificationConnected(shared<QKFilterWheel>(), false);
        QKFilterWheel::disconnect();
    }

protected:
    // Sends the family's status query.
    virtual void query() = 0;

    // Asks again for the status after 1 s (device time).
    void queryLater() {
        dispatchMain(1.0, [weak = weak_from_this()] {
            if (auto self = std::static_pointer_cast<HIDFilterWheel>(weak.lock()))
                self->query();
        });
    }

    // Reads the slot count of a report: the first count above 0 connects the wheel (the panel
    // hears connected, then slot 0) and ends the connection's bound. Returns the delegate, or null
    // when there is none (the report is then not taken).
    QKFilterWheelDelegate *takeCount(int filterCount) {
        QKFilterWheelDelegate *delegate = this->delegate();
        if (delegate && _filterCount == 0 && filterCount == 0)
            _answeredNoSlots = true;
        if (delegate && _filterCount == 0 && filterCount > 0) {
            _filterCount = filterCount;
            _watchdog.finish();
            delegate->filterWheelNotificationConnected(shared<QKFilterWheel>(), true);
            delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), 0);
        }
        return delegate;
    }

    // The start of a move to `filter`: false when nothing is to be sent (no delegate, a slot the
    // wheel does not have, or the slot the wheel last reported at rest, which the panel hears at
    // once); otherwise the panel hears that the wheel moves (slot 0) and the move is timed. From
    // then until the wheel reports a slot at rest its slot is unknown (0): a wheel asked again
    // after a move it gave up, or for the slot it is leaving, is always asked, never answered from
    // what it was told to do. A slot beyond the count the wheel reported is refused at once with an
    // error: sent on, the wheel would turn for ever looking for it (or stop at a slot nobody asked
    // for).
    bool beginMove(int filter) {
        QKFilterWheelDelegate *delegate = this->delegate();
        if (!delegate)
            return false;
        if (filter < 1 || filter > _filterCount) {
            const QString text = _filterCount > 0
                                     ? QStringLiteral("%1 has no filter slot %2 (slots 1 to %3)")
                                           .arg(name())
                                           .arg(filter)
                                           .arg(_filterCount)
                                     : QStringLiteral("%1 has not reported its filter slots yet").arg(name());
            delegate->deviceNotificationErrorMessage(shared<QKDevice>(), true, text);
            return false;
        }
        if (filter == _filter) {
            delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), filter);
            return false;
        }
        delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), 0);
        _moveTarget = filter;
        // From a slot unknown the wheel may have a whole turn to go.
        const int steps =
            _filter > 0 ? USBMoveWatchdog::wheelSteps(_filter, filter, _filterCount) : _filterCount;
        _filter = 0;
        _reported = 0;
        startBound(steps, QKFilterWheel::notReachedWords(filter));
        return true;
    }

    // Times a wheel that has reported its slot count at its connection but no slot yet (it turns):
    // a whole turn's time to come to one, else the panel hears why and polling stops, as for a move
    // that never ends. A move already timed is left to its own bound.
    void timeFirstSlot() {
        if (_watchdog.running())
            return;
        startBound(_filterCount,
                   QStringLiteral("Filter wheel did not come to a filter slot: it reports turning"));
    }

    // Bounds the wait for a slot to `steps` slot steps: past it the panel hears `why` and polling
    // stops. The wheel's slot stays unknown, so the next request is sent whatever it asks for; the
    // panel is shown again only a slot the wheel reported since the move began (an EFW2 jammed on
    // its way stands at the last slot it passed), never the one the move left: a wheel given up
    // while it turns is at no slot anyone knows.
    void startBound(int steps, const QString &why) {
        _timedOut = false;
        _watchdog.start(steps, [weak = weak_from_this(), why] {
            auto self = std::static_pointer_cast<HIDFilterWheel>(weak.lock());
            if (!self)
                return;
            self->_timedOut = true;
            self->_moveTarget = 0;
            self->moveTimedOut();
            QKFilterWheelDelegate *delegate = self->delegate();
            if (!delegate)
                return;
            delegate->deviceNotificationErrorMessage(self->shared<QKDevice>(), true, why);
            if (self->_reported > 0)
                delegate->filterWheelNotificationFilter(self->shared<QKFilterWheel>(), self->_reported);
        });
    }

    // The family's part of a time-out (forget a pending ignore, ...).
    virtual void moveTimedOut() {}

    // No slot count came after the connection's query: the wheel is silent (or answers nothing
    // usable). Said once, in words, and the delegate dropped, so a late report connects nothing.
    void connectTimedOut() {
        _timedOut = true;
        moveTimedOut();
        QKFilterWheelDelegate *delegate = this->delegate();
        if (!delegate)
            return;
        delegate->deviceNotificationErrorMessage(
            shared<QKDevice>(), true,
            _answeredNoSlots
                ? QStringLiteral("Failed to open filter wheel: the wheel reports no filter slots")
                : QStringLiteral("Failed to open filter wheel: the wheel does not answer"));
        QKFilterWheel::disconnect();
    }

    const HIDHandle _handle;
    int _filterCount = 0;
    // The slot the wheel last reported at rest; 0 while it moves, after a move given up, and
    // before its first slot.
    int _filter = 0;
    // The slot the wheel last reported since the connection or the start of the move under way (0:
    // none); the family sets it.
    int _reported = 0;
    int _moveTarget = 0; // the slot of the move under way; 0 with none
    // The last move (or the connection) timed out: no more polling until the next move.
    bool _timedOut = false;
    // Since the connection, the wheel answered with a slot count of 0 only.
    bool _answeredNoSlots = false;
    USBMoveWatchdog _watchdog;
};

// Largest slot count a wheel may report; a report beyond it, or with a slot beyond the count, is
// malformed and dropped.
constexpr int kHIDWheelMaximumSlots = 32;

// True when a wheel's report of `filter` of `count` slots can be taken (and logs why not).
bool hidWheelReportIsSound(const char *wheel, int filter, int count);
