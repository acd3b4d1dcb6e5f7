// Thread helpers and the time scale (QKThread.h).
#include "Common/QKThread.h"

#include "QBTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {
bool onMainThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

TEST(DispatchMain, NeverRunsInsideTheCallOnTheMainThread) {
    bool ran = false;
    dispatchMain(0, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(waitUntil([&] { return ran; }));
}

TEST(DispatchMain, NegativeDelayBehavesAsZero) {
    std::vector<int> order;
    dispatchMain(0, [&] { order.push_back(1); });
    dispatchMain(-5, [&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(waitUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DispatchMain, RunsOnTheMainThreadInTheOrderEachThreadQueued) {
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::vector<int>> seen(threads);
    std::atomic<int> done{0};
    std::atomic<bool> offMain{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                dispatchMain(0, [&, t, i] {
                    if (!onMainThread())
                        offMain = true;
                    seen[t].push_back(i); // main thread only: no lock needed
                    ++done;
                });
        });
    for (auto &w : workers)
        w.join();
    ASSERT_TRUE(waitUntil([&] { return done == threads * perThread; }));
    EXPECT_FALSE(offMain);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(perThread));
        for (int i = 0; i < perThread; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(DispatchMain, BlockQueuedFromABlockRunsAfterIt) {
    std::vector<int> order;
    dispatchMain(0, [&] {
        dispatchMain(0, [&] { order.push_back(3); });
        order.push_back(1);
    });
    dispatchMain(0, [&] { order.push_back(2); });
    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A block queued with 0.5 s and one queued 0.1 s later with 0 s: the second runs first (here
// under a time scale of 0.2, so the timeline takes a fifth of the time).
TEST(DispatchMain, LaterZeroDelayBlockOvertakesAnEarlierDelayedOne) {
    // Real seconds: the 0.4 s between the two due times must outlast any stall of a loaded machine.
    TimeScale scale(1.0);
    std::vector<int> order;
    dispatchMain(0.5, [&] { order.push_back(1); });
    dispatchMain(0.1, [&] { dispatchMain(0, [&] { order.push_back(2); }); });
    ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(DispatchMain, DelaysAreScaledAndNeverEarly) {
    TimeScale scale(0.0002);
    QElapsedTimer clock;
    clock.start();
    qint64 ranAt = -1;
    // 200 ms of real time; unscaled, over a quarter of an hour, far beyond the wait's bound.
    dispatchMain(1000.0, [&] { ranAt = clock.elapsed(); });
    ASSERT_TRUE(waitUntil([&] { return ranAt >= 0; }, 60000));
    EXPECT_GE(ranAt, 200); // never early
}

TEST(DispatchMain, EqualDueTimesRunInQueueOrderAndEarlierDueFirst) {
    TimeScale scale(0.05);
    std::vector<int> order;
    dispatchMain(1.0, [&] { order.push_back(3); });
    dispatchMain(0.2, [&] { order.push_back(1); });
    dispatchMain(0.2, [&] { order.push_back(2); });
    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchMain, ZeroScaleRunsDelayedBlocksAtOnce) {
    TimeScale scale(0.0);
    bool ran = false;
    dispatchMain(3600, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(waitUntil([&] { return ran; }, 60000)); // not the hour it asks for
}

TEST(QKTime, ScaledAndSleep) {
    TimeScale scale(0.01);
    EXPECT_EQ(QKTime::scaled(2.0), std::chrono::milliseconds(20));
    EXPECT_EQ(QKTime::scaled(-1.0).count(), -10'000'000);
    QElapsedTimer clock;
    clock.start();
    QKTime::sleep(5.0); // 50 ms of real time
    EXPECT_GE(clock.elapsed(), 49);
    // Not the unscaled time: a sleep of an hour of device time returns (the test would hang).
    TimeScale faster(0.00001);
    QKTime::sleep(3600.0); // 36 ms of real time
}

TEST(QKTime, TimeScaleRestoresThePreviousScale) {
    const double before = QKTime::scale();
    {
        TimeScale scale(0.25);
        EXPECT_EQ(QKTime::scale(), 0.25);
    }
    EXPECT_EQ(QKTime::scale(), before);
}

// A give-up bound follows the larger of the two scales: device time run faster leaves it at real
// time, only a lower limit scale shortens it, and device time run slower slows it too.
TEST(QKTime, GiveUpBoundsFollowTheLargerOfTheTwoScales) {
    struct Case {
        double scale, limitScale, factor;
    };
    const Case cases[] = {{0.05, 1.0, 1.0}, {0.05, 0.01, 0.05}, {0.01, 0.05, 0.05}, {20.0, 1.0, 20.0}};
    const double scaleBefore = QKTime::scale(), limitBefore = QKTime::limitScale();
    for (const Case &c : cases) {
        TimeScale scale(c.scale);
        LimitScale limit(c.limitScale);
        EXPECT_DOUBLE_EQ(QKTime::limitFactor(), c.factor) << c.scale << " " << c.limitScale;
        EXPECT_NEAR(std::chrono::duration<double>(QKTime::limit(2.0)).count(), 2.0 * c.factor, 1e-6)
            << c.scale << " " << c.limitScale;
    }
    EXPECT_EQ(QKTime::scale(), scaleBefore);
    EXPECT_EQ(QKTime::limitScale(), limitBefore);
}

TEST(DispatchMainAtLimit, RunsAtTheLimitFactorAndNeverEarly) {
    // 200 ms and 400 ms of real time; at the limit scale of the application (1.0) the bound would
    // be over a quarter of an hour, far beyond the wait's ceiling.
    TimeScale scale(0.0002);
    LimitScale limit(0.0004);
    QElapsedTimer clock;
    clock.start();
    std::vector<int> order;
    qint64 boundAt = -1;
    dispatchMainAtLimit(1000.0, [&] {
        boundAt = clock.elapsed();
        order.push_back(2);
    });
    dispatchMain(1000.0, [&] { order.push_back(1); });
    ASSERT_TRUE(waitUntil([&] { return boundAt >= 0; }));
    EXPECT_GE(boundAt, 400); // never early
    // The device delay of the same length fell due first.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DispatchBackground, RunsOffTheMainThreadAndConcurrently) {
    // Two blocks that each wait for the other can only finish if they run at the same time.
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> finished{0};
    std::atomic<bool> onMain{false};
    for (int i = 0; i < 2; ++i)
        dispatchBackground([&] {
            if (onMainThread())
                onMain = true;
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 2; });
            if (arrived == 2)
                ++finished;
        });
    ASSERT_TRUE(waitUntil([&] { return finished == 2; }));
    EXPECT_FALSE(onMain);
}

TEST(DispatchBackground, HandsResultsToTheMainThread) {
    std::atomic<int> result{0};
    bool delivered = false;
    dispatchBackground([&] {
        result = 42;
        dispatchMain(0, [&] { delivered = onMainThread(); });
    });
    EXPECT_TRUE(waitUntil([&] { return delivered; }));
    EXPECT_EQ(result, 42);
}

TEST(Synchronized, NestedOnTheSameObjectDoesNotBlock) {
    int object = 0;
    bool inner = false;
    synchronized(&object, [&] { synchronized(&object, [&] { inner = true; }); });
    EXPECT_TRUE(inner);
}

TEST(Synchronized, ExcludesOtherThreadsOnTheSameObject) {
    int object = 0;
    long counter = 0; // guarded by the lock of `object`
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                synchronized(&object, [&] { ++counter; });
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(Synchronized, LocksOfDifferentObjectsAreIndependent) {
    // Thread A holds the lock of `a` while thread B takes and releases the lock of `b`.
    int a = 0, b = 0;
    std::atomic<bool> aHeld{false}, bDone{false};
    std::thread holder([&] {
        synchronized(&a, [&] {
            aHeld = true;
            for (int i = 0; i < 500 && !bDone; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
    });
    while (!aHeld)
        std::this_thread::yield();
    std::thread other([&] { synchronized(&b, [&] { bDone = true; }); });
    other.join();
    holder.join();
    EXPECT_TRUE(bDone);
}

TEST(Synchronized, ReleasesTheLockWhenTheBlockThrows) {
    int object = 0;
    EXPECT_THROW(synchronized(&object, [] { throw std::runtime_error("x"); }), std::runtime_error);
    std::atomic<bool> taken{false};
    std::thread other([&] { synchronized(&object, [&] { taken = true; }); });
    other.join();
    EXPECT_TRUE(taken);
}
} // namespace
