#include "FLIDriver/FLIFilterWheel.h"

#include "Common/QKThread.h"
#include "DriverAPI/QKFilterWheelDelegate.h"
#include "FLIDriver/FLIDevice.h"

FLIFilterWheel::FLIFilterWheel(const QString &name, USBHandle handle)
    : _name(name), _handle(std::move(handle)) {}

FLIFilterWheel::~FLIFilterWheel() {
    // A wheel dropped while open (the application quitting) lets its library handle go. Every lane
    // task holds the wheel, so none runs any more.
    FLIFilterWheelHelper::close(_handle);
}

void FLIFilterWheel::sendError(const QString &text) {
    if (QKFilterWheelDelegate *delegate = this->delegate())
        delegate->deviceNotificationErrorMessage(shared<QKDevice>(), true, text);
}

void FLIFilterWheel::onLane(uint64_t connection, std::function<void(FLIFilterWheel &)> task) {
    auto self = std::dynamic_pointer_cast<FLIFilterWheel>(weak_from_this().lock());
    if (!self) {
        // Only a test's stand-in is not shared: it runs in place.
        _laneConnection = connection;
        task(*this);
        return;
    }
    _lane.post([self = std::move(self), connection, task = std::move(task)] {
        self->_laneConnection = connection;
        task(*self);
    });
}

void FLIFilterWheel::onMainFor(uint64_t connection, std::function<void(FLIFilterWheel &)> task) {
    dispatchMain(0, [weak = weak_from_this(), connection, task = std::move(task)] {
        auto self = std::dynamic_pointer_cast<FLIFilterWheel>(weak.lock());
        if (self && connection != 0 && connection == self->_connection)
            task(*self);
    });
}

bool FLIFilterWheel::connect(QKFilterWheelDelegate *delegate) {
    QKFilterWheel::connect(delegate);
    _watchdog.finish();
    _connection = ++_connections;
    _liveConnection = _connection;
    if (_handle->gone) {
        openFailed();
        return false;
    }
    onLane(_connection, [](FLIFilterWheel &self) {
        QString why;
        const uint64_t connection = self._laneConnection;
        if (!FLIFilterWheelHelper::open(self._handle, &self, why,
                                        [&self, connection] { return self._liveConnection != connection; }))
            self.onMainFor(connection, [why](FLIFilterWheel &wheel) { wheel.openFailed(why); });
    });
    return true;
}

void FLIFilterWheel::openFailed(const QString &why) {
    _connection = 0;
    _liveConnection = 0;
    // Without a word the panel would wait for a connection that never comes.
    sendError(why.isEmpty() ? QStringLiteral("Failed to open filter wheel")
                            : QStringLiteral("Failed to open filter wheel: %1").arg(why));
    QKFilterWheel::disconnect();
}

void FLIFilterWheel::letGo() {
    _connection = 0;
    _liveConnection = 0;
    // No call of the lane waits on the wheel any more; the one under way closes the handle.
    FLIFilterWheelHelper::letGo(_handle);
    onLane(0, [](FLIFilterWheel &self) { FLIFilterWheelHelper::close(self._handle); });
}

void FLIFilterWheel::disconnect() {
    _watchdog.finish();
    _connection = 0;
    if (QKFilterWheelDelegate *delegate = this->delegate())
        delegate->filterWheelNotificationConnected(shared<QKFilterWheel>(), false);
    QKFilterWheel::disconnect();
    letGo();
}

void FLIFilterWheel::unplugged() {
    if (_watchdog.running()) {
        _watchdog.finish();
        sendError(QKFilterWheel::notReachedWords(_target));
    }
    letGo();
}

void FLIFilterWheel::setFilter(int filter) {
    if (_connection == 0)
        return;
    timeMove(filter);
    onLane(_connection, [filter](FLIFilterWheel &self) {
        if (!FLIFilterWheelHelper::set(self._handle, filter))
            self.onMainFor(self._laneConnection, [](FLIFilterWheel &wheel) {
                // The move is given up in these words: the slot asked for next is where the wheel
                // rests, not one more failure to reach the target.
                wheel._watchdog.finish();
                wheel.sendError(QStringLiteral("Failed to move filter wheel"));
                wheel.query(wheel._connection);
            });
    });
}

void FLIFilterWheel::timeMove(int target) {
    _target = target;
    const int from = _position > 0 ? int(_position) : 1;
    _watchdog.start(USBMoveWatchdog::wheelSteps(from, target, int(_count)),
                    [weak = weak_from_this(), target] {
                        auto self = std::dynamic_pointer_cast<FLIFilterWheel>(weak.lock());
                        if (!self || self->_connection == 0)
                            return;
                        // The polling of this move ends: the queued query finds the watchdog off.
                        // The wheel gave no slot at rest since the move began, so its slot is
                        // unknown: not the one the move left.
                        self->_position = 0;
                        self->sendError(QKFilterWheel::notReachedWords(target));
                    });
}

void FLIFilterWheel::query(uint64_t connection) {
    if (connection == 0 || connection != _connection)
        return;
    onLane(connection, [](FLIFilterWheel &self) {
        if (!FLIFilterWheelHelper::query(self._handle))
            self.onMainFor(self._laneConnection, [](FLIFilterWheel &wheel) {
                if (wheel._watchdog.running()) {
                    wheel._watchdog.finish();
                    wheel.sendError(QStringLiteral("Failed to read filter wheel"));
                }
            });
    });
}

void FLIFilterWheel::queryLater() {
    dispatchMain(1.0, [weak = weak_from_this(), connection = _connection] {
        auto self = std::dynamic_pointer_cast<FLIFilterWheel>(weak.lock());
        if (self && self->_watchdog.running())
            self->query(connection);
    });
}

void FLIFilterWheel::modelCountPosition(const QString &model, int64_t count, int64_t position) {
    qCInfo(lcFLI, "model        %s", qUtf8Printable(model));
    qCInfo(lcFLI, "filter count %d", int(count));
    onMainFor(_laneConnection, [count, position](FLIFilterWheel &self) { self.opened(count, position); });
}

void FLIFilterWheel::opened(int64_t count, int64_t position) {
    QKFilterWheelDelegate *delegate = this->delegate();
    if (!delegate)
        return;
    _count = count;
    _position = position;
    delegate->filterWheelNotificationConnected(shared<QKFilterWheel>(), true);
    delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), int(position));
    if (position == 0) {
        // The open's move to library position 1 (slot 2) is still under way.
        timeMove(2);
        queryLater();
    }
}

void FLIFilterWheel::position(int64_t position) {
    onMainFor(_laneConnection, [position](FLIFilterWheel &self) { self.reached(position); });
}

void FLIFilterWheel::reached(int64_t position) {
    // A wheel still turning after its move was given up says nothing new: its slot stays unknown
    // until it reports one at rest.
    if (position == 0 && !_watchdog.running())
        return;
    _position = position;
    // At rest on another slot than the one asked for, the wheel has given the move up: said
    // before the slot, so the slot reads as where it rests, not as one passed on the way.
    if (position > 0 && _watchdog.running() && _target > 0 && position != _target) {
        _watchdog.finish();
        sendError(QKFilterWheel::notReachedWords(_target));
    }
    if (QKFilterWheelDelegate *delegate = this->delegate())
        delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), int(position));
    if (position == 0)
        queryLater();
    else
        _watchdog.finish();
}
