#pragma once
// The kit's frame finishing written out a second time for the tests' expected frames, straight from
// the definitions of the operations and independent of CImageProc: colour-keeping and plain
// software binning, flips, and debayering into blue-green-red bytes or luminance. The hand-made
// frames of test_zwo_imageproc.cpp pin these functions and the kit to the same worked values.
// Frames are row-major without gaps; W and H are the output size, a binned input is W·n by H·n.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zworef {

// The colour under pixel (x, y) of a mosaic: 0 R G / G B, 1 B G / G R, 2 G R / B G, 3 G B / R G.
inline char bayerColour(int pattern, int x, int y) {
    static const char *const cells[4] = {"RGGB", "BGGR", "GRBG", "GBRG"};
    return cells[pattern & 3][(y & 1) * 2 + (x & 1)];
}

// Plain bin: each output pixel from its n x n block; 16-bit averages, 8-bit sums (at most 255).
template <typename T> std::vector<T> softBin(const std::vector<T> &in, int W, int H, int n) {
    const bool wide = sizeof(T) == 2;
    const int L = W * n;
    std::vector<T> out(static_cast<size_t>(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            unsigned sum = 0;
            for (int m = 0; m < n; ++m)
                for (int l = 0; l < n; ++l)
                    sum += in[static_cast<size_t>(n * y + m) * L + n * x + l];
            const unsigned value = wide ? sum / (n * n) : sum;
            out[static_cast<size_t>(y) * W + x] = static_cast<T>(std::min(value, wide ? 65535u : 255u));
        }
    return out;
}

// Colour-keeping bin: output (x, y) sums n x n samples of its own colour, two apart, from a start
// that skips E (the largest even number not above n) between the two colours of a pair; pixels of
// the last row or column pair start without the skip, take only samples inside the input and
// average them (8-bit: the average times n x n).
template <typename T> std::vector<T> bayerBin(const std::vector<T> &in, int W, int H, int n) {
    const bool wide = sizeof(T) == 2;
    const long L = static_cast<long>(W) * n, size = L * H * n;
    const int E = n & ~1;
    const int lastRowPair = (H - 1) & ~1, lastColumnPair = (W - 1) & ~1;
    std::vector<T> out(static_cast<size_t>(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool last = y >= lastRowPair || x >= lastColumnPair;
            const int skip = last ? 1 : 1 + E;
            const long c0 = (x / 2) * 2L * n + (x % 2) * skip, r0 = (y / 2) * 2L * n + (y % 2) * skip;
            unsigned sum = 0, count = 0;
            for (int m = 0; m < n; ++m)
                for (int l = 0; l < n; ++l) {
                    const long index = (r0 + 2 * m) * L + c0 + 2 * l;
                    if (last && index >= size)
                        continue;
                    sum += in[static_cast<size_t>(index)];
                    ++count;
                }
            unsigned value;
            if (!last)
                value = wide ? sum / (n * n) : sum;
            else
                value = count == 0 ? 0 : (wide ? sum / count : sum / count * n * n);
            out[static_cast<size_t>(y) * W + x] = static_cast<T>(std::min(value, wide ? 65535u : 255u));
        }
    return out;
}

// Mirror: both flags turn the frame by 180 degrees, horizontal reverses each row, vertical the rows.
template <typename T>
std::vector<T> flip(const std::vector<T> &in, int W, int H, bool vertical, bool horizontal) {
    std::vector<T> out(in);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int sx = horizontal ? W - 1 - x : x, sy = vertical ? H - 1 - y : y;
            out[static_cast<size_t>(y) * W + x] = in[static_cast<size_t>(sy) * W + sx];
        }
    return out;
}

// Debayering of an 8-bit mosaic whose phase the flips have moved. Colour: 3 bytes a pixel, blue,
// green, red. Luminance: 0.257 R + 0.504 G + 0.098 B in 16.16 fixed point, each product
// truncated, no offset (the textbook weights the kit keeps, see docs/ARCHITECTURE.md). White balance gains as
// the kit takes them (50 = none). W and H even.
inline std::vector<uint8_t> debayer(const std::vector<uint8_t> &raw, int W, int H, int pattern, bool colour,
                                    bool vertical = false, bool horizontal = false, int red = 50,
                                    int blue = 50) {
    const bool balanced = !(red == 50 && blue == 50);
    auto redOf = [&](int v) { return std::min(255, v * red / 50); };
    auto blueOf = [&](int v) { return std::min(255, v * blue / 50); };
    auto at = [&](int x, int y) { return static_cast<int>(raw[static_cast<size_t>(y) * W + x]); };
    // A flip moves the phase by one column or row.
    auto colourAt = [&](int x, int y) {
        return bayerColour(pattern, x + (horizontal ? 1 : 0), y + (vertical ? 1 : 0));
    };
    std::vector<int> bgr(static_cast<size_t>(W) * H * 3);
    const int rows = H & ~1, columns = W & ~1;
    for (int y0 = 0; y0 < rows; y0 += 2)
        for (int x0 = 0; x0 < columns; x0 += 2) {
            const bool edge = y0 == 0 || y0 == rows - 2 || x0 == 0 || x0 == columns - 2;
            int redSample = 0, blueSample = 0, greens = 0;
            for (int k = 0; k < 4; ++k) {
                const int x = x0 + (k & 1), y = y0 + (k >> 1);
                const char c = colourAt(x, y);
                if (c == 'R')
                    redSample = at(x, y);
                else if (c == 'B')
                    blueSample = at(x, y);
                else
                    greens += at(x, y);
            }
            for (int k = 0; k < 4; ++k) {
                const int x = x0 + (k & 1), y = y0 + (k >> 1);
                const char c = colourAt(x, y);
                int b, g, r;
                if (edge) {
                    g = c == 'G' ? at(x, y) : greens >> 1;
                    b = blueOf(blueSample);
                    r = redOf(redSample);
                } else {
                    const int N = at(x, y - 1), S = at(x, y + 1), Wst = at(x - 1, y), Est = at(x + 1, y);
                    const int diagonal =
                        at(x - 1, y - 1) + at(x + 1, y - 1) + at(x - 1, y + 1) + at(x + 1, y + 1);
                    if (c == 'R') {
                        r = at(x, y);
                        g = (N + S + Wst + Est) >> 2;
                        b = diagonal >> 2;
                    } else if (c == 'B') {
                        b = at(x, y);
                        g = (N + S + Wst + Est) >> 2;
                        r = diagonal >> 2;
                    } else if (colourAt(x ^ 1, y) == 'R') { // the green of the red row
                        g = at(x, y);
                        b = (N + S) >> 1;
                        r = (Wst + Est) >> 1;
                    } else {
                        g = at(x, y);
                        r = (N + S) >> 1;
                        b = (Wst + Est) >> 1;
                    }
                    if (balanced) {
                        b = blueOf(b);
                        r = redOf(r);
                    }
                }
                int *p = &bgr[(static_cast<size_t>(y) * W + x) * 3];
                p[0] = b;
                p[1] = g;
                p[2] = r;
            }
        }
    const size_t pixels = static_cast<size_t>(W) * H;
    std::vector<uint8_t> out(colour ? pixels * 3 : pixels);
    for (size_t i = 0; i < pixels; ++i) {
        const int *p = &bgr[i * 3];
        if (colour) {
            for (int j = 0; j < 3; ++j)
                out[i * 3 + j] = static_cast<uint8_t>(p[j]);
        } else {
            const long sum = static_cast<long>(p[2] * 0.257 * 65536) +
                             static_cast<long>(p[1] * 0.504 * 65536) +
                             static_cast<long>(p[0] * 0.098 * 65536);
            out[i] = static_cast<uint8_t>(sum >> 16);
        }
    }
    return out;
}

} // namespace zworef
