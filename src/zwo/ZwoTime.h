#pragma once
// The kit's one time helper. Every sleep, timed wait, time-out and millisecond tick of the kit goes
// through it, so that one process-wide scale (1.0 = real time) runs the kit's timelines faster in tests.
// Times given to and returned by these functions are device time (what the camera would see);
// the scale turns them into real time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zwo {

double timeScale();
void setTimeScale(double scale); // ignored for scale <= 0

// Sleeps `ms` milliseconds of device time.
void sleepMs(double ms);

// A steady millisecond tick in device time (never jumps with the time of day).
uint64_t tickMs();

// Real-time span for `ms` of device time, for libusb time-outs and condition-variable waits.
std::chrono::steady_clock::duration scaled(double ms);
unsigned scaledTimeoutMs(unsigned ms); // at least 1 ms for a non-zero time-out; 0 stays 0

// Waits on `cv` until `pred` holds or `ms` of device time pass; true when `pred` held.
template <typename Pred>
bool waitFor(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, double ms, Pred pred) {
    return cv.wait_until(lock, std::chrono::steady_clock::now() + scaled(ms), pred);
}

} // namespace zwo
