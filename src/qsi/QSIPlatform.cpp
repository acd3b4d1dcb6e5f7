/*
 * Holds the kit's process-wide settings in atomics and in one mutex-guarded override, so any
 * thread may read or change them at any time. Two time scales turn device milliseconds into real
 * durations: one for pauses and one for give-up bounds. The home-folder override takes precedence
 * over the user database, and a port override replaces the default port. Both scale setters store
 * 1.0 for a scale that is not positive.
 */
#include "QSIPlatform.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace QSIPlatform {
namespace {
std::atomic<double> timeScale{1.0};
std::atomic<double> limitScale{1.0};

// Input that is not positive gives zero; otherwise the result is milliseconds * 1e6 * factor
// nanoseconds, truncated toward zero: 2.5 ms at factor 0.1 gives 250000 ns.
std::chrono::nanoseconds times(double milliseconds, double factor) {
    if (milliseconds <= 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<long long>(milliseconds * 1e6 * factor));
}
std::atomic<int> tcpPortOverride{0};

// Built on the first call to homeOverride, so the environment variable is read once; set tells "no
// override" apart from an override to nothing.
struct HomeOverride {
    std::mutex lock;
    bool set = false;
    std::optional<std::string> folder;
    HomeOverride() {
        if (const char *env = std::getenv("QUILLBARROW_QSI_HOME")) {
            set = true;
            folder = std::string(env);
        }
    }
};

HomeOverride &homeOverride() {
    static HomeOverride instance;
    return instance;
}

std::optional<std::string> userDatabaseHome() {
    // sysconf returns -1 when it knows no limit, and a 16384-byte buffer is used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    // A failed lookup and a missing entry both mean no home folder.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] == '\0')
        return std::nullopt;
    return std::string(found->pw_dir);
}
} // namespace

double TimeScale() {
    return timeScale.load();
}

void SetTimeScale(double scale) {
    timeScale.store(scale > 0 ? scale : 1.0);
}

std::chrono::nanoseconds Scaled(double milliseconds) {
    return times(milliseconds, TimeScale());
}

double LimitScale() {
    return limitScale.load();
}

void SetLimitScale(double scale) {
    limitScale.store(scale > 0 ? scale : 1.0);
}

double LimitFactor() {
    // Time scale 0.01 with limit scale 1.0 gives factor 1.0, so give-up bounds keep their full
    // length while pauses shrink a hundredfold.
    return std::max(TimeScale(), LimitScale());
}

std::chrono::nanoseconds Limit(double milliseconds) {
    return times(milliseconds, LimitFactor());
}

void SleepMs(double milliseconds) {
    auto duration = Scaled(milliseconds);
    if (duration.count() > 0)
        std::this_thread::sleep_for(duration);
}

double DeviceNowMs() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // At scale 0.5 one real millisecond counts as two device milliseconds.
    return std::chrono::duration<double, std::milli>(now).count() / TimeScale();
}

std::optional<std::string> HomeFolder() {
    HomeOverride &override = homeOverride();
    {
        std::lock_guard guard(override.lock);
        // An override holding "" yields no home folder without consulting the user database.
        if (override.set) {
            if (!override.folder || override.folder->empty())
                return std::nullopt;
            return override.folder;
        }
    }
    return userDatabaseHome();
}

void SetHomeOverride(std::optional<std::string> folder) {
    HomeOverride &override = homeOverride();
    std::lock_guard guard(override.lock);
    // Passing nullopt clears the override, including one taken from the environment, so HomeFolder
    // goes back to the user database.
    override.set = folder.has_value();
    override.folder = std::move(folder);
}

int CameraTcpPort() {
    int port = tcpPortOverride.load();
    // A zero or negative override falls back to the default port.
    return port > 0 ? port : 27727;
}

void SetCameraTcpPortOverride(int port) {
    tcpPortOverride.store(port);
}

} // namespace QSIPlatform
