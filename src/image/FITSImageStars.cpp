// Star search, centroid, profile fit and half-flux radius of FITSImage.
//
// Every measurement works on the 9 x 9 box around a whole-pixel centre (cx, cy) in the star
// convention: columns cx - 4 ... cx + 4 and star heights cy - 4 ... cy + 4, that is rows
// height - cy - 4 ... height - cy + 4. A box is only read when all of it lies inside the image.

#include "image/FITSImage.h"
#include "image/FITSStar.h"

#include "Common/QKParallel.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace {

constexpr int kBox = 9;
constexpr int kHalf = 4;
using Box = std::array<std::array<int32_t, kBox>, kBox>; // Box[row][col], row 0 = bottom row

// Ring of the box offset (dx, dy) by squared distance: rings 0 to 7 hold the pixels at squared
// distance 0, 1, 2, 4, 5, 8, 9 and 10 (ring 7 is the eight pixels (+-1, +-3) and (+-3, +-1)), ring 8
// the remaining 44. Why symmetric rings and real pixel counts: with ring 7 lopsided and the score
// subtracting counts that add up to 85 instead of 81, a flat frame scores about a third of its level
// and any blank area brighter than about 149 is reported as a star, off to one side.
int ringOf(int dx, int dy) {
    switch (dx * dx + dy * dy) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    case 5:
        return 4;
    case 8:
        return 5;
    case 9:
        return 6;
    case 10:
        return 7;
    default:
        return 8;
    }
}

constexpr std::array<double, 9> kRingWeights = {0.906, 0.584,  0.365,  0.117, 0.049,
                                                -0.05, -0.064, -0.074, -0.094};

// The matched filter as one weight per box pixel. The score is sum_k w_k * (S_k - n_k * mean) with
// S_k the sum and n_k the real pixel count of ring k and mean the mean of the 81 pixels; that is
// sum over pixels of (w_ring - sum_k w_k n_k / 81) * value, which is exactly 0 for a flat box.
struct SearchFilter {
    std::array<std::array<double, kBox>, kBox> weight{}; // [dy + 4][dx + 4]
    SearchFilter() {
        double weightedCount = 0;
        for (int dy = -kHalf; dy <= kHalf; ++dy) {
            for (int dx = -kHalf; dx <= kHalf; ++dx) {
                weightedCount += kRingWeights[ringOf(dx, dy)];
            }
        }
        const double meanWeight = weightedCount / (kBox * kBox);
        for (int dy = -kHalf; dy <= kHalf; ++dy) {
            for (int dx = -kHalf; dx <= kHalf; ++dx) {
                weight[dy + kHalf][dx + kHalf] = kRingWeights[ringOf(dx, dy)] - meanWeight;
            }
        }
    }
};

const SearchFilter &searchFilter() {
    static const SearchFilter filter;
    return filter;
}

// A coordinate truncated toward zero, kept far inside the int32 range (NaN gives the low end) so
// that bounds arithmetic on it cannot overflow.
int32_t truncatedCoordinate(double value) {
    constexpr double limit = 1 << 30;
    if (!(value > -limit)) {
        return -(1 << 30);
    }
    return static_cast<int32_t>(std::min(value, limit));
}

// Rounds half away from zero; std::nullopt for values that cannot be a pixel coordinate.
std::optional<int32_t> roundedCoordinate(double value) {
    if (!std::isfinite(value) || std::fabs(value) > (1 << 30)) {
        return std::nullopt;
    }
    return static_cast<int32_t>(std::round(value));
}

// Whether the box around (cx, cy) lies inside a width x height image.
bool boxInside(int32_t cx, int32_t cy, int32_t width, int32_t height) {
    return cx - kHalf >= 0 && cx + kHalf <= width - 1 && cy - kHalf >= 1 && cy + kHalf <= height;
}

// Box pixel at offset (dx, dy) from (cx, cy); the box must lie inside the image.
uint16_t boxSample(const uint16_t *plane, int32_t width, int32_t height, int32_t cx, int32_t cy, int dx,
                   int dy) {
    const int64_t row = int64_t(height) - cy - dy;
    return plane[row * width + cx + dx];
}

// Grid search for the widths and angle of an elliptical Gaussian that leaves the residuals of
// `box` with the smallest spread. (cx, cy) is the centre around which the box was read, (x, y)
// the refined position. `angle` is the model angle (radians, counter-clockwise from +x with y up)
// and is the centre of the angle grid; sx, sy and angle are updated in place.
// Why the box pixels are placed from (cx, cy), not from the rounded refined position: the box was
// read around (cx, cy), and a refined position that rounds to a neighbour would shift the model one
// pixel against the data. Why the finer runs centre on the model angle itself, not on pi minus it
// (the stored convention): pi - t is the mirror image of t, so a diagonal star would be refined
// around the wrong axis; the mirror is taken once, when the result is stored.
void fitGaussian(const Box &box, int32_t cx, int32_t cy, double x, double y, double step, double &sx,
                 double &sy, double &angle) {
    const double amplitude = box[kHalf][kHalf];
    const double background = std::min(box[0][0], box[kBox - 1][kBox - 1]);
    const double angleStep = std::numbers::pi * step / 3;
    const double sx0 = sx, sy0 = sy, angle0 = angle;
    double best = FLT_MAX;
    for (int a = 0; a < 10; ++a) {
        const double t = angle0 + (a - 5) * angleStep;
        const double c = std::cos(t), s = std::sin(t), s2 = std::sin(2 * t);
        for (int i = 0; i < 10; ++i) {
            const double u = sx0 + (i - 5) * step;
            // A width must be positive; a negative one would only mirror a positive one. A grid
            // point that is zero but for rounding (0.1 - 2 x 0.05 leaves about 1e-16) is zero too:
            // such a width makes the model vanish, and where no model fits better it would win and
            // give the star an absurd sharpness of about 1 / 1e-16.
            if (u <= step * 1e-9) {
                continue;
            }
            for (int j = 0;; ++j) {
                const double v = sy0 + (j - 5) * step;
                if (v > u + step * 1e-9) {
                    break; // the second axis is never wider than the first
                }
                if (v <= step * 1e-9) {
                    continue;
                }
                const double ga = 2 * u * u, gb = 2 * v * v;
                const double p = c * c / ga + s * s / gb;
                const double q = s2 / (2 * gb) - s2 / (2 * ga);
                const double r = s * s / ga + c * c / gb;
                std::array<double, kBox * kBox> residuals;
                double sum = 0;
                int n = 0;
                for (int row = 0; row < kBox; ++row) {
                    const double dy = cy - kHalf + row - y;
                    for (int col = 0; col < kBox; ++col) {
                        const double dx = cx - kHalf + col - x;
                        const double model =
                            amplitude * std::exp(-(p * dx * dx + 2 * q * dx * dy + r * dy * dy));
                        residuals[n] = std::trunc(box[row][col] - background - model);
                        sum += residuals[n++];
                    }
                }
                const double mean = sum / n;
                double squares = 0;
                for (double residual : residuals) {
                    squares += (residual - mean) * (residual - mean);
                }
                const double spread = std::sqrt(squares / n);
                if (spread < best) {
                    best = spread;
                    sx = u;
                    sy = v;
                    angle = t;
                }
            }
        }
    }
}

// Radius (pixels) within which half of the box's flux lies, the star being at (x, y) and the box
// read around (cx, cy). The nearest pixel is never the answer, so a one-pixel star gives about 1.
double halfFluxRadius(const Box &box, int32_t cx, int32_t cy, double x, double y) {
    const double px = kHalf + x - cx, py = kHalf + y - cy;
    struct Pair {
        double r2;
        double value;
    };
    std::array<Pair, kBox * kBox> pairs;
    int n = 0;
    for (int row = 0; row < kBox; ++row) {
        for (int col = 0; col < kBox; ++col) {
            pairs[n++] = {(col - px) * (col - px) + (row - py) * (row - py), double(box[row][col])};
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair &a, const Pair &b) { return a.r2 < b.r2; });
    for (int i = 1; i < n; ++i) {
        pairs[i].value += pairs[i - 1].value;
    }
    const double half = pairs[n - 1].value / 2;
    for (int i = 1; i < n; ++i) {
        if (pairs[i].value >= half) {
            return std::sqrt(pairs[i].r2);
        }
    }
    return 0;
}

} // namespace

std::optional<FITSStar> FITSImage::findStarRadius(const QPointF &point, int32_t radius) {
    const uint16_t *plane = _gray ? _gray.get() : _red.get();
    if (!plane || _width <= 0 || _height <= 0) {
        return std::nullopt;
    }
    const double r = radius;
    // The candidate range, narrowed to centres whose box lies inside the image (this matters for
    // radii below 5 and points near the edge).
    const int32_t xFrom = std::max(truncatedCoordinate(std::max(point.x() - r, r)), kHalf);
    const int32_t xTo =
        std::min(truncatedCoordinate(std::min(point.x() + r, double(_width) - r)), _width - kHalf);
    const int32_t yFrom = std::max(truncatedCoordinate(std::max(point.y() - r, r)), kHalf + 1);
    const int32_t yTo =
        std::min(truncatedCoordinate(std::min(point.y() + r, double(_height) - r)), _height - kHalf + 1);

    const SearchFilter &filter = searchFilter();
    double bestScore = 0;
    int32_t bestX = 0, bestY = 0;
    for (int32_t i = xFrom; i < xTo; ++i) {
        for (int32_t j = yFrom; j < yTo; ++j) {
            double score = 0;
            for (int dy = -kHalf; dy <= kHalf; ++dy) {
                const uint16_t *row = plane + (int64_t(_height) - j - dy) * _width + i;
                const auto &weights = filter.weight[dy + kHalf];
                for (int dx = -kHalf; dx <= kHalf; ++dx) {
                    score += weights[dx + kHalf] * row[dx];
                }
            }
            if (score > bestScore) {
                bestScore = score;
                bestX = i;
                bestY = j;
            }
        }
    }
    if (bestScore > 50) {
        return FITSStar::starWithXYFit(bestX, bestY, bestScore);
    }
    return std::nullopt;
}

std::vector<FITSStar> FITSImage::findStarsWithRadius(int32_t radius) {
    clearMarkers();
    std::vector<FITSStar> stars;
    if (radius < 0) {
        return stars;
    }
    const int64_t step = 2 * int64_t(radius) + 1;
    // The grid's columns are searched on all cores, each into a list of its own; the lists are
    // joined in column order, so the stars come in the same order for any thread count.
    const int64_t columns = _width > step ? (int64_t(_width) - 1) / step : 0;
    std::vector<std::vector<FITSStar>> found(static_cast<size_t>(columns));
    QKParallel::forEachRange(columns, 1, [&](int64_t begin, int64_t end) {
        for (int64_t column = begin; column < end; ++column) {
            const int64_t x = step * (column + 1);
            for (int64_t y = step; y < _height; y += step) {
                if (auto star =
                        findStarRadius(QPointF(double(x - radius - 1), double(y - radius - 1)), radius)) {
                    found[size_t(column)].push_back(*star);
                }
            }
        }
    });
    std::lock_guard lock(_markersLock);
    for (const std::vector<FITSStar> &column : found) {
        for (const FITSStar &star : column) {
            stars.push_back(star);
            _markers.push_back(star.point());
        }
    }
    return stars;
}

void FITSImage::updatePosition(FITSStar &star) {
    const uint16_t *plane = _gray ? _gray.get() : _red.get();
    const auto cx = roundedCoordinate(star.x), cy = roundedCoordinate(star.y);
    if (!plane || !cx || !cy || !boxInside(*cx, *cy, _width, _height)) {
        return;
    }
    // The smallest sample starts at the top of the sample range: a lower start (such as 64000)
    // would report a background no pixel has in a bright box and skew the normalisation.
    int32_t lo = 65535, hi = 0;
    for (int dy = -kHalf; dy <= kHalf; ++dy) {
        for (int dx = -kHalf; dx <= kHalf; ++dx) {
            const int32_t v = boxSample(plane, _width, _height, *cx, *cy, dx, dy);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    if (hi == lo) {
        star.total = 0;
        return;
    }
    const float scale = float(hi - lo) / 10000.0f;
    int64_t sumX = 0, sumY = 0, t = 0;
    for (int dy = -kHalf; dy <= kHalf; ++dy) {
        for (int dx = -kHalf; dx <= kHalf; ++dx) {
            const int64_t f = scaledOffset(boxSample(plane, _width, _height, *cx, *cy, dx, dy), lo, scale);
            sumX += dx * f;
            sumY += dy * f;
            t += f;
        }
    }
    if (t < 1) {
        star.total = 0;
        return;
    }
    star.x = *cx + double(sumX) / double(t);
    star.y = *cy + double(sumY) / double(t);
    star.total = double(t);
}

void FITSImage::updatePSF(FITSStar &star) {
    const uint16_t *plane = _gray ? _gray.get() : _red.get();
    if (!plane) {
        return;
    }
    const auto cx = roundedCoordinate(star.x), cy = roundedCoordinate(star.y);
    if (!cx || !cy || !boxInside(*cx, *cy, _width, _height)) {
        star.sx = 0;
        star.sy = 0;
        return;
    }
    Box box{};
    int32_t lo = 65535, hi = 0;
    for (int row = 0; row < kBox; ++row) {
        for (int col = 0; col < kBox; ++col) {
            const int32_t v = boxSample(plane, _width, _height, *cx, *cy, col - kHalf, row - kHalf);
            box[row][col] = v;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    const auto zero = [&star] {
        star.total = star.background = star.peak = star.theta = star.sy = star.sx = 0;
    };
    if (hi == lo) {
        zero();
        return;
    }
    const float scale = float(hi - lo) / 10000.0f;
    int64_t sumX = 0, sumY = 0, t = 0;
    for (int row = 0; row < kBox; ++row) {
        for (int col = 0; col < kBox; ++col) {
            const int64_t f = scaledOffset(box[row][col], lo, scale);
            sumX += int64_t(*cx - kHalf + col) * f;
            sumY += int64_t(*cy - kHalf + row) * f;
            t += f;
            box[row][col] -= lo;
        }
    }
    if (t < 1) {
        zero();
        return;
    }
    star.x = double(sumX) / double(t);
    star.y = double(sumY) / double(t);
    star.total = double(t);

    // Coarse to fine: each run searches around the best values of the one before.
    double sx = 2.6, sy = 2.6, angle = std::numbers::pi / 2;
    for (double step : {0.5, 0.05, 0.005}) {
        fitGaussian(box, *cx, *cy, star.x, star.y, step, sx, sy, angle);
    }
    star.sx = sx;
    star.sy = sy;
    star.theta = std::numbers::pi - angle;
    star.hfd = halfFluxRadius(box, *cx, *cy, star.x, star.y);
    star.peak = box[kHalf][kHalf] + lo;
    star.background = lo;
}
