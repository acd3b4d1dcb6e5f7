// The display picture rendered for one part at one scale, straight from the samples: against the
// full-size stretched picture (FITSImage::image()) as it is, cropped, and drawn smoothly at the
// same scale by Qt's painter.

#include "QBTestSupport.h"
#include "image/FITSDisplayPart.h"
#include "image/FITSImage.h"

#include <QPainter>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace {

uint16_t *plane(int width, int height) {
    return static_cast<uint16_t *>(std::malloc(size_t(width) * size_t(height) * sizeof(uint16_t)));
}

// A sky with a gradient and noise, a few stars and one saturated pixel, stretched from 800 to 9000.
std::shared_ptr<FITSImage> skyFrame(int width, int height, bool colour) {
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 30);
    const auto sample = [&](int c, int r) {
        double v = 1000 + 2.0 * c + 1.5 * r + noise(random);
        for (const auto &[sc, sr] : {std::pair{width / 3, height / 4}, {2 * width / 3, height / 2}})
            v += 15000 * std::exp(-(double(c - sc) * (c - sc) + double(r - sr) * (r - sr)) / 8.0);
        return uint16_t(std::clamp(v, 0.0, 65534.0));
    };
    std::vector<uint16_t *> planes;
    for (int k = 0; k < (colour ? 3 : 1); ++k) {
        uint16_t *p = plane(width, height);
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                p[size_t(r) * width + c] = uint16_t(sample(c, r) / (k + 1));
        p[size_t(height / 2) * width + width / 5] = 65535;
        planes.push_back(p);
    }
    auto image = colour ? FITSImage::initWithPixelsWidthHeightRedGreenBlue(width, height, planes[0],
                                                                           planes[1], planes[2])
                        : FITSImage::initWithPixelsWidthHeightGray(width, height, planes[0]);
    image->setBlack(800);
    image->setWhite(9000);
    return image;
}

// The largest difference of any channel of any pixel.
int largestDifference(const QImage &a, const QImage &b) {
    EXPECT_EQ(a.size(), b.size());
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    int largest = 0;
    for (int r = 0; r < std::min(x.height(), y.height()); ++r)
        for (int c = 0; c < std::min(x.width(), y.width()); ++c) {
            const QRgb p = x.pixel(c, r), q = y.pixel(c, r);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    return largest;
}

QImage whole(FITSImage &image, double scale) {
    QImage picture;
    EXPECT_TRUE(
        renderDisplayPart(image, scale, QRect(QPoint(0, 0), displayPictureSize(image, scale)), picture));
    return picture;
}

struct Scale {
    const char *name;
    double scale;
};
void PrintTo(const Scale &c, std::ostream *out) {
    *out << c.name;
}

class DisplayPartScale : public ::testing::TestWithParam<Scale> {};

// Drawn smoothly by the painter from the full-size picture, as the window once made every picture.
// Both interpolate the same four levels at the same point, but Qt rounds its weights to 1/16 when
// it shrinks a picture (to 1/256 when it enlarges one) and ours are 1/256: the results part by at
// most (the step between neighbouring levels) / 32 plus one for each side's rounding. The stars here
// are wide, so neighbouring levels differ by at most about 40 and the pictures agree within 3 levels
// (2 are seen); a sampling point off by half a pixel would put them dozens of levels apart on the
// stars' flanks.
TEST_P(DisplayPartScale, EqualsTheFullSizePictureDrawnSmoothlyAtThatScale) {
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "gray");
        const auto image = skyFrame(240, 160, colour);
        const double scale = GetParam().scale;
        const QSize size = displayPictureSize(*image, scale);
        QImage drawn(size, QImage::Format_RGB32);
        drawn.fill(Qt::black);
        QPainter painter(&drawn);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(0, 0, image->width() * scale, image->height() * scale), image->image());
        painter.end();
        EXPECT_LE(largestDifference(whole(*image, scale), drawn), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Zooms, DisplayPartScale,
                         ::testing::Values(Scale{"twelve_and_a_half_percent", 0.125}, Scale{"fitted", 0.37},
                                           Scale{"half", 0.5}, Scale{"double", 2}, Scale{"fourfold", 4}),
                         CaseName());

TEST(DisplayPart, AtFullSizeIsTheStretchedPictureItself) {
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "gray");
        const auto image = skyFrame(131, 77, colour);
        EXPECT_EQ(largestDifference(whole(*image, 1), image->image()), 0);
        // The saturated gray pixel is pure red; in colour it is only bright.
        const QRgb saturated = whole(*image, 1).pixel(131 / 5, 77 / 2);
        EXPECT_EQ(saturated, colour ? image->image().pixel(131 / 5, 77 / 2) : qRgb(255, 0, 0));
    }
}

// The part the window shows at 100 % and more is, point for point, the crop of the whole picture.
TEST(DisplayPart, PartAtOneHundredPercentAndMoreIsTheCropOfTheWholePicture) {
    const auto image = skyFrame(200, 150, false);
    for (double scale : {1.0, 2.0, 4.0}) {
        SCOPED_TRACE(scale);
        const QImage full = whole(*image, scale);
        for (const QRect &part : {QRect(0, 0, 60, 40), QRect(37, 51, 90, 33), QRect(150, 100, 500, 500)}) {
            QImage picture;
            ASSERT_TRUE(renderDisplayPart(*image, scale, part, picture));
            const QRect clipped = part.intersected(full.rect());
            EXPECT_EQ(picture.size(), clipped.size());
            EXPECT_EQ(picture, full.copy(clipped));
        }
    }
}

TEST(DisplayPart, ReusesItsTargetButNeverWritesPixelsSomeoneElseHolds) {
    const auto image = skyFrame(200, 150, false);
    QImage target;
    ASSERT_TRUE(renderDisplayPart(*image, 0.5, QRect(0, 0, 100, 75), target));
    const uchar *buffer = target.constBits();
    image->setWhite(20000);
    ASSERT_TRUE(renderDisplayPart(*image, 0.5, QRect(0, 0, 100, 75), target));
    EXPECT_EQ(target.constBits(), buffer);

    const QImage held = target;
    const QImage before = held.copy();
    image->setWhite(4000);
    ASSERT_TRUE(renderDisplayPart(*image, 0.5, QRect(0, 0, 100, 75), target));
    EXPECT_EQ(held, before);
    EXPECT_NE(target, before);
}

TEST(DisplayPart, NothingToRenderLeavesTheTargetAlone) {
    const auto image = skyFrame(40, 30, false);
    const auto empty = FITSImage::init();
    QImage target(5, 5, QImage::Format_RGB32);
    target.fill(Qt::blue);
    const QImage before = target.copy();
    struct Case {
        const char *name;
        const FITSImage &image;
        double scale;
        QRect part;
    };
    for (const Case &c : {Case{"no planes", *empty, 1, QRect(0, 0, 5, 5)},
                          Case{"part outside", *image, 1, QRect(40, 0, 5, 5)},
                          Case{"zero scale", *image, 0, QRect(0, 0, 5, 5)},
                          Case{"not a number", *image, std::nan(""), QRect(0, 0, 5, 5)},
                          Case{"picture under a point", *image, 0.01, QRect(0, 0, 5, 5)}}) {
        EXPECT_FALSE(renderDisplayPart(c.image, c.scale, c.part, target)) << c.name;
        EXPECT_EQ(target, before) << c.name;
    }
}

} // namespace
