// Pixel operations against independent references: box blur against scipy, flips and turns
// against numpy (arrays made by the fixture script), plus the clipping of rectangles and darks.

#include "ImageTestSupport.h"

#include <gtest/gtest.h>

namespace {

constexpr int32_t opsWidth = 37, opsHeight = 23;

std::shared_ptr<FITSImage> opsImage() {
    return grayImage(opsWidth, opsHeight, readRaw("ops_input.u16"));
}

class BlurTest : public testing::TestWithParam<int> {};

TEST_P(BlurTest, MatchesThreeScipyBoxFilters) {
    auto image = opsImage();
    image->blur(GetParam());
    EXPECT_EQ(planeOf(image->gray(), *image), readRaw(QString("blur_sigma%1.u16").arg(GetParam())));
}

// Sigma 30 makes boxes wider than the 23-row image: the edges keep standing in.
INSTANTIATE_TEST_SUITE_P(Sigmas, BlurTest, testing::Values(0, 1, 2, 3, 5, 30),
                         [](const testing::TestParamInfo<int> &info) {
                             return "Sigma" + std::to_string(info.param);
                         });

TEST(Blur, ColourPlanesAndFlatPlanes) {
    auto image = colourImage(6, 5, std::vector<uint16_t>(30, 65535), std::vector<uint16_t>(30, 9),
                             std::vector<uint16_t>(30, 0));
    image->blur(4);
    EXPECT_EQ(planeOf(image->red(), *image), std::vector<uint16_t>(30, 65535));
    EXPECT_EQ(planeOf(image->green(), *image), std::vector<uint16_t>(30, 9));
    image->blur(-3); // no negative radius
    image->blur(1 << 30);
    EXPECT_EQ(planeOf(image->red(), *image), std::vector<uint16_t>(30, 65535));
}

TEST(Geometry, FlipsAndTurnsMatchNumpy) {
    struct Case {
        const char *reference;
        void (FITSImage::*op)();
        int32_t width, height;
    };
    for (const Case &c : {Case{"flip_vertical.u16", &FITSImage::flipVertical, opsWidth, opsHeight},
                          Case{"flip_horizontal.u16", &FITSImage::flipHorizontal, opsWidth, opsHeight},
                          Case{"rotate_right.u16", &FITSImage::rotateRight, opsHeight, opsWidth},
                          Case{"rotate_left.u16", &FITSImage::rotateLeft, opsHeight, opsWidth}}) {
        SCOPED_TRACE(c.reference);
        auto image = opsImage();
        ((*image).*c.op)();
        EXPECT_EQ(image->width(), c.width);
        EXPECT_EQ(image->height(), c.height);
        EXPECT_EQ(planeOf(image->gray(), *image), readRaw(c.reference));
    }
    auto colour = colourImage(3, 2, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0});
    colour->rotateRight();
    colour->rotateLeft();
    EXPECT_EQ(planeOf(colour->blue(), *colour), (std::vector<uint16_t>{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(colour->width(), 3);
}

TEST(Geometry, ScrollShiftsTheWholeSequence) {
    struct Case {
        double x, y;
        std::vector<uint16_t> expected;
    };
    for (const Case &c :
         {Case{1, 0, {1, 2, 3, 4, 5, 6, 7, 0}}, Case{0, 1, {4, 5, 6, 7, 0, 1, 2, 3}},
          Case{-1, 0, {7, 0, 1, 2, 3, 4, 5, 6}}, Case{9, -3, {5, 6, 7, 0, 1, 2, 3, 4}},
          Case{0.5, 0, {1, 2, 3, 4, 5, 6, 7, 0}}, Case{1e300, std::nan(""), {0, 1, 2, 3, 4, 5, 6, 7}}}) {
        auto image = grayImage(4, 2, {0, 1, 2, 3, 4, 5, 6, 7});
        image->scrollXY(c.x, c.y);
        EXPECT_EQ(planeOf(image->gray(), *image), c.expected) << c.x << ", " << c.y;
        EXPECT_EQ(image->scrollX(), c.x);
    }
}

TEST(Geometry, SubframeKeepsTheRectangleAndClips) {
    std::vector<uint16_t> pixels(100 * 80);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(i);
    auto image = grayImage(100, 80, pixels);
    // Display convention: origin (10, 20) size (30, 40) keeps rows 20..59, columns 10..39.
    ASSERT_TRUE(image->subframe(QRectF(10, 20, 30, 40)));
    EXPECT_EQ(image->width(), 30);
    EXPECT_EQ(image->height(), 40);
    EXPECT_EQ(image->gray()[0], 20 * 100 + 10);
    EXPECT_EQ(image->gray()[39 * 30 + 29], 59 * 100 + 39);
    EXPECT_EQ(image->min(), 20 * 100 + 10);

    // Partly outside: clipped to the image. Wholly outside: refused, image unchanged.
    auto clipped = grayImage(100, 80, pixels);
    ASSERT_TRUE(clipped->subframe(QRectF(90, -5, 50, 10)));
    EXPECT_EQ(clipped->width(), 10);
    EXPECT_EQ(clipped->height(), 5);
    EXPECT_EQ(clipped->gray()[0], 75 * 100 + 90);
    EXPECT_FALSE(clipped->subframe(QRectF(500, 500, 10, 10)));
    EXPECT_FALSE(clipped->subframe(QRectF(0, 0, -4, 3)));
    EXPECT_EQ(clipped->width(), 10);
}

TEST(DarkFrame, SubtractsAndClampsAtZero) {
    auto light = grayImage(2, 2, {100, 500, 0, 65535});
    const auto dark = grayImage(2, 2, {120, 20, 5, 65535});
    ASSERT_TRUE(light->substractDarkFrame(*dark));
    EXPECT_EQ(planeOf(light->gray(), *light), (std::vector<uint16_t>{0, 480, 0, 0}));
}

TEST(DarkFrame, SubframeOfALargerDark) {
    std::vector<uint16_t> darkPixels(10 * 8);
    for (size_t i = 0; i < darkPixels.size(); ++i)
        darkPixels[i] = uint16_t(i);
    const auto dark = grayImage(10, 8, darkPixels);
    // A 3 x 2 light frame cut at display origin (4, 5): rows 8 - 5 - 2 = 1 and 2, columns 4..6.
    dark->setFrame(QRectF(4, 5, 3, 2));
    auto light = grayImage(3, 2, std::vector<uint16_t>(6, 1000));
    ASSERT_TRUE(light->substractDarkFrame(*dark));
    EXPECT_EQ(planeOf(light->gray(), *light),
              (std::vector<uint16_t>{1000 - 14, 1000 - 15, 1000 - 16, 1000 - 24, 1000 - 25, 1000 - 26}));
    // A frame reaching past the dark's edge is refused rather than read out of bounds.
    for (const QRectF &frame : {QRectF(8, 5, 3, 2), QRectF(4, 7, 3, 2), QRectF(-1, 0, 3, 2)}) {
        dark->setFrame(frame);
        auto other = grayImage(3, 2, std::vector<uint16_t>(6, 1000));
        EXPECT_FALSE(other->substractDarkFrame(*dark));
        EXPECT_EQ(other->gray()[0], 1000);
    }
    // Any other size, or a dark without gray plane: nothing happens.
    auto odd = grayImage(4, 4, std::vector<uint16_t>(16, 9));
    EXPECT_FALSE(odd->substractDarkFrame(*dark));
    EXPECT_FALSE(odd->substractDarkFrame(*FITSImage::init()));
}

TEST(PixelOps, DeinterlaceBlur2AndNoise) {
    // Odd rows 10 % brighter than their neighbours come down to the neighbours' mean.
    std::vector<uint16_t> rows;
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 4; ++c)
            rows.push_back(r % 2 ? 1100 : 1000);
    auto interlaced = grayImage(4, 7, rows);
    interlaced->deinterlace();
    for (int i = 0; i < 28; ++i)
        EXPECT_NEAR(interlaced->gray()[i], 1000, 1) << i;
    auto dark = grayImage(2, 4, {0, 0, 5, 5, 0, 0, 0, 0}); // dark neighbours: no factor, no change
    dark->deinterlace();
    EXPECT_EQ(dark->gray()[2], 5);

    // blur2: a flat plane stays flat (no drift from rounding); first and last rows stay.
    auto flat = grayImage(5, 4, std::vector<uint16_t>(20, 100));
    flat->blur2(3);
    EXPECT_EQ(planeOf(flat->gray(), *flat), std::vector<uint16_t>(20, 100));
    std::vector<uint16_t> spikes(20, 0);
    spikes[12] = 900;
    auto spiky = grayImage(5, 4, spikes);
    spiky->blur2(1);
    EXPECT_EQ(spiky->gray()[12], 100);
    EXPECT_EQ(spiky->gray()[6], 100);
    EXPECT_EQ(spiky->gray()[2], 0); // first row unchanged
    grayImage(2, 2, {1, 2, 3, 4})->blur2(2);

    // Noise in add mode leaves bright pixels alone and keeps the rest within its amplitude.
    auto noisy = grayImage(3, 1, {10000, 65535, 50});
    noisy->randomNoise(false);
    EXPECT_EQ(noisy->gray()[0], 10000);
    EXPECT_EQ(noisy->gray()[1], 65535);
    EXPECT_GE(noisy->gray()[2], 50);
    EXPECT_LE(noisy->gray()[2], 50 + 600);
}

} // namespace
