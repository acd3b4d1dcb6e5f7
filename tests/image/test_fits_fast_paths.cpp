// The table-driven, integer and reused-buffer paths of statistics, display and debayering give
// what the per-sample formulas give, over every input that matters.

#include "ImageTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

// The display level of one sample straight from scaledOffset().
uint8_t expectedLevel(uint16_t sample, double black, double white) {
    // The step is the width of one display level as a float: black 0 and white 2000 give a step of
    // about 7.843, and black 5000.7 with white 1000 gives a negative step.
    const int32_t offset = FITSImage::scaledOffset(sample, black, float((white - black) / 255.0));
    // Whatever scaledOffset returns, including for NaN or reversed stretches, is clamped into 0
    // ... 255 here, so the reference never wraps when narrowed to a byte.
    return uint8_t(offset < 0 ? 0 : offset > 255 ? 255 : offset);
}

TEST(FastPaths, DisplayLevelsMatchScaledOffsetForEverySample) {
    // Every 16-bit value, in one row, under stretches that hit exact halves, tiny and negative
    // steps, a fractional or far-out black, and black equal to white.
    std::vector<uint16_t> all(65536);
    for (size_t v = 0; v < all.size(); ++v)
        all[v] = uint16_t(v);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Stretch {
        double black, white;
    };
    const Stretch stretches[] = {{0, 65535},   {0, 2000},         {1157.44, 4121.77}, {5000.7, 1000},
                                 {1200, 1200}, {-30000.5, 70000}, {1e12, 5},          {1000, 1000.001},
                                 {0, 255},     {nan, 100},        {100, nan}};
    auto gray = grayImage(65536, 1, all);
    auto colour = colourImage(65536, 1, all, all, all);
    // The gray and the colour image are restretched in place for each case, so every stretch is
    // drawn through the same images.
    for (const Stretch &s : stretches) {
        SCOPED_TRACE(testing::Message() << "black " << s.black << " white " << s.white);
        gray->setBlack(s.black);
        gray->setWhite(s.white);
        colour->setBlack(s.black);
        colour->setWhite(s.white);
        const QImage grayPicture = gray->image();
        const QImage colourPicture = colour->image();
        ASSERT_EQ(grayPicture.format(), QImage::Format_RGB888);
        ASSERT_EQ(colourPicture.format(), QImage::Format_RGB888);
        const uchar *g = grayPicture.constScanLine(0);
        const uchar *c = colourPicture.constScanLine(0);
        int mismatches = 0;
        // The loop stops after five failing samples per stretch so a wrong stretch does not flood
        // the log; the break counts a failing sample once, not once per channel.
        for (int v = 0; v < 65536 && mismatches < 5; ++v) {
            const uint8_t level = expectedLevel(uint16_t(v), s.black, s.white);
            // A saturated gray sample is shown pure red; colour samples never are.
            const uint8_t want[3] = {v == 65535 ? uint8_t(255) : level, v == 65535 ? uint8_t(0) : level,
                                     v == 65535 ? uint8_t(0) : level};
            for (int k = 0; k < 3; ++k) {
                // The colour image is held to the plain level in all three channels, while the
                // gray image is held to the red marking of sample 65535.
                if (g[3 * v + k] != want[k] || c[3 * v + k] != level) {
                    ADD_FAILURE() << "sample " << v << " channel " << k << ": gray " << int(g[3 * v + k])
                                  << ", colour " << int(c[3 * v + k]) << ", expected " << int(want[k])
                                  << " / " << int(level);
                    ++mismatches;
                    break;
                }
            }
        }
    }
}

// min, max, average and the automatic stretch limits computed sample by sample with scaledOffset().
struct Statistics {
    double min, max, average, autoBlack, autoWhite;
};

// This is the per-sample reference that the image's own statistics must equal exactly; only
// samples 0, 3, 6 and so on are counted, for min and max, the sum and the histogram alike.
Statistics referenceStatistics(const std::vector<uint16_t> &r, const std::vector<uint16_t> &g,
                               const std::vector<uint16_t> &b, bool colour) {
    const int64_t n = int64_t(r.size());
    int32_t maximum = 0, minimum = 65535;
    int64_t sum = 0;
    // A colour sample's value is the truncated integer mean of its channels: 1000, 1001 and 1001
    // give 3002 / 3 = 1000.
    auto valueAt = [&](int64_t i) { return colour ? (int32_t(r[i]) + g[i] + b[i]) / 3 : int32_t(r[i]); };
    for (int64_t i = 0; i < n; i += 3) {
        // Min and max run over each channel on its own, not over the mean, so one hot channel sets
        // the maximum.
        for (const int32_t v : colour ? std::vector<int32_t>{r[i], g[i], b[i]} : std::vector<int32_t>{r[i]}) {
            maximum = std::max(maximum, v);
            minimum = std::min(minimum, v);
        }
        sum += valueAt(i);
    }
    // The step splits the range into 1000 steps and so 1001 bins; a minimum of 1000 and a maximum
    // of 65535 give a step of 64.535.
    const float step = float(maximum - minimum) / 1000.0f;
    std::vector<int64_t> bins(1001);
    for (int64_t i = 0; i < n; i += 3)
        ++bins[size_t(std::clamp(FITSImage::scaledOffset(valueAt(i), minimum, step), 0, 1000))];
    // The threshold is 0.3 % of all samples, truncated: 97 x 61 = 5917 samples give 17.
    const int64_t threshold = int64_t(0.003 * double(n));
    Statistics s{double(minimum), double(maximum), 3.0 * double(sum) / double(n), 0, 0};
    int64_t running = 0;
    // The limit is set at the first bin where the running count passes the threshold, and the loop
    // condition ends the search there; the bin index goes back to a sample value as float(i) *
    // step + minimum.
    for (int i = 0; i <= 1000 && running <= threshold; ++i)
        if ((running += bins[size_t(i)]) > threshold)
            s.autoBlack = double(float(i) * step) + minimum;
    running = 0;
    // autoWhite is found the same way from the top bin down.
    for (int i = 1000; i >= 0 && running <= threshold; --i)
        if ((running += bins[size_t(i)]) > threshold)
            s.autoWhite = double(float(i) * step) + minimum;
    return s;
}

TEST(FastPaths, HistogramStatisticsMatchThePerSampleFormula) {
    std::mt19937 random(5);
    struct Case {
        int32_t width, height;
        int32_t low, spread; // samples low ... low + spread - 1
        bool hot;            // a few saturated pixels
        bool colour;
    };
    // The cases cover hot pixels every 211th sample, a spread of only 3 or 7 values, the full 0
    // ... 65535 range and a single pixel.
    for (const Case &c : {Case{97, 61, 1000, 3000, true, false}, Case{50, 41, 20000, 7, false, false},
                          Case{50, 41, 20000, 7, true, false}, Case{64, 33, 0, 65536, false, false},
                          Case{45, 29, 500, 2500, true, true}, Case{45, 29, 500, 3, false, true},
                          Case{1, 1, 42, 1, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.colour ? " colour" : " gray"));
        const size_t n = size_t(c.width) * size_t(c.height);
        auto plane = [&]() {
            std::vector<uint16_t> p(n);
            for (size_t i = 0; i < n; ++i)
                p[i] = uint16_t(c.low + int32_t(random() % uint32_t(c.spread)));
            for (size_t i = 0; c.hot && i < n; i += 211)
                p[i] = 65535;
            return p;
        };
        // For gray cases g and b are copies of r, so the reference takes its single-channel
        // branch.
        const std::vector<uint16_t> r = plane(), g = c.colour ? plane() : r, b = c.colour ? plane() : r;
        auto image = c.colour ? colourImage(c.width, c.height, r, g, b) : grayImage(c.width, c.height, r);
        const Statistics want = referenceStatistics(r, g, b, c.colour);
        EXPECT_EQ(image->min(), want.min);
        EXPECT_EQ(image->max(), want.max);
        // EXPECT_EQ on doubles demands bit-identical results, so the table-driven path must
        // reproduce the float arithmetic of the reference, not merely come close.
        EXPECT_EQ(image->average(), want.average);
        EXPECT_EQ(image->autoBlack(), want.autoBlack);
        EXPECT_EQ(image->autoWhite(), want.autoWhite);
    }
}

// The mosaic is a gray image marked RGGB, with the same gain on all three channels so that one
// number sets the arithmetic path.
std::shared_ptr<FITSImage> mosaicImage(int32_t w, int32_t h, const std::vector<uint16_t> &raw, int32_t ox,
                                       int32_t oy, double gain) {
    auto image = grayImage(w, h, raw);
    image->setMaskType(FITSImage::MaskRGGB);
    image->setBayerOffsetX(ox);
    image->setBayerOffsetY(oy);
    image->setBayerRed(gain);
    image->setBayerGreen(gain);
    image->setBayerBlue(gain);
    return image;
}

TEST(FastPaths, DebayerUnitGainsEqualTheScaledArithmetic) {
    // A gain one step above 1.0 takes the floating-point path but truncates every sum, half and
    // quarter to the same sample as exact integer arithmetic does. Rows of 26 and 27 samples also
    // take the unit gains' four-cells-at-once loop, and end in cells it leaves to the cell loop.
    std::mt19937 random(3);
    // This is the smallest double above 1.0: it leaves the unit-gain path yet scales no sample by
    // enough to change its truncated result.
    const double justAboveOne = std::nextafter(1.0, 2.0);
    for (int32_t w : {9, 10, 26, 27})
        for (int32_t h : {7, 8})
            for (int32_t ox : {0, 1})
                for (int32_t oy : {0, 1}) {
                    SCOPED_TRACE(testing::Message() << w << "x" << h << " offsets " << ox << "," << oy);
                    std::vector<uint16_t> raw(size_t(w * h));
                    for (auto &v : raw)
                        v = uint16_t(random() % 4 == 0 ? 65535 - random() % 3 : random() % 65536);
                    auto unit = mosaicImage(w, h, raw, ox, oy, 1.0);
                    auto scaled = mosaicImage(w, h, raw, ox, oy, justAboveOne);
                    unit->debayer();
                    scaled->debayer();
                    ASSERT_TRUE(unit->hasColour() && scaled->hasColour());
                    EXPECT_EQ(planeOf(unit->red(), *unit), planeOf(scaled->red(), *scaled));
                    EXPECT_EQ(planeOf(unit->green(), *unit), planeOf(scaled->green(), *scaled));
                    EXPECT_EQ(planeOf(unit->blue(), *unit), planeOf(scaled->blue(), *scaled));
                }
}

// The test checks that debayering an image again with new settings gives exactly what debayering a
// fresh image with those settings gives.
TEST(FastPaths, DebayerAgainRewritesEveryPixel) {
    // A second debayer reuses the colour planes of the first: with other offsets, gains or mask
    // nothing of the first result may remain.
    std::mt19937 random(9);
    const int32_t w = 11, h = 9;
    std::vector<uint16_t> raw(size_t(w * h));
    for (auto &v : raw)
        v = uint16_t(random() % 60000);
    struct Settings {
        int32_t mask, ox, oy;
        double gain;
    };
    // The sequence changes both offsets, a gain below one and the mask, then returns to RGGB, so
    // each step differs from the one before it.
    const Settings sequence[] = {{FITSImage::MaskRGGB, 0, 0, 1.0},
                                 {FITSImage::MaskRGGB, 1, 1, 1.0},
                                 {FITSImage::MaskRGGB, 0, 1, 0.7},
                                 {FITSImage::MaskCMYG, 0, 0, 1.0},
                                 {FITSImage::MaskRGGB, 1, 0, 1.0}};
    auto reused = grayImage(w, h, raw);
    for (const Settings &s : sequence) {
        SCOPED_TRACE(testing::Message() << "mask " << s.mask << " offsets " << s.ox << "," << s.oy);
        auto fresh = mosaicImage(w, h, raw, s.ox, s.oy, s.gain);
        // mosaicImage always sets RGGB, so the case's mask is set again before this image is
        // debayered.
        fresh->setMaskType(s.mask);
        fresh->debayer();
        reused->setMaskType(s.mask);
        reused->setBayerOffsetX(s.ox);
        reused->setBayerOffsetY(s.oy);
        reused->setBayerRed(s.gain);
        reused->setBayerGreen(s.gain);
        reused->setBayerBlue(s.gain);
        // Each debayer works on the one raw plane that the image was made from, while its colour
        // planes come from the step before.
        reused->debayer();
        ASSERT_TRUE(reused->hasColour());
        EXPECT_EQ(planeOf(reused->red(), *reused), planeOf(fresh->red(), *fresh));
        EXPECT_EQ(planeOf(reused->green(), *reused), planeOf(fresh->green(), *fresh));
        EXPECT_EQ(planeOf(reused->blue(), *reused), planeOf(fresh->blue(), *fresh));
    }
    // With MaskNone the image must drop its colour planes rather than keep the last debayer's
    // result.
    reused->setMaskType(FITSImage::MaskNone);
    reused->debayer();
    EXPECT_FALSE(reused->hasColour());
}

} // namespace
