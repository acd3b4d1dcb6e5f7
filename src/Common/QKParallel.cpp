#include "Common/QKParallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

int hardwareThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

std::atomic<int> requestedThreads{0}; // 0: the machine's hardware threads

// Set while this thread runs a range, so a loop started inside one runs on this thread alone.
thread_local bool insideRange = false;

using PieceBody = std::function<void(int64_t piece)>;

// Workers sleep on `_wake` between loops. A loop publishes its body, piece count and the number of
// workers wanted under `_lock` and bumps `_generation`; every thread then claims pieces from
// `_next` until none is left. The caller waits until no worker is inside the body, then withdraws
// the body under `_lock`, so a worker that wakes late finds nothing to run.
class Pool {
public:
    // Ends and joins the workers beyond the first `count`; waits for a running loop to finish.
    void keep(int count) {
        std::lock_guard runLock(_runLock);
        if (int(_workers.size()) <= count)
            return;
        {
            std::lock_guard lock(_lock);
            _kept = count;
        }
        _wake.notify_all();
        for (size_t i = size_t(count); i < _workers.size(); ++i)
            _workers[i].join();
        _workers.resize(size_t(count));
        std::lock_guard lock(_lock);
        _kept = std::numeric_limits<int>::max();
    }

    // Runs body(0 ... pieces - 1) on up to `threads` threads, the caller included. False, with
    // nothing run, when another loop holds the pool.
    bool run(int threads, int64_t pieces, const PieceBody &body) {
        std::unique_lock runLock(_runLock, std::try_to_lock);
        if (!runLock.owns_lock())
            return false;
        int workers = int(std::min<int64_t>(threads - 1, pieces - 1));
        while (int(_workers.size()) < workers) {
            const int index = int(_workers.size());
            try {
                _workers.emplace_back([this, index] { work(index); });
            } catch (const std::system_error &) {
                workers = index; // fewer threads only make the loop slower
            }
        }
        {
            std::lock_guard lock(_lock);
            _body = &body;
            _pieces = pieces;
            _next.store(0, std::memory_order_relaxed);
            _wanted = workers;
            _error = nullptr;
            ++_generation;
        }
        _wake.notify_all();
        drain(body, pieces);
        std::exception_ptr error;
        {
            std::unique_lock lock(_lock);
            _idle.wait(lock, [this] { return _active == 0; });
            _body = nullptr;
            error = std::exchange(_error, nullptr);
        }
        if (error)
            std::rethrow_exception(error);
        return true;
    }

private:
    void drain(const PieceBody &body, int64_t pieces) {
        insideRange = true;
        for (int64_t piece = _next.fetch_add(1); piece < pieces; piece = _next.fetch_add(1)) {
            try {
                body(piece);
            } catch (...) {
                std::lock_guard lock(_lock);
                if (!_error)
                    _error = std::current_exception();
            }
        }
        insideRange = false;
    }

    void work(int index) {
        uint64_t seen = 0;
        std::unique_lock lock(_lock);
        for (;;) {
            _wake.wait(lock, [&] { return index >= _kept || _generation != seen; });
            if (index >= _kept)
                return;
            seen = _generation;
            if (!_body || index >= _wanted)
                continue;
            const PieceBody *body = _body;
            const int64_t pieces = _pieces;
            ++_active;
            lock.unlock();
            drain(*body, pieces);
            lock.lock();
            if (--_active == 0)
                _idle.notify_all();
        }
    }

    std::mutex _runLock; // held by the one loop on the pool
    std::mutex _lock;    // guards everything below but `_next`
    std::condition_variable _wake, _idle;
    std::vector<std::thread> _workers; // changed under _runLock; idle ones just sleep
    uint64_t _generation = 0;
    int _kept = std::numeric_limits<int>::max(); // workers from this index on end
    const PieceBody *_body = nullptr;
    int64_t _pieces = 0;
    int _wanted = 0;
    int _active = 0;
    std::exception_ptr _error;
    std::atomic<int64_t> _next{0};
};

// Never destroyed: a device's frame job on a background thread can still be in a loop while the
// process exits, and a pool torn down under it (its locks destroyed, its workers joined) crashed the
// exit. Its sleeping workers end with the process.
Pool &pool() {
    static Pool *const instance = new Pool;
    return *instance;
}

// Runs the pieces on the pool when it may, else one after the other on the calling thread.
void runPieces(int64_t pieces, const PieceBody &body) {
    const int threads = QKParallel::threadCount();
    if (threads > 1 && pieces > 1 && !insideRange && pool().run(threads, pieces, body))
        return;
    for (int64_t piece = 0; piece < pieces; ++piece)
        body(piece);
}

} // namespace

namespace QKParallel {

int threadCount() {
    const int requested = requestedThreads.load(std::memory_order_relaxed);
    return requested > 0 ? requested : hardwareThreads();
}

void setThreadCount(int count) {
    requestedThreads.store(std::max(count, 0), std::memory_order_relaxed);
    pool().keep(threadCount() - 1);
}

void forEachRange(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &body) {
    if (count <= 0)
        return;
    grain = std::max<int64_t>(grain, 1);
    const int threads = threadCount();
    // A few ranges per thread, so a core slowed by other programs takes fewer of them.
    const int64_t pieces = std::min<int64_t>((count + grain - 1) / grain, int64_t(threads) * 4);
    if (threads <= 1 || pieces < 2) {
        body(0, count);
        return;
    }
    const int64_t size = (count + pieces - 1) / pieces;
    runPieces((count + size - 1) / size,
              [&](int64_t piece) { body(piece * size, std::min(count, (piece + 1) * size)); });
}

void forEachPiece(int64_t count, int64_t pieces, const std::function<void(int64_t, int64_t, int64_t)> &body) {
    if (count <= 0)
        return;
    pieces = std::clamp<int64_t>(pieces, 1, count);
    runPieces(pieces,
              [&](int64_t piece) { body(piece, count * piece / pieces, count * (piece + 1) / pieces); });
}

} // namespace QKParallel
