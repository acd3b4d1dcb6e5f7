#pragma once
// The kit's one time helper. Every sleep, timed wait, time-out and millisecond tick of the kit goes
// through it, so that one process-wide scale (1.0 = real time) runs the kit's timelines faster in tests.
// Times given to and returned by these functions are device time (what the camera would see);
// the scale turns them into real time.
//
// Give-up bounds (a USB transfer's time-out, a frame's or an erase's deadline: the time after which
// the kit stops waiting for the camera and fails the call) have a scale of their own, so that a test
// running device time faster does not also shorten the time a camera is given to answer: a busy
// machine can delay any reply by far more than a scaled bound.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zwo {

double timeScale();
void setTimeScale(double scale); // ignored for scale <= 0

// The scale of give-up bounds: 1.0 (real time) unless a test whose subject is a give-up lowers it.
double limitScale();
void setLimitScale(double scale); // ignored for scale <= 0

// The factor a give-up bound is multiplied by: the larger of the two scales, so a bound never runs
// out sooner than the device time it bounds.
double limitFactor();

// Sleeps `ms` milliseconds of device time.
void sleepMs(double ms);

// A steady millisecond tick in device time (never jumps with the time of day).
uint64_t tickMs();

// Real-time span for `ms` of device time, for the periods and device durations of libusb event
// polls and condition-variable waits (give-up bounds use the limit functions below).
std::chrono::steady_clock::duration scaled(double ms);
unsigned scaledTimeoutMs(unsigned ms); // at least 1 ms for a non-zero time-out; 0 stays 0

// Real-time span and libusb time-out for a give-up bound of `ms` (scaled by limitFactor()).
std::chrono::steady_clock::duration limitScaled(double ms);
unsigned limitTimeoutMs(unsigned ms); // at least 1 ms for a non-zero time-out; 0 stays 0

// The moment a give-up bound of `ms` started now runs out.
inline std::chrono::steady_clock::time_point limitDeadline(double ms) {
    return std::chrono::steady_clock::now() + limitScaled(ms);
}

// Waits on `cv` until `pred` holds or `ms` of device time pass; true when `pred` held.
template <typename Pred>
bool waitFor(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, double ms, Pred pred) {
    return cv.wait_until(lock, std::chrono::steady_clock::now() + scaled(ms), pred);
}

// As waitFor, for a give-up bound: `ms` is scaled by limitFactor().
template <typename Pred>
bool waitForAtLimit(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, double ms, Pred pred) {
    return cv.wait_until(lock, limitDeadline(ms), pred);
}

} // namespace zwo
