// Bahtinov focus measurement at the full crop radius (150: a 301 x 301 crop, 2 x 301^2 line
// integrals), the heaviest per-frame operation of the image model, run once per frame while the
// Bahtinov view is open. error() alone, and the whole step the window takes per frame
// (bahtinovImageSizeDetect: crop, measure, draw). Target: error() under 50 ms.
#include "BenchFrames.h"

#include "image/FITSImage.h"

#include <QStringList>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace qbbench;

namespace {

constexpr int kRadius = 150;

std::shared_ptr<FITSImage> bahtinovImage(const FrameSize &size) {
    const std::vector<uint16_t> &field = bahtinovField(size);
    auto *plane = static_cast<uint16_t *>(std::malloc(size.bytes()));
    std::memcpy(plane, field.data(), size.bytes());
    auto image = FITSImage::initWithPixelsWidthHeightGray(size.width, size.height, plane);
    // Optics of a small refractor with a 3.76 um sensor, so the error comes out in micrometres.
    image->setHeader({"XPIXSZ  =                 3.76", "YPIXSZ  =                 3.76",
                      "XBINNING=                    1", "YBINNING=                    1",
                      "FOCALLEN=                  400", "APERTURE=                   80"});
    image->setBlack(kBackground);
    image->setWhite(kDisplayWhite);
    return image;
}

// The star's centre in the display convention (y counted from the bottom).
QPointF centre(const FrameSize &size) {
    return QPointF(size.width / 2, size.height - 1 - size.height / 2);
}

void errorOurs(benchmark::State &state, FrameSize size, int threads) {
    auto image = bahtinovImage(size);
    QImage crop = image->bahtinovImageSizeDetect(centre(size), kRadius, false);
    if (crop.isNull()) {
        state.SkipWithError("no crop");
        return;
    }
    runTimed(state, size, threads, [&] {
        image->error(crop);
        benchmark::DoNotOptimize(image->focusError());
    });
    state.counters["focusError"] = image->focusError();
}

void measureOurs(benchmark::State &state, FrameSize size, int threads) {
    auto image = bahtinovImage(size);
    runTimed(state, size, threads, [&] {
        QImage crop = image->bahtinovImageSizeDetect(centre(size), kRadius, true);
        benchmark::DoNotOptimize(crop.constBits());
    });
    state.counters["focusError"] = image->focusError();
}

} // namespace

void registerBenchmarks() {
    for (const FrameSize &size : frameSizes()) {
        for (int threads : threadCounts()) {
            addRow("bahtinov-error-r150", "ours", size, threads, errorOurs);
            addRow("bahtinov-crop+error-r150", "ours", size, threads, measureOurs);
        }
    }
}
