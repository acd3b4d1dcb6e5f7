// FITSPlanePool: a bounded list of free planes of one size, and a thread that frees them when idle.

#include "image/FITSPlanePool.h"

#include "image/FITSImage.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QB_POOL_ASAN 1
#endif
#ifdef QB_POOL_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using PoolClock = std::chrono::steady_clock;

// Large planes start on a huge page's boundary and ask the system for huge pages: a fresh plane's
// memory then costs a page fault per 2 MiB instead of one per 4 KiB, which on a virtual machine is
// most of the cost of a plane's first touch. A system that refuses keeps the ordinary pages. Still
// a malloc() block: whoever takes the plane frees it with free().
constexpr size_t kHugePage = size_t(2) << 20;

uint16_t *allocatePoolPlane(int64_t samples) {
    const size_t bytes = size_t(samples) * sizeof(uint16_t);
    if (bytes < 4 * kHugePage)
        return static_cast<uint16_t *>(std::malloc(bytes));
    void *plane = nullptr;
    if (posix_memalign(&plane, kHugePage, bytes) != 0)
        return static_cast<uint16_t *>(std::malloc(bytes));
#ifdef MADV_HUGEPAGE
    madvise(plane, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<uint16_t *>(plane);
}

// The kept planes and the idle trimmer. Never destroyed: images may hand planes back until the
// process ends, after static objects are gone; the trimmer thread sleeps until then.
class PlaneStore {
public:
    uint16_t *take(int64_t samples) {
        std::vector<uint16_t *> stale;
        uint16_t *plane = nullptr;
        {
            std::lock_guard lock(_lock);
            _lastUse = PoolClock::now();
            if (samples != _samples) {
                stale.swap(_planes);
                _samples = samples;
            } else if (!_planes.empty()) {
                plane = _planes.back();
                _planes.pop_back();
            }
        }
        for (uint16_t *old : stale)
            std::free(old);
        if (!plane)
            plane = allocatePoolPlane(samples);
        if (plane) {
            std::lock_guard lock(_lock);
            // Planes the pool handed out and that were then freed elsewhere stay listed; past a
            // bound the list starts again, which only means a few planes are freed, not kept.
            if (_issued.size() >= kMaxIssued)
                _issued.clear();
            _issued.emplace(plane, samples);
        }
        return plane;
    }

    void give(uint16_t *plane, int64_t samples) {
        std::vector<uint16_t *> stale;
        {
            std::lock_guard lock(_lock);
            // Only planes of the pool's own come back to it: a plane other code allocated is freed,
            // so a camera that makes its own planes never fills the pool with frames no one takes.
            const bool ours = _issued.erase(plane) > 0;
            // While frames of a known size are coming, a plane of another size (a frame from
            // before the size changed) is freed rather than let go of the planes prepared for them.
            if (ours && !(_reserved.planes > 0 && samples != _reserved.samples)) {
                _lastUse = PoolClock::now();
                if (samples != _samples) {
                    stale.swap(_planes);
                    _samples = samples;
                }
                if (int(_planes.size()) < FITSPlanePool::keptPlanes) {
                    _planes.push_back(plane);
                    plane = nullptr;
                    startTrimmer();
                }
            }
        }
        for (uint16_t *old : stale)
            std::free(old);
        std::free(plane);
    }

    void prepare(int64_t samples, int planes, int frames) {
        std::vector<uint16_t *> stale;
        {
            std::lock_guard lock(_lock);
            _reserved = {samples, planes};
            if (planes <= 0)
                return;
            _lastUse = PoolClock::now();
            if (samples != _samples) {
                stale.swap(_planes);
                _samples = samples;
            }
        }
        for (uint16_t *old : stale)
            std::free(old);
        for (;;) {
            // Asked again before each plane: frames take and hand back planes meanwhile, and a
            // plane made beyond what is needed would only raise the peak.
            {
                std::lock_guard lock(_lock);
                if (_samples != samples || _reserved.samples != samples ||
                    int(_planes.size()) >= shortfall(frames))
                    return;
            }
            uint16_t *plane = allocatePoolPlane(samples);
            if (!plane)
                return;
            // Each page written once: its page fault is taken here, not by a frame's work.
            const size_t bytes = size_t(samples) * sizeof(uint16_t);
            for (size_t at = 0; at < bytes; at += 4096)
                reinterpret_cast<volatile unsigned char *>(plane)[at] = 0;
            bool kept = false;
            {
                std::lock_guard lock(_lock);
                if (_samples == samples && _reserved.samples == samples &&
                    int(_planes.size()) < shortfall(frames)) {
                    _planes.push_back(plane);
                    kept = true;
                    startTrimmer();
                }
            }
            if (!kept) {
                std::free(plane);
                return;
            }
        }
    }

    void clear() {
        std::vector<uint16_t *> stale;
        {
            std::lock_guard lock(_lock);
            _reserved = {};
            // Planes handed out and freed elsewhere stay listed as issued, and a block malloc()
            // later returns at the same address would pass for one of ours; a clean start forgets
            // them (a plane still out is then freed when it comes back, not kept).
            _issued.clear();
            stale.swap(_planes);
        }
        for (uint16_t *old : stale)
            std::free(old);
    }

    int64_t freeKept() {
        std::vector<uint16_t *> stale;
        int64_t samples = 0;
        {
            std::lock_guard lock(_lock);
            stale.swap(_planes);
            samples = _samples;
        }
        for (uint16_t *old : stale)
            std::free(old);
#ifdef QB_POOL_ASAN
        // AddressSanitizer holds freed blocks mapped in its quarantine: the room measured after this
        // would not see them given back, as it does without the sanitizer.
        if (!stale.empty())
            __sanitizer_purge_allocator();
#endif
        return int64_t(stale.size()) * samples * int64_t(sizeof(uint16_t));
    }
    int issuedCount(int64_t samples) {
        std::lock_guard lock(_lock);
        return issuedOfSize(samples);
    }

    int count() {
        std::lock_guard lock(_lock);
        return int(_planes.size());
    }

private:
    // Under _lock. How many free planes the frames of the reserved size need beside the planes of
    // that size out in frames: planes for two frames (the one on show and the next) in all, at most
    // keptPlanes kept; none without a reservation or for another size than the pool's.
    int reserveShortfall() const {
        return shortfall(2);
    }
    // Under _lock. The same for the next `frames` frames only.
    int shortfall(int frames) const {
        if (_reserved.planes <= 0 || _reserved.samples != _samples)
            return 0;
        return std::clamp(frames * _reserved.planes - issuedOfSize(_reserved.samples), 0,
                          FITSPlanePool::keptPlanes);
    }
    int issuedOfSize(int64_t samples) const {
        int count = 0;
        for (const auto &[plane, size] : _issued)
            count += size == samples;
        return count;
    }
    // Under _lock. The trimmer is started with the first kept plane and then lives as long as
    // the process (detached; it only ever waits on this never-destroyed store).
    void startTrimmer() {
        if (_trimmerStarted)
            return;
        _trimmerStarted = true;
        try {
            std::thread([this] { trim(); }).detach();
        } catch (const std::system_error &) {
            _trimmerStarted = false; // planes are then only let go by a change of size
        }
    }

    void trim() {
        const auto idle = std::chrono::duration_cast<PoolClock::duration>(
            std::chrono::duration<double>(FITSPlanePool::idleSeconds));
        std::unique_lock lock(_lock);
        for (;;) {
            // With nothing kept there is nothing to wait for but the next idle period.
            _wake.wait_until(lock, _planes.empty() ? PoolClock::now() + idle : _lastUse + idle);
            if (_planes.empty() || PoolClock::now() < _lastUse + idle)
                continue;
            // Planes the coming frames of the reserved size need stay; the rest go.
            std::vector<uint16_t *> stale;
            const size_t keep = size_t(std::min<int>(reserveShortfall(), int(_planes.size())));
            stale.assign(_planes.begin() + std::ptrdiff_t(keep), _planes.end());
            _planes.resize(keep);
            if (stale.empty()) {
                // Nothing to free: wait a whole idle period from now.
                _lastUse = PoolClock::now();
                continue;
            }
            lock.unlock();
            for (uint16_t *old : stale)
                std::free(old);
            lock.lock();
            // Nothing to do until a plane is kept again: wait a whole idle period from now.
            _lastUse = PoolClock::now();
        }
    }

    std::mutex _lock; // guards everything below; the trimmer thread and every caller
    std::condition_variable _wake;
    std::vector<uint16_t *> _planes;
    static constexpr size_t kMaxIssued = 256;
    std::unordered_map<uint16_t *, int64_t> _issued; // planes handed out by take() and not yet
                                                     // given back, with their sizes
    struct Reservation {
        int64_t samples = 0;
        int planes = 0;
    };
    Reservation _reserved; // the size and planes per frame of the frames coming, if known
    int64_t _samples = 0;
    PoolClock::time_point _lastUse = PoolClock::now();
    bool _trimmerStarted = false;
};

PlaneStore &planeStore() {
    static PlaneStore *store = new PlaneStore();
    return *store;
}

} // namespace

namespace FITSPlanePool {

uint16_t *take(int64_t samples) {
    if (samples <= 0 || samples > FITSImage::maxPixels)
        return nullptr;
    return planeStore().take(samples);
}

void give(uint16_t *plane, int64_t samples) {
    if (!plane)
        return;
    if (samples <= 0 || samples > FITSImage::maxPixels) {
        std::free(plane);
        return;
    }
    planeStore().give(plane, samples);
}

void prepare(int64_t samples, int planesPerFrame, int frames) {
    if (samples <= 0 || samples > FITSImage::maxPixels || planesPerFrame <= 0) {
        planeStore().prepare(0, 0, 0);
        return;
    }
    planeStore().prepare(samples, std::min(planesPerFrame, 4), std::clamp(frames, 1, 2));
}

void clear() {
    planeStore().clear();
}

int64_t freeKept() {
    return planeStore().freeKept();
}
int issuedCount(int64_t samples) {
    return planeStore().issuedCount(samples);
}

int keptCount() {
    return planeStore().count();
}

} // namespace FITSPlanePool
