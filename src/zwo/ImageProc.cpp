/*
 * Turns raw Bayer frames into colour or grey images and does in-place pixel work on frames:
 * binning, flipping, look-up tables, dark subtraction and per-colour sample statistics.
 * SetBayerPattern fixes which colour sits at each corner of a 2×2 cell; UpdateBayerPositions turns
 * that, after any flip, into the cell position of each of four slots, which Debayer reads. SetWB
 * fills the red and blue gain tables Debayer applies. The remaining methods work on their buffers
 * alone.
 */
#include "ImageProc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// BT.601 studio-range factors in 16.16 fixed point; the first three give luminance.
struct ColourTables {
    // Row j holds i times factor j, scaled by 65536 and truncated; Luminance adds three rows and
    // shifts back by 16.
    int t[8][256];
    ColourTables() {
        const double k[8] = {0.257, 0.504, 0.098, 0.439, 0.071, 0.368, 0.291, 0.148};
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 256; ++i)
                t[j][i] = static_cast<int>(i * k[j] * 65536);
    }
};
const ColourTables &colourTables() {
    static const ColourTables tables;
    return tables;
}

} // namespace

// Example: white (255, 255, 255) sums 65.535 + 128.52 + 24.99 and gives 219; black gives 0. Only
// rows 0 to 2 are read here.
unsigned char CImageProc::Luminance(unsigned char b, unsigned char g, unsigned char r) {
    const ColourTables &c = colourTables();
    return static_cast<unsigned char>((c.t[0][r] + c.t[1][g] + c.t[2][b]) >> 16);
}

CImageProc::CImageProc() {
    InitTables();
}

void CImageProc::InitTables() {
    (void)colourTables();
    for (int i = 0; i < 256; ++i)
        m_blueTable[i] = m_redTable[i] = static_cast<unsigned char>(i);
    m_wbOn = false;
}

void CImageProc::SetWB(int red, int blue) {
    // Gains are in fiftieths: 50 is unity and keeps the tables as identity. Example: blue 75 maps
    // 100 to 150 and 200 to 300, clamped to 255.
    m_wbOn = !(red == 50 && blue == 50);
    for (int i = 0; i < 256; ++i) {
        m_blueTable[i] = static_cast<unsigned char>(std::clamp(i * blue / 50, 0, 255));
        m_redTable[i] = static_cast<unsigned char>(std::clamp(i * red / 50, 0, 255));
    }
}

void CImageProc::SetBayerPattern(int pattern) {
    // One row per pattern, entries for cell positions (0,0), (1,0), (0,1), (1,1), with 0 red, 1
    // green, 2 blue; the debayer codes reverse this so 0 is blue. A pattern outside 0..3 is
    // ignored.
    static const int codes[4][4] = {{0, 1, 1, 2}, {2, 1, 1, 0}, {1, 0, 2, 1}, {1, 2, 0, 1}};
    if (pattern < 0 || pattern > 3)
        return;
    m_pattern = pattern;
    for (int i = 0; i < 4; ++i) {
        m_patternCodes[i] = codes[pattern][i];
        m_debayerCodes[i] = 2 - codes[pattern][i];
    }
    m_positionsValid = false;
    UpdateBayerPositions(false, false);
}

// Cached by the two flip flags, so Debayer can call this per frame; a vertical flip swaps the
// cell's rows, a horizontal one its columns, both swap diagonally.
void CImageProc::UpdateBayerPositions(bool vertical, bool horizontal) {
    if (m_positionsValid && vertical == m_cachedVertical && horizontal == m_cachedHorizontal)
        return;
    m_positionsValid = true;
    m_cachedVertical = vertical;
    m_cachedHorizontal = horizontal;
    int c[4];
    memcpy(c, m_debayerCodes, sizeof c);
    if (vertical && horizontal) {
        std::swap(c[0], c[3]);
        std::swap(c[1], c[2]);
    } else if (horizontal) {
        std::swap(c[0], c[1]);
        std::swap(c[2], c[3]);
    } else if (vertical) {
        std::swap(c[0], c[2]);
        std::swap(c[1], c[3]);
    }
    // Debayer codes: 0 blue, 1 green, 2 red.
    for (int i = 0; i < 4; ++i) {
        int col = i & 1, row = i >> 1;
        int slot;
        // A green site is told by its row neighbour (col ^ 1): next to red it is GreenRedRow.
        // Example, pattern 0 unflipped: debayer codes {2,1,1,0} put red at (0,0), blue at (1,1),
        // GreenRedRow at (1,0) and GreenBlueRow at (0,1).
        if (c[i] == 0)
            slot = Blue;
        else if (c[i] == 2)
            slot = Red;
        else
            slot = c[(row << 1) | (col ^ 1)] == 2 ? GreenRedRow : GreenBlueRow;
        m_posX[slot] = col;
        m_posY[slot] = row;
    }
}

void CImageProc::Debayer(const unsigned char *raw, unsigned char *out, int W, int H, int mode, bool vertical,
                         bool horizontal) {
    if (!raw || !out || W < 2 || H < 2)
        return;
    UpdateBayerPositions(vertical, horizontal);
    // Only the even part We×He is walked in cells; an odd last row is filled at the end.
    const int We = W & ~1, He = H & ~1;
    const unsigned char *bt = m_blueTable, *rt = m_redTable;
    for (int cy = 0; cy < He; cy += 2) {
        for (int cx = 0; cx < We; cx += 2) {
            // Pixels of the cell in slot order, each as (b, g, r).
            unsigned char px[4][3];
            auto at = [&](int slot, int dx, int dy) {
                return static_cast<int>(raw[(cy + m_posY[slot] + dy) * W + cx + m_posX[slot] + dx]);
            };
            // Cells on the outer ring would reach past the frame for neighbours, so all four
            // pixels take the cell's own blue and red, the greens keep their readings and the
            // other two slots get the greens' mean. The tables are identity whenever correction is
            // off, so applying them here is harmless then.
            bool edge = cy == 0 || cy == He - 2 || cx == 0 || cx == We - 2;
            if (edge) {
                int gR = at(GreenRedRow, 0, 0), gB = at(GreenBlueRow, 0, 0);
                int b = bt[at(Blue, 0, 0)], r = rt[at(Red, 0, 0)];
                int gMid = (gR + gB) >> 1;
                const int g[4] = {gR, gB, gMid, gMid};
                for (int s = 0; s < 4; ++s) {
                    px[s][0] = static_cast<unsigned char>(b);
                    px[s][1] = static_cast<unsigned char>(g[s]);
                    px[s][2] = static_cast<unsigned char>(r);
                }
            } else {
                auto ns = [&](int s) { return (at(s, 0, -1) + at(s, 0, 1)) >> 1; };
                auto we = [&](int s) { return (at(s, -1, 0) + at(s, 1, 0)) >> 1; };
                auto cross = [&](int s) {
                    return (at(s, 0, -1) + at(s, 0, 1) + at(s, -1, 0) + at(s, 1, 0)) >> 2;
                };
                auto diag = [&](int s) {
                    return (at(s, -1, -1) + at(s, 1, -1) + at(s, -1, 1) + at(s, 1, 1)) >> 2;
                };
                // One (b, g, r) row per slot: a green on a red row takes blue from above and below
                // and red from left and right, a green on a blue row the reverse; blue and red
                // sites take green from the four sides (10, 20, 30, 40 gives 25) and the other
                // colour from the four diagonals.
                int v[4][3] = {{ns(GreenRedRow), at(GreenRedRow, 0, 0), we(GreenRedRow)},
                               {we(GreenBlueRow), at(GreenBlueRow, 0, 0), ns(GreenBlueRow)},
                               {at(Blue, 0, 0), cross(Blue), diag(Blue)},
                               {diag(Red), cross(Red), at(Red, 0, 0)}};
                for (int s = 0; s < 4; ++s) {
                    px[s][0] = static_cast<unsigned char>(m_wbOn ? bt[v[s][0]] : v[s][0]);
                    px[s][1] = static_cast<unsigned char>(v[s][1]);
                    px[s][2] = static_cast<unsigned char>(m_wbOn ? rt[v[s][2]] : v[s][2]);
                }
            }
            for (int s = 0; s < 4; ++s) {
                size_t index = static_cast<size_t>(cy + m_posY[s]) * W + cx + m_posX[s];
                // Mode 1 writes three bytes per pixel, b then g then r; any other mode writes one
                // luminance byte and keeps the cell's colours in m_cell.
                if (mode == 1) {
                    memcpy(out + index * 3, px[s], 3);
                } else {
                    memcpy(m_cell + 3 * (m_posX[s] + 2 * m_posY[s]), px[s], 3);
                    out[index] = Luminance(px[s][0], px[s][1], px[s][2]);
                }
            }
        }
    }
    // An odd last row gets a copy of the row above, in output units.
    if (H & 1) {
        size_t row = static_cast<size_t>(W) * (mode == 1 ? 3 : 1);
        memcpy(out + row * (H - 1), out + row * (H - 2), row);
    }
}

// Shrinks (W·n)×(H·n) pixels to W×H in place, which works because each output index y·W+x never
// passes the first input index of a pixel still to come. 8-bit sums the n·n pixels, clamped (40,
// 50, 60, 70 gives 220); 16-bit averages them (1000 to 4000 gives 2500).
void CImageProc::SoftBin(unsigned char *frame8, uint16_t *frame16, int W, int H, int n, bool is16) {
    if (!frame8 || n <= 1)
        return;
    const size_t L = static_cast<size_t>(W) * n;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            unsigned sum = 0;
            for (int m = 0; m < n; ++m)
                for (int l = 0; l < n; ++l) {
                    size_t i = (static_cast<size_t>(y) * n + m) * L + static_cast<size_t>(x) * n + l;
                    sum += is16 ? frame16[i] : frame8[i];
                }
            size_t o = static_cast<size_t>(y) * W + x;
            if (is16)
                frame16[o] = static_cast<uint16_t>(std::min(sum / (n * n), 65535u));
            else
                frame8[o] = static_cast<unsigned char>(std::min(sum, 255u));
        }
    }
}

// Same-colour pixels lie two apart, so a bin steps by 2. Example, n = 2: outputs x = 0 and 1 read
// columns 0, 2 and 3, 5; x = 2 and 3 read 4, 6 and 7, 9. Rows go the same way.
void CImageProc::BayerBin(unsigned char *frame8, uint16_t *frame16, int W, int H, int n, bool is16) {
    if (!frame8 || n <= 1)
        return;
    const int64_t L = static_cast<int64_t>(W) * n;
    const int64_t total = L * H * n;
    const int E = n & ~1;
    const int yLast = (H - 1) & ~1, xLast = (W - 1) & ~1;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // The last even pair of rows or columns uses offset 1 for its odd member and skips
            // reads past the buffer; in 8-bit the mean of what was read is scaled by n·n to match
            // a full bin's sum (n = 2, samples 30 and 50 give 160).
            bool last = y >= yLast || x >= xLast;
            int64_t c0 = static_cast<int64_t>(x / 2) * 2 * n + (x % 2) * (last ? 1 : 1 + E);
            int64_t r0 = static_cast<int64_t>(y / 2) * 2 * n + (y % 2) * (last ? 1 : 1 + E);
            unsigned sum = 0, count = 0;
            for (int m = 0; m < n; ++m)
                for (int l = 0; l < n; ++l) {
                    int64_t i = (r0 + 2 * m) * L + c0 + 2 * l;
                    if (i < 0 || i >= total)
                        continue;
                    sum += is16 ? frame16[i] : frame8[i];
                    ++count;
                }
            unsigned value;
            if (last)
                value = count ? (is16 ? sum / count : sum / count * n * n) : 0;
            else
                value = is16 ? sum / (n * n) : sum;
            size_t o = static_cast<size_t>(y) * W + x;
            if (is16)
                frame16[o] = static_cast<uint16_t>(std::min(value, 65535u));
            else
                frame8[o] = static_cast<unsigned char>(std::min(value, 255u));
        }
    }
}

// Both flips reverse the whole pixel order, a half turn; one flip mirrors each row or swaps rows
// top to bottom. 16-bit pixels move as two bytes; a middle row or column of an odd size stays put.
void CImageProc::Flip(unsigned char *frame, int W, int H, bool is16, bool vertical, bool horizontal) {
    if (!frame || W <= 0 || H <= 0)
        return;
    const int p = is16 ? 2 : 1;
    auto swapPixels = [&](size_t a, size_t b) {
        for (int k = 0; k < p; ++k)
            std::swap(frame[a * p + k], frame[b * p + k]);
    };
    const size_t count = static_cast<size_t>(W) * H;
    if (vertical && horizontal) {
        for (size_t i = 0; i < count / 2; ++i)
            swapPixels(i, count - 1 - i);
    } else if (horizontal) {
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W / 2; ++c)
                swapPixels(static_cast<size_t>(r) * W + c, static_cast<size_t>(r) * W + W - 1 - c);
    } else if (vertical) {
        for (int r = 0; r < H / 2; ++r)
            for (int c = 0; c < W; ++c)
                swapPixels(static_cast<size_t>(r) * W + c, static_cast<size_t>(H - 1 - r) * W + c);
    }
}

void CImageProc::ApplyLUT8(unsigned char *frame, const unsigned char *table, int W, int H) {
    if (!frame || !table)
        return;
    for (size_t i = 0, n = static_cast<size_t>(W) * H; i < n; ++i)
        frame[i] = table[frame[i]];
}

// Frame values index the table directly, so it needs all 65536 entries, as ApplyLUT8's needs 256.
void CImageProc::ApplyLUT16(uint16_t *frame, const uint16_t *table, int W, int H) {
    if (!frame || !table)
        return;
    for (size_t i = 0, n = static_cast<size_t>(W) * H; i < n; ++i)
        frame[i] = table[frame[i]];
}

// Each pixel becomes offset plus how far it lies above the dark frame, capped at 255. Example: 100
// over dark 30 with offset 10 gives 80; 20 over 30 gives 10.
void CImageProc::SubDark(unsigned char *frame, int W, int H, int offset, const unsigned char *dark) {
    if (!frame || !dark)
        return;
    for (size_t i = 0, n = static_cast<size_t>(W) * H; i < n; ++i) {
        int d = frame[i] > dark[i] ? std::min(255, frame[i] - dark[i]) : 0;
        frame[i] = static_cast<unsigned char>(std::min(255, offset + d));
    }
}

// Samples a 10×10 grid over the w×h block at (x0, y0) in steps of w/10 and h/10 (h = 100 gives
// rows y0, y0+10, … y0+90), each point a 2×2 quad sorted by m_patternCodes into 0 red, 1 green, 2
// blue.
void CImageProc::GetRawColorStats(const void *raw, int x0, int y0, int w, int h, int rowLength,
                                  int frameHeight, int deviations[3], int means[3], bool is16) {
    const auto *p8 = static_cast<const unsigned char *>(raw);
    const auto *p16 = static_cast<const uint16_t *>(raw);
    auto sampleAt = [&](int x, int y, bool full) -> unsigned {
        size_t i = static_cast<size_t>(y) * rowLength + x;
        if (!is16)
            return p8[i];
        return full ? p16[i] : p16[i] >> 8;
    };
    auto colourAt = [&](int x, int y) { return m_patternCodes[(y & 1) * 2 + (x & 1)]; };
    auto forEachSample = [&](auto visit) {
        for (int i = 0; i < 10; ++i) {
            int y = y0 + static_cast<int>(i * (h / 10.0f));
            for (int j = 0; j < 10; ++j) {
                int x = x0 + static_cast<int>(j * (w / 10.0f));
                // Blocks narrower or lower than 10 pixels would reach past the frame's last column or row.
                if (x + 1 >= rowLength || y + 1 >= frameHeight)
                    continue;
                for (int k = 0; k < 4; ++k)
                    visit(x + (k & 1), y + (k >> 1));
            }
        }
    };
    int64_t sum[3] = {0, 0, 0};
    int count[3] = {0, 0, 0};
    forEachSample([&](int x, int y) {
        int c = colourAt(x, y);
        sum[c] += sampleAt(x, y, true);
        ++count[c];
    });
    int mean[3];
    for (int c = 0; c < 3; ++c) {
        // 16-bit sums are brought to the 8-bit scale; dividing by count + 1 gives 0 for a colour
        // with no samples, and 100 samples summing 10000 give 99.
        if (is16)
            sum[c] /= 256;
        mean[c] = static_cast<int>(sum[c] / (count[c] + 1));
        means[c] = std::min(mean[c], 255);
    }
    int64_t dev[3] = {0, 0, 0};
    int devCount[3] = {0, 0, 0};
    forEachSample([&](int x, int y) {
        int c = colourAt(x, y);
        // The deviation is the mean absolute difference from that mean on the 8-bit scale (16-bit
        // samples shifted right by 8), reported times 10.
        dev[c] += std::abs(static_cast<int>(sampleAt(x, y, false)) - mean[c]);
        ++devCount[c];
    });
    for (int c = 0; c < 3; ++c)
        deviations[c] = static_cast<int>(dev[c] * 10 / (devCount[c] + 1));
}
