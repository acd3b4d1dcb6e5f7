#include "ASIDriver/ASIFilterWheel.h"

#include "Common/QKThread.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "DriverAPI/QKFilterWheelDelegate.h"
#include "ZWOCameraKit.h"
#include "ZWOEFWKit.h"

#include <QLoggingCategory>

#include <utility>

Q_LOGGING_CATEGORY(lcEFW, "quillbarrow.asi.efw")

namespace {

// The kit's 200 ms waits follow the application's time scale, its give-up bounds the
// application's factor for them.
void followTimeScale() {
    ASISetTimeScale(QKTime::scale());
    ASISetLimitScale(QKTime::limitFactor());
}

// Why the kit could not open a wheel (EFWOpen's code), in words.
QString openRefusal(int code) {
    switch (code) {
    case EFW_ERR_REMOVED:
        return QStringLiteral("its HID device cannot be opened (unplugged, or not readable and writable)");
    case EFW_ERR_GENERAL:
        return QStringLiteral("too many wheels are open");
    default:
        return QStringLiteral("the kit refused it (error %1)").arg(code);
    }
}

// Why the slot count of an open wheel could not be had (EFWGetProperty's code), in words.
QString slotCountRefusal(int code) {
    switch (code) {
    case EFW_SUCCESS:
        return QStringLiteral("the wheel reports no filter slots");
    case EFW_ERR_REMOVED:
        return QStringLiteral("the wheel does not answer");
    case EFW_ERR_MOVING:
        return QStringLiteral("the wheel does not give its slot count");
    case EFW_ERR_ERROR_STATE:
        return QStringLiteral("the wheel is in its error state");
    case EFW_ERR_GENERAL:
        return QStringLiteral("the wheel's answer cannot be read");
    default:
        return QStringLiteral("its slot count cannot be read (error %1)").arg(code);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Bridge

void ASIFilterWheelHelper::initialize(ASIFilterWheelDriver *driver) {
    followTimeScale();
    const int count = EFWGetNum();
    qCInfo(lcEFW, "ASIFilterWheelHelper.initialize: EFWGetNum() -> %d", count);
    for (int i = 0; i < count; ++i) {
        auto handle = std::make_shared<ASIFilterWheelRecord>();
        handle->index = i;
        driver->addedName(handle, i == 0 ? QStringLiteral("ASI EFW") : QStringLiteral("ASI EFW #%1").arg(i));
    }
}

int ASIFilterWheelHelper::open(ASIFilterWheelRecord *handle, uint64_t connection, QString *why) {
    followTimeScale();
    const auto refused = [why](const QString &reason) {
        if (why)
            *why = reason;
        return 0;
    };
    int id = -1;
    {
        std::lock_guard guard(handle->openLock);
        if (handle->connection != connection)
            return 0;
        int code = EFWOpen(handle->index);
        qCInfo(lcEFW, "ASIFilterWheelHelper.open: EFWOpen() -> %d, %d", code, handle->index);
        if (code != EFW_SUCCESS)
            return refused(openRefusal(code));
        code = EFWGetID(handle->index, &id);
        qCInfo(lcEFW, "ASIFilterWheelHelper.open: EFWGetID() -> %d, %d", code, id);
        if (code != EFW_SUCCESS)
            return refused(QStringLiteral("the kit lost it while opening it (error %1)").arg(code));
        if (handle->connection != connection) {
            // Disconnected meanwhile, and its close found nothing to close: close what this open
            // made, unless a later connection has the same wheel.
            if (handle->wheelID != id)
                EFWClose(id);
            return 0;
        }
        handle->wheelID = id;
        handle->openedFor = connection;
    }
    int code = EFWSetDirection(id, 1);
    qCInfo(lcEFW, "ASIFilterWheelHelper.open: EFWSetDirection(true) -> %d", code);
    EFWInfo info{};
    code = EFWGetProperty(id, &info);
    info.Name[sizeof info.Name - 1] = 0;
    qCInfo(lcEFW, "ASIFilterWheelHelper.open: EFWGetProperty() -> %d, '%s', %d", code, info.Name,
           info.slotNum);
    if (code == EFW_SUCCESS && info.slotNum > 0)
        return info.slotNum;
    // A wheel whose slot count cannot be read is of no use: it is not left open.
    close(handle, connection);
    return refused(slotCountRefusal(code));
}

int ASIFilterWheelHelper::get(ASIFilterWheelRecord *handle) {
    followTimeScale();
    int slot = -1;
    const int code = EFWGetPosition(handle->wheelID, &slot);
    qCInfo(lcEFW, "ASIFilterWheelHelper.get: EFWGetPosition() -> %d, %d", code, slot);
    return code == EFW_SUCCESS ? slot : -1;
}

int ASIFilterWheelHelper::setPosition(ASIFilterWheelRecord *handle, int slot) {
    followTimeScale();
    const int code = EFWSetPosition(handle->wheelID, slot);
    qCInfo(lcEFW, "ASIFilterWheelHelper.set: EFWSetPosition(%d) -> %d", slot, code);
    return code;
}

void ASIFilterWheelHelper::close(ASIFilterWheelRecord *handle, uint64_t connection) {
    std::lock_guard guard(handle->openLock);
    if (handle->openedFor != connection || handle->wheelID < 0)
        return;
    EFWClose(handle->wheelID);
    // The kit may give the ID to another wheel; this handle addresses none until opened again.
    handle->wheelID = -1;
}

// ---------------------------------------------------------------------------------------------------
// Wheel

ASIFilterWheel::ASIFilterWheel(ASIFilterWheelHandle handle, QString name)
    : _handle(std::move(handle)), _name(std::move(name)) {}

void ASIFilterWheel::onLaneAlways(std::function<void(ASIFilterWheel &)> task) {
    auto self = std::static_pointer_cast<ASIFilterWheel>(weak_from_this().lock());
    if (!self) {
        task(*this);
        return;
    }
    _lane->post([self = std::move(self), task = std::move(task)] { task(*self); });
}

void ASIFilterWheel::onLane(std::function<void(ASIFilterWheel &)> task) {
    onLaneAlways([connection = _handle->connection.load(), task = std::move(task)](ASIFilterWheel &self) {
        if (self._handle->connection == connection)
            task(self);
    });
}

void ASIFilterWheel::onMainFor(uint64_t chain, std::function<void(ASIFilterWheel &)> task) {
    dispatchMain(0, [weak = weak_from_this(), chain, task = std::move(task)] {
        auto self = std::static_pointer_cast<ASIFilterWheel>(weak.lock());
        if (self && self->_chain == chain)
            task(*self);
    });
}

bool ASIFilterWheel::connect(QKFilterWheelDelegate *delegate) {
    QKFilterWheel::connect(delegate);
    ++_chain;
    _watchdog.finish();
    _target = 0; // a move of an earlier connection is nothing this one can fail to reach
    _sent = 0;
    _filter = 0;
    _filterCount = 0;
    const uint64_t connection = ++_handle->connection;
    onLane([chain = _chain, connection](ASIFilterWheel &self) {
        QString why;
        const int count = ASIFilterWheelHelper::open(self._handle.get(), connection, &why);
        self.onMainFor(chain, [count, why](ASIFilterWheel &wheel) { wheel.opened(count, why); });
    });
    return true;
}

void ASIFilterWheel::opened(int filterCount, const QString &why) {
    QKFilterWheelDelegate *delegate = this->delegate();
    if (filterCount <= 0) {
        // One message with the reason: the status line shows the last one.
        if (delegate)
            delegate->deviceNotificationErrorMessage(
                shared<QKDevice>(), true,
                why.isEmpty() ? QStringLiteral("Failed to open filter wheel")
                              : QStringLiteral("Failed to open filter wheel: %1").arg(why));
        QKFilterWheel::disconnect();
        return;
    }
    _filterCount = filterCount;
    if (delegate) {
        delegate->filterWheelNotificationConnected(shared<QKFilterWheel>(), true);
        delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), 0);
    }
    // A wheel may still be turning (or finding its place) after power-up: allow a whole turn.
    timeChain(_filterCount);
    checkPosition();
}

void ASIFilterWheel::disconnect() {
    ++_chain;
    _watchdog.finish();
    _target = 0;
    _sent = 0;
    if (QKFilterWheelDelegate *delegate = this->delegate())
        delegate->filterWheelNotificationConnected(shared<QKFilterWheel>(), false);
    QKFilterWheel::disconnect();
    const uint64_t ended = _handle->connection++;
    // The close and the next connection go on a fresh lane: a call of this connection may be
    // waiting out a report of a wheel that stopped answering, and the kit's close does not wait
    // for it. The old lane's queued calls see their connection ended and end at once.
    _lane = std::make_shared<QKDeviceLane>();
    onLaneAlways([ended](ASIFilterWheel &self) { ASIFilterWheelHelper::close(self._handle.get(), ended); });
}

void ASIFilterWheel::setFilter(int filter) {
    QKFilterWheelDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    if (_target > 0) {
        // The kit refuses a move while the wheel turns: the last slot asked for is sent once the
        // wheel is at rest, unless that is where the wheel comes to rest.
        _target = filter;
        return;
    }
    if (filter == _filter) {
        delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), filter);
        return;
    }
    send(filter);
}

void ASIFilterWheel::send(int filter) {
    ++_chain;
    _target = filter;
    _sent = filter;
    onLane([chain = _chain, slot = int32_t(filter - 1)](ASIFilterWheel &self) {
        if (ASIFilterWheelHelper::setPosition(self._handle.get(), slot) == EFW_ERR_MOVING)
            self.onMainFor(chain, [chain](ASIFilterWheel &wheel) { wheel.refusedWhileTurning(chain); });
    });
    // From a slot unknown the wheel may have a whole turn to go. Until the wheel gives a position
    // its slot is unknown: a request meanwhile, or after the move is given up, is sent to it.
    timeChain(_filter > 0 ? USBMoveWatchdog::wheelSteps(_filter, filter, _filterCount) : _filterCount);
    _filter = 0;
    checkPosition();
}

void ASIFilterWheel::refusedWhileTurning(uint64_t chain) {
    if (chain != _chain || _target == 0)
        return;
    // The wheel turns to a slot nobody here knows (by itself, or still on a move given up): the
    // request is sent when it rests, and until then the wheel has a whole turn's time to get there.
    _sent = 0;
    timeChain(_filterCount);
}

void ASIFilterWheel::checkPosition() {
    check(_chain);
}

void ASIFilterWheel::check(uint64_t chain) {
    if (chain != _chain)
        return;
    onLane([chain](ASIFilterWheel &self) {
        const int slot = ASIFilterWheelHelper::get(self._handle.get());
        self.onMainFor(chain, [chain, slot](ASIFilterWheel &wheel) { wheel.checked(chain, slot); });
    });
}

void ASIFilterWheel::checked(uint64_t chain, int slot) {
    if (slot == -1) {
        dispatchMain(1.0, [weak = weak_from_this(), chain] {
            if (auto self = std::static_pointer_cast<ASIFilterWheel>(weak.lock()))
                self->check(chain);
        });
        return;
    }
    _filter = slot + 1;
    if (_target > 0 && _target != _sent && _target != _filter) {
        // Asked for while the wheel turned: sent now that it rests. The slot it rests at is only
        // passed on the way to the one asked for last, and is not reported.
        send(_target);
        return;
    }
    _watchdog.finish();
    _sent = 0;
    QKFilterWheelDelegate *delegate = this->delegate();
    // At rest on another slot than the one asked for, the wheel has given the move up: said
    // before the slot, so the slot reads as where it rests, not as one passed on the way.
    if (const int target = std::exchange(_target, 0); delegate && target > 0 && target != _filter)
        delegate->deviceNotificationErrorMessage(shared<QKDevice>(), true,
                                                 QKFilterWheel::notReachedWords(target));
    if (delegate)
        delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), _filter);
}

void ASIFilterWheel::timeChain(int steps) {
    _watchdog.start(steps, [weak = weak_from_this(), chain = _chain] {
        auto self = std::static_pointer_cast<ASIFilterWheel>(weak.lock());
        if (!self || self->_chain != chain)
            return;
        ++self->_chain;
        // Given up in these words, a request held meanwhile with it: a later check is where the
        // wheel rests, and the next request is sent to the wheel.
        const int filter = std::exchange(self->_target, 0);
        self->_sent = 0;
        QKFilterWheelDelegate *delegate = self->delegate();
        if (!delegate)
            return;
        // No slot is shown again: the wheel gave none since the move (or the connection) began, so
        // where it stands is unknown, not the slot the move left.
        delegate->deviceNotificationErrorMessage(
            self->shared<QKDevice>(), true,
            filter > 0 ? QKFilterWheel::notReachedWords(filter)
                       : QStringLiteral("Filter wheel did not report its filter"));
    });
}

// ---------------------------------------------------------------------------------------------------
// Driver

ASIFilterWheelDriver::ASIFilterWheelDriver(QKDriverDelegate *delegate) : QKFilterWheelDriver(delegate) {
    ASIFilterWheelHelper::initialize(this);
}

void ASIFilterWheelDriver::addedName(const ASIFilterWheelHandle &handle, const QString &name) {
    auto wheel = std::make_shared<ASIFilterWheel>(handle, name);
    _devices[handle.get()] = wheel;
    this->delegate()->driverNotificationDeviceAdded(this, wheel);
}

void ASIFilterWheelDriver::removed(ASIFilterWheelRecord *handle) {
    const auto it = _devices.find(handle);
    if (it == _devices.end())
        return;
    const std::shared_ptr<ASIFilterWheel> wheel = it->second;
    _devices.erase(it);
    wheel->disconnect();
    this->delegate()->driverNotificationDeviceRemoved(this, wheel);
}
