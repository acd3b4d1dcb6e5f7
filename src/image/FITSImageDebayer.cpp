// Debayering of FITSImage: RGGB (bilinear from the first red site) and CMYG (per 2 x 2 cell).

#include "image/FITSImage.h"

#include "image/FITSImageLog.h"
#include "image/FITSPlanePool.h"

#include "Common/QKParallel.h"

#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

// The integer part of a value, limited to the sample range.
inline uint16_t sample(double value) {
    if (!(value > 0))
        return 0;
    return value >= 65535 ? 65535 : uint16_t(value);
}

// Pixels that no 2 x 2 cell reaches (rows above and columns left of the first cell, a last row or
// column left over) copy the nearest covered pixel, so every output pixel has a defined value.
void fillUncovered(uint16_t *plane, int64_t w, int64_t h, int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
    // Covered: columns x0 .. x1 - 1, rows y0 .. y1 - 1.
    for (int64_t y = y0; y < y1; ++y) {
        uint16_t *row = plane + y * w;
        for (int64_t x = 0; x < x0; ++x)
            row[x] = row[x0];
        for (int64_t x = x1; x < w; ++x)
            row[x] = row[x1 - 1];
    }
    for (int64_t y = 0; y < y0; ++y)
        std::memcpy(plane + y * w, plane + y0 * w, size_t(w) * 2);
    for (int64_t y = y1; y < h; ++y)
        std::memcpy(plane + y * w, plane + (y1 - 1) * w, size_t(w) * 2);
}

// Channel arithmetic of the RGGB interpolation: a sample, the mean of two and of four samples, each
// times the channel gain and truncated into the sample range.
struct ScaledChannel {
    double k;
    uint16_t one(int32_t v) const { return sample(k * v); }
    uint16_t half(int32_t sum) const { return sample(k * sum / 2); }
    uint16_t quarter(int32_t sum) const { return sample(k * sum / 4); }
};

// The same for a gain of exactly 1.0 (the usual case): sums of at most four samples are exact in
// double, and halving or quartering then truncating equals the integer shift.
struct UnitChannel {
    uint16_t one(int32_t v) const { return uint16_t(v); }
    uint16_t half(int32_t sum) const { return uint16_t(sum >> 1); }
    uint16_t quarter(int32_t sum) const { return uint16_t(sum >> 2); }
};

// The inner cells of one cell row with unit gains, four at a time, from x on while all four are
// inner cells (their neighbours at x - 1 ... x + 8 lie inside the rows); returns the first cell
// left. The same integer arithmetic as the cell loop below, in 32-bit lanes: a lane holds one
// cell, loaded as the two samples at x and x + 1 of a row (x's sample in the low half on a
// little-endian machine), and a cell's two outputs on a plane row are stored the same way. Without
// the compiler's vector types, or on a big-endian machine, it leaves every cell to that loop.
int64_t unitInnerCells(const uint16_t *r0, const uint16_t *r1, const uint16_t *rm, const uint16_t *r2,
                       uint16_t *red0, uint16_t *red1, uint16_t *green0, uint16_t *green1, uint16_t *blue0,
                       uint16_t *blue1, int64_t x, int64_t w) {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__BYTE_ORDER__) &&                                  \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    using Lanes = uint32_t __attribute__((vector_size(16)));
    static_assert(sizeof(Lanes) == 8 * sizeof(uint16_t));
    const auto load = [](const uint16_t *at) {
        Lanes v;
        std::memcpy(&v, at, sizeof v);
        return v;
    };
    const auto store = [](uint16_t *at, Lanes even, Lanes odd) {
        const Lanes v = even | (odd << 16);
        std::memcpy(at, &v, sizeof v);
    };
    const Lanes low = {0xffffu, 0xffffu, 0xffffu, 0xffffu};
    for (; x + 8 < w; x += 8) {
        const Lanes a0 = load(r0 + x), a1 = load(r1 + x), am = load(rm + x), a2 = load(r2 + x);
        const Lanes R = a0 & low, G1 = a0 >> 16, G2 = a1 & low, B = a1 >> 16;
        const Lanes r0Right = load(r0 + x + 1) >> 16, r0Left = load(r0 + x - 1) & low;
        const Lanes r1Right = load(r1 + x + 1) >> 16, r1Left = load(r1 + x - 1) & low;
        const Lanes rmLeft = load(rm + x - 1) & low, r2Right = load(r2 + x + 1) >> 16;
        const Lanes rmAt = am & low, rmNext = am >> 16, r2At = a2 & low, r2Next = a2 >> 16;
        store(red0 + x, R, (R + r0Right) >> 1);
        store(red1 + x, (R + r2At) >> 1, (R + r2Right) >> 1);
        store(green0 + x, (r0Left + rmAt + G1 + G2) >> 2, G1);
        store(green1 + x, G2, (r1Right + r2Next + G1 + G2) >> 2);
        store(blue0 + x, (B + rmLeft) >> 1, (B + rmNext) >> 1);
        store(blue1 + x, (B + r1Left) >> 1, B);
    }
#else
    (void)r0, (void)r1, (void)rm, (void)r2, (void)red0, (void)red1, (void)green0, (void)green1;
    (void)blue0, (void)blue1, (void)w;
#endif
    return x;
}

// Bilinear RGGB interpolation over the 2 x 2 cells whose red site is at (x, y) for x = ox, ox + 2,
// ... <= w - 2 and y = oy + 2 * firstCellRow ... < oy + 2 * endCellRow. A cell touching the frame's
// first or last row or column takes its missing neighbours from the cell itself; the cells inside
// look one sample further. A cell row writes only its own two rows.
template <typename Channel>
void debayerRGGB(const uint16_t *g, uint16_t *red, uint16_t *green, uint16_t *blue, int64_t w, int64_t h,
                 int64_t ox, int64_t oy, int64_t firstCellRow, int64_t endCellRow, Channel cr, Channel cg,
                 Channel cb) {
    for (int64_t y = oy + 2 * firstCellRow; y < oy + 2 * endCellRow; y += 2) {
        const uint16_t *r0 = g + y * w, *r1 = r0 + w;
        uint16_t *red0 = red + y * w, *red1 = red0 + w;
        uint16_t *green0 = green + y * w, *green1 = green0 + w;
        uint16_t *blue0 = blue + y * w, *blue1 = blue0 + w;
        auto borderCell = [&](int64_t x) {
            const int32_t R = r0[x], G1 = r0[x + 1], G2 = r1[x], B = r1[x + 1];
            red0[x] = cr.one(R);
            green0[x + 1] = cg.one(G1);
            green1[x] = cg.one(G2);
            blue1[x + 1] = cb.one(B);
            red0[x + 1] = red1[x] = red1[x + 1] = cr.one(R);
            green0[x] = green1[x + 1] = cg.half(G1 + G2);
            blue0[x] = blue0[x + 1] = blue1[x] = cb.one(B);
        };
        if (y == 0 || y == h - 2) {
            for (int64_t x = ox; x <= w - 2; x += 2)
                borderCell(x);
            continue;
        }
        const uint16_t *rm = r0 - w, *r2 = r1 + w;
        int64_t x = ox;
        if (x == 0) {
            borderCell(x);
            x += 2;
        }
        // Inner cells: x >= 1 and x + 2 < w - 1, so every neighbour below lies inside the frame.
        if constexpr (std::is_same_v<Channel, UnitChannel>)
            x = unitInnerCells(r0, r1, rm, r2, red0, red1, green0, green1, blue0, blue1, x, w);
        for (; x < w - 2; x += 2) {
            const int32_t R = r0[x], G1 = r0[x + 1], G2 = r1[x], B = r1[x + 1];
            red0[x] = cr.one(R);
            green0[x + 1] = cg.one(G1);
            green1[x] = cg.one(G2);
            blue1[x + 1] = cb.one(B);
            red0[x + 1] = cr.half(R + r0[x + 2]);
            red1[x] = cr.half(R + r2[x]);
            red1[x + 1] = cr.half(R + r2[x + 2]);
            green0[x] = cg.quarter(r0[x - 1] + rm[x] + G1 + G2);
            green1[x + 1] = cg.quarter(r1[x + 2] + r2[x + 1] + G1 + G2);
            blue0[x] = cb.half(B + rm[x - 1]);
            blue0[x + 1] = cb.half(B + rm[x + 1]);
            blue1[x] = cb.half(B + r1[x - 1]);
        }
        if (x == w - 2)
            borderCell(x);
    }
}

// The three channel values of the CMYG cell whose top-left corner is (x, y): sums and differences
// of its four sites, the mask's second row alternating every two rows.
std::array<uint16_t, 3> cmygCell(const uint16_t *g, int64_t w, int64_t x, int64_t y, double kr, double kg,
                                 double kb) {
    const int64_t a = g[y * w + x], b = g[y * w + x + 1];
    const int64_t c = y % 4 == 0 ? g[(y + 1) * w + x] : g[(y + 1) * w + x + 1];
    const int64_t d = y % 4 == 0 ? g[(y + 1) * w + x + 1] : g[(y + 1) * w + x];
    const int64_t S = a + b + c + d, D1 = b + d - a - c, D2 = a + d - b - c;
    return {sample((kr * S + D1) / 4), sample((kg * S + D2) / 4), sample((kb * S - (D1 + D2)) / 4)};
}

// CMYG cells of the rows y = 2 * firstCellRow ... < 2 * endCellRow. Inside the frame a cell's
// three upper-left pixels average its value with the values of the cells diagonally above left,
// above and to the left, which are exactly what those cells wrote at the pixels read; taking them
// from the cells' values instead of the planes lets every cell row be written by one thread alone.
void debayerCMYG(const uint16_t *g, uint16_t *red, uint16_t *green, uint16_t *blue, int64_t w, int64_t h,
                 int64_t firstCellRow, int64_t endCellRow, double kr, double kg, double kb) {
    const int64_t cells = w / 2;
    std::vector<std::array<uint16_t, 3>> above(static_cast<size_t>(cells)),
        current(static_cast<size_t>(cells));
    uint16_t *planes[3] = {red, green, blue};
    for (int64_t y = 2 * firstCellRow; y < 2 * endCellRow && y <= h - 2; y += 2) {
        if (y > 0 && y == 2 * firstCellRow) {
            for (int64_t c = 0; c < cells; ++c)
                above[size_t(c)] = cmygCell(g, w, 2 * c, y - 2, kr, kg, kb);
        }
        for (int64_t c = 0; c < cells; ++c)
            current[size_t(c)] = cmygCell(g, w, 2 * c, y, kr, kg, kb);
        for (int k = 0; k < 3; ++k) {
            uint16_t *row0 = planes[k] + y * w, *row1 = row0 + w;
            for (int64_t c = 0; c < cells; ++c) {
                const int64_t x = 2 * c;
                const int32_t v = current[size_t(c)][size_t(k)];
                if (y > 0 && x > 0) {
                    row0[x] = uint16_t((v + above[size_t(c - 1)][size_t(k)]) / 2);
                    row0[x + 1] = uint16_t((v + above[size_t(c)][size_t(k)]) / 2);
                    row1[x] = uint16_t((v + current[size_t(c - 1)][size_t(k)]) / 2);
                } else {
                    row0[x] = row0[x + 1] = row1[x] = uint16_t(v);
                }
                row1[x + 1] = uint16_t(v);
            }
        }
        std::swap(above, current);
    }
}

// Cell rows per range of the parallel loop: enough pixels that a range is worth handing out.
int64_t cellRowsPerRange(int64_t width) {
    return std::max<int64_t>(1, (int64_t(1) << 15) / std::max<int64_t>(width, 1));
}

} // namespace

void FITSImage::debayer() {
    // The old colour planes are dropped here; when the frame is debayered again they are reused
    // (every pixel is rewritten below): fresh planes of a large frame cost more in page faults
    // than the interpolation itself.
    FITSPlane oldRed, oldGreen, oldBlue;
    if (_gray) {
        oldRed = std::move(_red);
        oldGreen = std::move(_green);
        oldBlue = std::move(_blue);
    }
    if (!_gray || _maskType == MaskNone || _bayerOffsetX == -1 || _bayerOffsetY == -1)
        return;
    if (_maskType != MaskRGGB && _maskType != MaskCMYG) {
        qCWarning(qbImage) << "Unknown colour mask" << _maskType << "; not debayered";
        return;
    }
    const int64_t w = _width, h = _height;
    // Offsets are 0 or 1 (setters and the card reader keep them so); the CMYG cells start at 0.
    const int64_t ox = _maskType == MaskRGGB ? (_bayerOffsetX & 1) : 0;
    const int64_t oy = _maskType == MaskRGGB ? (_bayerOffsetY & 1) : 0;
    if (w - ox < 2 || h - oy < 2) {
        qCWarning(qbImage) << "Image too small to debayer:" << w << "x" << h;
        return;
    }
    const int64_t n = w * h;
    // Colour planes always have the gray plane's size, so old ones fit.
    auto allocate = [n](FITSPlane &old) { return old ? std::move(old) : FITSPlane(FITSPlanePool::take(n)); };
    FITSPlane redPlane = allocate(oldRed), greenPlane = allocate(oldGreen), bluePlane = allocate(oldBlue);
    if (!redPlane || !greenPlane || !bluePlane) {
        qCWarning(qbImage) << "Out of memory for colour planes";
        return;
    }
    const uint16_t *g = _gray.get();
    uint16_t *red = redPlane.get(), *green = greenPlane.get(), *blue = bluePlane.get();
    const double kr = _bayerRed, kg = _bayerGreen, kb = _bayerBlue;

    // The last cell corners; cells cover rows oy .. yEnd - 1 and columns ox .. xEnd - 1.
    const int64_t yEnd = oy + (h - oy) / 2 * 2;
    const int64_t xEnd = ox + (w - ox) / 2 * 2;

    // Cell rows run on all cores; each writes its own two rows of every plane.
    const int64_t cellRows = (yEnd - oy) / 2;
    const bool unitGains = kr == 1.0 && kg == 1.0 && kb == 1.0;
    QKParallel::forEachRange(cellRows, cellRowsPerRange(w), [&](int64_t first, int64_t end) {
        if (_maskType == MaskCMYG)
            debayerCMYG(g, red, green, blue, w, h, first, end, kr, kg, kb);
        else if (unitGains)
            debayerRGGB(g, red, green, blue, w, h, ox, oy, first, end, UnitChannel{}, UnitChannel{},
                        UnitChannel{});
        else
            debayerRGGB(g, red, green, blue, w, h, ox, oy, first, end, ScaledChannel{kr}, ScaledChannel{kg},
                        ScaledChannel{kb});
    });
    for (uint16_t *plane : {red, green, blue})
        fillUncovered(plane, w, h, ox, xEnd, oy, yEnd);
    setColourPlanes(std::move(redPlane), std::move(greenPlane), std::move(bluePlane));
}
