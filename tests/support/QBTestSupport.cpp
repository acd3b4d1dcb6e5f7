/*
 * Implements the shared test helpers: waits that process main-thread events until a predicate
 * holds or a time passes, a main-thread stall meter, and scope guards for process-wide state. Each
 * guard records the previous value in its constructor before changing it and puts it back in its
 * destructor: the settings store file, HOME and TMPDIR, the file size limit with its signal
 * handling, and the parallel thread count.
 */
#include "QBTestSupport.h"

#include "Common/QKParallel.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <csignal>
#include <thread>

#include <cstdlib>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QB_TEST_ASAN 1
#endif
#ifdef QB_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

void purgeSanitizerAllocator() {
#ifdef QB_TEST_ASAN
    __sanitizer_purge_allocator();
#endif
}

// The predicate is checked before the deadline, so one that already holds succeeds even with a
// zero timeout.
bool waitUntil(const std::function<bool()> &pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (pred())
            return true;
        if (deadline.hasExpired())
            return false;
        // Sleeps in the event dispatcher until an event arrives (or 10 ms pass, so a predicate that
        // changes without an event, e.g. an atomic set by another thread, is still seen promptly).
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                        static_cast<int>(std::min<qint64>(10, deadline.remainingTime())));
        // Runs pending deleteLater deletions, so objects a test released are destroyed while it
        // waits.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

MainThreadHeartbeat::MainThreadHeartbeat() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout,
                     [this] { longest_ = std::max(longest_, sinceBeat_.restart()); });
    reset();
    timer_.start();
}

void MainThreadHeartbeat::reset() {
    longest_ = 0;
    sinceBeat_.start();
}

qint64 MainThreadHeartbeat::longestStallMs() const {
    // Counts a stall still in progress: with a longest gap of 3 ms and the last beat 120 ms ago,
    // the result is 120.
    return std::max(longest_, sinceBeat_.elapsed());
}

void processEventsFor(int milliseconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    // Never returns early, even when events stop arriving.
    while (elapsed.elapsed() < milliseconds)
        QCoreApplication::processEvents(
            QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
            static_cast<int>(std::max<qint64>(1, milliseconds - elapsed.elapsed())));
}

// dir_ is declared first, so the folder exists before the store moves into it, and the old file is
// read before setStoreFile replaces it.
TemporarySettings::TemporarySettings() : previousFile_(standardDefaults().storeFile()) {
    standardDefaults().setStoreFile(QDir(dir_.path()).filePath(QStringLiteral("settings.ini")));
}

TemporarySettings::~TemporarySettings() {
    // Runs before dir_ is destroyed, so the store never points at a removed folder.
    standardDefaults().setStoreFile(previousFile_);
}

QString TemporarySettings::file() const {
    return standardDefaults().storeFile();
}

PrivateHome::PrivateHome() {
    // Plain POSIX calls: this runs before Qt has read the environment.
    const char *base = std::getenv("TMPDIR");
    QByteArray pattern = QByteArray(base && *base ? base : "/tmp") + "/qb-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; on failure the environment stays untouched and the
    // destructor removes nothing.
    if (!::mkdtemp(pattern.data()))
        return;
    root_ = pattern;
    const QByteArray home = root_ + "/home", tmp = root_ + "/tmp";
    ::mkdir(home.constData(), 0700);
    ::mkdir(tmp.constData(), 0700);
    const QByteArray runtime = root_ + "/run";
    ::mkdir(runtime.constData(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
    ::setenv("HOME", home.constData(), 1);
    ::setenv("TMPDIR", tmp.constData(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
}

PrivateHome::~PrivateHome() {
    if (!root_.isEmpty())
        QDir(QString::fromLocal8Bit(root_)).removeRecursively();
}

int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    // hardware_concurrency may return 0, hence the floor of 1.
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

FileSizeLimit::FileSizeLimit(unsigned long long bytes) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    previousLimit_ = limit.rlim_cur;
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Clamped to the hard limit, which an unprivileged process cannot raise.
    limit.rlim_cur = std::min<rlim_t>(bytes, limit.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = previousLimit_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previousHandler_);
}

ParallelThreads::ParallelThreads(int count) : previous_(QKParallel::threadCount()) {
    QKParallel::setThreadCount(count);
}

ParallelThreads::~ParallelThreads() {
    QKParallel::setThreadCount(previous_);
}
