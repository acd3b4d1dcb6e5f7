// The parallel loop (QKParallel.h): every index exactly once, whatever the thread count, also
// when loops nest, run from several threads at once or throw.
#include "Common/QKParallel.h"

#include "QBTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Counts how often each index of [0, count) was visited, checking that ranges are well formed.
std::vector<int> visits(int64_t count,
                        const std::function<void(const std::function<void(int64_t, int64_t)> &)> &loop) {
    std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
    loop([&](int64_t begin, int64_t end) {
        EXPECT_LE(0, begin);
        EXPECT_LT(begin, end);
        EXPECT_LE(end, count);
        for (int64_t i = begin; i < end; ++i)
            seen[static_cast<size_t>(i)].fetch_add(1);
    });
    std::vector<int> result;
    for (const auto &s : seen)
        result.push_back(s.load());
    return result;
}

TEST(ParallelLoop, CoversEveryIndexOnceForAnyThreadCountAndSize) {
    for (int threads : {1, 2, 3, 8}) {
        ParallelThreads scope(threads);
        EXPECT_EQ(QKParallel::threadCount(), threads);
        for (int64_t count : {1, 2, 7, 1000, 100003}) {
            for (int64_t grain : {1, 64, 100000}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " by " << grain);
                EXPECT_EQ(visits(count, [&](auto body) { QKParallel::forEachRange(count, grain, body); }),
                          std::vector<int>(size_t(count), 1));
            }
            for (int64_t pieces : {1, 3, 8, 200000}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " in " << pieces);
                int64_t ranges = 0;
                std::mutex lock;
                EXPECT_EQ(visits(count,
                                 [&](auto body) {
                                     QKParallel::forEachPiece(
                                         count, pieces, [&](int64_t piece, int64_t b, int64_t e) {
                                             EXPECT_EQ(b, count * piece / std::min(count, pieces));
                                             {
                                                 std::lock_guard guard(lock);
                                                 ++ranges;
                                             }
                                             body(b, e);
                                         });
                                 }),
                          std::vector<int>(size_t(count), 1));
                EXPECT_EQ(ranges, std::min(count, pieces));
            }
        }
    }
    QKParallel::forEachRange(0, 1, [](int64_t, int64_t) { FAIL() << "an empty loop runs nothing"; });
}

TEST(ParallelLoop, NestedAndConcurrentLoopsRunEveryIndex) {
    ParallelThreads scope(4);
    // A loop inside a range runs on that range's thread.
    std::atomic<int64_t> inner{0};
    QKParallel::forEachRange(16, 1, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            QKParallel::forEachRange(100, 1, [&](int64_t b, int64_t e) { inner += e - b; });
    });
    EXPECT_EQ(inner.load(), 1600);

    // Loops from several threads at once: one has the pool, the others run on their own thread.
    std::vector<std::thread> callers;
    std::atomic<int64_t> total{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                QKParallel::forEachRange(1000, 10, [&](int64_t b, int64_t e) { total += e - b; });
        });
    }
    for (std::thread &caller : callers)
        caller.join();
    EXPECT_EQ(total.load(), 4 * 50 * 1000);
}

TEST(ParallelLoop, AnExceptionReachesTheCallerAfterEveryRangeHasRun) {
    ParallelThreads scope(3);
    std::atomic<int64_t> done{0};
    EXPECT_THROW(QKParallel::forEachPiece(30, 30,
                                          [&](int64_t, int64_t begin, int64_t end) {
                                              done += end - begin;
                                              if (begin == 5)
                                                  throw std::runtime_error("range failed");
                                          }),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 30);
    // The pool is free again afterwards.
    std::atomic<int64_t> after{0};
    QKParallel::forEachRange(1000, 1, [&](int64_t b, int64_t e) { after += e - b; });
    EXPECT_EQ(after.load(), 1000);
}

// Threads of this process, from /proc.
int threadsOfProcess() {
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

TEST(ParallelLoop, LoweringTheThreadCountEndsTheWorkersBeyondIt) {
    ParallelThreads one(1);
    // A sanitizer's runtime starts a thread of its own with the first new thread: let it start
    // before counting.
    std::thread([] {}).join();
    const int alone = threadsOfProcess();
    {
        ParallelThreads four(4);
        QKParallel::forEachPiece(4, 4, [](int64_t, int64_t, int64_t) {});
        EXPECT_EQ(threadsOfProcess(), alone + 3);
        QKParallel::setThreadCount(2);
        EXPECT_EQ(threadsOfProcess(), alone + 1);
    }
    EXPECT_EQ(threadsOfProcess(), alone);
}

#if defined(__linux__)
// The workers run at the caller's priority: at a higher nice value they got so little of a busy
// machine's cores that the loops slowed down several times.
TEST(ParallelLoop, WorkersRunAtTheCallersPriority) {
    ParallelThreads scope(4);
    const pid_t caller = gettid();
    const int callerNice = getpriority(PRIO_PROCESS, id_t(caller));
    std::mutex lock;
    std::map<pid_t, int> niceOf;
    // Enough slow pieces that the workers take some of them.
    QKParallel::forEachRange(64, 1, [&](int64_t, int64_t) {
        const pid_t self = gettid();
        const int nice = getpriority(PRIO_PROCESS, id_t(self));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard guard(lock);
        niceOf[self] = nice;
    });
    EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(caller)), callerNice);
    int workers = 0;
    for (const auto &[thread, nice] : niceOf) {
        if (thread == caller) {
            EXPECT_EQ(nice, callerNice);
            continue;
        }
        ++workers;
        EXPECT_EQ(nice, callerNice) << "worker " << thread;
    }
    EXPECT_GT(workers, 0);
}
#endif

TEST(ParallelLoop, ThreadCountZeroMeansTheMachinesThreads) {
    ParallelThreads scope(0);
    EXPECT_EQ(QKParallel::threadCount(), int(std::max(1u, std::thread::hardware_concurrency())));
}

} // namespace
