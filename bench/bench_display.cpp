// Statistics and display rendering of one gray frame: histogram() (min, max, average, automatic
// stretch limits and the histogram picture), image() (the stretched 8-bit display picture) and
// both together as a new frame needs them, each beside a memcpy of the frame split over the same
// number of threads, the memory-bandwidth floor of a one-pass operation.
// Targets: histogram and image each within 3x of memcpy; at all threads, statistics plus stretch
// within 1x of memcpy.
// Cold rows: a new image over a new plane on every call (its statistics are computed as it is
// built, its display picture is new memory) beside a memcpy into a newly allocated buffer.
// Each memcpy row is the same copy, repeated beside each operation so that each pairs with its
// floor measured at the same time.
#include "BenchFrames.h"

#include "image/FITSImage.h"

#include "Common/QKParallel.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace qbbench;

namespace {

void copyFrame(uint16_t *target, const uint16_t *source, const FrameSize &size) {
    QKParallel::forEachPiece(int64_t(size.pixels()), QKParallel::threadCount(),
                             [&](int64_t, int64_t begin, int64_t end) {
                                 std::memcpy(target + begin, source + begin, size_t(end - begin) * 2);
                             });
}

// Copies the frame into a buffer allocated (and touched) once, so only the copy is measured.
void memcpyFloor(benchmark::State &state, FrameSize size, int threads) {
    const std::vector<uint16_t> &field = starField(size);
    std::vector<uint16_t> target(field.size(), 1);
    runTimed(state, size, threads, [&] {
        copyFrame(target.data(), field.data(), size);
        benchmark::ClobberMemory();
    });
}

// Copies the frame into a new buffer on every call: the page faults of fresh memory included.
void memcpyColdFloor(benchmark::State &state, FrameSize size, int threads) {
    const std::vector<uint16_t> &field = starField(size);
    std::unique_ptr<uint16_t, decltype(&std::free)> target(nullptr, &std::free);
    runTimed(
        state, size, threads,
        [&] {
            target.reset(static_cast<uint16_t *>(std::malloc(size.bytes())));
            copyFrame(target.get(), field.data(), size);
            benchmark::ClobberMemory();
        },
        [&] { target.reset(); });
}

void histogramOurs(benchmark::State &state, FrameSize size, int threads) {
    auto image = grayImage(size);
    runTimed(state, size, threads, [&] {
        image->histogram();
        benchmark::DoNotOptimize(image->autoWhite());
    });
}

void imageOurs(benchmark::State &state, FrameSize size, int threads) {
    auto image = grayImage(size);
    image->setBlack(image->autoBlack());
    image->setWhite(image->autoWhite());
    runTimed(state, size, threads, [&] {
        QImage picture = image->image();
        benchmark::DoNotOptimize(picture.constBits());
    });
}

void statisticsAndStretch(FITSImage &image) {
    image.histogram();
    image.setBlack(image.autoBlack());
    image.setWhite(image.autoWhite());
    QImage picture = image.image();
    benchmark::DoNotOptimize(picture.constBits());
}

void bothOurs(benchmark::State &state, FrameSize size, int threads) {
    auto image = grayImage(size);
    runTimed(state, size, threads, [&] { statisticsAndStretch(*image); });
}

// A new frame's stretch: its own black point (the frames here are copies of one, so every other
// frame's black is one higher), so the level table is made again as for a real new frame.
void setNewFrameStretch(FITSImage &image, int64_t &frames) {
    image.setBlack(image.autoBlack() + double(frames++ % 2));
    image.setWhite(image.autoWhite());
}

// A new frame's first display picture, in new memory.
void imageColdOurs(benchmark::State &state, FrameSize size, int threads) {
    std::shared_ptr<FITSImage> image;
    int64_t frames = 0;
    runTimed(
        state, size, threads,
        [&] {
            setNewFrameStretch(*image, frames);
            QImage picture = image->image();
            benchmark::DoNotOptimize(picture.constBits());
        },
        [&] {
            image.reset();
            image = grayImage(size);
        });
}

// A new frame: the image is built over a new plane, which computes its statistics, and with
// `stretch` it is stretched into a new display picture.
void newFrameOurs(benchmark::State &state, FrameSize size, int threads, bool stretch) {
    const std::vector<uint16_t> &field = starField(size);
    uint16_t *plane = nullptr;
    int64_t frames = 0;
    std::shared_ptr<FITSImage> image;
    runTimed(
        state, size, threads,
        [&] {
            image = FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, plane);
            benchmark::DoNotOptimize(image->autoWhite());
            if (stretch) {
                setNewFrameStretch(*image, frames);
                QImage picture = image->image();
                benchmark::DoNotOptimize(picture.constBits());
            }
        },
        [&] {
            image.reset();
            plane = freshPlane(field);
        });
}

} // namespace

void registerBenchmarks() {
    for (const FrameSize &size : frameSizes()) {
        for (int threads : threadCounts()) {
            addRow("histogram", "floor-memcpy", size, threads, memcpyFloor);
            addRow("histogram", "ours", size, threads, histogramOurs);
            addRow("histogram-cold", "floor-memcpy", size, threads, memcpyColdFloor);
            addRow("histogram-cold", "ours", size, threads, newFrameOurs, false);
            addRow("image", "floor-memcpy", size, threads, memcpyFloor);
            addRow("image", "ours", size, threads, imageOurs);
            addRow("image-cold", "floor-memcpy", size, threads, memcpyColdFloor);
            addRow("image-cold", "ours", size, threads, imageColdOurs);
            addRow("histogram+image", "floor-memcpy", size, threads, memcpyFloor);
            addRow("histogram+image", "ours", size, threads, bothOurs);
            addRow("histogram+image-cold", "floor-memcpy", size, threads, memcpyColdFloor);
            addRow("histogram+image-cold", "ours", size, threads, newFrameOurs, true);
        }
    }
}
