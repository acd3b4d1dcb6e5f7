// Statistics and display rendering of one gray frame: histogram() (min, max, average, automatic
// stretch limits and the histogram picture) and image() (the stretched 8-bit display picture),
// each beside a memcpy of the frame, the memory-bandwidth floor of a one-pass operation.
// Target: each within 3x of memcpy.
#include "BenchFrames.h"

#include "image/FITSImage.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace qbbench;

namespace {

// Copies the frame into a buffer allocated (and touched) once, so only the copy is measured.
void memcpyFloor(benchmark::State &state, FrameSize size) {
    const std::vector<uint16_t> &field = starField(size);
    std::vector<uint16_t> target(field.size(), 1);
    for (auto _ : state) {
        std::memcpy(target.data(), field.data(), size.bytes());
        benchmark::ClobberMemory();
    }
    countFrameBytes(state, size);
}

void histogramOurs(benchmark::State &state, FrameSize size) {
    auto image = grayImage(size);
    for (auto _ : state) {
        image->histogram();
        benchmark::DoNotOptimize(image->autoWhite());
    }
    countFrameBytes(state, size);
}

void imageOurs(benchmark::State &state, FrameSize size) {
    auto image = grayImage(size);
    image->setBlack(image->autoBlack());
    image->setWhite(image->autoWhite());
    for (auto _ : state) {
        QImage picture = image->image();
        benchmark::DoNotOptimize(picture.constBits());
    }
    countFrameBytes(state, size);
}

} // namespace

void registerBenchmarks() {
    for (const FrameSize &size : frameSizes()) {
        benchmark::RegisterBenchmark(benchName("histogram", "floor-memcpy", size).c_str(), memcpyFloor, size)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(benchName("histogram", "ours", size).c_str(), histogramOurs, size)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(benchName("image", "floor-memcpy", size).c_str(), memcpyFloor, size)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(benchName("image", "ours", size).c_str(), imageOurs, size)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}
