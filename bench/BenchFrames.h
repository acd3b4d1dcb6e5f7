#pragma once
// What the benchmark programs share: the frame sizes, synthetic star fields made in memory
// from a fixed seed, and helpers that give every benchmark a name that pairs it with its floor.
//
// Naming: "<operation>/<variant>/<size>/<threads>t", where variant is "ours" for the image library
// and "floor-<what>" for the reference it is compared with, doing the same work at the same thread
// count (for example "debayer/ours/16.4MP/8t" beside "debayer/floor-opencv/16.4MP/8t"). An
// operation ending in "-cold" meets a new frame in fresh buffers on every call (the plane pool
// emptied), as the application does for the first frame of a size; its frames after that reuse
// their planes. A cold row times the page faults of fresh memory beside the work, on both sides
// of the pair. bench/README.md holds the ratios ours / floor.
//
// Every row: one untimed warm-up call, then wall-clock time (not the calling thread's CPU time,
// which would hide the other threads and waiting) over 5 repetitions, of which bench/ratios.py
// takes the median.
//
// Every program provides registerBenchmarks(); the shared main() calls it, then runs Google
// Benchmark. With the environment variable QB_BENCH_SMOKE set only the smallest frame size is
// registered, so the CI smoke run stays short.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class FITSImage;
class QImage;

namespace qbbench {

struct FrameSize {
    int width;
    int height;
    const char *label; // "1.4MP", "16.4MP", "61MP"
    std::size_t pixels() const { return std::size_t(width) * std::size_t(height); }
    std::size_t bytes() const { return pixels() * sizeof(std::uint16_t); }
};

// True when QB_BENCH_SMOKE is set in the environment.
bool smokeRun();

// 1392 x 1040 (1.4 MP), 4656 x 3520 (16.4 MP) and 9576 x 6388 (61 MP) sensor sizes; only the first
// in a smoke run.
const std::vector<FrameSize> &frameSizes();

// A star field of the given size: sky background with a gentle gradient, Gaussian read and shot
// noise and about one star per 2500 pixels with widths of 1.2 to 2.6 pixels, a few saturated.
// Fixed seed, so every run measures the same pixels. Built once per size and cached.
const std::vector<std::uint16_t> &starField(const FrameSize &size);

// A frame holding one bright star at the frame's centre with the three diffraction spikes of a
// Bahtinov mask (main spike vertical, side spikes at +-20 degrees, crossing slightly off the main
// spike), on the same background and noise. Cached per size.
const std::vector<std::uint16_t> &bahtinovField(const FrameSize &size);

// A gray image over a fresh copy of the star field (the image owns and frees its plane).
std::shared_ptr<FITSImage> grayImage(const FrameSize &size);

// Position of one well isolated, unsaturated star of starField(size), in the star convention of
// the image model (x = column, y = height - row).
struct StarPoint {
    double x;
    double y;
};
StarPoint isolatedStar(const FrameSize &size);

// Sky background level of the synthetic frames (raw sample units) and the level of the display
// stretch's white point that the frames are meant to be shown with.
constexpr int kBackground = 1200;
constexpr int kDisplayWhite = 12000;

// "<operation>/<variant>/<size label>".
std::string benchName(const std::string &operation, const std::string &variant, const FrameSize &size);

// The thread counts of the rows: one, and all of the machine's hardware threads.
std::vector<int> threadCounts();

// Registers function(state, size, threads, args...) as "<operation>/<variant>/<size>/<threads>t"
// in milliseconds of wall-clock time, 5 repetitions (1 in a smoke run).
template <typename Function, typename... Args>
benchmark::internal::Benchmark *addRow(const std::string &operation, const std::string &variant,
                                       const FrameSize &size, int threads, Function function, Args... args) {
    const std::string name = benchName(operation, variant, size) + "/" + std::to_string(threads) + "t";
    return benchmark::RegisterBenchmark(name.c_str(), function, size, threads, args...)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(smokeRun() ? 1 : 5);
}

// Sets the image library's thread count, runs `work` once untimed (the warm-up), then once per
// iteration, timed. With `fresh`, fresh() runs untimed before every call of work (also before the
// warm-up): the cold rows make their new frame and buffers there; the plane pool is emptied after it,
// so planes let go by the last frame are not reused.
void runTimed(benchmark::State &state, const FrameSize &size, int threads, const std::function<void()> &work,
              const std::function<void()> &fresh = {});

// A fresh copy of the frame in a new malloc() block, as a camera hands over a new frame.
std::uint16_t *freshPlane(const std::vector<std::uint16_t> &frame);

// The image window's view of a new frame, as bench_frame_to_screen shows it: the 1002 x 851
// viewport of its 1200 x 900 window, at zoom to fit. Renders the part of the frame's display
// picture that the view shows, at the fitted scale and straight from the samples
// (renderDisplayPart), into `target`, which is reused from call to call while its size stays.
void renderWindowView(const FITSImage &image, QImage &target);

// Reports bytes/s for one frame of 16-bit samples per iteration.
void countFrameBytes(benchmark::State &state, const FrameSize &size);

} // namespace qbbench

// Defined by each benchmark program: registers its benchmarks (benchmark::RegisterBenchmark).
void registerBenchmarks();

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes; 0 when it cannot be read.
inline double processStatusBytes(const char *field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(field) + ':'))
            return line.mid(int(std::strlen(field)) + 1).trimmed().split(' ').first().toDouble() * 1024;
    }
    return 0;
}
