#pragma once
// QKDeviceLane: the calls a panel makes on a device (connect, disconnect, abort, cooler, gain,
// gamma, filter) run here, one after the other in the order made, on the shared background queue,
// so the caller (the main thread) never waits for a device that is slow or stops answering.
// Results come back through the device's delegate, as they always do.
//
// A task keeps its device alive (it captures a shared pointer), so a device is never destroyed
// while one of its tasks runs. The lane's own state is shared with the runner, so the task that
// drops the device's last reference may destroy the lane itself.
//
// Threads: post from any thread; a task never waits for a later task of its own lane.

#include <functional>
#include <memory>

class QKDeviceLane {
public:
    QKDeviceLane();
    ~QKDeviceLane();
    QKDeviceLane(const QKDeviceLane &) = delete;
    QKDeviceLane &operator=(const QKDeviceLane &) = delete;

    // Runs `task` after every task posted before it.
    void post(std::function<void()> task);
    // True while a task of this lane is queued or runs.
    bool busy() const;

    // Waits up to `seconds` of real time until no lane of the process has a task; false when
    // one still runs then. The application calls it once its panels have disconnected, so no
    // device call is left running while the process ends.
    static bool waitAllIdle(double seconds);

    struct State;

private:
    std::shared_ptr<State> _state;
};
