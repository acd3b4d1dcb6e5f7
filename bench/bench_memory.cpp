// Memory per captured frame: 20 frames go the way a captured frame goes through the image library
// (the camera's new plane, the image over it with its statistics, the stretched display picture,
// the FITS file written), the image window keeping the previous frame until the next one is shown.
// Reported: the growth of the resident size over the run and its peak above the size before the
// run, both in frame sizes (16-bit plane of the sensor). Goal: the peak within three frame sizes.
#include "BenchFrames.h"

#include "image/FITSImage.h"

#include "Common/QKParallel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace qbbench;

namespace {

constexpr int kFrames = 20;

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes; 0 when it cannot be read.
double statusBytes(const char *field) {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(field) + ':'))
            return line.mid(int(std::strlen(field)) + 1).trimmed().split(' ').first().toDouble() * 1024;
    }
    return 0;
}

// Sets the peak resident size (VmHWM) back to the current resident size.
void resetPeak() {
    if (std::FILE *file = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", file);
        std::fclose(file);
    }
}

void captureRun(benchmark::State &state, FrameSize size, int threads) {
    QKParallel::setThreadCount(threads);
    const std::vector<uint16_t> &field = starField(size);
    QTemporaryDir folder(QDir::tempPath() + "/qb-bench-memory-XXXXXX");
    const QString path = folder.filePath("frame.fits");
    std::shared_ptr<FITSImage> shown;
    auto frame = [&] {
        auto image = FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, freshPlane(field));
        image->setBlack(image->autoBlack());
        image->setWhite(image->autoWhite());
        QImage picture = image->image();
        benchmark::DoNotOptimize(picture.constBits());
        if (!image->saveToReplace(path, true))
            state.SkipWithError("save failed");
        shown = image; // the window shows this one until the next frame arrives
    };
    frame(); // warm-up: pool, tables and the first frame's memory
    shown.reset();
    resetPeak();
    const double before = statusBytes("VmRSS");
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i)
            frame();
    }
    const double after = statusBytes("VmRSS");
    const double peak = statusBytes("VmHWM");
    const double frameBytes = double(size.bytes());
    state.counters["rss_growth_frames"] = (after - before) / frameBytes;
    state.counters["peak_growth_frames"] = (peak - before) / frameBytes;
    state.counters["frame_MB"] = frameBytes / 1e6;
    QKParallel::setThreadCount(0);
}

} // namespace

void registerBenchmarks() {
    for (const FrameSize &size : frameSizes()) {
        const std::string name = benchName("capture-20-frames", "ours", size) + "/" +
                                 std::to_string(QKParallel::threadCount()) + "t";
        benchmark::RegisterBenchmark(name.c_str(), captureRun, size, QKParallel::threadCount())
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
}
