#pragma once
// A parallel loop over index ranges, for the per-frame work of the image library (statistics,
// stretch, debayer, blur, star search).
//
// Threads: one process-wide pool of threadCount() - 1 worker threads, started on first use and
// joined at exit; the calling thread works too. Ranges are claimed from a shared counter, so a
// core that other programs slow down takes fewer of them. Callers make their results independent
// of how the ranges fall (integer sums, rows written by exactly one range), so every thread count
// gives the same bytes. One loop runs on the pool at a time: a loop started while another runs
// (from another thread, or from inside a range) runs on its calling thread alone.
// The workers run at the priority of the thread that started the pool, like every thread of the
// process: on a machine busy with other programs, workers at a lower priority (a higher nice value)
// weighed so little in the process's share of the cores they ran on that the loops, and the frames
// waiting for them, slowed down several times, and measured side by side the window gained nothing
// consistent from it (bench/README.md).

#include <cstdint>
#include <functional>

namespace QKParallel {

// Threads a loop uses: the machine's hardware threads until setThreadCount() says otherwise.
int threadCount();
// Sets the process-wide thread count (1 = every loop runs on the calling thread); 0 or below
// goes back to the machine's hardware threads. Tests compare results across counts. Workers
// beyond the new count are ended and joined (after a loop that is running), so a count of 1
// leaves no worker thread behind. Must not be called from inside a range.
void setThreadCount(int count);

// Runs body(begin, end) over consecutive ranges that together cover [0, count) once, each of at
// least `grain` indexes (the last may be shorter), and returns when all have run. With one thread,
// or fewer than two ranges' worth of indexes, body(0, count) runs on the calling thread. An
// exception thrown by a range is rethrown here after the other ranges have finished.
void forEachRange(int64_t count, int64_t grain, const std::function<void(int64_t begin, int64_t end)> &body);

// The same, but in exactly `pieces` ranges of near-equal size (fewer when count is smaller), piece
// p (0, 1, ...) covering [count * p / pieces, count * (p + 1) / pieces); for work with a fixed cost
// per range, such as a blur band that reads rows beyond its ends, or results kept per piece.
void forEachPiece(int64_t count, int64_t pieces,
                  const std::function<void(int64_t piece, int64_t begin, int64_t end)> &body);

} // namespace QKParallel
