// Memory per captured frame: 20 frames go the way a captured frame goes through the application
// (the camera's new plane, the image over it with its statistics, its median, the image window's
// view rendered at zoom to fit into buffers kept from frame to frame, the FITS file written), the
// window keeping the previous frame until the next one is shown. As the window does, two view
// buffers are kept, taken in turn, so the one on screen is never written; each also has the copy
// the view is handed (where the window draws its overlays).
// Colour rows debayer each frame first (RGGB from 0, 0), as a capture with debayering on does, and
// the view is rendered from the colour planes.
// Reported: the growth of the resident size over the run and its peak above the size before the
// run, both in frame sizes (16-bit plane of the sensor; a colour frame counts its four planes: the
// gray one, which debayering needs, and the three colour ones). Goal: the peak within three frame
// sizes.
#include "BenchFrames.h"

#include "image/FITSImage.h"
#include "image/FITSMedian.h"
#include "image/FITSPlanePool.h"

#include "Common/QKParallel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <memory>

using namespace qbbench;

namespace {

constexpr int kFrames = 20;

// Sets the peak resident size (VmHWM) back to the current resident size.
void resetPeak() {
    if (std::FILE *file = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", file);
        std::fclose(file);
    }
}

void captureRun(benchmark::State &state, FrameSize size, int threads, bool colour) {
    QKParallel::setThreadCount(threads);
    // Each row starts from a state that holds no frame: what an earlier row left in the plane pool
    // or in malloc's free lists would otherwise serve this row's frames without growing the
    // resident size.
    FITSPlanePool::clear();
    malloc_trim(0);
    const std::vector<uint16_t> &field = starField(size);
    QTemporaryDir folder(QDir::tempPath() + "/qb-bench-memory-XXXXXX");
    const QString path = folder.filePath("frame.fits");
    std::shared_ptr<FITSImage> shown;
    struct ViewBuffers {
        QImage rendered, handed;
    };
    ViewBuffers views[2];
    int64_t frames = 0;
    auto frame = [&] {
        auto image = FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, freshPlane(field));
        if (colour) {
            image->setBayerOffsetX(0);
            image->setBayerOffsetY(0);
            image->debayer();
        }
        image->setBlack(image->autoBlack());
        image->setWhite(image->autoWhite());
        benchmark::DoNotOptimize(binnedMedian(*image));
        ViewBuffers &view = views[frames++ % 2];
        renderWindowView(*image, view.rendered);
        if (view.handed.size() != view.rendered.size() || view.handed.format() != view.rendered.format())
            view.handed = QImage(view.rendered.size(), view.rendered.format());
        std::memcpy(view.handed.bits(), view.rendered.constBits(), size_t(view.rendered.sizeInBytes()));
        benchmark::DoNotOptimize(view.handed.constBits());
        if (!image->saveToReplace(path, true))
            state.SkipWithError("save failed");
        shown = image; // the window shows this one until the next frame arrives
    };
    frame(); // warm-up: pool, tables, the first frame's memory and both view buffers
    frame();
    shown.reset();
    resetPeak();
    const double before = processStatusBytes("VmRSS");
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i)
            frame();
    }
    const double after = processStatusBytes("VmRSS");
    const double peak = processStatusBytes("VmHWM");
    const double frameBytes = double(size.bytes()) * (colour ? 4 : 1);
    state.counters["rss_growth_frames"] = (after - before) / frameBytes;
    state.counters["peak_growth_frames"] = (peak - before) / frameBytes;
    state.counters["frame_MB"] = frameBytes / 1e6;
    QKParallel::setThreadCount(0);
}

} // namespace

void registerBenchmarks() {
    for (const bool colour : {false, true})
        for (const FrameSize &size : frameSizes()) {
            const std::string name =
                benchName(colour ? "capture-20-frames-colour" : "capture-20-frames", "ours", size) + "/" +
                std::to_string(QKParallel::threadCount()) + "t";
            benchmark::RegisterBenchmark(name.c_str(), captureRun, size, QKParallel::threadCount(), colour)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1);
        }
}
