// Bahtinov focus error on synthetic three-spike frames: a main spike and two side spikes crossing
// in the middle of the crop, with the main spike shifted sideways by a known number of pixels.

#include "image/FITSImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Frame geometry: the crop of radius 50 around display point (100, 100) of a 201 x 201 frame
// covers columns 50 ... 150 and rows 50 ... 150, so crop pixel (x, y) is frame pixel
// (column 50 + x, row 50 + y).
constexpr int kSize = 201;
constexpr int kRadius = 50;
const QPointF kCentre(100, 100);

struct Spike {
    double x0, y0, x1, y1; // crop coordinates, y down
    double peak;
};

// Thin lines of Gaussian cross-section (sigma 0.6 px) on a black frame, stretched 0 ... 65535.
std::shared_ptr<FITSImage> spikeFrame(const std::vector<Spike> &spikes) {
    auto *plane = static_cast<uint16_t *>(std::calloc(kSize * kSize, sizeof(uint16_t)));
    for (int row = 0; row < kSize; ++row) {
        for (int col = 0; col < kSize; ++col) {
            const double x = col - 50, y = row - 50;
            double value = 0;
            for (const Spike &s : spikes) {
                const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
                const double d = std::fabs(dy * (x - s.x0) - dx * (y - s.y0)) / std::hypot(dx, dy);
                value = std::max(value, s.peak * std::exp(-d * d / (2 * 0.6 * 0.6)));
            }
            plane[row * kSize + col] = uint16_t(std::lround(value));
        }
    }
    auto image = FITSImage::initWithPixelsWidthHeightGray(kSize, kSize, plane);
    image->setBlack(0);
    image->setWhite(65535);
    return image;
}

// Main spike vertical at crop column 50 + shift; side spikes through (50, 50) at about 20 degrees.
std::vector<Spike> verticalMask(int shift) {
    return {{50.0 + shift, 0, 50.0 + shift, 100, 60000}, {32, 0, 68, 100, 35000}, {68, 0, 32, 100, 35000}};
}

// The same mask mirrored about the crop's diagonal: the main spike is horizontal.
std::vector<Spike> horizontalMask(int shift) {
    std::vector<Spike> spikes = verticalMask(shift);
    for (Spike &s : spikes) {
        std::swap(s.x0, s.y0);
        std::swap(s.x1, s.y1);
    }
    return spikes;
}

void addOpticsCards(FITSImage &image) {
    // 3.8 um pixels, f/4: critical focus zone 15.2 um.
    image.appendHeaderCards({"XPIXSZ  =                  3.8", "YPIXSZ  =                  3.8",
                             "XBINNING=                    1", "YBINNING=                    1",
                             "FOCALLEN=                  800", "APERTURE=                  200"});
}

class BahtinovOffset : public ::testing::TestWithParam<int> {};

TEST_P(BahtinovOffset, GivesTheShiftOfTheMainSpike) {
    const int shift = GetParam();
    auto image = spikeFrame(verticalMask(shift));
    const QImage crop = image->bahtinovImageSizeDetect(kCentre, kRadius, true);
    ASSERT_EQ(crop.width(), 2 * kRadius + 1);
    ASSERT_FALSE(std::isnan(image->focusError()));
    // No optics cards: the error is the offset in crop pixels.
    EXPECT_NEAR(image->focusError(), shift, 1.0);
    if (shift != 0) {
        EXPECT_EQ(image->focusError() > 0, shift > 0);
    }

    // The same mask turned so that the main spike is horizontal gives the same size of error,
    // also in micrometres, where the angle between the side spikes enters.
    auto turned = spikeFrame(horizontalMask(shift));
    turned->bahtinovImageSizeDetect(kCentre, kRadius, true);
    EXPECT_NEAR(std::fabs(turned->focusError()), std::fabs(image->focusError()), 0.5);

    addOpticsCards(*image);
    addOpticsCards(*turned);
    ASSERT_DOUBLE_EQ(image->criticalFocusZone(), 15.2);
    image->bahtinovImageSizeDetect(kCentre, kRadius, true);
    turned->bahtinovImageSizeDetect(kCentre, kRadius, true);
    EXPECT_NEAR(std::fabs(turned->focusError()), std::fabs(image->focusError()),
                0.1 * std::fabs(image->focusError()) + 1.0);
    if (shift == 0) {
        EXPECT_LT(std::fabs(image->focusError()), image->criticalFocusZone());
    }

    image->bahtinovImageSizeDetect(kCentre, kRadius, false);
    EXPECT_EQ(image->focusError(), 0);
}

INSTANTIATE_TEST_SUITE_P(Shifts, BahtinovOffset, ::testing::Values(3, 0, -4),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == 0 ? std::string("Centred")
                                                    : (info.param > 0 ? "Plus" : "Minus") +
                                                          std::to_string(std::abs(info.param));
                         });

TEST(Bahtinov, DegenerateCropsGiveNoMeasurement) {
    auto image = spikeFrame({}); // black: no line brighter than 0, no spikes to cross
    const QImage crop = image->bahtinovImageSizeDetect(kCentre, kRadius, true);
    EXPECT_FALSE(crop.isNull());
    EXPECT_TRUE(std::isnan(image->focusError()));
    EXPECT_EQ(crop.pixel(kRadius, kRadius), qRgb(0, 0, 0)); // nothing drawn

    auto spiked = spikeFrame(verticalMask(0));
    QImage tiny = spiked->bahtinovImageSizeDetect(kCentre, 0, false);
    EXPECT_FALSE(spiked->error(tiny)); // a single pixel holds no lines
    EXPECT_TRUE(std::isnan(spiked->focusError()));
}

TEST(Bahtinov, CropIsStretchedClampedAndOwnsItsPixels) {
    // Frame: a gradient; display point (x, y) is row height - 1 - y.
    auto *plane = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * kSize * kSize));
    for (int i = 0; i < kSize * kSize; ++i) {
        plane[i] = uint16_t(40 * 257); // level 40: below 50, shown black
    }
    plane[(kSize - 1 - 100) * kSize + 100] = 100 * 257; // display point (100, 100)
    plane[(kSize - 1 - 103) * kSize + 98] = 65535;      // display point (98, 103)
    auto image = FITSImage::initWithPixelsWidthHeightGray(kSize, kSize, plane);
    image->setBlack(0);
    image->setWhite(65535);

    QImage crop = image->bahtinovImageSizeDetect(kCentre, 5, false);
    ASSERT_EQ(crop.size(), QSize(11, 11));
    EXPECT_EQ(crop.pixel(5, 5), qRgb(100, 100, 100));
    EXPECT_EQ(crop.pixel(3, 2), qRgb(255, 255, 255)); // three rows up, two columns left
    EXPECT_EQ(crop.pixel(0, 0), qRgb(0, 0, 0));

    // Radii are clamped to 0 ... 150; parts outside the frame are black.
    EXPECT_EQ(image->bahtinovImageSizeDetect(kCentre, 400, false).size(), QSize(301, 301));
    EXPECT_EQ(image->bahtinovImageSizeDetect(kCentre, -7, false).size(), QSize(1, 1));
    const QImage corner = image->bahtinovImageSizeDetect(QPointF(0, 0), 3, false);
    EXPECT_EQ(corner.pixel(0, 0), qRgb(0, 0, 0));

    // A later crop and the image's end leave an earlier picture as it was.
    const QImage before = crop.copy();
    image->bahtinovImageSizeDetect(QPointF(98, 103), 5, false);
    image.reset();
    EXPECT_EQ(crop, before);
}

TEST(Bahtinov, LineIntegralCountsEachSampleOnce) {
    // A 31 x 31 crop whose column 15 has level 200.
    QImage crop(31, 31, QImage::Format_RGB888);
    crop.fill(Qt::black);
    for (int y = 0; y < 31; ++y) {
        crop.setPixel(15, y, qRgb(200, 200, 200));
    }
    // n = 30 steps; samples i = 1 ... 29 outside the middle third 10 ... 20 (18 samples), the
    // point at step i - 1.
    const auto expected = [](double x0, double x1) {
        double sum = 0;
        for (int i = 1; i < 30; ++i) {
            if (i < 10 || i > 20) {
                const double x = x0 + (x1 - x0) * (i - 1) / 30.0;
                sum += 200 * std::max(0.0, 1 - std::fabs(x - 15));
            }
        }
        return sum;
    };
    EXPECT_DOUBLE_EQ(FITSImage::lineIntegral(crop, 15, 0, 15, 30), 18 * 200.0);
    EXPECT_NEAR(FITSImage::lineIntegral(crop, 15, 0, 16, 30), expected(15, 16), 1e-6);
    EXPECT_NEAR(FITSImage::lineIntegral(crop, 14, 0, 16, 30), expected(14, 16), 1e-6);
    EXPECT_EQ(FITSImage::lineIntegral(crop, 0, 0, 0, 40), 0); // leaves the crop
}

} // namespace
