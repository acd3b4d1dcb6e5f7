#pragma once
// SIFocuser: the simulated focuser "Focuser Simulator". Its position is simulatorFocusOffset, in
// steps, larger values further out; the simulated camera blurs each frame by its magnitude, so
// position 0 is perfect focus. Moves are continuous (moveIn/moveOut until stop) or counted
// (moveIn(n)/moveOut(n): n steps, one per pass). Although its type is Timed, it reports positions
// and takes counted amounts as steps.
//
// Worker protocol:
// - The caller (the focuser panel, on the main thread) runs the commands, connect and disconnect.
// - While connected, the stepping thread waits at the run gate. A move command opens the gate;
//   then the thread runs one pass (one step of the continuous move and/or of the counted move),
//   reports focuserNotificationPosition with the new position, and sleeps 10 ms x (11 - 10 x
//   speed) of device time (QKTime): 10 ms at full speed, 110 ms at speed 0.
// - When a counted move takes its last step, the pass posts a job to the main thread that closes
//   the gate, unless a move issued in the meantime is still under way. stop closes the gate at
//   once and reports the position.
// - The pass runs under the focuser's lock (the worker control's mutex), and closing the gate
//   takes the same lock, so a close waits for a pass in progress and no pass starts at a closed
//   gate. Delegates are called without the focuser's lock, under a report lock that keeps the
//   reports in order; the panel hops to the main thread itself.
// - disconnect stops the stepping thread with a flag and joins it: no step happens after it
//   returns.
//
// Shared state: _speed, _move and _steps are atomics; their read-modify-write in a pass and in
// stop happens under the focuser's lock. simulatorFocusOffset is atomic.
//
// Create with std::make_shared: the stepping thread reaches the focuser through a weak pointer.

#include "DriverAPI/QKFocuser.h"
#include "DriverAPI/QKWorkerThread.h"

#include <atomic>
#include <functional>
#include <mutex>

class SIFocuser : public QKFocuser {
public:
    SIFocuser() = default;

    QString name() const override { return QStringLiteral("Focuser Simulator"); }
    QKFocuserType type() const override { return QKFocuserType::Timed; }

    // Speed as a fraction of full speed, from 0 (slowest) to 1 (fastest). Values outside are
    // clamped into that range; a value that is not a number is ignored.
    double speed() const override { return _speed; }
    void setSpeed(double speed) override;

    // simulatorFocusOffset.
    int64_t position() const override;
    // 20 degrees C, always known.
    std::optional<double> temperature() const override { return 20.0; }

    bool connect(QKFocuserDelegate *delegate) override;
    void disconnect() override;

    void moveIn() override;
    void moveOut() override;
    // Ends a move and reports the position; does nothing at rest.
    void stop() override;
    // Counted moves of `amount` steps (not checked: a negative amount moves the other way, 0
    // opens the gate without moving).
    void moveIn(int64_t amount) override;
    void moveOut(int64_t amount) override;

private:
    // One pass of the stepping thread, under the focuser's lock; the new position when it moved.
    std::optional<int64_t> pass();
    // Writes the motion, opens the gate and reports position none.
    void startMove(const std::function<void()> &setMotion);
    // The job a counted move posts when done: closes the gate when nothing moves any more.
    void closeGateAtRest();
    void reportPosition(std::optional<int64_t> position);

    std::atomic<double> _speed{1.0};
    std::atomic<int64_t> _move{0};  // per pass: -1 in, +1 out, 0 none
    std::atomic<int64_t> _steps{0}; // left in a counted move: negative in, positive out
    // Keeps position reports in the order of the passes and stops that made them: taken under the
    // focuser's lock and held, without it, while reporting. Recursive, so a delegate may call the
    // focuser from a report.
    std::recursive_mutex _reportLock;
    // Last, so it is destroyed first: its destructor stops the stepping thread before any other
    // member goes.
    QKWorkerThread _thread;
};
