/*
 * Draws the image window's drift and profile graphs into transparent premultiplied pictures, and
 * works out the drift graph's scale, grid and trend. Each graph gets its picture from canvas(),
 * which reuses the one handed in when it can, and turns its painter to y-up point coordinates with
 * beginGraph(). One QPainterPath is then built and stroked per colour. strokeAndClear() empties it
 * after each stroke, so no lines carry over into the next colour.
 */
#include "Quillbarrow/QBImageGraphs.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace QBImageGraphs {

namespace {

constexpr double driftMiddle = driftHeight / 2.0; // 55 points: the zero line

// A transparent picture of `width` x `height` points: `into` when it fits and no one else holds it.
QImage canvas(int width, int height, QImage into) {
    // Size in device pixels: the 460 x 110 point drift graph becomes 920 x 220 pixels.
    const QSize size(width * pixelsPerPoint, height * pixelsPerPoint);
    QImage image =
        into.size() == size && into.format() == QImage::Format_ARGB32_Premultiplied && into.isDetached()
            ? std::move(into)
            : QImage(size, QImage::Format_ARGB32_Premultiplied);
    // With this ratio the painter works in points, and each point covers pixelsPerPoint pixels.
    image.setDevicePixelRatio(pixelsPerPoint);
    // A reused picture still holds the last graph's pixels, so it is cleared every time.
    image.fill(Qt::transparent);
    return image;
}

// A painter in graph coordinates: points, origin at the lower-left corner, y upward.
void beginGraph(QPainter &painter, int height) {
    painter.setRenderHint(QPainter::Antialiasing);
    // Qt applies the later scale to points first, so (x, y) lands at (x, height - y) and y = 0 is
    // the bottom edge.
    painter.translate(0, height);
    painter.scale(1, -1);
}

// Strokes `path` with a 1-point line in `color` and empties it for the next colour.
void strokeAndClear(QPainter &painter, QPainterPath &path, const QColor &color) {
    painter.strokePath(path, QPen(color, 1.0));
    path.clear();
}

// Height of a profile value on a scale whose full value `max` sits at the top edge.
double profileHeightOf(double value, double max) {
    // A max of 0 or less puts every value at 0, which draws an all-zero history along the bottom
    // edge. The isfinite check turns infinite or NaN results into 0 as well.
    const double y = max > 0 ? profileHeight * value / max : 0;
    return std::isfinite(y) ? y : 0;
}

} // namespace

double driftFullScale(const std::vector<QPointF> &drift, double xOrigin, double yOrigin) {
    // Because the scale never drops below 1.05, its whole part is at least 1, so the grid always
    // has lines at ±1 pixel.
    double scale = 1.05;
    for (const QPointF &p : drift) {
        // A NaN or infinite coordinate fails isfinite and leaves the scale unchanged.
        for (const double deviation : {std::abs(xOrigin - p.x()), std::abs(yOrigin - p.y())})
            if (std::isfinite(deviation) && deviation > scale)
                scale = deviation;
    }
    return scale;
}

std::vector<double> driftGridLines(double fullScale) {
    // Image pixels of deviation per graph point of height, since the full scale spans the 55
    // points above or below the middle.
    const double pixelsPerPointOfHeight = fullScale / driftMiddle;
    const double whole = std::trunc(fullScale); // at least 1
    // For example, a full scale of 200 gives whole 200 and stride ceil(200 / 55) = 4. Then perSide
    // = 50, so there are 101 lines spaced 1.1 points apart.
    const double stride = whole > maxGridLinesPerSide ? std::ceil(whole / maxGridLinesPerSide) : 1;
    const int perSide = int(std::floor(whole / stride));
    std::vector<double> lines;
    lines.reserve(size_t(2 * perSide + 1));
    for (int j = -perSide; j <= perSide; ++j)
        lines.push_back(driftMiddle - j * stride / pixelsPerPointOfHeight);
    return lines;
}

std::optional<QPointF> driftTrend(const std::vector<QPointF> &drift) {
    const double n = double(drift.size());
    if (drift.size() < 2)
        return std::nullopt;
    double st = 0, stt = 0, sx = 0, stx = 0, sy = 0, sty = 0;
    for (size_t i = 0; i < drift.size(); ++i) {
        const double t = double(i);
        st += t;
        stt += t * t;
        sx += drift[i].x();
        stx += t * drift[i].x();
        sy += drift[i].y();
        sty += t * drift[i].y();
    }
    // n·Σt² − (Σt)² is the least-squares denominator, and it is positive for two or more distinct
    // t.
    const double denominator = n * stt - st * st;
    const QPointF slope((n * stx - st * sx) / denominator, (n * sty - st * sy) / denominator);
    // NaN or infinite positions spread into the sums, and this check catches the slopes they
    // produce.
    if (!std::isfinite(slope.x()) || !std::isfinite(slope.y()))
        return std::nullopt;
    return slope;
}

QImage driftGraph(const std::vector<QPointF> &drift, double xOrigin, double yOrigin, const QColor &xColor,
                  const QColor &yColor, QImage into) {
    QImage image = canvas(driftWidth, driftHeight, std::move(into));
    const double fullScale = driftFullScale(drift, xOrigin, yOrigin);
    const double pixelsPerPointOfHeight = fullScale / driftMiddle;
    const double right = driftWidth - 1, top = driftHeight - 1;

    QPainter painter(&image);
    beginGraph(painter, driftHeight);
    QPainterPath path;
    for (const double y : driftGridLines(fullScale)) {
        path.moveTo(0, y);
        path.lineTo(right, y);
    }
    strokeAndClear(painter, path, Qt::white);
    path.moveTo(0, driftMiddle);
    path.lineTo(right, driftMiddle);
    strokeAndClear(painter, path, QColor::fromRgbF(1.0f / 3, 1.0f / 3, 1.0f / 3));
    // The position line sits just right of the last entry, which is drawn at 2(n − 1).
    const double position = 2.0 * double(drift.size());
    path.moveTo(position, 0);
    path.lineTo(position, top);
    strokeAndClear(painter, path, Qt::white);

    if (!drift.empty()) {
        // The first entry is the pick itself: each curve starts on the middle line.
        auto curve = [&](double origin, auto coordinate, const QColor &color) {
            path.moveTo(0, driftMiddle);
            for (size_t i = 1; i < drift.size(); ++i) {
                // Worked example: with a full scale of 2, a coordinate 1 pixel above its origin
                // gives y = −1 / (2 / 55) + 55 = 27.5, below the middle.
                double y = (origin - coordinate(drift[i])) / pixelsPerPointOfHeight + driftMiddle;
                // NaN fails every comparison, so a NaN height ends up at 0 here.
                if (!(y >= 0)) // below the graph, or not a number
                    y = 0;
                else if (y >= driftHeight)
                    y = top;
                path.lineTo(2.0 * double(i), y);
            }
            strokeAndClear(painter, path, color);
        };
        curve(
            xOrigin, [](const QPointF &p) { return p.x(); }, xColor);
        curve(
            yOrigin, [](const QPointF &p) { return p.y(); }, yColor);
    }
    painter.end();
    return image;
}

QImage profileGraph(const std::vector<double> &fwhm, const std::vector<double> &peak,
                    const std::vector<double> &hfd, const QColor &xColor, const QColor &yColor,
                    const QColor &zColor, QImage into) {
    QImage image = canvas(profileWidth, profileHeight, std::move(into));
    if (fwhm.empty())
        return image;

    auto largest = [](const std::vector<double> &values, double start) {
        double max = start;
        for (const double v : values)
            if (v > max)
                max = v;
        return max;
    };
    // Each maximum starts from its floor, so negative entries never lower the scale.
    const double widthMax = largest(fwhm, 1.5); // the width axis never shows less than 1.5 pixels
    const double peakMax = largest(peak, 0);
    const double hfdMax = largest(hfd, 0);

    QPainter painter(&image);
    beginGraph(painter, profileHeight);
    QPainterPath path;
    const double position = 2.0 * double(fwhm.size());
    // Base line on the bottom edge: only the half of it inside the picture shows.
    path.moveTo(0, 0);
    path.lineTo(profileWidth - 1, 0);
    path.moveTo(position, 0);
    path.lineTo(position, profileHeight - 1);
    strokeAndClear(painter, path, Qt::white);

    auto curve = [&](const std::vector<double> &values, double max, const QColor &color) {
        if (values.empty())
            return;
        path.moveTo(0, profileHeightOf(values.front(), max));
        for (size_t i = 1; i < values.size(); ++i)
            path.lineTo(2.0 * double(i), profileHeightOf(values[i], max));
        strokeAndClear(painter, path, color);
    };
    curve(fwhm, widthMax, xColor);
    curve(peak, peakMax, yColor);
    curve(hfd, hfdMax, zColor);
    painter.end();
    return image;
}

} // namespace QBImageGraphs
