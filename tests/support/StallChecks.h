#pragma once
// The checks of the tables of devices that stop answering. They assert what holds on any machine,
// however loaded:
// - no device call runs on the main thread: each emulator records the thread of every transfer or
//   library call it serves, and the test checks that none was the main thread (the main thread's
//   wall-clock gap is a benchmark figure, bench/bench_capture_stall.cpp);
// - abort and disconnect end within a second of device time (the process time scale), measured
//   between recorded moments: from the call that should end the step, or from the end of the
//   device call already under way that nothing can cut, to the report or call that ends it.
// The same checks run in the sanitizer builds.

#include "QBTestSupport.h"

#include "Common/QKThread.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

using StallClock = std::chrono::steady_clock;

// The longest an abort or a disconnect may take, in device seconds.
constexpr double kStallEndDeviceSeconds = 1.0;

// The stall tables' time scale: device time runs at real time. The bound is a second of device
// time, and a loaded machine (two processors running four test programs, or a sanitizer build)
// takes a few hundred milliseconds just to schedule the threads an abort or a disconnect passes
// through; at a faster device time that alone would run the bound out.
constexpr double kStallTimeScale = 1.0;

// Device seconds from `from` to `to`, under the process time scale.
inline double deviceSecondsBetween(StallClock::time_point from, StallClock::time_point to) {
    return std::chrono::duration<double>(to - from).count() / std::max(QKTime::scale(), 1e-9);
}

// Checks that `ended` (a recorded moment) came within a second of device time after `from`.
inline void expectEndedInADeviceSecond(const char *what, StallClock::time_point from,
                                       std::optional<StallClock::time_point> ended, const QStringList &seen) {
    ASSERT_TRUE(ended) << what << " never ended: " << seen.join(" | ").toStdString();
    EXPECT_LE(deviceSecondsBetween(from, *ended), kStallEndDeviceSeconds)
        << what << ": " << seen.join(" | ").toStdString();
}

// Checks that none of the threads the emulator served was the main thread; `what` names the
// calls. Called from the test's body, which runs on the main thread.
inline void expectNoneOnMainThread(const std::vector<std::thread::id> &threads, const char *what) {
    const std::thread::id main = std::this_thread::get_id();
    const auto onMain = std::count(threads.begin(), threads.end(), main);
    EXPECT_EQ(onMain, 0) << onMain << " of " << threads.size() << " " << what << " ran on the main thread";
}

// A panel's call: run from the main thread (whose calls into the device the emulator's thread
// records show), then the main thread processes what the call queued.
inline void panelCall(const std::function<void()> &action) {
    action();
    processEventsFor(20);
}
