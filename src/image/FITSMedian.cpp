// binnedMedian: the binned median estimate from a count of each sample value.

#include "image/FITSMedian.h"

#include "image/FITSImage.h"

#include "Common/QKParallel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

double binnedMedian(const FITSImage &image) {
    const uint16_t *plane = image.gray() ? image.gray() : image.red();
    const int64_t n = int64_t(image.pixelsWide()) * int64_t(image.pixelsHigh());
    if (!plane || n <= 0)
        return -1;
    // The plane is counted in pieces on all cores; a piece counts into four tables of the thread
    // running it, taken in turn so that runs of equal samples (a flat sky) do not wait on one
    // counter, and adds them into the shared counts. Integer counts: the same for any split. A
    // plane holds at most 2^28 samples, so 32-bit counts do not overflow.
    constexpr int64_t kMedianValues = 65536;
    // One piece per thread: each piece ends with a pass over its tables, so fewer and larger
    // pieces cost less than the finer ranges other loops use.
    constexpr int64_t kSamplesPerPiece = int64_t(1) << 19;
    const int64_t pieces = std::clamp<int64_t>(n / kSamplesPerPiece, 1, QKParallel::threadCount());
    std::vector<int64_t> counts(kMedianValues, 0);
    std::mutex countsLock; // the pieces' threads
    QKParallel::forEachPiece(n, pieces, [&](int64_t, int64_t begin, int64_t end) {
        // Kept per thread (1 MiB), zero between pieces: fresh tables would cost their page faults
        // on every frame.
        thread_local std::vector<uint32_t> tables(size_t(4 * kMedianValues), 0);
        uint32_t *t = tables.data();
        int64_t i = begin;
        for (; i + 4 <= end; i += 4) {
            ++t[plane[i]];
            ++t[kMedianValues + plane[i + 1]];
            ++t[2 * kMedianValues + plane[i + 2]];
            ++t[3 * kMedianValues + plane[i + 3]];
        }
        for (; i < end; ++i)
            ++t[plane[i]];
        for (int64_t v = 0; v < kMedianValues; ++v) {
            t[v] += t[kMedianValues + v] + t[2 * kMedianValues + v] + t[3 * kMedianValues + v];
            t[kMedianValues + v] = t[2 * kMedianValues + v] = t[3 * kMedianValues + v] = 0;
        }
        std::lock_guard lock(countsLock);
        for (int64_t v = 0; v < kMedianValues; ++v) {
            counts[size_t(v)] += t[v];
            t[v] = 0;
        }
    });
    uint64_t sum = 0;
    for (int v = 0; v < 65536; ++v)
        sum += uint64_t(counts[size_t(v)]) * uint64_t(v);
    // The moments in single precision, as the binning works in single precision.
    const float mean = float(double(sum) / double(n));
    double squares = 0;
    for (int v = 0; v < 65536; ++v) {
        const double d = double(v) - double(mean);
        squares += double(counts[size_t(v)]) * (d * d);
    }
    const float sigma = float(std::sqrt(squares / double(n)));

    const float scale = 1000.0f / (2.0f * sigma);
    const float left = mean - sigma, right = mean + sigma;
    std::array<int64_t, 1001> bins{};
    int64_t below = 0;
    for (int v = 0; v < 65536; ++v) {
        const int64_t count = counts[size_t(v)];
        const float value = float(v);
        if (value < left) {
            below += count;
        } else if (value < right) {
            const int64_t bin = int64_t((value - left) * scale);
            bins[size_t(bin < 0 ? 0 : bin > 1000 ? 1000 : bin)] += count;
        }
    }

    // The middle sample (the lower of the two middle ones for an even count) lies in the first bin
    // where the running count reaches half the samples.
    const int64_t half = n % 2 == 1 ? (n + 1) / 2 : n / 2;
    int64_t running = below;
    int first = 0;
    while (first <= 1000 && (running += bins[size_t(first)]) < half)
        ++first;
    if (first > 1000)
        return -1;
    if (n % 2 == 1)
        return (double(first) + 0.5) / double(scale) + double(left);
    // The upper middle sample lies in the next bin holding a count, at most the last.
    int last = first;
    for (; running == half && last < 1000; running += bins[size_t(last)])
        ++last;
    return double(first + last + 1) / (2.0 * double(scale)) + double(left);
}
