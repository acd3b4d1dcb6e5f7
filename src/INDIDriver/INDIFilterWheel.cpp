#include "INDIDriver/INDIFilterWheel.h"

#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "DriverAPI/QKFilterWheelDelegate.h"
#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIItem.h"

using namespace INDIDeviceSupport;

namespace {

// A copy that shares no storage with `text`. The names are changed on the client's thread while the
// panel reads the lists it was handed on the main thread: a list or string that both held would be
// detached, and its elements moved, on one thread while the other reads them.
QString unshared(const QString &text) {
    return text.isNull() ? QString() : QString(text.constData(), text.size());
}

QStringList unshared(const QStringList &list) {
    QStringList copy;
    copy.reserve(list.size());
    for (const QString &text : list)
        copy.append(unshared(text));
    return copy;
}

} // namespace

INDIFilterWheel::INDIFilterWheel(std::shared_ptr<INDIDevice> device) : device_(std::move(device)) {
    for (int slot = 1; slot <= nameCount; ++slot)
        filterNames_ << QStringLiteral("Slot #%1").arg(slot);
}

QString INDIFilterWheel::name() const {
    return device_->alias();
}

QString INDIFilterWheel::baseName() const {
    return device_->name();
}

std::optional<QStringList> INDIFilterWheel::filterNames() const {
    std::lock_guard guard(namesLock_);
    return unshared(filterNames_);
}

bool INDIFilterWheel::connect(QKFilterWheelDelegate *delegate) {
    {
        // A new connection waits on no move of an earlier one.
        std::lock_guard guard(moveLock_);
        forgetMove();
    }
    QKFilterWheel::connect(delegate);
    sendConnect(*device_, epoch_);
    return true;
}

void INDIFilterWheel::disconnect() {
    {
        std::lock_guard guard(moveLock_);
        forgetMove();
    }
    sendDisconnect(*device_, epoch_);
    // Wheels report their own disconnection; the base only drops the delegate.
    if (QKFilterWheelDelegate *current = delegate())
        current->filterWheelNotificationConnected(shared<QKFilterWheel>(), false);
    QKFilterWheel::disconnect();
}

void INDIFilterWheel::setFilter(int filter) {
    QKFilterWheelDelegate *current = delegate();
    if (!current)
        return;
    bool there = false;
    uint64_t bound = 0;
    {
        std::lock_guard guard(moveLock_);
        // Only a slot the wheel said it rests at, with nothing since, is reached without asking: after
        // a move given up, a Busy or an Alert the server is asked, whatever slot it last carried.
        there = !moving_ && atRest_ && filter_.load() == filter;
        if (!there) {
            moving_ = true;
            requestedFilter_ = filter;
            lastSlotOfMove_ = filter_.load();
            atRest_ = false;
            bound = rearmBound();
        }
    }
    if (there) {
        current->filterWheelNotificationFilter(shared<QKFilterWheel>(), filter);
        return;
    }
    queueBound(bound);
    current->filterWheelNotificationFilter(shared<QKFilterWheel>(), 0);
    device_->newNumberVector(QStringLiteral("FILTER_SLOT"),
                             {{QStringLiteral("FILTER_SLOT_VALUE"), double(filter)}});
}

uint64_t INDIFilterWheel::rearmBound() {
    return ++boundGeneration_;
}

void INDIFilterWheel::queueBound(uint64_t generation) {
    // The block holds the wheel weakly: a wheel its driver dropped has no move to give up.
    const std::weak_ptr<INDIFilterWheel> weak = shared<INDIFilterWheel>();
    dispatchMainAtLimit(kMoveBoundSeconds, [weak, generation] {
        if (const std::shared_ptr<INDIFilterWheel> wheel = weak.lock())
            wheel->boundReached(generation);
    });
}

void INDIFilterWheel::forgetMove() {
    moving_ = false;
    requestedFilter_ = 0;
    ++boundGeneration_;
}

void INDIFilterWheel::boundReached(uint64_t generation) {
    QString words;
    {
        std::lock_guard guard(moveLock_);
        if (!moving_ || generation != boundGeneration_)
            return;
        // A working wheel reports a new slot, or its rest, long before: the server lost the move or
        // the wheel is stuck. Where it stands is unknown, so the next request goes to the server.
        words = requestedFilter_ ? QKFilterWheel::notReachedWords(requestedFilter_)
                                 : QStringLiteral("Filter wheel did not come to a filter slot: its server "
                                                  "reports it busy");
        forgetMove();
        atRest_ = false;
    }
    if (QKFilterWheelDelegate *current = delegate())
        current->deviceNotificationErrorMessage(shared<QKDevice>(), true, words);
}

int INDIFilterWheel::nameSlot(const QString &fullName) {
    static const QString prefix = QStringLiteral("FILTER_NAME.FILTER_SLOT_NAME_");
    if (!fullName.startsWith(prefix) || fullName.size() != prefix.size() + 1)
        return 0;
    const int slot = fullName.back().digitValue();
    return slot >= 1 && slot <= nameCount ? slot : 0;
}

bool INDIFilterWheel::storeName(const INDIItem &item) {
    const int slot = nameSlot(item.fullName());
    const std::optional<QString> value = text(item);
    if (!slot || !value)
        return false;
    std::lock_guard guard(namesLock_);
    filterNames_[slot - 1] = unshared(*value);
    return true;
}

void INDIFilterWheel::defined(const std::shared_ptr<INDIItem> &item) {
    logItem("INDIFilterWheel.defined ", *item);
    if (item->fullName() == QLatin1String("FILTER_SLOT.FILTER_SLOT_VALUE")) {
        if (const INDINumberItem *slot = number(*item)) {
            filterCount_ = smallInteger(slot->max());
            updated(item);
        }
        return;
    }
    // A server may define its names once we are connected (they come with the wheel's connection,
    // or again when its driver restarts): they are the wheel's new names as much as an update's.
    if (storeName(*item))
        if (QKFilterWheelDelegate *current = delegate())
            current->filterWheelNotificationNames(shared<QKFilterWheel>(), filterNames());
}

void INDIFilterWheel::updated(const std::shared_ptr<INDIItem> &item) {
    logItem("INDIFilterWheel.updated ", *item);
    QKFilterWheelDelegate *current = delegate();
    if (reportConfirmation(*item, shared<QKFilterWheel>(), epoch_,
                           [](auto *to, const auto &wheel, bool connected) {
                               to->filterWheelNotificationConnected(wheel, connected);
                           }))
        return;
    if (item->fullName() == QLatin1String("FILTER_SLOT.FILTER_SLOT_VALUE")) {
        slotUpdated(*item);
        return;
    }
    if (storeName(*item) && current)
        current->filterWheelNotificationNames(shared<QKFilterWheel>(), filterNames());
}

void INDIFilterWheel::slotUpdated(const INDIItem &item) {
    const INDINumberItem *slot = number(item);
    if (!slot)
        return;
    const int at = smallInteger(slot->value());
    const INDIState now = state(item);
    QKFilterWheelDelegate *current = delegate();
    enum class Report { Slot, Moving, Nothing };
    Report report = Report::Slot;
    std::optional<QString> givenUp;
    uint64_t bound = 0;
    {
        std::lock_guard guard(moveLock_);
        switch (now) {
        case INDIState::BUSY:
            // The wheel turns, whichever slot it carries: a server may carry the slot asked for from
            // the start of the move. A new slot is news of the move and starts its bound anew; a
            // wheel Busy by itself (another client's move) is waited on with the same bound.
            atRest_ = false;
            if (current && (!moving_ || at != lastSlotOfMove_)) {
                moving_ = true;
                lastSlotOfMove_ = at;
                bound = rearmBound();
            }
            report = Report::Moving;
            break;
        case INDIState::ALERT:
            // A failed move: the slot it carries is not one the wheel rests at (a refused move
            // often carries the slot asked for).
            atRest_ = false;
            if (moving_)
                givenUp = requestedFilter_
                              ? QStringLiteral("%1 could not move to slot %2")
                                    .arg(quotedShort(name()))
                                    .arg(requestedFilter_)
                              : QStringLiteral("%1 could not end its move").arg(quotedShort(name()));
            forgetMove();
            report = Report::Nothing;
            break;
        case INDIState::IDLE:
        case INDIState::OK:
            // At rest. After our request, at another slot than the one asked for, the server ended
            // the move there: said as a failure before the slot, so the panel reads the slot as
            // where the wheel rests, not as one passed on the way.
            filter_ = at;
            if (moving_ && requestedFilter_ && at != requestedFilter_)
                givenUp = QStringLiteral("%1 stopped at slot %2 and did not reach slot %3")
                              .arg(quotedShort(name()))
                              .arg(at)
                              .arg(requestedFilter_);
            atRest_ = !givenUp;
            forgetMove();
            break;
        }
    }
    if (bound)
        queueBound(bound);
    if (!current)
        return;
    if (givenUp)
        current->deviceNotificationErrorMessage(shared<QKDevice>(), true, *givenUp);
    if (report != Report::Nothing)
        current->filterWheelNotificationFilter(shared<QKFilterWheel>(), report == Report::Slot ? at : 0);
}
