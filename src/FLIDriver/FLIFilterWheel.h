#pragma once
// FLIFilterWheel: an FLI filter wheel on libfli (FLIFilterWheelHelper). It keeps the slot count
// and the slot, and while the wheel turns asks for the slot again once a second.
//
// Threads: the panel's calls, the delayed queries (dispatchMain) and every field below run on the
// main thread, and each call returns at once: the library calls (open, move, query, close) run on
// the wheel's lane (QKDeviceLane), one after the other, so a wheel that stops answering never
// holds the window. The bridge's callbacks arrive on the lane inside those calls; each queues its
// report to the main thread, tagged with the connection the lane call was made for.
//
// A libfli call under way cannot be cut: disconnect and unplug let the library device go at once
// (FLIDevice::letGo), so the lane's calls queued before them fail at once, the call under way
// closes the handle as it returns, and a new connection's open follows on the lane.
//
// A queued query belongs to the connection that queued it: disconnect, removal or a new connection
// ends it. Every move is timed (USBMoveWatchdog, a few seconds of device time per slot step): a
// wheel that never reports a slot above 0 gets "Filter wheel did not reach filter n" on the panel
// and its polling stops. A failed move reports "Failed to move filter wheel" and asks for the slot
// again; a query that fails while the wheel turns reports "Failed to read filter wheel" and stops
// the polling. A failed open reports "Failed to open filter wheel" and leaves the wheel
// unconnected.

#include "DriverAPI/QKDeviceLane.h"
#include "DriverAPI/QKFilterWheel.h"
#include "FLIDriver/FLIFilterWheelHelper.h"
#include "usb/USBMoveWatchdog.h"

#include <atomic>
#include <cstdint>
#include <functional>

class FLIFilterWheel : public QKFilterWheel, public FLIFilterWheelProtocol {
public:
    FLIFilterWheel(const QString &name, USBHandle handle);
    ~FLIFilterWheel() override;

    QString name() const override { return _name; }
    int filterCount() const override { return int(_count); }
    int filter() const override { return int(_position); }

    // Returns at once; the open runs on the lane. The connection and the first slot are reported
    // once the library has answered; a failed open reports "Failed to open filter wheel" and drops
    // the delegate. False (with that report) only for a wheel already unplugged.
    bool connect(QKFilterWheelDelegate *delegate) override;
    void disconnect() override;
    // Moves to `filter` (from 1).
    void setFilter(int filter) override;

    // The wheel was unplugged: polling ends (a move in flight is reported as not reached) and
    // the library handle is closed (on the lane).
    void unplugged();

    // The bridge's callbacks, on the lane.
    void modelCountPosition(const QString &model, int64_t count, int64_t position) override;
    void position(int64_t position) override;

private:
    // Runs `task` on the lane for `connection`, which the callbacks inside it tag their reports
    // with.
    void onLane(uint64_t connection, std::function<void(FLIFilterWheel &)> task);
    // Runs `task` on the main thread if `connection` is still the live one.
    void onMainFor(uint64_t connection, std::function<void(FLIFilterWheel &)> task);
    void openFailed(const QString &why = {});
    // Ends the connection and lets the library device go (disconnect, unplug).
    void letGo();
    void opened(int64_t count, int64_t position);
    void reached(int64_t position);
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
    // _connection as the lane's open reads it: a disconnect during FLIOpen lets the device go.
    std::atomic<uint64_t> _liveConnection{0};
    int _target = 0; // the slot of the move being timed
    USBMoveWatchdog _watchdog;
    // The connection the running lane call was made for (lane tasks only).
    uint64_t _laneConnection = 0;
    QKDeviceLane _lane;
};
