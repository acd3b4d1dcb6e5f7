// Statistics, histogram, median and display rendering.

#include "ImageTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(Statistics, EqualSamples) {
    // Every sample is 1234, so min, max and both automatic levels collapse to that one value, yet
    // median() is expected to report -1 rather than 1234.
    auto image = grayImage(10, 10, std::vector<uint16_t>(100, 1234));
    EXPECT_EQ(image->min(), 1234);
    EXPECT_EQ(image->max(), 1234);
    EXPECT_EQ(image->autoBlack(), 1234);
    EXPECT_EQ(image->autoWhite(), 1234);
    EXPECT_EQ(image->median(), -1);
    // The histogram picture keeps the same fixed size even for a flat frame.
    EXPECT_EQ(image->histogramImage().size(), QSize(143, 70));
}

TEST(Statistics, HotPixelsStayAboveAutoWhite) {
    // Samples cycle through 1000 .. 1999, so each of the thousand values appears 90 times in the
    // 90000 samples and the median lies near 1500.
    std::vector<uint16_t> pixels(300 * 300);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(1000 + i % 1000);
    // Every 997th sample from index 0 becomes 60000: 91 hot pixels, about one in a thousand, which
    // the automatic white level must not follow.
    for (size_t i = 0; i < pixels.size(); i += 997)
        pixels[i] = 60000;
    auto image = grayImage(300, 300, pixels);
    EXPECT_EQ(image->max(), 60000);
    EXPECT_LT(image->autoWhite(), 2100);
    EXPECT_GE(image->autoBlack(), 1000);
    EXPECT_NEAR(image->median(), 1500, 10);
    // An image from init() with no pixels gives -1 as well.
    EXPECT_EQ(FITSImage::init()->median(), -1);
}

TEST(Rendering, StretchSaturationAndOwnership) {
    auto image = grayImage(3, 1, {0, 1000, 65535});
    // With black 0 and white 2000, sample 1000 maps to 1000 / (2000 / 255) = 127.5, rounded to
    // 128, matching the scaledOffset check below.
    image->setBlack(0);
    image->setWhite(2000);
    const QImage first = image->image();
    ASSERT_EQ(first.size(), QSize(3, 1));
    EXPECT_EQ(first.pixelColor(0, 0), QColor(0, 0, 0));
    EXPECT_EQ(first.pixelColor(1, 0), QColor(128, 128, 128));
    EXPECT_EQ(first.pixelColor(2, 0), QColor(255, 0, 0)); // saturated gray shows red

    // A later stretch does not change an earlier picture, and a picture outlives its image.
    image->setWhite(image->black());
    const QImage second = image->image();
    EXPECT_EQ(second.pixelColor(1, 0), QColor(0, 0, 0)); // white == black: unsaturated shows black
    EXPECT_EQ(first.pixelColor(1, 0), QColor(128, 128, 128));
    // Dropping the image must leave first readable, so a rendered picture cannot depend on the
    // image staying alive.
    image.reset();
    EXPECT_EQ(first.pixelColor(2, 0), QColor(255, 0, 0));

    // Red 65535 clips to 255 without the saturation mark, green 1000 gives 128 as in the gray
    // frame, and blue 0 stays 0.
    auto colour = colourImage(1, 1, {65535}, {1000}, {0});
    colour->setWhite(2000);
    EXPECT_EQ(colour->image().pixelColor(0, 0), QColor(255, 128, 0)); // colour 65535 is not marked
    // A frame without pixels renders to a null picture at scale 1 and when scaled.
    EXPECT_TRUE(FITSImage::init()->image().isNull());
    EXPECT_TRUE(FITSImage::init()->imageScaledBy(2).isNull());
}

TEST(Rendering, MarkersFrameAndCrosshairLandWhereExpected) {
    auto image = grayImage(40, 30, std::vector<uint16_t>(1200, 0));
    image->setWhite(100);
    // Colour and size are set on the class through a static call, not on this image.
    FITSImage::setMarkerColorSize(QColor(255, 0, 255), 10);
    // Star point (10, 20) at scale 2 is centred at (21, 39) y-up: picture row 60 - 39 = 21.
    image->setMarker(QPointF(10, 20));
    QImage picture = image->imageScaledBy(2);
    ASSERT_EQ(picture.size(), QSize(80, 60));
    auto isMarker = [&](int x, int y) {
        const QColor c = picture.pixelColor(x, y);
        return c.red() > 100 && c.blue() > 100 && c.green() < 100;
    };
    // Each probe accepts one of two neighbouring rows or columns to allow for the rounding of the
    // centre; 6 pixels out lies on an arm, 14 pixels to the right lies beyond the marker.
    EXPECT_TRUE(isMarker(21 - 6, 21) || isMarker(21 - 6, 20));
    EXPECT_TRUE(isMarker(21, 21 - 6) || isMarker(20, 21 - 6));
    EXPECT_FALSE(isMarker(21, 21)); // the gap around the centre
    EXPECT_FALSE(isMarker(21 + 14, 21));
    image->clearMarkers();
    EXPECT_TRUE(image->markers().empty());
    // addMarker appends to the list that clearMarkers emptied, so two calls leave two markers.
    image->addMarker(QPointF(1, 2));
    image->addMarker(QPointF(3, 4));
    EXPECT_EQ(image->markers().size(), 2u);

    image->clearMarkers();
    image->setCrosshair(true);
    image->setFrame(QRectF(5, 5, 10, 10));
    // At scale 1 the picture is 40 by 30, so row 15 is the middle row, and y-up 30 - 15 = 15 is
    // also the frame's upper edge.
    picture = image->imageScaledBy(1);
    EXPECT_GT(picture.pixelColor(2, 15).green(), 100);  // crosshair arm
    EXPECT_LT(picture.pixelColor(20, 15).green(), 100); // gap at the centre
    EXPECT_GT(picture.pixelColor(10, 15).green(), 100); // frame's edge x = 5 .. 15 rows y-up 5 .. 15
}

TEST(Rendering, ValueReadsDisplayPoints) {
    // Stored rows are {1, 2, 3} then {4, 5, 6}; display y = 0 reads the second stored row and y =
    // 1 the first.
    auto gray = grayImage(3, 2, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(gray->value(QPointF(0, 0)), "[0, 0] = 4"); // y = 0 is the bottom row
    EXPECT_EQ(gray->value(QPointF(2, 1)), "[2, 1] = 3");
    // A coordinate of -0.5 still lands on column 0, while x = 3 and y = -1 fall off the 3 by 2
    // frame and give an empty string.
    EXPECT_EQ(gray->value(QPointF(-0.5, 0)), "[0, 0] = 4");
    EXPECT_EQ(gray->value(QPointF(3, 0)), "");
    EXPECT_EQ(gray->value(QPointF(0, -1)), "");
    auto colour = colourImage(1, 1, {1}, {2}, {3});
    // A colour sample reads as red:green:blue.
    EXPECT_EQ(colour->value(QPointF(0, 0)), "[0, 0] = 1:2:3");
}

TEST(Rendering, ScaledOffset) {
    // (1000 - 0) / (2000 / 255) = 127.5, which rounds up to 128.
    EXPECT_EQ(FITSImage::scaledOffset(1000, 0, 2000.0f / 255), 128);
    // A zero scale gives the lowest int32_t value instead of a quotient.
    EXPECT_EQ(FITSImage::scaledOffset(5, 5.9, 0.0f), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(FITSImage::scaledOffset(-15, 0, 10.0f), -2); // half away from zero
}

} // namespace
