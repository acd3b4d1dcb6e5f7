/*
 * Keeps one process-wide time scale and a device-time clock that stays continuous when the scale
 * changes, and turns device milliseconds into real spans and libusb time-outs. setTimeScale folds
 * the elapsed device time into g_deviceBaseMs under g_tickLock before storing the new scale, and
 * tickMs reads the same pair under that lock. Give-up bounds use the larger of the two scales.
 */
#include "ZwoTime.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace zwo {

namespace {
std::atomic<double> g_scale{1.0};
std::atomic<double> g_limitScale{1.0};
// Device time advances at 1/scale of real time; it is kept continuous across scale changes.
std::mutex g_tickLock;
std::chrono::steady_clock::time_point g_realBase = std::chrono::steady_clock::now();
double g_deviceBaseMs = 0;
} // namespace

double timeScale() {
    return g_scale.load();
}

uint64_t tickMs() {
    std::lock_guard lock(g_tickLock);
    double realMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_realBase).count();
    return static_cast<uint64_t>(g_deviceBaseMs + realMs / g_scale.load());
}

void setTimeScale(double scale) {
    if (!(scale > 0))
        return;
    std::lock_guard lock(g_tickLock);
    auto now = std::chrono::steady_clock::now();
    // Example: 1000 ms real at scale 1 gives base 1000; at a new scale of 2, 500 more real ms read
    // as 1250.
    g_deviceBaseMs += std::chrono::duration<double, std::milli>(now - g_realBase).count() / g_scale.load();
    g_realBase = now;
    g_scale.store(scale);
}

double limitScale() {
    return g_limitScale.load();
}

void setLimitScale(double scale) {
    if (scale > 0)
        g_limitScale.store(scale);
}

double limitFactor() {
    return std::max(g_scale.load(), g_limitScale.load());
}

namespace {
std::chrono::steady_clock::duration realSpan(double ms, double factor) {
    if (ms <= 0)
        return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(ms * factor));
}

unsigned realTimeoutMs(unsigned ms, double factor) {
    if (ms == 0)
        return 0;
    double real = ms * factor;
    // Results past the unsigned range saturate at its maximum.
    if (real >= 4294967295.0)
        return 4294967295u;
    // Sub-millisecond results round up to 1, so a 10 ms time-out at factor 0.05 still waits 1 ms
    // rather than becoming the 0 that means none.
    return real < 1 ? 1u : static_cast<unsigned>(real);
}
} // namespace

std::chrono::steady_clock::duration scaled(double ms) {
    return realSpan(ms, g_scale.load());
}

unsigned scaledTimeoutMs(unsigned ms) {
    return realTimeoutMs(ms, g_scale.load());
}

std::chrono::steady_clock::duration limitScaled(double ms) {
    return realSpan(ms, limitFactor());
}

unsigned limitTimeoutMs(unsigned ms) {
    return realTimeoutMs(ms, limitFactor());
}

void sleepMs(double ms) {
    if (ms > 0)
        std::this_thread::sleep_for(scaled(ms));
}

} // namespace zwo
