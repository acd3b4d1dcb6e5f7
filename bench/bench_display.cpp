// Statistics and display rendering of one gray frame: histogram() (min, max, average, automatic
// stretch limits and the histogram picture), image() (the stretched 8-bit display picture at full
// size) and both together, each beside a memcpy of the frame split over the same number of
// threads, the memory-bandwidth floor of a one-pass operation.
// "histogram+median+view" is the image window's whole job for a new frame: the statistics, the
// median it shows (binnedMedian), then the view; "histogram+view" leaves the median out.
// "histogram+view" is the statistics, then only the part of the display picture its 1002 x 851
// view shows at zoom to fit, rendered straight from the samples into a buffer kept from frame to
// frame (renderWindowView). The application no longer
// makes the full-size picture; "histogram+image" stays as the measure of image() itself.
// Targets: histogram and image each within 3x of memcpy; at all threads, statistics plus the
// window's stretch (histogram+view) within 1x of memcpy.
// Cold rows: a new image over a new plane on every call (its statistics are computed as it is
// built, its display picture or view buffer is new memory) beside a memcpy into a newly allocated
// buffer.
// Each memcpy row is the same copy, repeated beside each operation so that each pairs with its
// floor measured at the same time.
#include "BenchFrames.h"

#include "image/FITSImage.h"
#include "image/FITSMedian.h"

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

// The window's work for a frame: statistics, then the view rendered into the buffer it keeps.
// The window's whole job for a new gray frame: the statistics, the median the window shows
// (binnedMedian), then the view. Its floor is the same memcpy: the median is one more pass.
void windowJobOurs(benchmark::State &state, FrameSize size, int threads) {
    auto image = grayImage(size);
    QImage view;
    runTimed(state, size, threads, [&] {
        image->histogram();
        benchmark::DoNotOptimize(binnedMedian(*image));
        image->setBlack(image->autoBlack());
        image->setWhite(image->autoWhite());
        renderWindowView(*image, view);
        benchmark::DoNotOptimize(view.constBits());
    });
}

void viewOurs(benchmark::State &state, FrameSize size, int threads) {
    auto image = grayImage(size);
    QImage view;
    runTimed(state, size, threads, [&] {
        image->histogram();
        image->setBlack(image->autoBlack());
        image->setWhite(image->autoWhite());
        renderWindowView(*image, view);
        benchmark::DoNotOptimize(view.constBits());
    });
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

// How a new frame is shown: not at all (statistics only), as a new full-size display picture, or
// as the window's view in a new buffer.
enum class Shown { None, Picture, View };

// A new frame: the image is built over a new plane, which computes its statistics, and then it is
// stretched as `shown` says.
void newFrameOurs(benchmark::State &state, FrameSize size, int threads, Shown shown) {
    const std::vector<uint16_t> &field = starField(size);
    uint16_t *plane = nullptr;
    int64_t frames = 0;
    std::shared_ptr<FITSImage> image;
    runTimed(
        state, size, threads,
        [&] {
            image = FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, plane);
            benchmark::DoNotOptimize(image->autoWhite());
            if (shown == Shown::None)
                return;
            setNewFrameStretch(*image, frames);
            QImage picture;
            if (shown == Shown::Picture)
                picture = image->image();
            else
                renderWindowView(*image, picture);
            benchmark::DoNotOptimize(picture.constBits());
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
            addRow("histogram-cold", "ours", size, threads, newFrameOurs, Shown::None);
            addRow("image", "floor-memcpy", size, threads, memcpyFloor);
            addRow("image", "ours", size, threads, imageOurs);
            addRow("image-cold", "floor-memcpy", size, threads, memcpyColdFloor);
            addRow("image-cold", "ours", size, threads, imageColdOurs);
            addRow("histogram+image", "floor-memcpy", size, threads, memcpyFloor);
            addRow("histogram+image", "ours", size, threads, bothOurs);
            addRow("histogram+image-cold", "floor-memcpy", size, threads, memcpyColdFloor);
            addRow("histogram+image-cold", "ours", size, threads, newFrameOurs, Shown::Picture);
            addRow("histogram+view", "floor-memcpy", size, threads, memcpyFloor);
            addRow("histogram+view", "ours", size, threads, viewOurs);
            addRow("histogram+median+view", "floor-memcpy", size, threads, memcpyFloor);
            addRow("histogram+median+view", "ours", size, threads, windowJobOurs);
            addRow("histogram+view-cold", "floor-memcpy", size, threads, memcpyColdFloor);
            addRow("histogram+view-cold", "ours", size, threads, newFrameOurs, Shown::View);
        }
    }
}
