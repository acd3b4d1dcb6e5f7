#pragma once
// Hand-overs of work between threads, and the process-wide time scale.
//
// Threads: the panels and every control live on the main thread (the thread that runs the
// QCoreApplication event loop). Devices, drivers, the sequencer and background jobs reach the
// panels only through dispatchMain(0, ...). Every wait in device, panel and kit code goes
// through QKTime, so tests can run device timelines faster by lowering the scale.

#include <chrono>
#include <functional>

// Runs `block` on the calling thread while holding the recursive lock that belongs to
// `lockObject` (found by its address). Nested calls on the same object from one thread do not
// block; locks of different objects are independent.
void synchronized(const void *lockObject, const std::function<void()> &block);

// Queues `block` to run once on the main thread no earlier than `afterSeconds` (scaled by
// QKTime::scale()) from now, and returns at once. Never runs the block inside the call, even on
// the main thread; blocks that fall due together run in the order they were queued. A negative
// or zero delay queues at once behind what is already queued.
void dispatchMain(double afterSeconds, std::function<void()> block);

// As dispatchMain, for a bound at which the caller gives up on a device or peer (a move's
// watchdog, a connection's time-out): `limitSeconds` is scaled by QKTime::limitFactor(), so a
// test that runs device time faster does not also shorten the time a device is given to answer.
void dispatchMainAtLimit(double limitSeconds, std::function<void()> block);

// Queues `block` on the shared low-priority background pool and returns at once. Blocks may
// run concurrently and in any order.
void dispatchBackground(std::function<void()> block);

// Waits up to `milliseconds` of real time for every background block to end; true when none is
// left. For the end of a program: a device's frame job still drawing with Qt when the application
// object goes crashes the exit.
bool waitBackgroundIdle(int milliseconds);

namespace QKTime {
// The process-wide time scale: 1.0 in the application; tests lower it to run device timelines
// faster. Every delay below is multiplied by it.
double scale();
void setScale(double scale);

// `seconds` of device time as a real duration under the current scale.
std::chrono::nanoseconds scaled(double seconds);

// The scale of give-up bounds: time-outs after which the code stops waiting for a device or a
// peer and says so. 1.0 in the application, and in tests unless a give-up is what the test is
// about: a test that lowers `scale()` to run its timelines faster leaves the bounds where only a
// hang reaches them, as a busy machine can delay any reply by far more than a scaled bound.
double limitScale();
void setLimitScale(double scale);

// The factor a give-up bound is multiplied by: the larger of the two scales, so a bound never
// runs out sooner than the device time it bounds (a test that slows device time slows its bounds).
double limitFactor();

// `seconds` of a give-up bound as a real duration (seconds * limitFactor()).
std::chrono::nanoseconds limit(double seconds);

// Blocks the calling thread for `seconds` of device time.
void sleep(double seconds);
} // namespace QKTime
