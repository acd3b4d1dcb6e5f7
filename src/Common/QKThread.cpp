#include "Common/QKThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLoggingCategory>
#include <QObject>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

Q_LOGGING_CATEGORY(lcThread, "quillbarrow.thread")

// ---------------------------------------------------------------------------------------------
// QKTime

namespace {
std::atomic<double> timeScale{1.0};
std::atomic<double> giveUpScale{1.0};

// seconds * factor as a count of nanoseconds, cut toward zero and clamped to the 64-bit range.
std::chrono::nanoseconds toNanoseconds(double seconds) {
    const double ns = seconds * 1'000'000'000.0;
    if (std::isnan(ns))
        return std::chrono::nanoseconds(0);
    if (ns >= 9.2e18)
        return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
    if (ns <= -9.2e18)
        return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// A scale is a finite factor of zero or more; anything else is ignored with a warning.
void storeScale(std::atomic<double> &into, double scale, const char *setter) {
    if (!(scale >= 0.0) || std::isinf(scale)) {
        qCWarning(lcThread, "QKTime::%s: ignoring scale %g", setter, scale);
        return;
    }
    into.store(scale, std::memory_order_relaxed);
}
} // namespace

namespace QKTime {
double scale() {
    return timeScale.load(std::memory_order_relaxed);
}

void setScale(double scale) {
    storeScale(timeScale, scale, "setScale");
}

std::chrono::nanoseconds scaled(double seconds) {
    return toNanoseconds(seconds * scale());
}

double limitScale() {
    return giveUpScale.load(std::memory_order_relaxed);
}

void setLimitScale(double scale) {
    storeScale(giveUpScale, scale, "setLimitScale");
}

double limitFactor() {
    return std::max(scale(), limitScale());
}

std::chrono::nanoseconds limit(double seconds) {
    return toNanoseconds(seconds * limitFactor());
}

void sleep(double seconds) {
    const auto duration = scaled(seconds);
    if (duration.count() > 0)
        std::this_thread::sleep_for(duration);
}
} // namespace QKTime

// ---------------------------------------------------------------------------------------------
// synchronized
//
// The per-object locks live in one table keyed by the object's address: an entry holds a recursive
// mutex and the number of threads that use it (holding or waiting); the entry is removed when that
// number drops to zero, so the table only holds the locks in use. A table (not a fixed array of
// striped mutexes) keeps the locks of different objects independent: two objects never share a
// lock, so no lock order of the program can deadlock through a shared stripe. `tableMutex` guards
// the table only and is never held while a block runs.

namespace {
struct ObjectLock {
    std::recursive_mutex mutex;
    int users = 0;
};

std::mutex tableMutex;
std::unordered_map<const void *, std::unique_ptr<ObjectLock>> &lockTable() {
    static auto *table = new std::unordered_map<const void *, std::unique_ptr<ObjectLock>>();
    return *table; // never freed: usable until the very end of the process
}

class ObjectLockGuard {
public:
    explicit ObjectLockGuard(const void *object) : object_(object) {
        {
            std::lock_guard<std::mutex> guard(tableMutex);
            auto &slot = lockTable()[object];
            if (!slot)
                slot = std::make_unique<ObjectLock>();
            lock_ = slot.get();
            ++lock_->users;
        }
        lock_->mutex.lock();
    }
    ~ObjectLockGuard() {
        lock_->mutex.unlock();
        std::lock_guard<std::mutex> guard(tableMutex);
        if (--lock_->users == 0)
            lockTable().erase(object_);
    }
    ObjectLockGuard(const ObjectLockGuard &) = delete;
    ObjectLockGuard &operator=(const ObjectLockGuard &) = delete;

private:
    const void *object_;
    ObjectLock *lock_ = nullptr;
};
} // namespace

void synchronized(const void *lockObject, const std::function<void()> &block) {
    ObjectLockGuard guard(lockObject);
    if (block)
        block();
}

// ---------------------------------------------------------------------------------------------
// dispatchMain
//
// Queued blocks wait in one table ordered by (due time on the steady clock, queue number). A
// dispatcher object that lives on the main thread (the QCoreApplication's thread) runs the blocks
// that are due, one at a time, and arms a precise single-shot timer for the next due time. Any thread
// wakes it by posting an event, so a block never runs inside dispatchMain itself.

namespace {
using Clock = std::chrono::steady_clock;

class MainDispatcher : public QObject {
public:
    static MainDispatcher *instance();

    void enqueue(Clock::time_point due, std::function<void()> block) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            const auto key = std::make_pair(due, nextNumber_++);
            queue_.emplace(key, std::move(block));
            // Wake the main thread when the new block is the earliest and no wake-up is pending.
            if (queue_.begin()->first == key && !wakePending_) {
                wakePending_ = true;
                wake = true;
            }
        }
        if (wake)
            QCoreApplication::postEvent(this, new QEvent(wakeEventType()));
    }

protected:
    // Wake-up events are the only events of a user type posted to the dispatcher. The event itself
    // is never read here: everything handed over goes through mutex_, where ThreadSanitizer sees it,
    // not through Qt's event queue, whose locks it cannot see.
    void customEvent(QEvent *) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            wakePending_ = false;
        }
        runDue();
    }

private:
    MainDispatcher() {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { runDue(); });
    }

    static QEvent::Type wakeEventType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    // Runs the blocks due now, in order. Blocks queued while this runs wait for the next turn of the
    // event loop, so a block that queues another one cannot starve the loop.
    void runDue() {
        const auto now = Clock::now();
        std::uint64_t limit;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            limit = nextNumber_;
        }
        for (;;) {
            std::function<void()> block;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                auto first = queue_.begin();
                if (first == queue_.end() || first->first.first > now)
                    break;
                if (first->first.second >= limit) {
                    // Queued during this run: finish it in a later turn of the loop.
                    if (!wakePending_) {
                        wakePending_ = true;
                        QCoreApplication::postEvent(this, new QEvent(wakeEventType()));
                    }
                    break;
                }
                block = std::move(first->second);
                queue_.erase(first);
            }
            if (block)
                block();
        }
        rearm();
    }

    void rearm() {
        Clock::time_point next;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (queue_.empty()) {
                timer_.stop();
                return;
            }
            next = queue_.begin()->first.first;
        }
        const auto remaining = next - Clock::now();
        // Whole milliseconds, rounded up, so the timer never fires before the due time.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
        const int interval = ms <= 0 ? 0
                                     : (ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                             : static_cast<int>(ms));
        timer_.start(interval);
    }

    std::mutex mutex_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> queue_;
    std::uint64_t nextNumber_ = 0;
    bool wakePending_ = false;
    QTimer timer_; // main thread only
};

MainDispatcher *MainDispatcher::instance() {
    static std::once_flag once;
    static MainDispatcher *dispatcher = nullptr; // never deleted: blocks may be queued until the end
    std::call_once(once, [] {
        auto *app = QCoreApplication::instance();
        if (!app)
            qFatal("dispatchMain: no QCoreApplication: create the application object first");
        dispatcher = new MainDispatcher();
        if (dispatcher->thread() != app->thread()) {
            dispatcher->timer_.moveToThread(app->thread());
            dispatcher->moveToThread(app->thread());
        }
    });
    return dispatcher;
}

// The dispatcher is made on the main thread as the application object is created, so it never
// starts life on a device thread that happens to queue the first block and is then handed over.
void makeMainDispatcher() {
    MainDispatcher::instance();
}
Q_COREAPP_STARTUP_FUNCTION(makeMainDispatcher)
} // namespace

namespace {
void dispatchMainAfter(std::chrono::nanoseconds delay, std::function<void()> block) {
    const auto now = Clock::now();
    Clock::time_point due = now;
    if (delay.count() > 0) {
        // Saturate instead of overflowing the clock.
        const auto room = Clock::time_point::max() - now;
        due = delay >= room ? Clock::time_point::max()
                            : now + std::chrono::duration_cast<Clock::duration>(delay);
    }
    MainDispatcher::instance()->enqueue(due, std::move(block));
}
} // namespace

void dispatchMain(double afterSeconds, std::function<void()> block) {
    dispatchMainAfter(QKTime::scaled(afterSeconds), std::move(block));
}

void dispatchMainAtLimit(double limitSeconds, std::function<void()> block) {
    dispatchMainAfter(QKTime::limit(limitSeconds), std::move(block));
}

// ---------------------------------------------------------------------------------------------
// dispatchBackground
//
// One QThreadPool of its own, asking for the lowest priority (which Linux ignores for ordinary
// threads; a nice value would do, but it is inherited, and blocks start device threads that must
// not run below the rest). It grows up to 64 threads so that blocks that wait (exposure
// count-downs, delays) do not hold up later blocks, like the platform's global concurrent queue;
// idle threads expire after 30 s.

namespace {
QThreadPool *backgroundPool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool(); // never deleted: blocks may run until the end of the process
        p->setObjectName(QStringLiteral("dispatchBackground"));
        p->setMaxThreadCount(64);
        p->setExpiryTimeout(30000);
        p->setThreadPriority(QThread::LowestPriority);
        return p;
    }();
    return pool;
}

// Blocks waiting for a pool thread, oldest first. The pool hands its work over under futex-based
// locks that ThreadSanitizer cannot see, so nothing the caller made may travel inside the
// runnable itself (not even a pointer in its capture): every block passes through this queue,
// under a std::mutex, and each runnable, which captures nothing, takes the oldest block. Never
// destroyed, like the pool.
struct BackgroundQueue {
    std::mutex lock;
    std::deque<std::function<void()>> blocks;
};

BackgroundQueue &backgroundQueue() {
    static BackgroundQueue *queue = new BackgroundQueue();
    return *queue;
}

void runOldestBackgroundBlock() {
    BackgroundQueue &queue = backgroundQueue();
    std::function<void()> run;
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        if (queue.blocks.empty())
            return;
        run = std::move(queue.blocks.front());
        queue.blocks.pop_front();
    }
    run();
}
} // namespace

void dispatchBackground(std::function<void()> block) {
    if (!block)
        return;
    {
        BackgroundQueue &queue = backgroundQueue();
        std::lock_guard<std::mutex> guard(queue.lock);
        queue.blocks.push_back(std::move(block));
    }
    // One runnable per block, so every block runs as soon as a pool thread is free.
    backgroundPool()->start(&runOldestBackgroundBlock);
}

bool waitBackgroundIdle(int milliseconds) {
    return backgroundPool()->waitForDone(milliseconds);
}
