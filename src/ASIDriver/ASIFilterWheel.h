#pragma once
// ZWO EFW filter wheels through the EFW kit (zwo/ZWOEFWKit.h).
//
// ASIFilterWheelDriver lists the wheels the kit finds when the filter wheel panel makes it (a wheel
// plugged in later is listed when the driver is made again); ASIFilterWheel presents one of them to
// the panel. Both reach the kit only through ASIFilterWheelHelper, whose class operations call it and
// return plain values: a slot count, a slot counted from 0, or -1 while the wheel moves or on any
// failure. Slots are counted from 1 towards the panel.
//
// Threads: the panel makes the driver and calls connect, setFilter and disconnect on the main
// thread, the position checks are queued there (dispatchMain), and every field of the wheel lives
// there. Each call returns at once: the kit calls (open, move, position, close) run on the wheel's
// lane (QKDeviceLane), one after the other, so a wheel that stops answering never holds the window
// and kit calls of one connection never overlap; each call's result comes back to the main thread
// for the chain it was made for. Disconnect starts a fresh lane with the close: a call of the
// ended connection may wait out a report of a silent wheel for seconds (nothing cuts a feature
// report in the kernel), and neither the close nor the next connection waits behind it. The old
// lane's queued calls find their connection ended and make no kit call.
//
// Position checks: connecting and each move start a chain of checks, one a second, that ends when the
// kit reads a position. A chain belongs to one connection (and one move): disconnecting, or a new
// move, ends it, and a queued check holds the wheel weakly. A move, or the first read after
// connecting, that gives no position within a few seconds of device time per slot step reports an
// error on the panel and ends the chain.
//
// Requests while the wheel turns: the kit refuses a move until the wheel is at rest ("moving"), so a
// slot asked for while a move is under way is held, the last one asked winning, and sent when a check
// reads the wheel at rest on another slot; a move the kit refused because the wheel was turning (by
// itself, or still after a move given up) is held the same way. The slot passed at rest on the way is
// not reported: the panel hears of the slot asked for last once the wheel reports it. A held move is
// bounded from when it is sent; while it waits, the move under way keeps its own bound (a refused one,
// a whole turn from the refusal), and a give-up names the slot asked for last.

#include "DriverAPI/QKDeviceLane.h"
#include "DriverAPI/QKFilterWheel.h"
#include "DriverAPI/QKFilterWheelDriver.h"
#include "usb/USBMoveWatchdog.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class ASIFilterWheelDriver;

// The bridge's handle of one listed wheel, shared by the driver's table and the wheel.
struct ASIFilterWheelRecord {
    int index = 0; // place in the kit's list
    // Set by a successful open; -1 (refused by the kit) otherwise. Written on the wheel's lanes.
    std::atomic<int> wheelID{-1};
    // The wheel's connection: counted up by connect and by disconnect (main thread), so a lane task
    // of a connection that has ended makes no kit call.
    std::atomic<uint64_t> connection{0};
    // Held around the kit's open with the publishing of its ID, and around the close: the
    // connection an ID was opened for is the one whose close closes it.
    std::mutex openLock;
    uint64_t openedFor = 0; // guarded by openLock
};
using ASIFilterWheelHandle = std::shared_ptr<ASIFilterWheelRecord>;

class ASIFilterWheelHelper {
public:
    // Enumerates the wheels and announces each to the driver: "ASI EFW", then "ASI EFW #1", ...
    static void initialize(ASIFilterWheelDriver *driver);
    // Opens the wheel for `connection` and returns its slot count; 0 when it cannot be opened or
    // its slot count cannot be read (the wheel is then closed again), or when the connection has
    // ended (what it opened is closed unless a later connection has it). `why` gets the reason of
    // a failed open in words ("the wheel does not answer"), empty when the connection ended.
    static int open(ASIFilterWheelRecord *handle, uint64_t connection, QString *why = nullptr);
    // The slot counted from 0, or -1 while the wheel moves or on any failure.
    static int get(ASIFilterWheelRecord *handle);
    // Starts a move to `slot` counted from 0; the kit's code (logged), EFW_ERR_MOVING while the wheel
    // turns.
    static int setPosition(ASIFilterWheelRecord *handle, int slot);
    // Closes what `connection` opened (nothing when a later connection holds the wheel). Returns
    // at once even while a call of that connection waits for a wheel that stopped answering.
    static void close(ASIFilterWheelRecord *handle, uint64_t connection);
};

class ASIFilterWheel : public QKFilterWheel {
public:
    ASIFilterWheel(ASIFilterWheelHandle handle, QString name);

    QString name() const override { return _name; }
    int filterCount() const override { return _filterCount; }
    int filter() const override { return _filter; }

    // Returns at once; the open runs on the lane. Then: connected, slot 0, and the first position
    // check. A wheel that cannot be opened reports "Failed to open filter wheel: " and why, drops
    // the delegate and stays unconnected.
    bool connect(QKFilterWheelDelegate *delegate) override;
    void disconnect() override;
    // Moves to `filter` (from 1); the slot the wheel last gave at rest is reported again and nothing
    // is sent. While a move is under way the request is held and sent once the wheel is at rest.
    void setFilter(int filter) override;
    // Reads the position now; while the wheel moves, again a second later.
    void checkPosition();

    const ASIFilterWheelHandle &handle() const { return _handle; }

private:
    // Runs `task` on the lane (in place when the wheel is not shared), unless the connection it was
    // posted in has ended by then.
    void onLane(std::function<void(ASIFilterWheel &)> task);
    void onLaneAlways(std::function<void(ASIFilterWheel &)> task);
    // Runs `task` on the main thread if `chain` is still the live one.
    void onMainFor(uint64_t chain, std::function<void(ASIFilterWheel &)> task);
    void opened(int filterCount, const QString &why);
    // Sends the move to `filter` (from 1) and starts its chain and bound.
    void send(int filter);
    // The kit refused the move of `chain` because the wheel turns: it is held until the wheel rests.
    void refusedWhileTurning(uint64_t chain);
    void check(uint64_t chain);
    void checked(uint64_t chain, int slot);
    // Bounds the chain just started: the wheel must give a position within `steps` slot steps. A
    // give-up names the slot asked for last (none: the wheel did not report its filter).
    void timeChain(int steps);

    const ASIFilterWheelHandle _handle;
    int _filterCount = 0;
    int _filter = 0; // the slot the wheel last gave at rest; 0 while it moves or after a give-up
    // The slot asked for last, until the wheel reports a slot at rest or the move is given up; 0 with
    // none.
    int _target = 0;
    // The slot of the move last sent to the wheel, until it rests or the kit refuses the move as the
    // wheel turns; 0 with none (a request held while the wheel turns is `_target` but not `_sent`).
    int _sent = 0;
    const QString _name;
    uint64_t _chain = 0; // the live chain of checks; a check of another chain does nothing
    USBMoveWatchdog _watchdog;
    std::shared_ptr<QKDeviceLane> _lane = std::make_shared<QKDeviceLane>();
};

class ASIFilterWheelDriver : public QKFilterWheelDriver {
public:
    // Lists every wheel the kit finds now.
    explicit ASIFilterWheelDriver(QKDriverDelegate *delegate);

    // "ASI EFW Driver".
    QString name() const override { return QStringLiteral("ASI EFW Driver"); }

    // From the bridge: makes the wheel for `handle` (replacing an earlier one) and reports it added.
    void addedName(const ASIFilterWheelHandle &handle, const QString &name);
    // Takes the wheel of `handle` out of the table, disconnects it and reports it removed.
    void removed(ASIFilterWheelRecord *handle);

private:
    std::map<ASIFilterWheelRecord *, std::shared_ptr<ASIFilterWheel>> _devices;
};
