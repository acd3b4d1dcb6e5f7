#pragma once
// The checks of the tables of devices that stop answering. They assert what holds on any machine,
// however loaded:
// - no device call runs on the main thread: each emulator records the thread of every transfer or
//   library call it serves, and the test checks that none was the main thread (the main thread's
//   wall-clock gap is a benchmark figure, bench/bench_capture_stall.cpp);
// - the recorded moments come in their order: the report of an abort or a disconnect after the
//   call that asked for it (or after the end of the device call already under way that nothing
//   can cut), the device closed after the disconnect, and no device call after the close.
// How long each step took, in device seconds, is a figure the test logs and records
// (RecordProperty), never a bound: on a loaded machine the threads an abort passes through are
// scheduled late, which a bound in device time at real speed counts as seconds.
// The same checks run in the sanitizer builds.

#include "QBTestSupport.h"

#include "Common/QKThread.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using StallClock = std::chrono::steady_clock;

// The stall tables' time scale: device time runs at real time, so the logged figures read as
// seconds (a quiet machine ends each step well within one).
constexpr double kStallTimeScale = 1.0;

// Device seconds from `from` to `to`, under the process time scale.
inline double deviceSecondsBetween(StallClock::time_point from, StallClock::time_point to) {
    return std::chrono::duration<double>(to - from).count() / std::max(QKTime::scale(), 1e-9);
}

// Seconds of a give-up bound from `from` to `to`, under the process limit factor: the measure of
// when a time-out came, which QKTime::limit scales rather than the device time scale.
inline double limitSecondsBetween(StallClock::time_point from, StallClock::time_point to) {
    return std::chrono::duration<double>(to - from).count() / std::max(QKTime::limitFactor(), 1e-9);
}

// Logs and records how long a step took, in device seconds (a figure, not a bound).
inline void reportStallFigure(const char *what, double deviceSeconds) {
    std::fprintf(stderr, "stall figure: %s took %.3f device seconds\n", what, deviceSeconds);
    std::string key = std::string("deviceSeconds_") + what;
    std::replace(key.begin(), key.end(), ' ', '_');
    ::testing::Test::RecordProperty(key, std::to_string(deviceSeconds));
}

// Checks that `ended` (a recorded moment) came, and not before `asked` (the call it answers);
// logs the device seconds to it as the step's figure, counted from `countedFrom` when given (the
// end of a device call under way that nothing cuts) and otherwise from `asked`.
inline void expectEndedAfter(const char *what, StallClock::time_point asked,
                             std::optional<StallClock::time_point> ended, const QStringList &seen,
                             std::optional<StallClock::time_point> countedFrom = std::nullopt) {
    ASSERT_TRUE(ended) << what << " never ended: " << seen.join(" | ").toStdString();
    EXPECT_GE(*ended, asked) << what
                             << " came before the call it answers: " << seen.join(" | ").toStdString();
    reportStallFigure(what, deviceSecondsBetween(std::max(asked, countedFrom.value_or(asked)), *ended));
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
