#pragma once
// Shared test support: linked into every test made with qb_add_test (cmake/QBTesting.cmake).
//
// main() (QBTestMain.cpp) creates a QGuiApplication (run tests with QT_QPA_PLATFORM=offscreen),
// turns on QStandardPaths test mode, points the settings store at a private temporary file for the
// whole run, sets the time scale to 1.0 and runs GoogleTest on the main thread, so dispatchMain
// blocks run whenever a test processes events (waitUntil).

#include "Common/QKThread.h"

#include <QElapsedTimer>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

// Shows texts (and lists of them) readably in test failures, not as their UTF-16 bytes.
inline void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

// Names each instance of a parameterised test after the `name` field of its case:
// INSTANTIATE_TEST_SUITE_P(Table, SomeTest, ::testing::ValuesIn(cases), CaseName());
struct CaseName {
    template <typename Case> std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
        return info.param.name;
    }
};

// The ceiling of a wait for something that does happen, in milliseconds of real time: only a hang
// reaches it. A wait returns as soon as its event comes, so a passing run never pays it; a bound of
// a few seconds was a bound on the machine, which two busy processors (or a sanitizer) ran out.
constexpr int kHangMs = 60000;

// Processes Qt events of the calling (main) thread until `pred` holds or `timeoutMs` milliseconds
// of real time have passed; true when `pred` held. Never sleeps a fixed amount: it waits for events.
bool waitUntil(const std::function<bool()> &pred, int timeoutMs = kHangMs);

// Processes Qt events for `milliseconds` of real time (for checking that something does NOT happen).
void processEventsFor(int milliseconds);

// Points standardDefaults() at a fresh INI file in a temporary folder for one test, and back at the
// previous file when it goes out of scope. The folder is removed with it.
class TemporarySettings {
public:
    TemporarySettings();
    ~TemporarySettings();
    TemporarySettings(const TemporarySettings &) = delete;
    TemporarySettings &operator=(const TemporarySettings &) = delete;

    QString folder() const { return dir_.path(); }
    QString file() const; // the INI file the store now uses

private:
    QTemporaryDir dir_;
    QString previousFile_;
};

// A home and a temporary folder of the test process's own, made before anything else runs and
// removed at exit: HOME and TMPDIR point at them, so nothing a test or a program it starts writes
// (indiserver's saved driver settings under ~/.indi, INDI upload files, settings) reaches the
// user's own folders or outlives the test.
class PrivateHome {
public:
    PrivateHome();
    ~PrivateHome();
    PrivateHome(const PrivateHome &) = delete;
    PrivateHome &operator=(const PrivateHome &) = delete;

private:
    QByteArray root_;
};

// Sets a process-wide scale through its getter and setter for one scope and puts the previous value
// back when the scope ends: the device time scale, the give-up scale, or a kit's own.
template <double (*Get)(), void (*Set)(double)> class ScopedScale {
public:
    explicit ScopedScale(double scale) : previous_(Get()) { Set(scale); }
    ~ScopedScale() { Set(previous_); }
    ScopedScale(const ScopedScale &) = delete;
    ScopedScale &operator=(const ScopedScale &) = delete;

private:
    double previous_;
};

// QKTime::scale() for one test: the device time of waits, periods and durations. Give-up bounds
// follow QKTime::limitFactor().
using TimeScale = ScopedScale<QKTime::scale, QKTime::setScale>;

// QKTime::limitScale() for one test. Only a test whose subject is a give-up lowers it, and then with
// a peer that never answers, so the bound it shortens can only be met, never raced. A TimeScale alone
// leaves every give-up bound at real time (or at its own scale when that is slower), which only a
// hang reaches.
using LimitScale = ScopedScale<QKTime::limitScale, QKTime::setLimitScale>;

// A full disk for one scope: no file may grow beyond `bytes` (RLIMIT_FSIZE), and a write past it
// fails instead of raising SIGXFSZ. The previous limit and signal handling come back at the end.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    unsigned long long previousLimit_ = 0;
    void (*previousHandler_)(int) = nullptr;
};

// Whether this is a sanitizer build: its instrumentation makes every step several times slower
// (ThreadSanitizer 5 to 15 times).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// Gives back to the system the blocks AddressSanitizer keeps in its quarantine after they were freed
// (after a large write, hundreds of megabytes still resident): a test that measures this process's
// resident size, or a program it starts that inherits its peak, then sees only what is in use.
// Nothing in other builds.
void purgeSanitizerAllocator();

// Whether the main thread's stall bounds are checked: only in builds without a sanitizer, whose
// instrumentation stretches every step; sanitizer builds check the same behaviour without them.
constexpr bool kStallBoundsChecked = !kSanitizerBuild;

// A bound on waiting for something that does happen, in milliseconds of real time, stretched in
// a sanitizer build so that the slowdown alone never runs it out.
constexpr int sanitizerBound(int milliseconds) {
    return kSanitizerBuild ? 5 * milliseconds : milliseconds;
}

// A heartbeat on the main thread: a timer that fires every millisecond while the test processes
// events, keeping the longest gap between two beats (or between the start and the first beat).
// A device call that blocks the main thread shows as a long gap.
class MainThreadHeartbeat {
public:
    MainThreadHeartbeat();
    // Starts a new measurement.
    void reset();
    // The longest gap so far, in milliseconds of real time, the time since the last beat included.
    qint64 longestStallMs() const;

private:
    QTimer timer_;
    QElapsedTimer sinceBeat_;
    qint64 longest_ = 0;
};

// The number of processors this process may run on (its affinity, as `taskset` sets it), not the
// machine's: a test that keeps processors busy starts this many busy threads, so a run pinned to
// two processors is loaded as much as one on all of them. At least 1.
int usableProcessors();

// Sets QKParallel::threadCount() for one test and restores the previous setting when it goes out
// of scope.
class ParallelThreads {
public:
    explicit ParallelThreads(int count);
    ~ParallelThreads();
    ParallelThreads(const ParallelThreads &) = delete;
    ParallelThreads &operator=(const ParallelThreads &) = delete;

private:
    int previous_;
};
