#pragma once
// The checks of the tables of devices that stop answering: a panel's call returns at once (the
// main thread keeps beating while it runs), and the call meant to end a wait ends it in time.
// Sanitizer builds check the same steps without the time bounds.

#include "QBTestSupport.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <functional>

// The longest the main thread may go without a beat during a panel's call.
constexpr qint64 kStallMainThreadBoundMs = 50;

// Runs a panel's call and checks that the main thread never stalled through it.
inline void expectCallReturnsAtOnce(MainThreadHeartbeat &heartbeat, const char *what,
                                    const std::function<void()> &action) {
    heartbeat.reset();
    action();
    const qint64 stall = heartbeat.longestStallMs();
    if (kStallBoundsChecked) {
        EXPECT_LT(stall, kStallMainThreadBoundMs) << what;
    }
    processEventsFor(20);
}

// Waits up to `waitMs` for `ended`, which must come within `boundMs` where bounds are checked;
// `seen` is what the test has seen so far, for the failure's message.
inline void expectEndsWithin(const char *what, qint64 boundMs, int waitMs, const std::function<bool()> &ended,
                             const QStringList &seen) {
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(waitUntil(ended, waitMs)) << what << ": " << seen.join(" | ").toStdString();
    if (kStallBoundsChecked) {
        EXPECT_LT(elapsed.elapsed(), boundMs) << what;
    }
}
