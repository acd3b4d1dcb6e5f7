// Star measurement as the image window and the auto-focus repeat it on every frame: the matched
// filter search near the pointer (findStarRadius, radius 5 as the window uses, and 20 for a wider
// search) and the full profile measurement of the found star (updatePSF: centroid, three runs of
// the Gaussian fit, half-flux radius). Their cost depends on the radius and the 9 x 9 box, not on
// the frame size, so they have no frame-sized floor; each size is measured to show that.
#include "BenchFrames.h"

#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace qbbench;

namespace {

void findStarOurs(benchmark::State &state, FrameSize size, int radius) {
    auto image = grayImage(size);
    const StarPoint star = isolatedStar(size);
    // The pointer a little beside the star, as a click would be.
    const QPointF pointer(star.x + 2, star.y - 1);
    for (auto _ : state) {
        std::optional<FITSStar> found = image->findStarRadius(pointer, radius);
        benchmark::DoNotOptimize(found);
    }
    std::optional<FITSStar> found = image->findStarRadius(pointer, radius);
    state.counters["found"] = found ? 1 : 0;
    state.SetItemsProcessed(state.iterations());
}

void updatePSFOurs(benchmark::State &state, FrameSize size) {
    auto image = grayImage(size);
    const StarPoint star = isolatedStar(size);
    const FITSStar start = FITSStar::starWithXYFit(star.x, star.y, 0);
    FITSStar measured = start;
    for (auto _ : state) {
        measured = start; // every frame starts from the tracked position
        image->updatePSF(measured);
        benchmark::DoNotOptimize(measured);
    }
    // Sanity figures of the last measurement (synthetic star: sigma 1.8 pixels).
    state.counters["sx"] = measured.sx;
    state.counters["sy"] = measured.sy;
    state.counters["hfd"] = measured.hfd;
    state.SetItemsProcessed(state.iterations());
}

} // namespace

void registerBenchmarks() {
    for (const FrameSize &size : frameSizes()) {
        for (int radius : {5, 20}) {
            benchmark::RegisterBenchmark(
                benchName("findStar-r" + std::to_string(radius), "ours", size).c_str(), findStarOurs, size,
                radius)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(benchName("updatePSF", "ours", size).c_str(), updatePSFOurs, size)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
}
