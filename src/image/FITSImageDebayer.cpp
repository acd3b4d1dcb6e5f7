// Debayering of FITSImage: RGGB (bilinear from the first red site) and CMYG (per 2 x 2 cell).

#include "image/FITSImage.h"

#include "image/FITSImageLog.h"

#include <cmath>
#include <cstring>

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

} // namespace

void FITSImage::debayer() {
    if (_gray && hasColour())
        clearColourPlanes();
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
    auto allocate = [n]() { return FITSPlane(static_cast<uint16_t *>(std::malloc(size_t(n) * 2))); };
    FITSPlane redPlane = allocate(), greenPlane = allocate(), bluePlane = allocate();
    if (!redPlane || !greenPlane || !bluePlane) {
        qCWarning(qbImage) << "Out of memory for colour planes";
        return;
    }
    const uint16_t *g = _gray.get();
    uint16_t *red = redPlane.get(), *green = greenPlane.get(), *blue = bluePlane.get();
    const double kr = _bayerRed, kg = _bayerGreen, kb = _bayerBlue;
    auto G = [&](int64_t y, int64_t x) -> double { return g[y * w + x]; };
    auto at = [w](uint16_t *plane, int64_t y, int64_t x) -> uint16_t & { return plane[y * w + x]; };

    // The last cell corners; cells cover rows oy .. yEnd - 1 and columns ox .. xEnd - 1.
    const int64_t yEnd = oy + (h - oy) / 2 * 2;
    const int64_t xEnd = ox + (w - ox) / 2 * 2;

    if (_maskType == MaskRGGB) {
        for (int64_t y = oy; y <= h - 2; y += 2) {
            for (int64_t x = ox; x <= w - 2; x += 2) {
                const double R = G(y, x), G1 = G(y, x + 1), G2 = G(y + 1, x), B = G(y + 1, x + 1);
                at(red, y, x) = sample(kr * R);
                at(green, y, x + 1) = sample(kg * G1);
                at(green, y + 1, x) = sample(kg * G2);
                at(blue, y + 1, x + 1) = sample(kb * B);
                if (y == 0 || y == h - 2 || x == 0 || x == w - 2) {
                    at(red, y, x + 1) = at(red, y + 1, x) = at(red, y + 1, x + 1) = sample(kr * R);
                    at(green, y, x) = at(green, y + 1, x + 1) = sample(kg * (G1 + G2) / 2);
                    at(blue, y, x) = at(blue, y, x + 1) = at(blue, y + 1, x) = sample(kb * B);
                } else {
                    at(red, y, x + 1) = sample(kr * (R + G(y, x + 2)) / 2);
                    at(red, y + 1, x) = sample(kr * (R + G(y + 2, x)) / 2);
                    at(red, y + 1, x + 1) = sample(kr * (R + G(y + 2, x + 2)) / 2);
                    at(green, y, x) = sample(kg * (G(y, x - 1) + G(y - 1, x) + G1 + G2) / 4);
                    at(green, y + 1, x + 1) = sample(kg * (G(y + 1, x + 2) + G(y + 2, x + 1) + G1 + G2) / 4);
                    at(blue, y, x) = sample(kb * (B + G(y - 1, x - 1)) / 2);
                    at(blue, y, x + 1) = sample(kb * (B + G(y - 1, x + 1)) / 2);
                    at(blue, y + 1, x) = sample(kb * (B + G(y + 1, x - 1)) / 2);
                }
            }
        }
    } else {
        for (int64_t y = 0; y <= h - 2; y += 2) {
            for (int64_t x = 0; x <= w - 2; x += 2) {
                // The mask's second row alternates every two rows.
                const int64_t a = g[y * w + x], b = g[y * w + x + 1];
                const int64_t c = y % 4 == 0 ? g[(y + 1) * w + x] : g[(y + 1) * w + x + 1];
                const int64_t d = y % 4 == 0 ? g[(y + 1) * w + x + 1] : g[(y + 1) * w + x];
                const int64_t S = a + b + c + d, D1 = b + d - a - c, D2 = a + d - b - c;
                const uint16_t values[3] = {sample((kr * S + D1) / 4), sample((kg * S + D2) / 4),
                                            sample((kb * S - (D1 + D2)) / 4)};
                uint16_t *planes[3] = {red, green, blue};
                for (int k = 0; k < 3; ++k) {
                    uint16_t *P = planes[k];
                    const int32_t v = values[k];
                    if (y > 0 && x > 0) {
                        at(P, y, x) = uint16_t((v + at(P, y - 1, x - 1)) / 2);
                        at(P, y, x + 1) = uint16_t((v + at(P, y - 1, x + 1)) / 2);
                        at(P, y + 1, x) = uint16_t((v + at(P, y + 1, x - 1)) / 2);
                    } else {
                        at(P, y, x) = at(P, y, x + 1) = at(P, y + 1, x) = uint16_t(v);
                    }
                    at(P, y + 1, x + 1) = uint16_t(v);
                }
            }
        }
    }
    for (uint16_t *plane : {red, green, blue})
        fillUncovered(plane, w, h, ox, xEnd, oy, yEnd);
    setColourPlanes(std::move(redPlane), std::move(greenPlane), std::move(bluePlane));
}
