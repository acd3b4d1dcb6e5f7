// Statistics, histogram, display rendering and markers of FITSImage.

#include "image/FITSImage.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <limits>

namespace {

// Class-wide drawing settings, written and read by the image window on the main thread; the lock
// only keeps a stray use from another thread well defined.
std::mutex drawingLock;
std::optional<QColor> markerColor;
double markerSize = 10.0;
std::optional<QColor> crosshairColor;

} // namespace

int32_t FITSImage::scaledOffset(int32_t value, double base, float step) {
    const double truncatedBase = std::trunc(base);
    if (!std::isfinite(truncatedBase) || std::abs(truncatedBase) > 2147483647.0)
        return std::numeric_limits<int32_t>::min();
    const float difference = float(int64_t(value) - int64_t(truncatedBase));
    const float quotient = difference / step;
    const float rounded = std::round(quotient);
    if (!std::isfinite(rounded) || rounded >= 2147483648.0f || rounded < -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return int32_t(rounded);
}

void FITSImage::histogram() {
    if (!hasPlanes() || _width <= 0 || _height <= 0) {
        _histogramImage = QImage();
        return;
    }
    const int64_t n = pixelCount();
    const bool colour = !_gray;
    const uint16_t *gray = _gray.get();
    const uint16_t *red = _red.get();
    const uint16_t *green = _green.get();
    const uint16_t *blue = _blue.get();

    int32_t maximum = 0;
    int32_t minimum = 65535;
    int64_t sum = 0;
    for (int64_t i = 0; i < n; i += 3) {
        if (colour) {
            for (const uint16_t v : {red[i], green[i], blue[i]}) {
                maximum = std::max<int32_t>(maximum, v);
                minimum = std::min<int32_t>(minimum, v);
            }
            // A colour pixel counts with the mean of its three channels.
            sum += (int64_t(red[i]) + green[i] + blue[i]) / 3;
        } else {
            maximum = std::max<int32_t>(maximum, gray[i]);
            minimum = std::min<int32_t>(minimum, gray[i]);
            sum += gray[i];
        }
    }
    _max = maximum;
    _min = minimum;
    const float step = float(maximum - minimum) / 1000.0f;
    _average = 3.0 * double(sum) / double(n);

    std::array<int64_t, 1001> bins{};
    for (int64_t i = 0; i < n; i += 3) {
        const int32_t value = colour ? (int32_t(red[i]) + green[i] + blue[i]) / 3 : gray[i];
        int32_t bin = scaledOffset(value, minimum, step);
        bin = bin < 0 ? 0 : bin >= 1000 ? 1000 : bin;
        ++bins[size_t(bin)];
    }

    // The tails hold 0.3 % of the full pixel count each (about 0.9 % of the counted samples).
    const int64_t threshold = int64_t(0.003 * double(n));
    int64_t running = 0;
    for (int i = 0; i <= 1000; ++i) {
        running += bins[size_t(i)];
        if (running > threshold) {
            _autoBlack = double(float(i) * step) + minimum;
            break;
        }
    }
    running = 0;
    for (int i = 1000; i >= 0; --i) {
        running += bins[size_t(i)];
        if (running > threshold) {
            _autoWhite = double(float(i) * step) + minimum;
            break;
        }
    }

    int64_t peak = 0;
    for (int64_t count : bins)
        peak = std::max(peak, count);

    // 143 x 70 picture of the log counts, the curve's top at height 67; drawn y-up like a plot.
    QImage picture(143, 70, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(0, 70);
        painter.scale(1, -1);
        const double k = (std::log(double(peak) + 2) - 1) / 67;
        QPainterPath path(QPointF(0, 0));
        for (int i = 0; i <= 994; i += 7) {
            double v = 0;
            for (int j = i; j < i + 7; ++j)
                v = std::max(v, std::log(double(bins[size_t(j)]) + 2));
            path.lineTo(QPointF(i / 7, (v - 1) / k));
        }
        path.lineTo(QPointF(143, 0));
        path.lineTo(QPointF(0, 0));
        painter.fillPath(path, Qt::black);
    }
    _histogramImage = picture;
}

double FITSImage::median() const {
    const uint16_t *plane = _gray ? _gray.get() : _red.get();
    const int64_t n = pixelCount();
    if (!plane || n <= 0)
        return -1;
    // Sums in double, the moments in single precision as the binning works in single precision.
    double sum = 0;
    for (int64_t i = 0; i < n; ++i)
        sum += plane[i];
    const float mean = float(sum / double(n));
    double squares = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double d = double(plane[i]) - double(mean);
        squares += d * d;
    }
    const float sigma = float(std::sqrt(squares / double(n)));

    std::array<int64_t, 1001> bins{};
    const float scale = 1000.0f / (2.0f * sigma);
    const float left = mean - sigma;
    const float right = mean + sigma;
    int64_t below = 0;
    for (int64_t i = 0; i < n; ++i) {
        const float v = plane[i];
        if (v < left) {
            ++below;
        } else if (v < right) {
            int64_t bin = int64_t((v - left) * scale);
            bin = bin < 0 ? 0 : bin > 1000 ? 1000 : bin;
            ++bins[size_t(bin)];
        }
    }
    const int64_t k = n % 2 == 1 ? (n + 1) / 2 : n / 2;
    int64_t running = below;
    for (int i = 0; i <= 1000; ++i) {
        running += bins[size_t(i)];
        if (running >= k) {
            if (n % 2 == 1)
                return (double(i) + 0.5) / double(scale) + double(left);
            int j = i;
            // The upper middle sample lies in the next bin that holds a count; the search stops at
            // the last bin.
            while (running == k && j < 1000) {
                ++j;
                running += bins[size_t(j)];
            }
            return double(i + j + 1) / (2.0 * double(scale)) + double(left);
        }
    }
    return -1;
}

QImage FITSImage::image() {
    if (!hasPlanes() || _width <= 0 || _height <= 0)
        return QImage();
    const float step = float((_white - _black) / 255.0);
    if (_rgb.width() != _width || _rgb.height() != _height || _rgb.format() != QImage::Format_RGB888)
        _rgb = QImage(_width, _height, QImage::Format_RGB888);
    if (_rgb.isNull())
        return QImage();
    const bool colour = hasColour();
    auto level = [&](uint16_t sample) -> uchar {
        const int32_t offset = scaledOffset(sample, _black, step);
        return uchar(offset < 0 ? 0 : offset > 255 ? 255 : offset);
    };
    for (int32_t y = 0; y < _height; ++y) {
        // scanLine() copies the pixels first when an earlier picture still shares them, so pictures
        // handed out before keep their own pixels.
        uchar *row = _rgb.scanLine(y);
        const int64_t base = int64_t(y) * _width;
        for (int32_t x = 0; x < _width; ++x) {
            const int64_t i = base + x;
            if (colour) {
                row[3 * x] = level(_red.get()[i]);
                row[3 * x + 1] = level(_green.get()[i]);
                row[3 * x + 2] = level(_blue.get()[i]);
            } else if (_gray.get()[i] == 65535) {
                row[3 * x] = 255; // saturated
                row[3 * x + 1] = 0;
                row[3 * x + 2] = 0;
            } else {
                const uchar v = level(_gray.get()[i]);
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
            }
        }
    }
    return _rgb;
}

QImage FITSImage::imageScaledBy(double factor) {
    if (!hasPlanes() || !(factor > 0) || !std::isfinite(factor))
        return QImage();
    const double w = _width * factor;
    const double h = _height * factor;
    if (w < 1 || h < 1 || w * h > double(maxPixels))
        return QImage();
    const QImage source = image();
    QImage picture(int(w), int(h), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(0, 0, w, h), source);

    // Overlays are placed in y-up picture units, like star and marker points.
    painter.translate(0, h);
    painter.scale(1, -1);
    QColor markers, crosshairs;
    double size;
    {
        std::lock_guard lock(drawingLock);
        if (!markerColor)
            markerColor = QColor(255, 165, 0);
        markers = *markerColor;
        size = markerSize;
    }
    {
        std::lock_guard lock(_markersLock);
        if (!_markers.empty()) {
            QPainterPath path;
            for (const QPointF &p : _markers) {
                const QPointF c((p.x() + 0.5) * factor, (p.y() - 0.5) * factor);
                path.moveTo(c.x() - 3, c.y());
                path.lineTo(c.x() - size, c.y());
                path.moveTo(c.x() + 3, c.y());
                path.lineTo(c.x() + size, c.y());
                path.moveTo(c.x(), c.y() - 3);
                path.lineTo(c.x(), c.y() - size);
                path.moveTo(c.x(), c.y() + 3);
                path.lineTo(c.x(), c.y() + size);
            }
            painter.strokePath(path, QPen(markers, 1.0));
        }
    }
    const QRectF subframe = frame();
    if (subframe.width() > 0 && subframe.height() > 0) {
        painter.setPen(QPen(Qt::green, 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(subframe.x() * factor, subframe.y() * factor, subframe.width() * factor,
                                subframe.height() * factor));
    }
    if (_crosshair) {
        {
            std::lock_guard lock(drawingLock);
            if (!crosshairColor)
                crosshairColor = QColor(Qt::green);
            crosshairs = *crosshairColor;
        }
        const double cx = w / 2, cy = h / 2;
        QPainterPath path;
        path.moveTo(0, cy);
        path.lineTo(cx - 10, cy);
        path.moveTo(w, cy);
        path.lineTo(cx + 10, cy);
        path.moveTo(cx, 0);
        path.lineTo(cx, cy - 10);
        path.moveTo(cx, h);
        path.lineTo(cx, cy + 10);
        painter.strokePath(path, QPen(crosshairs, 1.0));
    }
    painter.end();
    return picture;
}

QString FITSImage::value(const QPointF &point) const {
    if (!std::isfinite(point.x()) || !std::isfinite(point.y()))
        return QString();
    const double fx = std::trunc(point.x());
    const double fy = std::trunc(point.y());
    if (fx < 0 || fy < 0 || fx >= _width || fy >= _height)
        return QString();
    const int32_t x = int32_t(fx), y = int32_t(fy);
    const int64_t i = x + int64_t(_height - y - 1) * _width;
    if (hasColour())
        return QString::asprintf("[%d, %d] = %d:%d:%d", x, y, _red.get()[i], _green.get()[i], _blue.get()[i]);
    if (_gray)
        return QString::asprintf("[%d, %d] = %d", x, y, _gray.get()[i]);
    return QString();
}

void FITSImage::clearMarkers() {
    std::lock_guard lock(_markersLock);
    _markers.clear();
}

void FITSImage::setMarker(const QPointF &point) {
    std::lock_guard lock(_markersLock);
    _markers.clear();
    _markers.push_back(point);
}

void FITSImage::addMarker(const QPointF &point) {
    std::lock_guard lock(_markersLock);
    _markers.push_back(point);
}

std::vector<QPointF> FITSImage::markers() const {
    std::lock_guard lock(_markersLock);
    return _markers;
}

void FITSImage::setMarkerColorSize(const QColor &color, double size) {
    std::lock_guard lock(drawingLock);
    markerColor = color;
    markerSize = size;
}

void FITSImage::setCrosshairColor(const QColor &color) {
    std::lock_guard lock(drawingLock);
    crosshairColor = color;
}
