#pragma once
// FLIFilterWheel: an FLI filter wheel on libfli (FLIFilterWheelHelper). It keeps the slot count
// and the slot, and while the wheel turns asks for the slot again once a second.
//
// Threads: main thread only: the panel's calls, the bridge's callbacks (synchronous, inside those
// calls) and the delayed queries (dispatchMain).
//
// A queued query belongs to the connection that queued it: disconnect, removal or a new connection
// ends it. Every move is timed (USBMoveWatchdog, a few seconds of device time per slot step): a
// wheel that never reports a slot above 0 gets "Filter wheel did not reach filter n" on the panel
// and its polling stops. A failed move reports "Failed to move filter wheel" and asks for the slot
// again; a query that fails while the wheel turns reports "Failed to read filter wheel" and stops
// the polling. A failed open reports "Failed to open filter wheel" and leaves the wheel
// unconnected.

#include "DriverAPI/QKFilterWheel.h"
#include "FLIDriver/FLIFilterWheelHelper.h"
#include "usb/USBMoveWatchdog.h"

#include <cstdint>

class FLIFilterWheel : public QKFilterWheel, public FLIFilterWheelProtocol {
public:
    FLIFilterWheel(const QString &name, USBHandle handle);
    ~FLIFilterWheel() override;

    QString name() const override { return _name; }
    int filterCount() const override { return int(_count); }
    int filter() const override { return int(_position); }

    // Opens the wheel; the connection and the first slot are reported during the call. False
    // (with "Failed to open filter wheel") when the open fails.
    bool connect(QKFilterWheelDelegate *delegate) override;
    void disconnect() override;
    // Moves to `filter` (from 1).
    void setFilter(int filter) override;

    // The wheel was unplugged: polling ends (a move in flight is reported as not reached) and
    // the library handle is closed.
    void unplugged();

    void modelCountPosition(const QString &model, int64_t count, int64_t position) override;
    void position(int64_t position) override;

private:
    // Asks the bridge for the slot, unless the connection that asked has ended.
    void query(uint64_t connection);
    void queryLater();
    void timeMove(int target);
    void sendError(const QString &text);

    const QString _name;
    const USBHandle _handle;
    int64_t _count = 0;
    int64_t _position = 0;
    // Counts connections; a queued query runs only for the one that queued it (0: none open).
    uint64_t _connection = 0;
    uint64_t _connections = 0;
    int _target = 0; // the slot of the move being timed
    USBMoveWatchdog _watchdog;
};
