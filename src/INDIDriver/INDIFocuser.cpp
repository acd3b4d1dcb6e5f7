/*
 * Drives one INDI focuser by sending FOCUS_MOTION, FOCUS_TIMER, REL_FOCUS_POSITION, FOCUS_SPEED
 * and FOCUS_ABORT_MOTION vectors through the device, while the server's definitions and updates
 * come back through defined and updated. Definitions fill in the speed range and the longest
 * timer, and record whether the focuser is a stepper, can abort and reports a position. Updates
 * first pass the connection confirmation check, then feed position and timer reports to the
 * delegate. A continuous move keeps timer_ at the device's longest timer, so each finished timer
 * leg sends the next one. Stop zeroes timer_ under legLock_, the same lock under which the next
 * leg is checked and sent.
 */
#include "INDIDriver/INDIFocuser.h"

#include "DriverAPI/QKFocuserDelegate.h"
#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIItem.h"

#include <cmath>
#include <mutex>

using namespace INDIDeviceSupport;

INDIFocuser::INDIFocuser(std::shared_ptr<INDIDevice> device) : device_(std::move(device)) {}

QString INDIFocuser::name() const {
    return device_->alias();
}

QString INDIFocuser::baseName() const {
    return device_->name();
}

double INDIFocuser::speed() const {
    // A device that defined no FOCUS_SPEED leaves both limits at 0, so the division below is 0/0
    // (NaN) and the check returns 0. Example: a range of 0 to 200 with a speed of 50 gives 0.25.
    const double range = maxSpeed_.load() - minSpeed_.load();
    const double fraction = (speed_.load() - minSpeed_.load()) / range;
    return std::isfinite(fraction) ? fraction : 0.0;
}

void INDIFocuser::setSpeed(double speed) {
    // Maps the fraction back onto the device range: a range of 0 to 200 and a fraction of 0.25
    // give 50. Fractions outside 0..1 pass through unclamped.
    speed_ = (maxSpeed_.load() - minSpeed_.load()) * speed + minSpeed_.load();
    device_->newNumberVector(QStringLiteral("FOCUS_SPEED"),
                             {{QStringLiteral("FOCUS_SPEED_VALUE"), speed_.load()}});
}

bool INDIFocuser::connect(QKFocuserDelegate *delegate) {
    // The delegate is stored before the connect vectors go out, so updated finds it when the
    // server's confirmation arrives.
    QKFocuser::connect(delegate);
    sendConnect(*device_, epoch_);
    return true;
}

void INDIFocuser::disconnect() {
    // DISCONNECT, when it is sent, goes out while the delegate is still set; the base call comes
    // after.
    sendDisconnect(*device_, epoch_);
    QKFocuser::disconnect();
}

void INDIFocuser::sendTimer(double value) {
    device_->newNumberVector(QStringLiteral("FOCUS_TIMER"), {{QStringLiteral("FOCUS_TIMER_VALUE"), value}});
}

void INDIFocuser::startMove(bool inward) {
    // The position is unknown while the focuser moves, so the panel is told there is none before
    // the motion is sent.
    if (QKFocuserDelegate *current = delegate())
        current->focuserNotificationPosition(shared<QKFocuser>(), std::nullopt);
    device_->newSwitchVector(
        QStringLiteral("FOCUS_MOTION"),
        {{inward ? QStringLiteral("FOCUS_INWARD") : QStringLiteral("FOCUS_OUTWARD"), true}});
}

void INDIFocuser::moveIn() {
    continuousMove(true);
}

void INDIFocuser::moveOut() {
    continuousMove(false);
}

void INDIFocuser::continuousMove(bool inward) {
    // Set before the first leg goes out, so the first Ok or Idle report of FOCUS_TIMER sends
    // another leg of the same length. With no FOCUS_TIMER definition the leg is 0, and no next leg
    // follows.
    timer_ = maxTimer_.load();
    startMove(inward);
    sendTimer(timer_.load());
}

void INDIFocuser::moveIn(int64_t amount) {
    move(true, amount);
}

void INDIFocuser::moveOut(int64_t amount) {
    move(false, amount);
}

void INDIFocuser::move(bool inward, int64_t amount) {
    startMove(inward);
    // The direction went in FOCUS_MOTION; both kinds of move take the size alone. The most negative
    // count has no positive twin in 64 bits, which a double does not mind.
    const double size = std::fabs(double(amount));
    // The focuser is a stepper only once REL_FOCUS_POSITION was defined; otherwise the amount is
    // sent as the timer value. Example: moveOut(-300) on a stepper sends FOCUS_OUTWARD, then 300
    // in REL_FOCUS_POSITION.
    if (type_.load() == QKFocuserType::Stepper)
        device_->newNumberVector(QStringLiteral("REL_FOCUS_POSITION"),
                                 {{QStringLiteral("FOCUS_RELATIVE_POSITION"), size}});
    else
        sendTimer(size);
}

void INDIFocuser::stop() {
    // Because timer_ is zeroed under legLock_, a leg report handled at the same time either sends
    // its leg before this abort or sees 0 and sends none.
    std::lock_guard guard(legLock_);
    timer_ = 0;
    device_->newSwitchVector(QStringLiteral("FOCUS_ABORT_MOTION"), {{QStringLiteral("ABORT"), true}});
}

void INDIFocuser::defined(const std::shared_ptr<INDIItem> &item) {
    logItem("INDIFocuser.defined ", *item);
    const QString name = item->fullName();
    // Null for any item that is not a number; the branches below that need a value check it.
    const INDINumberItem *value = number(*item);
    if (name == QLatin1String("FOCUS_SPEED.FOCUS_SPEED_VALUE")) {
        if (value) {
            minSpeed_ = value->min();
            maxSpeed_ = value->max();
            speed_ = value->value();
        }
    } else if (name == QLatin1String("FOCUS_TIMER.FOCUS_TIMER_VALUE")) {
        if (value)
            maxTimer_ = value->max();
    } else if (name == QLatin1String("REL_FOCUS_POSITION.FOCUS_RELATIVE_POSITION")) {
        // Only this line changes type_, so once relative position is defined the focuser stays a
        // stepper.
        type_ = QKFocuserType::Stepper;
    } else if (name == QLatin1String("FOCUS_ABORT_MOTION.ABORT")) {
        canAbort_ = true;
    } else if (name == QLatin1String("ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION")) {
        hasPosition_ = true;
        // Passed through updated so the initial absolute position reaches the panel at once, when
        // a delegate is set.
        updated(item);
    }
}

void INDIFocuser::updated(const std::shared_ptr<INDIItem> &item) {
    logItem("INDIFocuser.updated ", *item);
    QKFocuserDelegate *current = delegate();
    // With no delegate nothing is handled, not even the connection confirmation.
    if (!current)
        return;
    // A connection confirmation is reported by reportConfirmation and ends the handling of the
    // item; the lambda supplies the focuser form of the report.
    if (reportConfirmation(*item, shared<QKFocuser>(), epoch_,
                           [](auto *to, const auto &focuser, bool connected) {
                               to->focuserNotificationConnected(focuser, connected);
                           }))
        return;
    const QString name = item->fullName();
    if (name == QLatin1String("ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION"))
        positionUpdated(*item);
    else if (name == QLatin1String("FOCUS_TIMER.FOCUS_TIMER_VALUE"))
        timerUpdated(*item);
}

void INDIFocuser::positionUpdated(const INDIItem &item) {
    const INDINumberItem *value = number(item);
    QKFocuserDelegate *current = delegate();
    if (!value || !current)
        return;
    // In Busy the value is a point the motor is passing, not a rest position, so position_ keeps
    // its last value and the panel is told there is none.
    if (state(item) == INDIState::BUSY) {
        current->focuserNotificationPosition(shared<QKFocuser>(), std::nullopt);
        return;
    }
    // Stored before the report, so position() agrees with what the panel is told.
    position_ = integer(value->value());
    current->focuserNotificationPosition(shared<QKFocuser>(), position_.load());
}

void INDIFocuser::timerUpdated(const INDIItem &item) {
    QKFocuserDelegate *current = delegate();
    if (!current)
        return;
    // In Busy the leg is still running, and only the final position report below happens.
    const INDIState now = state(item);
    if (now == INDIState::ALERT) {
        // The server refused or broke off the leg: sending it again would only loop on the refusal.
        timer_ = 0;
    } else if (now != INDIState::BUSY) {
        // Checked and sent under the lock a stop takes: a leg read before a stop and sent after its
        // abort would run the motor for a whole leg that nothing stops.
        {
            std::lock_guard guard(legLock_);
            // A zero leg, after a stop or an Alert or when no continuous move was started, sends
            // nothing more.
            if (const double leg = timer_.load(); leg != 0)
                sendTimer(leg);
        }
        // Sent once the leg has ended, before the position report below.
        current->focuserNotificationPosition(shared<QKFocuser>(), std::nullopt);
    }
    // A focuser that tells its position keeps the one it told; one that cannot tell reads 0.
    current->focuserNotificationPosition(shared<QKFocuser>(), hasPosition_.load() ? position_.load() : 0);
}
