// Star measurement as the image window and the auto-focus repeat it on every frame: the matched
// filter search near the pointer (findStarRadius, radius 5 as the window uses, and 20 for a wider
// search) and the full profile measurement of the found star (updatePSF: centroid, three runs of
// the Gaussian fit, half-flux radius). Their cost depends on the radius and the 9 x 9 box, not on
// the frame size, so they have no frame-sized floor; each size is measured to show that. The grid
// search over the whole frame (findStarsWithRadius, radius 5) is per-frame work on all cores. None
// of them allocates frame-sized buffers, so there are no cold rows.
#include "BenchFrames.h"

#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace qbbench;

namespace {

void findStarOurs(benchmark::State &state, FrameSize size, int threads, int radius) {
    auto image = grayImage(size);
    const StarPoint star = isolatedStar(size);
    // The pointer a little beside the star, as a click would be.
    const QPointF pointer(star.x + 2, star.y - 1);
    runTimed(state, size, threads, [&] {
        std::optional<FITSStar> found = image->findStarRadius(pointer, radius);
        benchmark::DoNotOptimize(found);
    });
    std::optional<FITSStar> found = image->findStarRadius(pointer, radius);
    state.counters["found"] = found ? 1 : 0;
    state.SetItemsProcessed(state.iterations());
}

void updatePSFOurs(benchmark::State &state, FrameSize size, int threads) {
    auto image = grayImage(size);
    const StarPoint star = isolatedStar(size);
    const FITSStar start = FITSStar::starWithXYFit(star.x, star.y, 0);
    FITSStar measured = start;
    runTimed(state, size, threads, [&] {
        measured = start; // every frame starts from the tracked position
        image->updatePSF(measured);
        benchmark::DoNotOptimize(measured);
    });
    // Sanity figures of the last measurement (synthetic star: sigma 1.8 pixels).
    state.counters["sx"] = measured.sx;
    state.counters["sy"] = measured.sy;
    state.counters["hfd"] = measured.hfd;
    state.SetItemsProcessed(state.iterations());
}

void findStarsOurs(benchmark::State &state, FrameSize size, int threads) {
    auto image = grayImage(size);
    size_t found = 0;
    runTimed(state, size, threads, [&] { found = image->findStarsWithRadius(5).size(); });
    state.counters["found"] = double(found);
}

} // namespace

void registerBenchmarks() {
    for (const FrameSize &size : frameSizes()) {
        // One thread: these measure a single box and do not use the parallel loop.
        for (int radius : {5, 20})
            addRow("findStar-r" + std::to_string(radius), "ours", size, 1, findStarOurs, radius);
        addRow("updatePSF", "ours", size, 1, updatePSFOurs);
        for (int threads : threadCounts())
            addRow("findStars-r5", "ours", size, threads, findStarsOurs);
    }
}
