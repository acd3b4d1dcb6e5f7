// Statistics, histogram, display rendering and markers of FITSImage.

#include "image/FITSImage.h"

#include "Common/QKParallel.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Class-wide drawing settings, written and read by the image window on the main thread; the lock
// only keeps a stray use from another thread well defined.
std::mutex drawingLock;
std::optional<QColor> markerColor;
double markerSize = 10.0;
std::optional<QColor> crosshairColor;

// std::round for floats (half away from zero), inline: the library call dominated the per-sample
// work. For |q| < 2^23 the fraction q - trunc(q) is exact, so the comparison with 0.5 is exact;
// larger magnitudes, infinities and NaN are already whole (or not numbers) and pass unchanged.
inline float roundHalfAway(float q) {
    const float a = std::fabs(q);
    if (!(a < 8388608.0f))
        return q;
    float t = float(int32_t(a));
    if (a - t >= 0.5f)
        t += 1.0f;
    return std::copysign(t, q);
}

// The display levels of every 16-bit sample for one black and step. A stretch depends only on
// the sample, so one table replaces a division and a rounding per pixel. The last tables are kept
// per thread: the image window redraws many frames with the same black and white.
struct LevelTables {
    double black = 0;
    float step = 0;
    std::array<uint8_t, 65536> levels;   // 0 ... 255
    std::array<uint32_t, 65536> grayRGB; // a gray sample's three bytes, v | v << 8 | v << 16; 65535 red
};

const LevelTables &levelTables(double black, float step) {
    thread_local std::unique_ptr<LevelTables> cache;
    // Bitwise comparison: a NaN key is a key like any other, and -0.0 is told from 0.0.
    if (cache && std::memcmp(&cache->black, &black, sizeof black) == 0 &&
        std::memcmp(&cache->step, &step, sizeof step) == 0)
        return *cache;
    if (!cache)
        cache = std::make_unique<LevelTables>();
    // A new frame usually brings a new stretch: the table is filled on all cores.
    LevelTables &tables = *cache;
    QKParallel::forEachRange(65536, 4096, [&](int64_t first, int64_t end) {
        for (int64_t v = first; v < end; ++v) {
            const int32_t offset = FITSImage::scaledOffset(int32_t(v), black, step);
            const uint8_t level = uint8_t(offset < 0 ? 0 : offset > 255 ? 255 : offset);
            tables.levels[size_t(v)] = level;
            tables.grayRGB[size_t(v)] = uint32_t(level) * 0x010101u;
        }
    });
    cache->grayRGB[65535] = 0x0000ffu; // a saturated gray sample shows pure red
    cache->black = black;
    cache->step = step;
    return *cache;
}

// Whether any of the four 16-bit samples in `word` is 65535.
inline bool anySaturated(uint64_t word) {
    const uint64_t inverted = ~word; // a saturated sample is a zero lane here
    return ((inverted - 0x0001000100010001ull) & ~inverted & 0x8000800080008000ull) != 0;
}

// Rows first ... end - 1 of a gray picture whose first row starts at `pixels`, `stride` bytes apart:
// eight pixels (two 64-bit loads of samples) become 24 bytes, stored as three 64-bit words
// (little-endian: the first pixel's red byte first). The levels come from the 64 KiB byte table,
// which stays in the nearest caches where a table of whole pixels would not; the few groups that
// hold a saturated sample take the pixel table, which shows those pure red.
void grayRows(uchar *pixels, qsizetype stride, const uint16_t *gray, int32_t width, int64_t first,
              int64_t end, const uint8_t *levels, const uint32_t *rgbOf) {
    for (int64_t y = first; y < end; ++y) {
        uchar *row = pixels + y * stride;
        const uint16_t *samples = gray + y * width;
        int32_t x = 0;
        for (; x + 8 <= width; x += 8) {
            uint64_t a, b;
            std::memcpy(&a, samples + x, 8);
            std::memcpy(&b, samples + x + 4, 8);
            uint64_t p0, p1, p2, p3, p4, p5, p6, p7;
            if (!anySaturated(a) && !anySaturated(b)) {
                constexpr uint64_t spread = 0x010101;
                p0 = levels[a & 0xffff] * spread, p1 = levels[(a >> 16) & 0xffff] * spread;
                p2 = levels[(a >> 32) & 0xffff] * spread, p3 = levels[a >> 48] * spread;
                p4 = levels[b & 0xffff] * spread, p5 = levels[(b >> 16) & 0xffff] * spread;
                p6 = levels[(b >> 32) & 0xffff] * spread, p7 = levels[b >> 48] * spread;
            } else {
                p0 = rgbOf[a & 0xffff], p1 = rgbOf[(a >> 16) & 0xffff];
                p2 = rgbOf[(a >> 32) & 0xffff], p3 = rgbOf[a >> 48];
                p4 = rgbOf[b & 0xffff], p5 = rgbOf[(b >> 16) & 0xffff];
                p6 = rgbOf[(b >> 32) & 0xffff], p7 = rgbOf[b >> 48];
            }
            const uint64_t w0 = p0 | p1 << 24 | p2 << 48;
            const uint64_t w1 = p2 >> 16 | p3 << 8 | p4 << 32 | p5 << 56;
            const uint64_t w2 = p5 >> 8 | p6 << 16 | p7 << 40;
            std::memcpy(row + 3 * x, &w0, 8);
            std::memcpy(row + 3 * x + 8, &w1, 8);
            std::memcpy(row + 3 * x + 16, &w2, 8);
        }
        for (; x < width; ++x) {
            const uint32_t p = rgbOf[samples[x]];
            row[3 * x] = uchar(p);
            row[3 * x + 1] = uchar(p >> 8);
            row[3 * x + 2] = uchar(p >> 16);
        }
    }
}

// Rows of a picture whose work is worth a range of the parallel loop of their own.
int64_t rowsPerRange(int32_t width) {
    return std::max<int64_t>(1, (int64_t(1) << 16) / std::max(width, 1));
}

// Pixels of a range of the histogram's count: more would cost more tables to add up than it saves.
constexpr int64_t kPixelsPerCountingRange = int64_t(1) << 18;

// The histogram's counts of some stretches of the frame: how often each value occurs among the
// sampled pixels (gray samples, or the integer mean of a colour pixel's channels), and for a colour
// frame the smallest and largest channel value. Counting adds to what is there.
struct SampleCounts {
    std::vector<uint32_t> counts = std::vector<uint32_t>(65536, 0);
    std::vector<uint32_t> second = std::vector<uint32_t>(65536, 0);
    int32_t minimum = 65535;
    int32_t maximum = 0;

    // Pixels first, first + 3, ... below end.
    void countGray(const uint16_t *gray, int64_t first, int64_t end) {
        // Neighbouring samples often share a value; two count tables, taken in turn, keep one
        // increment from waiting for the previous one to the same counter.
        int64_t i = first;
        for (; i + 3 < end; i += 6) {
            ++counts[gray[i]];
            ++second[gray[i + 3]];
        }
        for (; i < end; i += 3)
            ++counts[gray[i]];
    }
    void countColour(const uint16_t *red, const uint16_t *green, const uint16_t *blue, int64_t first,
                     int64_t end) {
        for (int64_t i = first; i < end; i += 3) {
            const int32_t r = red[i], g = green[i], b = blue[i];
            maximum = std::max({maximum, r, g, b});
            minimum = std::min({minimum, r, g, b});
            // A colour pixel counts with the mean of its three channels.
            ++counts[size_t((r + g + b) / 3)];
        }
    }
    // Adds the counts of the values begin ... end - 1 into `total`.
    void addTo(uint32_t *total, int64_t begin, int64_t end) const {
        for (int64_t v = begin; v < end; ++v)
            total[v] += counts[size_t(v)] + second[size_t(v)];
    }
};

// The count tables of one histogram: a range of the parallel loop takes a free table (a new one
// when none is free) and gives it back, so there are as many tables as ranges ran at once, and the
// ranges can be small enough that a core slowed by other programs does fewer of them.
class CountTables {
public:
    SampleCounts *take() {
        std::lock_guard lock(_lock);
        if (_free.empty()) {
            _all.push_back(std::make_unique<SampleCounts>());
            return _all.back().get();
        }
        SampleCounts *table = _free.back();
        _free.pop_back();
        return table;
    }
    void give(SampleCounts *table) {
        std::lock_guard lock(_lock);
        _free.push_back(table);
    }
    // All tables; only once the loop has ended.
    const std::vector<std::unique_ptr<SampleCounts>> &all() const { return _all; }

private:
    std::mutex _lock;
    std::vector<std::unique_ptr<SampleCounts>> _all;
    std::vector<SampleCounts *> _free;
};

} // namespace

int32_t FITSImage::scaledOffset(int32_t value, double base, float step) {
    const double truncatedBase = std::trunc(base);
    if (!std::isfinite(truncatedBase) || std::abs(truncatedBase) > 2147483647.0)
        return std::numeric_limits<int32_t>::min();
    const float difference = float(int64_t(value) - int64_t(truncatedBase));
    const float rounded = roundHalfAway(difference / step);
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

    // One pass over every third pixel counts each (mean) value; minimum, maximum, sum and the
    // 1001 bins all follow from the 65536 counts, so the binning runs once per distinct value
    // instead of once per pixel. Stretches of the frame are counted on all cores, each into tables
    // of its own, and the tables added up: integer counts, so the thread count changes nothing.
    CountTables tables;
    QKParallel::forEachRange(n, kPixelsPerCountingRange, [&](int64_t begin, int64_t end) {
        SampleCounts *table = tables.take();
        // The sampled pixels are those whose index is a multiple of 3.
        const int64_t first = (begin + 2) / 3 * 3;
        if (colour)
            table->countColour(red, green, blue, first, end);
        else
            table->countGray(gray, first, end);
        tables.give(table);
    });
    std::vector<uint32_t> counts(65536, 0);
    QKParallel::forEachRange(65536, 4096, [&](int64_t begin, int64_t end) {
        for (const auto &table : tables.all())
            table->addTo(counts.data(), begin, end);
    });
    int32_t maximum = 0;
    int32_t minimum = 65535;
    if (colour) {
        for (const auto &table : tables.all()) {
            maximum = std::max(maximum, table->maximum);
            minimum = std::min(minimum, table->minimum);
        }
    } else {
        int32_t v = 0;
        while (counts[size_t(v)] == 0)
            ++v;
        minimum = v;
        v = 65535;
        while (counts[size_t(v)] == 0)
            --v;
        maximum = v;
    }
    int64_t sum = 0;
    for (int32_t v = 0; v < 65536; ++v)
        sum += int64_t(v) * counts[size_t(v)];
    _max = maximum;
    _min = minimum;
    const float step = float(maximum - minimum) / 1000.0f;
    _average = 3.0 * double(sum) / double(n);

    std::array<int64_t, 1001> bins{};
    for (int32_t v = 0; v < 65536; ++v) {
        if (counts[size_t(v)] == 0)
            continue;
        int32_t bin = scaledOffset(v, minimum, step);
        bin = bin < 0 ? 0 : bin >= 1000 ? 1000 : bin;
        bins[size_t(bin)] += counts[size_t(v)];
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
            // log is increasing, so the largest log of the seven is the log of the largest count.
            int64_t most = 0;
            for (int j = i; j < i + 7; ++j)
                most = std::max(most, bins[size_t(j)]);
            const double v = std::log(double(most) + 2);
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
    const LevelTables &tables = levelTables(_black, step);
    const std::array<uint8_t, 65536> &levels = tables.levels;
    // bits() copies the pixels first when an earlier picture still shares them, so pictures handed
    // out before keep their own pixels; the rows are then written on all cores, each by one thread.
    uchar *pixels = _rgb.bits();
    const qsizetype stride = _rgb.bytesPerLine();
    const int32_t width = _width;
    if (hasColour()) {
        const uint16_t *red = _red.get(), *green = _green.get(), *blue = _blue.get();
        QKParallel::forEachRange(_height, rowsPerRange(width), [&](int64_t first, int64_t end) {
            for (int64_t y = first; y < end; ++y) {
                uchar *row = pixels + y * stride;
                const int64_t base = y * width;
                for (int32_t x = 0; x < width; ++x) {
                    row[3 * x] = levels[red[base + x]];
                    row[3 * x + 1] = levels[green[base + x]];
                    row[3 * x + 2] = levels[blue[base + x]];
                }
            }
        });
        return _rgb;
    }
    const uint32_t *rgbOf = tables.grayRGB.data();
    const uint16_t *gray = _gray.get();
    QKParallel::forEachRange(_height, rowsPerRange(width), [&](int64_t first, int64_t end) {
        grayRows(pixels, stride, gray, width, first, end, levels.data(), rgbOf);
    });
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

    Overlays overlays;
    {
        std::lock_guard lock(drawingLock);
        if (!markerColor)
            markerColor = QColor(255, 165, 0);
        if (!crosshairColor)
            crosshairColor = QColor(Qt::green);
        overlays.markerColor = *markerColor;
        overlays.markerSize = markerSize;
        overlays.crosshairColor = *crosshairColor;
    }
    overlays.markers = markers();
    overlays.frame = frame();
    overlays.crosshair = _crosshair;
    drawOverlays(painter, w, h, factor, overlays);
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

void FITSImage::drawOverlays(QPainter &painter, double width, double height, double scale,
                             const Overlays &overlays) {
    painter.save();
    // Overlays are placed in y-up picture units, like star and marker points.
    painter.translate(0, height);
    painter.scale(1, -1);
    if (!overlays.markers.empty()) {
        const double size = overlays.markerSize;
        QPainterPath path;
        for (const QPointF &p : overlays.markers) {
            // A marker at star point (x, y) is centred on the pixel whose lower-left corner is (x, y - 1).
            const QPointF c((p.x() + 0.5) * scale, (p.y() - 0.5) * scale);
            path.moveTo(c.x() - 3, c.y());
            path.lineTo(c.x() - size, c.y());
            path.moveTo(c.x() + 3, c.y());
            path.lineTo(c.x() + size, c.y());
            path.moveTo(c.x(), c.y() - 3);
            path.lineTo(c.x(), c.y() - size);
            path.moveTo(c.x(), c.y() + 3);
            path.lineTo(c.x(), c.y() + size);
        }
        painter.strokePath(path, QPen(overlays.markerColor, 1.0));
    }
    const QRectF &rect = overlays.frame;
    if (rect.width() > 0 && rect.height() > 0) {
        painter.setPen(QPen(Qt::green, 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(
            QRectF(rect.x() * scale, rect.y() * scale, rect.width() * scale, rect.height() * scale));
    }
    if (overlays.crosshair) {
        const double cx = width / 2, cy = height / 2;
        QPainterPath path;
        path.moveTo(0, cy);
        path.lineTo(cx - 10, cy);
        path.moveTo(width, cy);
        path.lineTo(cx + 10, cy);
        path.moveTo(cx, 0);
        path.lineTo(cx, cy - 10);
        path.moveTo(cx, height);
        path.lineTo(cx, cy + 10);
        painter.strokePath(path, QPen(overlays.crosshairColor, 1.0));
    }
    painter.restore();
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
