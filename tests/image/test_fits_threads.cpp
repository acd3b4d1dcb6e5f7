// The per-frame work on several threads gives the same bytes as on one: statistics and histogram,
// the stretched picture, debayer, blur, the star grid search, the binned median and the rendered
// view, on frames of odd sizes.

#include "ImageTestSupport.h"
#include "QBTestSupport.h"
#include "image/FITSDisplayPart.h"
#include "image/FITSMedian.h"
#include "image/FITSStar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// Both sizes are odd, so the last row and column fall outside every 2 by 2 cell and halving never
// splits evenly.
constexpr int32_t kWidth = 1001;
constexpr int32_t kHeight = 777;

// A star field with noise, a gradient, a few saturated pixels, reproducible from `seed`.
std::vector<uint16_t> starField(int32_t width, int32_t height, uint32_t seed) {
    std::vector<uint16_t> plane(size_t(width) * size_t(height));
    uint32_t state = seed;
    // A linear congruential step: the same seed replays the same sequence, so every run of an
    // operation sees the same frame.
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            plane[size_t(y) * width + x] = uint16_t(1000 + x / 4 + y / 8 + (next() >> 24) % 97);
    for (int star = 0; star < 300; ++star) {
        const int32_t cx = int32_t(next() % uint32_t(width)), cy = int32_t(next() % uint32_t(height));
        // Amplitudes run from 2000 to 61999; one star on the brightest background peaks near 1443
        // + 61999 = 63442, so only overlapping stars reach the clip at 65535.
        const double amplitude = 2000 + (next() >> 16) % 60000;
        for (int32_t dy = -6; dy <= 6; ++dy) {
            for (int32_t dx = -6; dx <= 6; ++dx) {
                const int32_t x = cx + dx, y = cy + dy;
                // Stars near an edge are cut off rather than wrapped.
                if (x < 0 || y < 0 || x >= width || y >= height)
                    continue;
                uint16_t &p = plane[size_t(y) * width + x];
                // Each star adds a Gaussian falloff exp(-r² / 4.5) over a 13 by 13 box; at r = 3
                // the factor is exp(-2), about 0.135.
                p = uint16_t(std::min(65535.0, p + amplitude * std::exp(-(dx * dx + dy * dy) / 4.5)));
            }
        }
    }
    return plane;
}

// Everything an operation leaves in an image, as one comparable record.
struct Outcome {
    std::vector<double> numbers;
    std::vector<std::vector<uint16_t>> planes;
    std::vector<uint8_t> picture;

    // The defaulted comparison needs every number, sample and byte to match exactly, so the
    // threaded work must be bit-identical, not merely close.
    bool operator==(const Outcome &) const = default;
};

std::vector<uint8_t> bytesOf(const QImage &picture) {
    std::vector<uint8_t> bytes;
    const qsizetype used = qsizetype(picture.width()) * picture.depth() / 8; // rows may be padded
    for (int y = 0; y < picture.height(); ++y) {
        const uchar *line = picture.constScanLine(y);
        bytes.insert(bytes.end(), line, line + used);
    }
    return bytes;
}

Outcome outcomeOf(FITSImage &image) {
    Outcome outcome;
    outcome.numbers = {image.min(), image.max(), image.average(), image.autoBlack(), image.autoWhite()};
    // Planes the image lacks are null and skipped, so only the planes present are recorded.
    for (uint16_t *plane : {image.gray(), image.red(), image.green(), image.blue()})
        if (plane)
            outcome.planes.push_back(planeOf(plane, image));
    outcome.picture = bytesOf(image.histogramImage());
    return outcome;
}

std::shared_ptr<FITSImage> grayField(int32_t width, int32_t height) {
    return grayImage(width, height, starField(width, height, 7));
}

std::shared_ptr<FITSImage> colourField(int32_t width, int32_t height) {
    return colourImage(width, height, starField(width, height, 1), starField(width, height, 2),
                       starField(width, height, 3));
}

// Each run builds its own frame from scratch, so the one-thread and many-thread runs start from
// equal inputs and share no image.
struct Operation {
    std::string name;
    std::function<Outcome()> run;
};

Outcome stretched(FITSImage &image) {
    // The stretch uses automatic levels computed under the same thread count, so any difference
    // there also shows in the picture.
    image.setBlack(image.autoBlack());
    image.setWhite(image.autoWhite());
    Outcome outcome = outcomeOf(image);
    // The stretched picture's bytes replace the histogram's bytes in the record.
    outcome.picture = bytesOf(image.image());
    return outcome;
}

Outcome debayered(int32_t mask, int32_t offsetX, int32_t offsetY, double redGain) {
    auto image = grayField(kWidth, kHeight);
    image->setMaskType(mask);
    image->setBayerOffsetX(offsetX);
    image->setBayerOffsetY(offsetY);
    image->setBayerRed(redGain);
    // Mask, offsets and red gain are all set before debayer() is called.
    image->debayer();
    return outcomeOf(*image);
}

Outcome blurred(std::shared_ptr<FITSImage> image, int32_t sigma) {
    image->blur(sigma);
    return outcomeOf(*image);
}

Outcome starsFound(int32_t radius) {
    auto image = grayField(kWidth, kHeight);
    Outcome outcome;
    for (const FITSStar &star : image->findStarsWithRadius(radius))
        outcome.numbers.insert(outcome.numbers.end(), {star.x, star.y, star.fit});
    // Markers the image holds after the search are compared too, so their order and positions must
    // not depend on the thread count.
    for (const QPointF &marker : image->markers())
        outcome.numbers.insert(outcome.numbers.end(), {marker.x(), marker.y()});
    return outcome;
}

// The median of a frame large enough to be counted in several pieces (over a million samples).
Outcome medianOf(std::shared_ptr<FITSImage> image) {
    Outcome outcome;
    // 1501 × 1403 = 2,105,903 and 1203 × 1001 = 1,204,203 samples, both above a million.
    outcome.numbers = {binnedMedian(*image)};
    return outcome;
}

// A part of the view at a scale between pixels, as the image window renders it.
Outcome viewOf(std::shared_ptr<FITSImage> image, double scale, const QRect &part) {
    image->setBlack(image->autoBlack());
    image->setWhite(image->autoWhite());
    QImage target;
    Outcome outcome;
    // Both the value renderDisplayPart returns and the bytes it leaves in target are compared.
    outcome.numbers = {double(renderDisplayPart(*image, scale, part, target))};
    outcome.picture = bytesOf(target);
    return outcome;
}

std::vector<Operation> operations() {
    return {
        {"GrayStatisticsAndStretch", [] { return stretched(*grayField(kWidth, kHeight)); }},
        {"ColourStatisticsAndStretch", [] { return stretched(*colourField(kWidth, kHeight)); }},
        {"NarrowTallStatistics", [] { return stretched(*grayField(5, 200003)); }},
        {"DebayerRggbOffsets00", [] { return debayered(FITSImage::MaskRGGB, 0, 0, 1.0); }},
        {"DebayerRggbOffsets11Gain", [] { return debayered(FITSImage::MaskRGGB, 1, 1, 1.7); }},
        {"DebayerCmyg", [] { return debayered(FITSImage::MaskCMYG, 0, 0, 1.0); }},
        {"BlurGraySigma2", [] { return blurred(grayField(kWidth, kHeight), 2); }},
        {"BlurGraySigma6", [] { return blurred(grayField(kWidth, kHeight), 6); }},
        {"BlurColourSigma3", [] { return blurred(colourField(kWidth, kHeight), 3); }},
        {"BlurShortFrameSigma9", [] { return blurred(grayField(kWidth, 131), 9); }},
        {"StarGridRadius5", [] { return starsFound(5); }},
        {"StarGridRadius12", [] { return starsFound(12); }},
        {"BinnedMedianGray", [] { return medianOf(grayField(1501, 1403)); }},
        {"BinnedMedianRedOfColour", [] { return medianOf(colourField(1203, 1001)); }},
        {"ViewGrayZoomedOut", [] { return viewOf(grayField(kWidth, kHeight), 0.37, QRect(3, 5, 301, 270)); }},
        {"ViewColourZoomedIn",
         [] { return viewOf(colourField(kWidth, kHeight), 2.3, QRect(40, 17, 513, 389)); }},
    };
}

// gtest prints the parameter through this, so each case and failure names its operation instead of
// dumping raw bytes.
void PrintTo(const Operation &operation, std::ostream *out) {
    *out << operation.name;
}

class AnyThreadCount : public testing::TestWithParam<Operation> {};

TEST_P(AnyThreadCount, GivesTheSameResultAsOneThread) {
    Outcome single;
    {
        // The thread setting lives only for this block, so the reference runs on one thread and
        // that setting ends before the loop.
        ParallelThreads threads(1);
        single = GetParam().run();
    }
    // An empty record equals any other empty one, so numbers or planes must be present for the
    // comparison to mean anything.
    ASSERT_FALSE(single.numbers.empty() && single.planes.empty());
    for (int count : {2, 3, 8}) {
        ParallelThreads threads(count);
        // Each count gets a fresh run, and the streamed count tells which one differed.
        EXPECT_TRUE(GetParam().run() == single) << count << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(PerFrameWork, AnyThreadCount, testing::ValuesIn(operations()), CaseName());

// The CMYG interpolation, written plainly over the planes as the cells are visited (each cell
// averages with what its neighbours above and to the left wrote), against the library's.
TEST(DebayerCmyg, EqualsTheCellByCellInterpolationOverThePlanes) {
    const int32_t w = 37, h = 23; // odd: the last row and column belong to no cell
    const std::vector<uint16_t> g = starField(w, h, 11);
    std::vector<uint16_t> planes[3] = {std::vector<uint16_t>(size_t(w * h)),
                                       std::vector<uint16_t>(size_t(w * h)),
                                       std::vector<uint16_t>(size_t(w * h))};
    auto at = [](std::vector<uint16_t> &p, int32_t y, int32_t x) -> uint16_t & {
        return p[size_t(y * w + x)];
    };
    // Cells start at even rows up to 20 and even columns up to 34, so row 22 and column 36 stay
    // unwritten and are not compared.
    for (int32_t y = 0; y <= h - 2; y += 2) {
        for (int32_t x = 0; x <= w - 2; x += 2) {
            const int64_t a = g[size_t(y * w + x)], b = g[size_t(y * w + x + 1)];
            // On cells with y % 4 == 0 the lower pair is read left to right, on the others right
            // to left, so the order alternates from one cell row to the next.
            const int64_t c = g[size_t((y + 1) * w + x + (y % 4 == 0 ? 0 : 1))];
            const int64_t d = g[size_t((y + 1) * w + x + (y % 4 == 0 ? 1 : 0))];
            const int64_t S = a + b + c + d, D1 = b + d - a - c, D2 = a + d - b - c;
            // The sums reduce to (b + d) / 2, (a + d) / 2 and (a + b + 3c - d) / 4, truncating
            // toward zero; the third can drop below 0 (a = b = c = 0, d = 4000 gives -1000) or
            // exceed 65535, hence the clamp.
            const int64_t values[3] = {(S + D1) / 4, (S + D2) / 4, (S - D1 - D2) / 4};
            for (int k = 0; k < 3; ++k) {
                const int32_t v = int32_t(std::clamp<int64_t>(values[k], 0, 65535));
                std::vector<uint16_t> &P = planes[k];
                // Past the first row and column, three samples average v with pixels earlier cells
                // wrote, diagonally above-left, above and to the left, e.g. (1000 + 2001) / 2 =
                // 1500; cells in the first row or column write v alone.
                if (y > 0 && x > 0) {
                    at(P, y, x) = uint16_t((v + at(P, y - 1, x - 1)) / 2);
                    at(P, y, x + 1) = uint16_t((v + at(P, y - 1, x + 1)) / 2);
                    at(P, y + 1, x) = uint16_t((v + at(P, y + 1, x - 1)) / 2);
                } else {
                    at(P, y, x) = at(P, y, x + 1) = at(P, y + 1, x) = uint16_t(v);
                }
                // The lower-right pixel of every cell takes v unaveraged.
                at(P, y + 1, x + 1) = uint16_t(v);
            }
        }
    }
    auto image = grayImage(w, h, g);
    image->setMaskType(FITSImage::MaskCMYG);
    image->setBayerOffsetX(0);
    image->setBayerOffsetY(0);
    image->debayer();
    const uint16_t *ours[3] = {image->red(), image->green(), image->blue()};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // Every row and column a cell covers is compared; the first mismatch ends the test, and
        // the trace names the plane.
        for (int32_t y = 0; y < h - 1; ++y)
            for (int32_t x = 0; x < w - 1; ++x)
                ASSERT_EQ(ours[k][y * w + x], at(planes[k], y, x)) << "row " << y << ", column " << x;
    }
}

} // namespace
