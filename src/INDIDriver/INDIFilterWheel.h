#pragma once
// INDIFilterWheel: one filter wheel of an INDI server as a QKFilterWheel. It learns its slot count
// (the maximum of FILTER_SLOT.FILTER_SLOT_VALUE) and the names of slots 1 to 9 (FILTER_NAME) from the
// server's definitions, moves by sending FILTER_SLOT and reports a slot once the server reports the
// wheel at rest on the slot asked for (0 until then: the wheel is moving).
//
// Threads: defined/updated run on the parser thread of the device's connection (under the connection
// manager's lock); the panel calls connect, disconnect and setFilter on the main thread, where a
// move's bound runs out too. The slot and the count are atomics; the names are copied in and out
// under a small lock, as copies that share no storage with the list the parser thread changes.
// "Connected" reaches the panel on the main thread 0.5 s after the server's confirmation, unless the
// wheel was connected or disconnected again meanwhile; every other report runs on the thread that
// caused it.
//
// A slot is where the wheel stands only when FILTER_SLOT carries it in Ok or Idle: Busy says the
// wheel turns, whatever slot it carries (the one it leaves, one it passes or the one asked for), and
// Alert says a move failed, so neither is an arrival nor a slot at rest. `filter` is the slot last
// reported at rest, and a request for it is answered at once only while nothing has made it
// doubtful since (a move, a Busy or an Alert); otherwise the request goes to the server.
//
// A move the panel waits on (ours from its request, or one the server reports Busy by itself) ends
// at the first slot at rest, or is given up with an error report (deviceNotificationErrorMessage):
// in Alert, at rest on another slot than the one asked for (then that slot is reported), or when the
// wheel reports no new slot for kMoveBoundSeconds (QKFilterWheel::notReachedWords, as
// every family says it). A move given up in Alert or by its bound reports no slot: where the wheel
// stands is unknown until it reports one at rest. A slot at rest that no request of ours asked for is simply
// reported.
//
// The move's state is under moveLock_ (parser thread, main thread); the reports go out after the
// lock is released.

#include "DriverAPI/QKFilterWheel.h"
#include "INDIDriver/INDIDeviceSupport.h"

#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

class INDIDevice;
class INDIItem;

class INDIFilterWheel : public QKFilterWheel {
public:
    static constexpr int64_t interfaceBit = 16;
    static constexpr int nameCount = 9;
    // Seconds a move may go without the wheel reporting a new slot before it is given up (a give-up
    // bound, QKTime::limit): far beyond a whole turn of any working wheel.
    static constexpr double kMoveBoundSeconds = 60.0;

    explicit INDIFilterWheel(std::shared_ptr<INDIDevice> device);

    // The INDI device's alias; its plain name; true.
    QString name() const override;
    QString baseName() const override;
    bool isINDI() const override { return true; }

    // The nine slot names ("Slot #k" until the server names slot k), whatever the slot count.
    std::optional<QStringList> filterNames() const override;
    int filterCount() const override { return filterCount_.load(); }
    // The slot the server last reported at rest (Ok or Idle), 1-based; 0 until one.
    int filter() const override { return filter_.load(); }

    // Stores the delegate and sends the connect vectors; "connected" comes with the server's answer.
    bool connect(QKFilterWheelDelegate *delegate) override;
    // Sends DISCONNECT unless another panel still holds the device (sendDisconnect), reports
    // "disconnected" (when connected) and drops the delegate.
    void disconnect() override;
    // Not connected: nothing. At rest at the slot (and nothing since): reports it. Otherwise reports
    // 0, sends the slot and starts the move's bound.
    void setFilter(int filter) override;

    // One item definition / update of this device, in stream order.
    void defined(const std::shared_ptr<INDIItem> &item);
    void updated(const std::shared_ptr<INDIItem> &item);

private:
    void slotUpdated(const INDIItem &item);
    // Under moveLock_: starts the move's bound anew; the generation the bound's block must find.
    uint64_t rearmBound();
    // Queues the bound of generation `generation` (called after the lock is released).
    void queueBound(uint64_t generation);
    // The bound of generation `generation` ran out (main thread).
    void boundReached(uint64_t generation);
    // Under moveLock_: no move under way, and no bound either.
    void forgetMove();
    // The slot number of "FILTER_NAME.FILTER_SLOT_NAME_k", 1 to 9; 0 for any other name.
    static int nameSlot(const QString &fullName);
    bool storeName(const INDIItem &item);

    const std::shared_ptr<INDIDevice> device_;
    std::atomic<int> filter_{0}; // the slot last reported at rest
    std::atomic<int> filterCount_{0};
    // The move, shared by the parser thread (updates) and the main thread (setFilter, the bound).
    std::mutex moveLock_;
    bool moving_ = false;          // a move the panel waits on is under way
    int requestedFilter_ = 0;      // the slot our move under way asked for; 0: the wheel moves by itself
    int lastSlotOfMove_ = 0;       // the slot the move last carried, to tell progress from repetition
    bool atRest_ = false;          // filter_ was reported at rest and nothing has made it doubtful since
    uint64_t boundGeneration_ = 0; // moved on at each (re)start of a bound and each end of a move
    mutable std::mutex namesLock_;
    QStringList filterNames_;
    INDIDeviceSupport::ConnectionEpoch epoch_;
};
