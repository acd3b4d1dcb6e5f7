/*
 * Runs each lane's tasks one at a time through a shared State. post queues a task and, only when
 * no runner is active, marks the lane running and dispatches State::run to the background queue,
 * which then works through tasks until none are left. A process-wide count of busy lanes goes up
 * once for each runner started and down when it finishes, and waitAllIdle waits on it.
 */
#include "DriverAPI/QKDeviceLane.h"

#include "Common/QKThread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {
// Lanes with work, process-wide, for waitAllIdle.
std::mutex laneCountLock;
std::condition_variable laneCountIdle;
int laneCountBusy = 0;

// Wakes waitAllIdle only when the last busy lane has finished.
void laneCountChange(int delta) {
    std::lock_guard guard(laneCountLock);
    laneCountBusy += delta;
    if (laneCountBusy == 0)
        laneCountIdle.notify_all();
}
} // namespace

struct QKDeviceLane::State {
    mutable std::mutex lock; // guards the two below
    std::deque<std::function<void()>> tasks;
    bool running = false;

    // The state comes by shared pointer so it outlives a lane destroyed by a task. Tasks run
    // without the lock held, so a task may post to its own lane.
    static void run(const std::shared_ptr<State> &state) {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard guard(state->lock);
                if (state->tasks.empty()) {
                    state->running = false;
                    break;
                }
                task = std::move(state->tasks.front());
                state->tasks.pop_front();
            }
            task();
            // Dropped here, outside the lock: it may hold the device's last reference.
            task = nullptr;
        }
        laneCountChange(-1);
    }
};

QKDeviceLane::QKDeviceLane() : _state(std::make_shared<State>()) {}

QKDeviceLane::~QKDeviceLane() = default;

void QKDeviceLane::post(std::function<void()> task) {
    {
        std::lock_guard guard(_state->lock);
        _state->tasks.push_back(std::move(task));
        // A runner is already active and will pick this task up, so the busy count is left as it
        // is.
        if (_state->running)
            return;
        _state->running = true;
    }
    laneCountChange(1);
    dispatchBackground([state = _state] { State::run(state); });
}

bool QKDeviceLane::busy() const {
    std::lock_guard guard(_state->lock);
    return _state->running;
}

bool QKDeviceLane::waitAllIdle(double seconds) {
    std::unique_lock lock(laneCountLock);
    return laneCountIdle.wait_for(lock, std::chrono::duration<double>(seconds),
                                  [] { return laneCountBusy == 0; });
}
