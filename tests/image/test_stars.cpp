// Star search and measurement against synthetic frames whose stars have a known position and
// width. Reference numbers come from the Gaussian model itself, not from the code under test.

#include "QBTestSupport.h"
#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>

namespace {

// A gray frame whose sample at (X, Y) in the star convention (X = column, Y = height - row) is
// `value(X, Y)`, clamped to 0 ... 65535.
std::shared_ptr<FITSImage> makeFrame(int width, int height, const std::function<double(int, int)> &value) {
    auto *plane = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * width * height));
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const double v = std::round(value(col, height - row));
            plane[row * width + col] = uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    }
    return FITSImage::initWithPixelsWidthHeightGray(width, height, plane);
}

struct GaussianStar {
    double x, y;      // centre, star convention
    double major;     // sigma along the major axis, pixels
    double minor;     // sigma along the minor axis, pixels
    double angle;     // major axis, radians counter-clockwise from +x (y up)
    double amplitude; // above the background
    double evaluate(int X, int Y) const {
        const double dx = X - x, dy = Y - y;
        const double u = dx * std::cos(angle) + dy * std::sin(angle);
        const double v = -dx * std::sin(angle) + dy * std::cos(angle);
        return amplitude * std::exp(-(u * u / (2 * major * major) + v * v / (2 * minor * minor)));
    }
};

constexpr double kBackground = 1000;

std::shared_ptr<FITSImage> frameWith(const std::vector<GaussianStar> &stars, int width = 100,
                                     int height = 80) {
    return makeFrame(width, height, [&](int X, int Y) {
        double v = kBackground;
        for (const auto &star : stars) {
            v += star.evaluate(X, Y);
        }
        return v;
    });
}

// Angles of an axis (defined modulo pi) as a difference in [0, pi/2].
double axisDifference(double a, double b) {
    double d = std::fmod(std::fabs(a - b), std::numbers::pi);
    return std::min(d, std::numbers::pi - d);
}

TEST(StarSearch, BlankFramesFindNoStar) {
    for (double level : {0.0, 1000.0, 65535.0}) {
        SCOPED_TRACE(level);
        auto image = makeFrame(64, 48, [level](int, int) { return level; });
        for (int radius : {2, 5, 20}) {
            EXPECT_FALSE(image->findStarRadius(QPointF(32, 24), radius).has_value()) << "radius " << radius;
        }
        image->setMarker(QPointF(1, 1));
        EXPECT_TRUE(image->findStarsWithRadius(5).empty());
        EXPECT_TRUE(image->markers().empty());
    }
}

TEST(StarSearch, SingleBrightPixelIsFoundExactlyAndHasUnitHalfFluxRadius) {
    auto image = makeFrame(64, 48, [](int X, int Y) { return (X == 40 && Y == 30) ? 5000.0 : kBackground; });
    const auto star = image->findStarRadius(QPointF(38, 28), 5);
    ASSERT_TRUE(star.has_value());
    EXPECT_EQ(star->x, 40);
    EXPECT_EQ(star->y, 30);
    EXPECT_GT(star->fit, 50);

    FITSStar measured = *star;
    image->updatePSF(measured);
    EXPECT_DOUBLE_EQ(measured.x, 40);
    EXPECT_DOUBLE_EQ(measured.y, 30);
    EXPECT_DOUBLE_EQ(measured.hfd, 1.0); // the nearest other pixel, never 0
    EXPECT_EQ(measured.peak, 5000);
    EXPECT_EQ(measured.background, kBackground);
}

struct StarCase {
    const char *name;
    GaussianStar star;
};
void PrintTo(const StarCase &c, std::ostream *out) {
    *out << c.name;
}

class StarMeasurement : public ::testing::TestWithParam<StarCase> {};

TEST_P(StarMeasurement, MatchesTheModel) {
    const GaussianStar truth = GetParam().star;
    auto image = frameWith({truth});
    const auto found = image->findStarRadius(QPointF(truth.x, truth.y), 8);
    ASSERT_TRUE(found.has_value());
    EXPECT_LE(std::fabs(found->x - truth.x), 1.0);
    EXPECT_LE(std::fabs(found->y - truth.y), 1.0);

    FITSStar star = *found;
    image->updatePSF(star);
    EXPECT_NEAR(star.x, truth.x, 0.2);
    EXPECT_NEAR(star.y, truth.y, 0.2);
    EXPECT_NEAR(star.sx, truth.major, 0.15 * truth.major);
    EXPECT_NEAR(star.sy, truth.minor, 0.15 * truth.minor);
    EXPECT_LE(star.sy, star.sx);
    EXPECT_GT(star.sy, 0);
    if (truth.major > 1.3 * truth.minor) {
        // The model angle of the fit turns clockwise; the stored pi minus it is the major axis
        // counter-clockwise from +x.
        EXPECT_LT(axisDifference(star.theta, truth.angle), 0.15);
    }
    // Half-flux radius of a round Gaussian is sigma * sqrt(2 ln 2); pixel distances are discrete.
    const double sigma = std::sqrt(truth.major * truth.minor);
    EXPECT_NEAR(star.hfd, sigma * std::sqrt(2 * std::numbers::ln2), 0.45);
    EXPECT_NEAR(star.background, kBackground, 0.05 * truth.amplitude);
    EXPECT_GT(star.total, 0);

    // updatePosition on its own agrees with the centroid of updatePSF.
    FITSStar moved = *found;
    image->updatePosition(moved);
    EXPECT_NEAR(moved.x, star.x, 1e-9);
    EXPECT_NEAR(moved.y, star.y, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Gaussian, StarMeasurement,
    ::testing::Values(StarCase{"round_1_2", {50.3, 40.4, 1.2, 1.2, 0, 20000}},
                      StarCase{"round_1_6_offcentre", {49.6, 41.3, 1.6, 1.6, 0, 30000}},
                      StarCase{"round_2_0", {50.0, 40.0, 2.0, 2.0, 0, 40000}},
                      StarCase{"elongated_30deg", {50.2, 39.7, 2.0, 1.2, std::numbers::pi / 6, 30000}},
                      StarCase{"elongated_120deg", {49.8, 40.3, 1.9, 1.2, 2 * std::numbers::pi / 3, 30000}}),
    CaseName());

// A box is measured only when all its 81 pixels lie inside the frame; the star convention puts
// y = 1 at the bottom row, so the lowest measurable centre is y = 5 and the highest y = height - 4.
TEST(StarMeasurement, BoxesAtTheEdgeAreMeasuredOnlyWhenInside) {
    constexpr int W = 40, H = 30;
    struct Case {
        int x, y;
        bool measured;
    } cases[] = {{4, 5, true},          {3, 5, false},         {4, 4, false},         {W - 5, H - 4, true},
                 {W - 4, H - 4, false}, {W - 5, H - 3, false}, {-100, 1 << 30, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        auto image = frameWith({{double(c.x), double(c.y), 1.0, 1.0, 0, 20000}}, W, H);
        FITSStar star = FITSStar::starWithXYFit(c.x, c.y, 100);
        star.hfd = 7;
        image->updatePSF(star);
        if (c.measured) {
            EXPECT_GT(star.sx, 0);
            EXPECT_NEAR(star.x, c.x, 0.05);
        } else {
            EXPECT_EQ(star.sx, 0);
            EXPECT_EQ(star.sy, 0);
            EXPECT_EQ(star.x, c.x);
            EXPECT_EQ(star.y, c.y);
            EXPECT_EQ(star.hfd, 7); // nothing else changes
        }
        FITSStar moved = FITSStar::starWithXYFit(c.x, c.y, 100);
        image->updatePosition(moved);
        EXPECT_EQ(moved.total > 0, c.measured);
    }
}

TEST(StarSearch, StarsAtTheEdgeAndSmallRadiiStayInsideTheFrame) {
    constexpr int W = 40, H = 30;
    // Bright stars in two corners and on an edge, where a box would leave the frame.
    auto image = frameWith(
        {{1, 1, 1.0, 1.0, 0, 30000}, {W - 1, H, 1.0, 1.0, 0, 30000}, {20, 2, 1.2, 1.2, 0, 30000}}, W, H);
    const QPointF points[] = {{0, 0},  {1, 1},  {W, H},     {W - 1, H},
                              {20, 2}, {20, 0}, {-50, -50}, {1e12, -1e12}};
    for (const QPointF &p : points) {
        for (int radius : {-3, 0, 1, 2, 4, 5, 12}) {
            const auto star = image->findStarRadius(p, radius);
            if (star) {
                // Any star found has its whole box inside the frame.
                EXPECT_GE(star->x, 4);
                EXPECT_LE(star->x, W - 5);
                EXPECT_GE(star->y, 5);
                EXPECT_LE(star->y, H - 4);
            }
        }
    }
    EXPECT_FALSE(image->findStarRadius(QPointF(1, 1), 2).has_value());
}

TEST(StarMeasurement, FlatBoxGivesZeroTotal) {
    auto image = makeFrame(40, 30, [](int, int) { return 1234.0; });
    FITSStar star = FITSStar::starWithXYFit(20.3, 15.6, 80);
    image->updatePosition(star);
    EXPECT_EQ(star.total, 0);
    EXPECT_EQ(star.x, 20.3);
    EXPECT_EQ(star.y, 15.6);

    star.sx = star.sy = star.peak = star.background = 9;
    image->updatePSF(star);
    EXPECT_EQ(star.total, 0);
    EXPECT_EQ(star.sx, 0);
    EXPECT_EQ(star.sy, 0);
    EXPECT_EQ(star.peak, 0);
    EXPECT_EQ(star.background, 0);
}

// Where no profile fits better than none (the marked pixel is the box's darkest, its star at the
// box's edge), the fit keeps its narrowest grid widths. Those must be real widths on the grid, not
// the rounding residue of 0.1 - 2 x 0.05, which made the star's sharpness about 1e18.
TEST(StarMeasurement, NoFittingProfileKeepsGridWidthsAwayFromZero) {
    for (int column : {5, 16, 27}) {
        SCOPED_TRACE(column);
        auto image = makeFrame(32, 32, [&](int X, int Y) {
            if (X == column && Y == 16) {
                return 290.0; // the marked pixel
            }
            const bool star = X >= column + 2 && X <= column + 4 && std::abs(Y - 16) <= 2;
            return star ? 3000.0 : 300.0 + (X * 7 + Y * 13) % 50;
        });
        FITSStar star = FITSStar::starWithXYFit(column, 16, 0);
        image->updatePSF(star);
        ASSERT_GT(star.total, 0); // measured
        EXPECT_GE(star.sy, 0.02);
        EXPECT_GE(star.sx, star.sy);
        EXPECT_LT(star.peak / star.hfd / (star.sx + star.sy), 1e5);
    }
}

TEST(StarSearch, GridSearchFindsEveryStarAndMarksIt) {
    const GaussianStar a{20, 20, 1.3, 1.3, 0, 25000}, b{70, 55, 1.5, 1.5, 0, 25000};
    auto image = frameWith({a, b});
    const auto stars = image->findStarsWithRadius(5);
    const auto markers = image->markers();
    ASSERT_EQ(markers.size(), stars.size());
    for (size_t i = 0; i < stars.size(); ++i) {
        EXPECT_EQ(markers[i], stars[i].point());
    }
    const auto near = [&](const GaussianStar &g) {
        return std::any_of(stars.begin(), stars.end(),
                           [&](const FITSStar &s) { return std::hypot(s.x - g.x, s.y - g.y) <= 1.0; });
    };
    EXPECT_TRUE(near(a));
    EXPECT_TRUE(near(b));
    // Each cell reports its own best spot, so a star's wings may also show in a neighbouring
    // cell; but blank sky far from both stars yields nothing.
    for (const FITSStar &s : stars) {
        EXPECT_LT(std::min(std::hypot(s.x - a.x, s.y - a.y), std::hypot(s.x - b.x, s.y - b.y)), 12)
            << s.x << ", " << s.y;
    }
}

} // namespace
