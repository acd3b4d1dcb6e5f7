// renderDisplayPart: the stretched display picture of a frame, rendered for one part at one scale.

#include "image/FITSDisplayPart.h"

#include "image/FITSImage.h"

#include "Common/QKParallel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Picture rows per range of the parallel loop: a view row is about a thousand points.
constexpr int64_t kDisplayRowsPerRange = 16;

// The display level of every 16-bit sample for one black point and step, and a gray sample's
// RGB32 point (a saturated gray sample pure red). Kept per thread for the last stretch: frame
// after frame is shown with the same points, and a table costs 65536 divisions.
struct Levels {
    double black = 0;
    float step = 0;
    std::array<uint8_t, 65536> level;
    std::array<uint32_t, 65536> grayPoint;
};

const Levels &levelsFor(double black, float step) {
    thread_local std::unique_ptr<Levels> kept;
    // Bitwise comparison: a NaN key is a key like any other.
    if (kept && std::memcmp(&kept->black, &black, sizeof black) == 0 &&
        std::memcmp(&kept->step, &step, sizeof step) == 0)
        return *kept;
    if (!kept)
        kept = std::make_unique<Levels>();
    for (int32_t v = 0; v < 65536; ++v) {
        const int32_t offset = FITSImage::scaledOffset(v, black, step);
        const uint8_t level = uint8_t(offset < 0 ? 0 : offset > 255 ? 255 : offset);
        kept->level[size_t(v)] = level;
        kept->grayPoint[size_t(v)] = 0xff000000u | uint32_t(level) * 0x010101u;
    }
    kept->grayPoint[65535] = 0xffff0000u;
    kept->black = black;
    kept->step = step;
    return *kept;
}

// Where one picture column (or row) samples the frame: between pixels `a` and `b`, with weight
// `w` / 256 on `b`.
struct Tap {
    int32_t a;
    int32_t b;
    uint32_t w;
};

// The taps of picture points first .. first + count - 1 along a frame axis of `length` pixels.
std::vector<Tap> taps(int32_t first, int32_t count, double scale, int32_t length) {
    std::vector<Tap> result(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) {
        const double x = (double(first + k) + 0.5) / scale - 0.5;
        Tap &t = result[size_t(k)];
        if (!(x > 0)) {
            t = {0, 0, 0};
            continue;
        }
        const int32_t a = int32_t(std::min(std::floor(x), double(length - 1)));
        const uint32_t w = uint32_t(std::lround((x - a) * 256));
        if (a >= length - 1 || w == 0)
            t = {a, a, 0};
        else if (w >= 256)
            t = {a + 1, a + 1, 0};
        else
            t = {a, a + 1, w};
    }
    return result;
}

// Weighted sum of four levels; the weights add up to 65536.
inline uint32_t blend(uint32_t p, uint32_t q, uint32_t r, uint32_t s, uint32_t wp, uint32_t wq, uint32_t wr,
                      uint32_t ws) {
    return (p * wp + q * wq + r * wr + s * ws + 32768) >> 16;
}

inline uint32_t channel(uint32_t point, int shift) {
    return (point >> shift) & 0xff;
}

} // namespace

QSize displayPictureSize(const FITSImage &image, double scale) {
    if (!image.hasPlanes() || image.pixelsWide() <= 0 || image.pixelsHigh() <= 0 || !(scale > 0) ||
        !std::isfinite(scale))
        return QSize();
    return displayPictureSize(image.width(), image.height(), scale);
}

QSize displayPictureSize(double width, double height, double scale) {
    if (!(width > 0) || !(height > 0) || !(scale > 0) || !std::isfinite(scale))
        return QSize();
    // Truncated like the image model's scaled picture; the small allowance keeps a fitted 3000 / 5
    // from becoming 599.
    const double w = width * scale + 1e-6, h = height * scale + 1e-6;
    if (w < 1 || h < 1 || w * h > double(FITSImage::maxPixels))
        return QSize();
    return QSize(int(w), int(h));
}

bool renderDisplayPart(const FITSImage &image, double scale, const QRect &part, QImage &target) {
    const QSize size = displayPictureSize(image, scale);
    const QRect clipped = part.intersected(QRect(QPoint(0, 0), size));
    if (size.isEmpty() || clipped.isEmpty())
        return false;
    if (target.size() != clipped.size() || target.format() != QImage::Format_RGB32)
        target = QImage(clipped.size(), QImage::Format_RGB32);
    if (target.isNull())
        return false;

    const int32_t width = image.pixelsWide();
    const std::vector<Tap> columns = taps(clipped.left(), clipped.width(), scale, width);
    const std::vector<Tap> rows = taps(clipped.top(), clipped.height(), scale, image.pixelsHigh());
    const Levels &levels = levelsFor(image.black(), float((image.white() - image.black()) / 255.0));
    const uint8_t *level = levels.level.data();
    const bool colour = image.hasColour();

    // bits() copies the pixels first when a picture handed out earlier shares them; done here, on
    // this thread, so the rows below write into pixels of this picture alone.
    uchar *pixels = target.bits();
    const int64_t stride = target.bytesPerLine();
    // Rows on all cores (each written by one range); the level table is this thread's, only read.
    QKParallel::forEachRange(clipped.height(), kDisplayRowsPerRange, [&](int64_t firstRow, int64_t endRow) {
        for (int64_t j = firstRow; j < endRow; ++j) {
            const Tap &r = rows[size_t(j)];
            const size_t top = size_t(r.a) * size_t(width), bottom = size_t(r.b) * size_t(width);
            auto *out = reinterpret_cast<uint32_t *>(pixels + j * stride);
            for (int32_t i = 0; i < clipped.width(); ++i) {
                const Tap &c = columns[size_t(i)];
                const uint32_t w11 = c.w * r.w, w10 = (256 - c.w) * r.w;
                const uint32_t w01 = c.w * (256 - r.w), w00 = 65536 - w11 - w10 - w01;
                const size_t p00 = top + size_t(c.a), p01 = top + size_t(c.b);
                const size_t p10 = bottom + size_t(c.a), p11 = bottom + size_t(c.b);
                if (colour) {
                    uint32_t point = 0xff000000u;
                    const uint16_t *planes[3] = {image.red(), image.green(), image.blue()};
                    for (int k = 0; k < 3; ++k) {
                        const uint16_t *plane = planes[k];
                        point |= blend(level[plane[p00]], level[plane[p01]], level[plane[p10]],
                                       level[plane[p11]], w00, w01, w10, w11)
                                 << (16 - 8 * k);
                    }
                    out[i] = point;
                    continue;
                }
                const uint16_t *gray = image.gray();
                const uint16_t a = gray[p00], b = gray[p01], d = gray[p10], e = gray[p11];
                if (std::max(std::max(a, b), std::max(d, e)) < 65535) {
                    out[i] = 0xff000000u |
                             blend(level[a], level[b], level[d], level[e], w00, w01, w10, w11) * 0x010101u;
                    continue;
                }
                // A saturated sample is red; its neighbours blend with it channel by channel.
                const uint32_t *point = levels.grayPoint.data();
                uint32_t mixed = 0xff000000u;
                for (int shift : {16, 8, 0})
                    mixed |= blend(channel(point[a], shift), channel(point[b], shift),
                                   channel(point[d], shift), channel(point[e], shift), w00, w01, w10, w11)
                             << shift;
                out[i] = mixed;
            }
        }
    });
    return true;
}
