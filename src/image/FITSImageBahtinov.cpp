// Bahtinov focus error of FITSImage.
//
// The crop is a (2r + 1)-pixel square, crop row 0 at the top. A Bahtinov mask turns a star into a
// main spike and two side spikes; every line from the top edge to the bottom edge and from the
// left edge to the right edge is integrated, the brightest line is the main spike and the
// brightest lines 15 to 30 degrees to either side are the side spikes. The focus error is the
// signed distance from the side spikes' crossing to the main spike.

#include "image/FITSImage.h"

#include "Common/QKParallel.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

namespace {

constexpr int32_t kMaxBahtinovRadius = 150;

// A coordinate truncated toward zero, kept far inside the int32 range; NaN lies outside any image.
int64_t truncatedCoordinate(double value) {
    constexpr double limit = double(1 << 30);
    if (!(value > -limit)) {
        return -(int64_t(1) << 31);
    }
    return static_cast<int64_t>(std::min(value, limit));
}

// Reads the red channel of an RGB888 crop.
struct CropView {
    const QImage &image;
    int32_t size;
    uint8_t at(int32_t x, int32_t y) const { return image.constScanLine(y)[3 * x]; }

    // Bilinear sample: each of the four neighbours by its standard weight, so a whole-number
    // coordinate counts its own pixel exactly once. Points are kept inside the crop.
    double sample(double x, double y) const {
        const double last = size - 1;
        x = std::clamp(x, 0.0, last);
        y = std::clamp(y, 0.0, last);
        const int32_t fx = int32_t(std::floor(x)), fy = int32_t(std::floor(y));
        const int32_t gx = std::min(fx + 1, size - 1), gy = std::min(fy + 1, size - 1);
        const double ax = x - fx, ay = y - fy;
        return at(fx, fy) * (1 - ax) * (1 - ay) + at(gx, fy) * ax * (1 - ay) + at(fx, gy) * (1 - ax) * ay +
               at(gx, gy) * ax * ay;
    }
};

// The step of a line integral: `n` samples less one (none when n <= 0) from (x0, y0) in steps of
// (stepX, stepY), as integral() takes them.
struct LineSteps {
    int32_t n = 0;
    double stepX = 1, stepY = 1;
};

LineSteps lineSteps(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const int32_t dx = x1 - x0, dy = y1 - y0;
    LineSteps s;
    if (std::abs(dx) > std::abs(dy)) {
        s.n = dx;
        if (s.n > 0) {
            s.stepY = double(dy) / dx;
        }
    } else {
        s.n = dy;
        if (s.n > 0) {
            s.stepX = double(dx) / dy;
        }
    }
    return s;
}

double integral(const CropView &crop, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const LineSteps s = lineSteps(x0, y0, x1, y1);
    if (s.n <= 0) {
        return 0;
    }
    // The middle third, where the star's own disc lies, is left out.
    const int32_t t1 = s.n / 3, t2 = 2 * t1;
    double x = x0, y = y0, sum = 0;
    for (int32_t i = 1; i < s.n; ++i) {
        if (i < t1 || i > t2) {
            sum += crop.sample(x, y);
        }
        x += s.stepX;
        y += s.stepY;
    }
    return sum;
}

// The crop's red channel as floats, row-major (`rows`) and transposed (`columns`), so that a
// line stepping one whole row (or column) at a time reads two neighbours of a single row.
struct CropPlanes {
    int32_t size = 0;
    std::vector<float> rows, columns;

    CropPlanes(const QImage &image, int32_t size)
        : size(size), rows(size_t(size) * size), columns(size_t(size) * size) {
        for (int32_t y = 0; y < size; ++y) {
            const uchar *line = image.constScanLine(y);
            for (int32_t x = 0; x < size; ++x) {
                rows[size_t(y) * size + x] = line[3 * x];
                columns[size_t(x) * size + y] = line[3 * x];
            }
        }
    }
};

// The line integrals of `count` lines that all start at whole-number coordinate 0 along their
// whole axis and advance it by exactly 1 per sample, their other coordinate starting at `start`
// and advancing by step[l]; `plane` holds the crop with the whole axis as its rows. On such a line
// CropView::sample() weights the two neighbours across the whole axis by exactly 1 and 0, so
// a(1 - f) + b f is the same sum bit for bit; the coordinate is advanced by the same repeated
// additions. Lines are taken four at a time so that their additions overlap.
void wholeAxisIntegrals(const float *plane, int32_t size, int32_t n, double start, const double *step,
                        double *result, int32_t count) {
    const int32_t t1 = n / 3, t2 = 2 * t1;
    const double last = size - 1;
    constexpr int32_t kLanes = 4;
    for (int32_t first = 0; first < count; first += kLanes) {
        const int32_t lanes = std::min(kLanes, count - first);
        double position[kLanes], stride[kLanes], sum[kLanes];
        for (int32_t l = 0; l < kLanes; ++l) {
            position[l] = start;
            stride[l] = l < lanes ? step[first + l] : 0;
            sum[l] = 0;
        }
        // Sample i (1 <= i < n) lies on row i - 1; the middle third t1 ... t2 is left out.
        for (int32_t i = 1; i < n; ++i) {
            const float *row = plane + size_t(i - 1) * size;
            const bool counted = i < t1 || i > t2;
            for (int32_t l = 0; l < kLanes; ++l) {
                if (counted) {
                    const double p = std::clamp(position[l], 0.0, last);
                    const int32_t f = int32_t(p);
                    const int32_t g = std::min(f + 1, size - 1);
                    const double a = p - f;
                    sum[l] += double(row[f]) * (1 - a) + double(row[g]) * a;
                }
                position[l] += stride[l];
            }
        }
        for (int32_t l = 0; l < lanes; ++l)
            result[first + l] = sum[l];
    }
}

struct SpikeLine {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double integral = 0;
    double angle = 0; // radians in [0, pi)
};

// The brightest line accepted by `accept`, or nullptr when no accepted line is brighter than 0.
template <typename Accept> const SpikeLine *brightest(const std::vector<SpikeLine> &lines, Accept accept) {
    const SpikeLine *best = nullptr;
    double bestIntegral = 0;
    for (const SpikeLine &line : lines) {
        if (line.integral > bestIntegral && accept(line)) {
            bestIntegral = line.integral;
            best = &line;
        }
    }
    return best;
}

} // namespace

double FITSImage::lineIntegral(const QImage &crop, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const int32_t size = std::min(crop.width(), crop.height());
    if (crop.format() != QImage::Format_RGB888 || size <= 0 || std::min({x0, y0, x1, y1}) < 0 ||
        std::max({x0, y0, x1, y1}) >= size) {
        return 0;
    }
    return integral(CropView{crop, size}, x0, y0, x1, y1);
}

QImage FITSImage::bahtinovImageSizeDetect(const QPointF &point, int32_t radius, bool detect) {
    // The crop never exceeds 301 x 301 pixels.
    radius = std::clamp(radius, 0, kMaxBahtinovRadius);
    _bahtinovRadius = radius;
    if (!hasPlanes()) {
        return QImage();
    }
    const int64_t cx = truncatedCoordinate(point.x()), cy = truncatedCoordinate(point.y());
    const float step = float((_white - _black) / 255);
    const int32_t size = 2 * radius + 1;
    const bool colour = hasColour();
    const auto level = [this, step](uint16_t sample) { return float(scaledOffset(sample, _black, step)); };

    // A picture of its own: it stays valid and unchanged after later crops and after the image goes.
    QImage crop(size, size, QImage::Format_RGB888);
    for (int32_t y = 0; y < size; ++y) {
        uint8_t *line = crop.scanLine(y);
        const int64_t imageY = cy + radius - y;
        for (int32_t x = 0; x < size; ++x) {
            const int64_t imageX = cx - radius + x;
            uint8_t value = 0;
            if (imageX >= 0 && imageX < _width && imageY >= 0 && imageY < _height) {
                const int64_t index = imageX + (_height - imageY - 1) * int64_t(_width);
                if (colour) {
                    float sum = 0;
                    for (const uint16_t *plane : {_red.get(), _green.get(), _blue.get()}) {
                        float channel = level(plane[index]);
                        channel = channel < 50 ? 0 : std::min(channel, 255.0f);
                        sum += channel;
                    }
                    value = uint8_t(int32_t(sum / 3));
                } else {
                    const float gray = level(_gray.get()[index]);
                    value = gray < 50 ? 0 : (gray >= 255 ? 255 : uint8_t(gray));
                }
            }
            line[3 * x] = line[3 * x + 1] = line[3 * x + 2] = value;
        }
    }
    if (detect) {
        error(crop);
    } else {
        _focusError = 0;
    }
    return crop;
}

bool FITSImage::error(QImage &crop) {
    _focusError = std::numeric_limits<double>::quiet_NaN();
    const int32_t size = 2 * _bahtinovRadius + 1;
    if (crop.isNull() || crop.width() < size || crop.height() < size) {
        return false;
    }
    if (crop.format() != QImage::Format_RGB888) {
        crop.convertTo(QImage::Format_RGB888);
    }
    const CropView view{crop, size};
    const CropPlanes planes(crop, size);
    const double pi = std::numbers::pi;

    // Line t < size runs from (t, 0) on the top edge to the bottom edge, line size + t from (0, t)
    // on the left edge to the right edge; each keeps the brightest of its size end points (the
    // first of equals).
    std::vector<SpikeLine> lines(2 * size_t(size));
    const auto measure = [&](int32_t t, std::vector<double> &values, std::vector<double> &steps) {
        const bool top = t < size;
        const int32_t s0 = top ? t : t - size;
        // The line's start and its end point e on the opposite edge, in crop pixels.
        const auto ends = [&](int32_t e) {
            return top ? std::array<int32_t, 4>{s0, 0, e, size - 1}
                       : std::array<int32_t, 4>{0, s0, size - 1, e};
        };
        // Every line of one start advances its whole axis by 1 over the same number of samples
        // (size - 1) unless it is a diagonal; those few go through the general integral.
        const int32_t n = size - 1;
        // The other axis's step of the line to e when it is such a line.
        const auto wholeStep = [&](int32_t e) -> std::optional<double> {
            const auto [x0, y0, x1, y1] = ends(e);
            const LineSteps st = lineSteps(x0, y0, x1, y1);
            if (st.n != n || (top ? st.stepY : st.stepX) != 1)
                return std::nullopt;
            return top ? st.stepX : st.stepY;
        };
        int32_t fast = 0;
        for (int32_t e = 0; e < size; ++e) {
            if (const std::optional<double> step = wholeStep(e))
                steps[size_t(fast++)] = *step;
        }
        if (fast > 0)
            wholeAxisIntegrals(top ? planes.rows.data() : planes.columns.data(), size, n, double(s0),
                               steps.data(), values.data(), fast);
        int32_t k = 0;
        SpikeLine &line = lines[size_t(t)];
        line = top ? SpikeLine{s0, 0, 0, size - 1, 0, 0} : SpikeLine{0, s0, size - 1, 0, 0, 0};
        for (int32_t e = 0; e < size; ++e) {
            const auto [x0, y0, x1, y1] = ends(e);
            const double value = wholeStep(e) ? values[size_t(k++)] : integral(view, x0, y0, x1, y1);
            if (value > line.integral) {
                line.integral = value;
                (top ? line.x1 : line.y1) = e;
            }
        }
        line.angle = top ? std::fmod(std::atan2(double(size), double(line.x1 - s0)) + pi, pi)
                         : std::fmod(std::atan2(double(line.y1 - s0), double(size)) + pi, pi);
    };

    // The lines are independent: they are shared out over the cores, each writing only its own
    // entries, so the result does not depend on the number of threads or their order.
    QKParallel::forEachRange(2 * int64_t(size), 8, [&](int64_t first, int64_t end) {
        std::vector<double> values(static_cast<size_t>(size)), steps(static_cast<size_t>(size));
        for (int64_t t = first; t < end; ++t)
            measure(int32_t(t), values, steps);
    });

    const SpikeLine *main = brightest(lines, [](const SpikeLine &) { return true; });
    if (!main) {
        return false;
    }
    const double a0 = main->angle;
    const auto inSideWindow = [pi](double d) { return d > pi / 12 && d < pi / 6; };
    const SpikeLine *side1 =
        brightest(lines, [&](const SpikeLine &l) { return inSideWindow(std::fmod(l.angle - a0 + pi, pi)); });
    const SpikeLine *side2 =
        brightest(lines, [&](const SpikeLine &l) { return inSideWindow(std::fmod(a0 - l.angle + pi, pi)); });
    if (!side1 || !side2) {
        return false;
    }

    // Each spike as A x + B y + C = 0.
    const auto coefficients = [](const SpikeLine &l, double &A, double &B, double &C) {
        A = l.y0 - l.y1;
        B = l.x1 - l.x0;
        C = -A * l.x0 - B * l.y0;
    };
    double A0, B0, C0, A1, B1, C1, A2, B2, C2;
    coefficients(*main, A0, B0, C0);
    coefficients(*side1, A1, B1, C1);
    coefficients(*side2, A2, B2, C2);
    const double determinant = A1 * B2 - A2 * B1;
    if (determinant == 0) {
        return false; // parallel side spikes: no crossing
    }
    const double crossY = (C1 * A2 - C2 * A1) / determinant;
    const double crossX = (B1 * C2 - B2 * C1) / determinant;
    const double norm = std::sqrt(A0 * A0 + B0 * B0);
    const double distance = norm == 0 ? crossY : (A0 * crossX + B0 * crossY + C0) / norm;

    const double cfz = criticalFocusZone();
    if (cfz != 0) {
        const double pixel = std::min(pixelWidth() * horiznotalBinning(), pixelHeight() * verticalBinning());
        const double focalRatio = focalLength() / aperture();
        // Half the angle between the side spikes, from their angles to the main spike taken
        // within [0, pi), so a main spike near horizontal does not wrap the difference around.
        const double theta =
            (std::fmod(side1->angle - a0 + pi, pi) + std::fmod(a0 - side2->angle + pi, pi)) / 2;
        const double k = 0.28125 / focalRatio / pixel;
        _focusError = distance / (k * (1 + 0.707106781 * (1 + std::tan(theta))));
    } else {
        _focusError = distance;
    }

    QPainter painter(&crop);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto path = [](const SpikeLine &l) {
        QPainterPath p;
        p.moveTo(l.x0, l.y0);
        p.lineTo(l.x1, l.y1);
        return p;
    };
    painter.strokePath(path(*main),
                       QPen(cfz >= std::fabs(_focusError) ? QColor(Qt::green) : QColor(255, 165, 0)));
    QPainterPath sides = path(*side1);
    sides.addPath(path(*side2));
    painter.strokePath(sides, QPen(QColor(Qt::blue)));
    return true;
}
