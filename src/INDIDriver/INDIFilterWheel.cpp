#include "INDIDriver/INDIFilterWheel.h"

#include "Common/QKText.h"
#include "DriverAPI/QKFilterWheelDelegate.h"
#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIItem.h"

using namespace INDIDeviceSupport;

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
    return filterNames_;
}

bool INDIFilterWheel::connect(QKFilterWheelDelegate *delegate) {
    QKFilterWheel::connect(delegate);
    sendConnect(*device_, epoch_);
    return true;
}

void INDIFilterWheel::disconnect() {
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
    requestedFilter_ = filter;
    if (filter_.load() == filter) {
        current->filterWheelNotificationFilter(shared<QKFilterWheel>(), filter);
        return;
    }
    current->filterWheelNotificationFilter(shared<QKFilterWheel>(), 0);
    moveSent_ = true;
    device_->newNumberVector(QStringLiteral("FILTER_SLOT"),
                             {{QStringLiteral("FILTER_SLOT_VALUE"), double(filter)}});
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
    filterNames_[slot - 1] = *value;
    return true;
}

void INDIFilterWheel::defined(const std::shared_ptr<INDIItem> &item) {
    logItem("INDIFilterWheel.defined ", *item);
    if (item->fullName() == QLatin1String("FILTER_SLOT.FILTER_SLOT_VALUE")) {
        if (const INDINumberItem *slot = number(*item)) {
            filterCount_ = smallInteger(slot->max());
            requestedFilter_ = smallInteger(slot->value());
            updated(item);
        }
        return;
    }
    storeName(*item);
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
    filter_ = smallInteger(slot->value());
    QKFilterWheelDelegate *current = delegate();
    if (!current)
        return;
    const int at = filter_.load();
    const int asked = requestedFilter_.load();
    const INDIState now = state(item);
    if (at != asked && now != INDIState::BUSY) {
        // The wheel is not turning and stands at another slot than the one asked for. After our
        // request the server gave the move up (Alert) or ended it elsewhere (Ok, Idle): say so, and
        // take the slot it stands at as the one asked for, so the panel stops waiting for a slot
        // that will not come. With no request of ours under way another client moved the wheel,
        // and the slot is simply where it rests.
        if (moveSent_.exchange(false))
            current->deviceNotificationErrorMessage(
                shared<QKDevice>(), true,
                now == INDIState::ALERT
                    ? QStringLiteral("%1 could not move to slot %2").arg(quotedShort(name())).arg(asked)
                    : QStringLiteral("%1 stopped at slot %2 and did not reach slot %3")
                          .arg(quotedShort(name()))
                          .arg(at)
                          .arg(asked));
        requestedFilter_ = at;
    }
    if (at == requestedFilter_.load() && now != INDIState::BUSY)
        moveSent_ = false;
    current->filterWheelNotificationFilter(shared<QKFilterWheel>(), at == requestedFilter_.load() ? at : 0);
}
