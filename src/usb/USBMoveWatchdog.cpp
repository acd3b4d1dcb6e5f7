#include "usb/USBMoveWatchdog.h"

#include "Common/QKThread.h"

#include <algorithm>
#include <cstdlib>

void USBMoveWatchdog::start(int steps, std::function<void()> timedOut) {
    const uint64_t move = ++_state->move;
    _state->running = true;
    // The watchdog may be gone when the time comes: the block holds only the shared state, and
    // the handler is the family's (which holds its device weakly).
    dispatchMainAtLimit(kSecondsPerStep * std::max(steps, 1),
                        [state = _state, move, timedOut = std::move(timedOut)] {
                            if (state->move != move || !state->running)
                                return;
                            state->running = false;
                            timedOut();
                        });
}

void USBMoveWatchdog::finish() {
    ++_state->move;
    _state->running = false;
}

int USBMoveWatchdog::wheelSteps(int from, int to, int count) {
    const int direct = std::abs(to - from);
    const int around = count > 0 ? std::max(count - direct, 0) : 0;
    return std::max({direct, around, 1});
}
