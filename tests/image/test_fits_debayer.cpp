// Debayering: flat mosaics give flat planes for every offset, equivalent paths agree, every pixel
// is written, values stay in range.

#include "ImageTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// An RGGB mosaic whose red sites hold r, green g and blue b, red first at (ox, oy).
std::vector<uint16_t> mosaic(int w, int h, int ox, int oy, uint16_t r, uint16_t g, uint16_t b) {
    std::vector<uint16_t> v(size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool rx = (x - ox) % 2 == 0, ry = (y - oy) % 2 == 0;
            v[size_t(y * w + x)] = rx && ry ? r : (!rx && !ry ? b : g);
        }
    return v;
}

// `count` samples below 60000 from a generator seeded with `seed`, the same on every run.
std::vector<uint16_t> randomSamples(unsigned seed, size_t count) {
    std::mt19937 random(seed);
    std::vector<uint16_t> samples(count);
    for (auto &v : samples)
        v = uint16_t(random() % 60000);
    return samples;
}

// Debayers `image` with the given mask type and bayer offsets.
void debayerWith(FITSImage &image, int32_t maskType, int32_t offsetX, int32_t offsetY) {
    image.setMaskType(maskType);
    image.setBayerOffsetX(offsetX);
    image.setBayerOffsetY(offsetY);
    image.debayer();
}

TEST(Debayer, FlatMosaicGivesFlatPlanesForEveryOffset) {
    // Odd and even sizes, all four offsets: every pixel, covered by a cell or not, is defined.
    for (int w : {6, 7})
        for (int h : {5, 8})
            for (int ox : {0, 1})
                for (int oy : {0, 1}) {
                    SCOPED_TRACE(testing::Message() << w << "x" << h << " offsets " << ox << "," << oy);
                    auto image = grayImage(w, h, mosaic(w, h, ox, oy, 3000, 2000, 1000));
                    debayerWith(*image, FITSImage::MaskRGGB, ox, oy);
                    ASSERT_TRUE(image->hasColour());
                    const size_t n = size_t(w * h);
                    EXPECT_EQ(planeOf(image->red(), *image), std::vector<uint16_t>(n, 3000));
                    EXPECT_EQ(planeOf(image->green(), *image), std::vector<uint16_t>(n, 2000));
                    EXPECT_EQ(planeOf(image->blue(), *image), std::vector<uint16_t>(n, 1000));
                    EXPECT_TRUE(image->gray()); // the raw frame stays
                }
}

TEST(Debayer, OffsetsEqualACroppedFrame) {
    // Offsets (1, 1) on a frame equal offsets (0, 0) on the frame without its first row and column,
    // wherever both see the same neighbours (away from either frame's border cells).
    const std::vector<uint16_t> raw = randomSamples(7, 12 * 10);
    auto whole = grayImage(12, 10, raw);
    debayerWith(*whole, 0, 1, 1);
    auto cropped = grayImage(12, 10, raw);
    ASSERT_TRUE(cropped->subframe(QRectF(1, 0, 11, 9))); // drops row 0 and column 0
    debayerWith(*cropped, 0, 0, 0);
    for (int y = 2; y < 7; ++y)
        for (int x = 2; x < 9; ++x) {
            const size_t a = size_t((y + 1) * 12 + x + 1), b = size_t(y * 11 + x);
            EXPECT_EQ(whole->red()[a], cropped->red()[b]) << x << "," << y;
            EXPECT_EQ(whole->green()[a], cropped->green()[b]) << x << "," << y;
            EXPECT_EQ(whole->blue()[a], cropped->blue()[b]) << x << "," << y;
        }
}

TEST(Debayer, OffsetsEqualAFlip) {
    // A horizontal flip moves the first red site from column 0 to column 1: the own-site samples
    // of every colour agree between the two paths. (Columns 0 and 7 lie outside the
    // cells of one path or the other: they are filled from their neighbours, so they are left out.)
    const std::vector<uint16_t> raw = randomSamples(11, 8 * 6);
    auto direct = grayImage(8, 6, raw);
    debayerWith(*direct, 0, 0, 0);
    auto flipped = grayImage(8, 6, raw);
    flipped->flipHorizontal();
    debayerWith(*flipped, 0, 1, 0);
    flipped->flipHorizontal();
    for (int y = 0; y < 6; ++y)
        for (int x = 1; x < 7; ++x) {
            const size_t i = size_t(y * 8 + x);
            if (x % 2 == 0 && y % 2 == 0)
                EXPECT_EQ(direct->red()[i], flipped->red()[i]);
            else if (x % 2 == 1 && y % 2 == 1)
                EXPECT_EQ(direct->blue()[i], flipped->blue()[i]);
            else
                EXPECT_EQ(direct->green()[i], flipped->green()[i]);
        }
}

TEST(Debayer, SettingsOffsetsAreTakenModuloTwo) {
    struct Case {
        int32_t given, stored;
    };
    for (const Case &c :
         {Case{-1, -1}, Case{0, 0}, Case{1, 1}, Case{2, 0}, Case{3, 1}, Case{-2, 0}, Case{-3, 1}}) {
        auto image = FITSImage::init();
        image->setBayerOffsetX(c.given);
        image->setBayerOffsetY(c.given);
        EXPECT_EQ(image->bayerOffsetX(), c.stored) << c.given;
        EXPECT_EQ(image->bayerOffsetY(), c.stored) << c.given;
    }
}

TEST(Debayer, GainsAreClampedAndRepeatsAreStable) {
    auto image = grayImage(6, 6, mosaic(6, 6, 0, 0, 60000, 60000, 60000));
    image->setMaskType(0);
    image->setBayerOffsetX(0);
    image->setBayerOffsetY(0);
    image->setBayerRed(2.0);
    image->setBayerBlue(-1.0);
    image->debayer();
    EXPECT_EQ(planeOf(image->red(), *image), std::vector<uint16_t>(36, 65535));
    EXPECT_EQ(planeOf(image->blue(), *image), std::vector<uint16_t>(36, 0));
    const auto green = planeOf(image->green(), *image);
    image->debayer();
    EXPECT_EQ(planeOf(image->green(), *image), green);

    // Mask type -1 removes the colour planes of an image that has a gray plane.
    image->setMaskType(-1);
    image->debayer();
    EXPECT_FALSE(image->red());
    EXPECT_TRUE(image->gray());
}

TEST(Debayer, CmygEqualSitesGiveEqualChannels) {
    for (int w : {4, 5}) {
        auto image = grayImage(w, 6, std::vector<uint16_t>(size_t(w * 6), 1000));
        debayerWith(*image, FITSImage::MaskCMYG, 0, 0);
        ASSERT_TRUE(image->hasColour());
        for (const uint16_t *plane : {image->red(), image->green(), image->blue()})
            EXPECT_EQ(planeOf(plane, *image), std::vector<uint16_t>(size_t(w * 6), 1000));
    }
}

TEST(Debayer, TooSmallOrUnsetDoesNothing) {
    auto tiny = grayImage(1, 3, {1, 2, 3});
    debayerWith(*tiny, 0, 0, 0);
    EXPECT_FALSE(tiny->red());
    auto unset = grayImage(4, 4, std::vector<uint16_t>(16, 1));
    unset->setMaskType(0);
    unset->debayer();
    EXPECT_FALSE(unset->red());
}

} // namespace
