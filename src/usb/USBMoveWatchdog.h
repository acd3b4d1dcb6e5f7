#pragma once
// USBMoveWatchdog: bounds a device move whose end the device must report (a filter wheel turning
// to a slot). Each move gets a time of a few seconds per slot step, a give-up bound (scaled as
// QKTime::limit, not as device time); when the move has not ended by then, the watchdog calls the family's
// handler once on the main thread, which reports the failure and stops polling. A later move or finish()
// disarms the earlier one.
//
// Threads: main thread only (the HID families run there).

#include <cstdint>
#include <functional>
#include <memory>

class USBMoveWatchdog {
public:
    // Seconds allowed per slot step (a give-up bound: QKTime::limitFactor() applies).
    static constexpr double kSecondsPerStep = 5.0;

    // Starts timing a move of `steps` slot steps (at least 1); `timedOut` runs if it does not end.
    void start(int steps, std::function<void()> timedOut);
    // The move ended (reached, or the device was disconnected).
    void finish();
    // A move is being timed and has not timed out.
    bool running() const { return _state->running; }

    // The steps of a move from `from` to `to` on a wheel of `count` slots when the wheel may turn
    // either way round: the longer of the two ways (at least 1).
    static int wheelSteps(int from, int to, int count);

private:
    struct State {
        uint64_t move = 0;
        bool running = false;
    };
    // Shared with the pending time-out blocks, which may outlive the watchdog.
    std::shared_ptr<State> _state = std::make_shared<State>();
};
