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

// Blocks the calling thread for `seconds` of device time.
void sleep(double seconds);
} // namespace QKTime
