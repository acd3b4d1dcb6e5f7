// CImageProc, the automatic exposure, gain and white-balance steps, gamma tables and the time mark.

#include "QBTestSupport.h"
#include "ZwoReferencePixels.h"
#include "ZwoTestSupport.h"

#include <cmath>
#include <cstring>
#include <ctime>

namespace {

using Bytes = std::vector<uint8_t>;

// A raw Bayer mosaic of `pattern` with constant channels, mirrored as the caller's flips would leave it.
Bytes mosaic(int pattern, int W, int H, uint8_t r, uint8_t g, uint8_t b, bool vertical, bool horizontal) {
    // Each string gives the colours of one 2 x 2 cell in row-major order, read at index (sy & 1) *
    // 2 + (sx & 1); pattern 0 puts red at (0,0), green at (1,0) and (0,1), and blue at (1,1).
    static const char *layouts[4] = {"RGGB", "BGGR", "GRBG", "GBRG"};
    // One byte per sample, W x H in all.
    Bytes raw(static_cast<size_t>(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // sx and sy are the sample's place in the unflipped mosaic, so the colour comes from
            // where the flip moved it from. For example, with W = 10 and the horizontal flag set,
            // x = 0 reads sx = 9, which is odd, so pattern 0 row 0 gives green there.
            int sx = horizontal ? W - 1 - x : x, sy = vertical ? H - 1 - y : y;
            char colour = layouts[pattern][(sy & 1) * 2 + (sx & 1)];
            // Each channel is constant, so a correct interpolation from any neighbours gives back
            // exactly r, g or b.
            raw[static_cast<size_t>(y) * W + x] = colour == 'R' ? r : colour == 'G' ? g : b;
        }
    return raw;
}

// One parameter of the debayer suite: the Bayer pattern index 0..3, the two flip flags, and the
// name gtest prints.
struct DebayerCase {
    const char *name;
    int pattern;
    bool vertical, horizontal;
};
// Lets gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const DebayerCase &c, std::ostream *out) {
    *out << c.name;
}

class ZwoDebayerTest : public ::testing::TestWithParam<DebayerCase> {};

} // namespace

// Every output pixel must hold the three constant channels, with blue in the first byte and red in
// the last, for every pattern and flip.
TEST_P(ZwoDebayerTest, ConstantChannelsComeOutInBlueGreenRedOrderWithRightLuminance) {
    const DebayerCase &c = GetParam();
    const int W = 10, H = 8;
    // Red 200, green 100, blue 50; the differing values show any exchange of channels.
    Bytes raw = mosaic(c.pattern, W, H, 200, 100, 50, c.vertical, c.horizontal);
    CImageProc proc;
    proc.SetBayerPattern(c.pattern);
    // The buffer sizes show the two modes: three bytes per pixel for the colour output, one for
    // the luminance output.
    Bytes rgb(static_cast<size_t>(W) * H * 3), y8(static_cast<size_t>(W) * H);
    // The fifth argument 1 fills the three-byte buffer; the call below, with 0, fills the one-byte
    // luminance buffer.
    proc.Debayer(raw.data(), rgb.data(), W, H, 1, c.vertical, c.horizontal);
    proc.Debayer(raw.data(), y8.data(), W, H, 0, c.vertical, c.horizontal);
    for (int i = 0; i < W * H; ++i) {
        ASSERT_EQ(rgb[3 * i], 50) << i;
        ASSERT_EQ(rgb[3 * i + 1], 100) << i;
        ASSERT_EQ(rgb[3 * i + 2], 200) << i;
        // 0.257 R + 0.504 G + 0.098 B (red 200, blue 50), each in 16.16 fixed point truncated,
        // without the offset of 16: 3368550 + 3303014 + 321126 = 6992690, >> 16 = 106.
        ASSERT_EQ(y8[i], 106) << i;
    }
}

// Every pattern with every flip.
static std::vector<DebayerCase> debayerCases() {
    // The order must match the decoding at the push_back: i / 4 is the pattern, bit 1 is the
    // vertical flag and bit 0 the horizontal flag. For example, i = 5 gives pattern 1 (BGGR) with
    // only the horizontal flag, named "BGGRHorizontal".
    static const char *const names[16] = {"RGGB", "RGGBHorizontal", "RGGBVertical", "RGGBBoth",
                                          "BGGR", "BGGRHorizontal", "BGGRVertical", "BGGRBoth",
                                          "GRBG", "GRBGHorizontal", "GRBGVertical", "GRBGBoth",
                                          "GBRG", "GBRGHorizontal", "GBRGVertical", "GBRGBoth"};
    std::vector<DebayerCase> cases;
    for (int i = 0; i < 16; ++i)
        cases.push_back({names[i], i / 4, (i & 2) != 0, (i & 1) != 0});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Patterns, ZwoDebayerTest, ::testing::ValuesIn(debayerCases()), CaseName());

// At every site, the colour the mosaic holds must pass through unchanged.
TEST(ZwoImageProc, DebayerKeepsTheSamplesItHas) {
    CImageProc proc;
    proc.SetBayerPattern(0);
    Bytes raw(16);
    // The values 5, 15, ..., 155 are all distinct, so reading the wrong sample shows up.
    for (int i = 0; i < 16; ++i)
        raw[i] = static_cast<uint8_t>(10 * i + 5);
    Bytes rgb(48);
    proc.Debayer(raw.data(), rgb.data(), 4, 4, 1, false, false);
    // Index 5 is (1,1) in a frame 4 wide, which is a blue site of RGGB; byte 0 of a pixel is blue.
    EXPECT_EQ(rgb[3 * 5], raw[5]) << "blue byte of (1,1) is the raw (1,1) sample";
    // Byte 2 of a pixel is red, and (0,0) is a red site of RGGB.
    EXPECT_EQ(rgb[3 * 0 + 2], raw[0]) << "red byte of (0,0) is the raw (0,0) sample";
    // A 4 x 4 frame is all edge cells: green at red and blue positions is the mean of the cell's greens.
    EXPECT_EQ(rgb[3 * 0 + 1], (raw[1] + raw[4]) >> 1);
}

// A hand-made 6 x 6 R G / G B mosaic with one interior cell, (2,2) to (3,3), whose neighbours
// differ in every direction, so that a kernel taking north-south for west-east, or a diagonal for
// a cross, gives another value. Expected bytes (blue, green, red) worked out by hand:
//   red (2,2) = 100: green (35 + 120 + 22 + 80) >> 2 = 64, blue (25 + 45 + 27 + 200) >> 2 = 74;
//   green of the red row (3,2) = 80: blue (45 + 200) >> 1 = 122, red (100 + 52) >> 1 = 76;
//   green of the blue row (2,3) = 120: red (100 + 34) >> 1 = 67, blue (27 + 200) >> 1 = 113;
//   blue (3,3) = 200: green (80 + 44 + 120 + 57) >> 2 = 75, red (100 + 52 + 34 + 54) >> 2 = 60;
//   edge cell (0,0): red 10 and blue 25 everywhere, green 20 and 15 at the greens, (20 + 15) >> 1
//   = 17 at red and blue; edge cell (4,2): red 52, blue 67, greens 62 and 57, 59 between.
// With the horizontal flag the phase is G R / B G: (2,2) is the green of the red row, (3,2) red.
const std::vector<uint8_t> kHandMosaic = {
    10, 20, 30,  40,  50, 60, //
    15, 25, 35,  45,  55, 65, //
    12, 22, 100, 80,  52, 62, //
    17, 27, 120, 200, 57, 67, //
    14, 24, 34,  44,  54, 64, //
    19, 29, 39,  49,  59, 69, //
};

// One worked pixel: the flag it was worked for, its place, and the expected blue, green and red
// bytes.
struct HandPixel {
    bool horizontal;
    int x, y;
    uint8_t blue, green, red;
};

const HandPixel kHandPixels[] = {
    {false, 2, 2, 74, 64, 100},
    {false, 3, 2, 122, 80, 76},
    {false, 2, 3, 113, 120, 67},
    {false, 3, 3, 200, 75, 60},
    {false, 0, 0, 25, 17, 10},
    {false, 1, 0, 25, 20, 10},
    {false, 0, 1, 25, 15, 10},
    {false, 1, 1, 25, 17, 10},
    {false, 4, 2, 67, 59, 52},
    {false, 5, 2, 67, 62, 52},
    {false, 4, 3, 67, 57, 52},
    {false, 5, 3, 67, 59, 52},
    // (2,2) green of the red row: blue (35 + 120) >> 1, red (22 + 80) >> 1; (3,2) red: green
    // (45 + 200 + 100 + 52) >> 2, blue (35 + 55 + 120 + 57) >> 2; (2,3) blue: green
    // (100 + 34 + 27 + 200) >> 2, red (22 + 80 + 24 + 44) >> 2; (3,3) green of the blue row: red
    // (80 + 44) >> 1, blue (120 + 57) >> 1; edge cell (0,0): red 20, blue 15, (10 + 25) >> 1 = 17.
    {true, 2, 2, 77, 100, 51},
    {true, 3, 2, 66, 99, 80},
    {true, 2, 3, 120, 90, 42},
    {true, 3, 3, 88, 200, 62},
    {true, 0, 0, 15, 10, 20},
    {true, 1, 0, 15, 17, 20},
    {true, 0, 1, 15, 17, 20},
    {true, 1, 1, 15, 25, 20},
};

// The kit and the test reference must both reproduce every worked pixel, unflipped and with the
// horizontal flag.
TEST(ZwoImageProc, AHandMadeMosaicDebayersToItsWorkedValues) {
    for (bool horizontal : {false, true}) {
        CImageProc proc;
        proc.SetBayerPattern(0);
        Bytes kit(6 * 6 * 3), kitLuma(6 * 6);
        proc.Debayer(kHandMosaic.data(), kit.data(), 6, 6, 1, false, horizontal);
        proc.Debayer(kHandMosaic.data(), kitLuma.data(), 6, 6, 0, false, horizontal);
        // The reference's arguments are the samples, width, height, pattern, whether to make
        // three-byte colour (true) or luminance (false), then the vertical and horizontal flags.
        const Bytes reference = zworef::debayer(kHandMosaic, 6, 6, 0, true, false, horizontal);
        const Bytes referenceLuma = zworef::debayer(kHandMosaic, 6, 6, 0, false, false, horizontal);
        for (const HandPixel &p : kHandPixels) {
            // The table holds pixels for both flag values; only those worked for the current flag
            // are checked.
            if (p.horizontal != horizontal)
                continue;
            // Row-major index of the pixel in the 6 x 6 frame; the colour buffers use three times
            // this.
            const size_t i = static_cast<size_t>(p.y) * 6 + p.x;
            const Bytes want = {p.blue, p.green, p.red};
            EXPECT_EQ(Bytes(kit.begin() + 3 * i, kit.begin() + 3 * i + 3), want)
                << "kit, pixel " << p.x << "," << p.y << " horizontal " << horizontal;
            EXPECT_EQ(Bytes(reference.begin() + 3 * i, reference.begin() + 3 * i + 3), want)
                << "reference, pixel " << p.x << "," << p.y << " horizontal " << horizontal;
        }
        // The luminance is checked only unflipped, where the worked sums above apply.
        if (!horizontal) {
            // Luminance 0.257 R + 0.504 G + 0.098 B, each product in 16.16 fixed point truncated:
            // (3,3) 1010565 + 2477260 + 1284505 = 4772330 >> 16 = 72; (2,2) 1684275 + 2113929 +
            // 475267 = 4273471 >> 16 = 65. Weights exchanged between red and blue would give 95 and 61.
            EXPECT_EQ(kitLuma[3 * 6 + 3], 72);
            EXPECT_EQ(kitLuma[2 * 6 + 2], 65);
            EXPECT_EQ(referenceLuma[3 * 6 + 3], 72);
            EXPECT_EQ(referenceLuma[2 * 6 + 2], 65);
        }
    }
}

// These checks pin the reference itself, so a slip in it cannot hide behind agreement with the
// kit.
TEST(ZwoImageProc, TheTestsReferenceFinishingAgreesWithTheWorkedEdgeCases) {
    // The worked cases of the bins and flips, on the reference the capture tests take their
    // expected frames from.
    EXPECT_EQ(zworef::softBin(Bytes{100, 100, 100, 100}, 1, 1, 2), Bytes{255});
    // The 16-bit bin averages: 4002 / 4 = 1000, with the remainder dropped.
    EXPECT_EQ(zworef::softBin(std::vector<uint16_t>{1000, 1000, 1000, 1002}, 1, 1, 2),
              std::vector<uint16_t>{1000});
    // Each value is column + 10 x row, so every expected sum names the samples it took.
    std::vector<uint16_t> in(64);
    for (int r = 0; r < 8; ++r)
        for (int col = 0; col < 8; ++col)
            in[static_cast<size_t>(r) * 8 + col] = static_cast<uint16_t>(col + 10 * r);
    // An 8 x 8 input binned by 2 into 4 x 4; the arguments are the output size and the factor.
    const auto out = zworef::bayerBin(in, 4, 4, 2);
    // Output (1,0) takes columns 3 and 5 of rows 0 and 2.
    EXPECT_EQ(out[1], (3 + 5 + 23 + 25) / 4);
    // Output (0,1) takes columns 0 and 2 of rows 3 and 5.
    EXPECT_EQ(out[4], (30 + 32 + 50 + 52) / 4);
    // Output (1,2) falls in the last row pair, so the offset shrinks: columns 1 and 3 of rows 4
    // and 6.
    EXPECT_EQ(out[9], (41 + 43 + 61 + 63) / 4);
    // n = 3 on 12 x 12 (W = H = 4), value = column + 20 x row: E = 2, so output (1,0) starts at
    // column 1 + E = 3 and averages columns 3, 5, 7 of rows 0, 2, 4: (3 x 15 + 3 x 120) / 9 = 45.
    std::vector<uint16_t> in3(144);
    for (int r = 0; r < 12; ++r)
        for (int col = 0; col < 12; ++col)
            in3[static_cast<size_t>(r) * 12 + col] = static_cast<uint16_t>(col + 20 * r);
    EXPECT_EQ(zworef::bayerBin(in3, 4, 4, 3)[1], 45);
    // The flip takes the vertical flag before the horizontal one. Here a 3 x 1 row with both flags
    // set reverses.
    EXPECT_EQ(zworef::flip(Bytes{1, 2, 3}, 3, 1, true, true), (Bytes{3, 2, 1}));
    // A column 1 wide and 3 high reverses under the vertical flag alone.
    EXPECT_EQ(zworef::flip(Bytes{1, 2, 3}, 1, 3, true, false), (Bytes{3, 2, 1}));
    // The horizontal flag alone swaps within each row of the 2 x 2 frame and keeps the rows in
    // place.
    EXPECT_EQ(zworef::flip(Bytes{1, 2, 3, 4}, 2, 2, false, true), (Bytes{2, 1, 4, 3}));
}

// The kit's finishing against the reference on frames of no pattern: every Bayer pattern and flip,
// both debayer modes with and without white balance, and the bins at both depths.
TEST(ZwoImageProc, FinishingMatchesTheReferenceOnArbitraryFrames) {
    // A linear congruential generator with a fixed seed gives the same frame on every run, and its
    // failures can be reproduced.
    uint32_t seed = 12345;
    auto next = [&] {
        // The unsigned arithmetic wraps modulo 2^32; the top eight bits are taken as the sample.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<uint8_t>(seed >> 24);
    };
    const int W = 10, H = 8;
    Bytes raw(static_cast<size_t>(W) * H);
    for (uint8_t &v : raw)
        v = next();
    for (int pattern = 0; pattern < 4; ++pattern)
        for (int flips = 0; flips < 4; ++flips)
            for (auto [red, blue] : {std::pair{50, 50}, std::pair{80, 35}}) {
                SCOPED_TRACE(testing::Message() << "pattern " << pattern << " flips " << flips << " balance "
                                                << red << "/" << blue);
                // As in debayerCases, bit 1 of flips is the vertical flag and bit 0 the horizontal
                // flag.
                const bool vertical = flips & 2, horizontal = flips & 1;
                CImageProc proc;
                proc.SetBayerPattern(pattern);
                proc.SetWB(red, blue);
                Bytes rgb(raw.size() * 3), y8(raw.size());
                proc.Debayer(raw.data(), rgb.data(), W, H, 1, vertical, horizontal);
                proc.Debayer(raw.data(), y8.data(), W, H, 0, vertical, horizontal);
                EXPECT_EQ(rgb, zworef::debayer(raw, W, H, pattern, true, vertical, horizontal, red, blue));
                EXPECT_EQ(y8, zworef::debayer(raw, W, H, pattern, false, vertical, horizontal, red, blue));
            }
    for (int n = 2; n <= 4; ++n) {
        SCOPED_TRACE(n);
        const int w = 6, h = 4; // the output; the input is w·n by h·n
        Bytes in8(static_cast<size_t>(w) * n * h * n);
        std::vector<uint16_t> in16(in8.size());
        for (size_t i = 0; i < in8.size(); ++i) {
            in8[i] = next() / 8; // small enough that some 8-bit sums stay below the limit
            // A full 16-bit sample built from two draws, high byte first.
            in16[i] = static_cast<uint16_t>(next() << 8 | next());
        }
        CImageProc proc;
        // The bins work in place, so each gets its own copy of the input, and the output is read
        // from the front of that buffer.
        Bytes soft8 = in8, bayer8 = in8;
        std::vector<uint16_t> soft16 = in16, bayer16 = in16;
        // In 8-bit mode no word pointer is passed. In 16-bit mode, below, the same buffer goes in
        // both as bytes and as words.
        proc.SoftBin(soft8.data(), nullptr, w, h, n, false);
        proc.BayerBin(bayer8.data(), nullptr, w, h, n, false);
        proc.SoftBin(reinterpret_cast<uint8_t *>(soft16.data()), soft16.data(), w, h, n, true);
        proc.BayerBin(reinterpret_cast<uint8_t *>(bayer16.data()), bayer16.data(), w, h, n, true);
        // Only the first w x h samples are the output; the rest of each buffer is not compared.
        const size_t pixels = static_cast<size_t>(w) * h;
        EXPECT_EQ(Bytes(soft8.begin(), soft8.begin() + pixels), zworef::softBin(in8, w, h, n));
        EXPECT_EQ(Bytes(bayer8.begin(), bayer8.begin() + pixels), zworef::bayerBin(in8, w, h, n));
        EXPECT_EQ(std::vector<uint16_t>(soft16.begin(), soft16.begin() + pixels),
                  zworef::softBin(in16, w, h, n));
        EXPECT_EQ(std::vector<uint16_t>(bayer16.begin(), bayer16.begin() + pixels),
                  zworef::bayerBin(in16, w, h, n));
    }
    // Flips 1..3, each pair of flags except none, against the reference's flip.
    for (int flips = 1; flips < 4; ++flips) {
        Bytes frame = raw;
        CImageProc().Flip(frame.data(), W, H, false, flips & 2, flips & 1);
        EXPECT_EQ(frame, zworef::flip(raw, W, H, flips & 2, flips & 1)) << flips;
    }
}

// A balance of 50 leaves a channel unchanged. Red 100 and blue 25 fit a scale of value x setting /
// 50: red 200 gives 400, limited to 255, and blue 200 gives 100.
TEST(ZwoImageProc, WhiteBalanceTables) {
    CImageProc proc;
    proc.SetWB(50, 50);
    // With both settings at 50 the balance counts as off, and the red table below is the identity.
    EXPECT_FALSE(proc.whiteBalanceOn());
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(proc.redTable()[i], i);
    proc.SetWB(100, 25);
    EXPECT_TRUE(proc.whiteBalanceOn());
    EXPECT_EQ(proc.redTable()[200], 255);
    EXPECT_EQ(proc.blueTable()[200], 100);
}

TEST(ZwoImageProc, BinsFlipsAndDarkSubtraction) {
    CImageProc proc;
    Bytes b8 = {100, 100, 100, 100};
    // A 2 x 2 input binned by 2 into one output sample.
    proc.SoftBin(b8.data(), nullptr, 1, 1, 2, false);
    EXPECT_EQ(b8[0], 255) << "8-bit bins sum, limited to 255";
    uint16_t b16[4] = {1000, 1000, 1000, 1002};
    // The same buffer is passed as bytes and as words, as in 16-bit mode; (1000 x 3 + 1002) / 4
    // truncates to 1000.
    proc.SoftBin(reinterpret_cast<uint8_t *>(b16), b16, 1, 1, 2, true);
    EXPECT_EQ(b16[0], 1000);

    // BayerBin n = 2 on 8 x 8 (W = H = 4): input value = column + 10 x row, so sums name their samples.
    uint16_t in[64];
    for (int r = 0; r < 8; ++r)
        for (int col = 0; col < 8; ++col)
            in[r * 8 + col] = static_cast<uint16_t>(col + 10 * r);
    uint16_t out[64];
    // BayerBin works in place, so it runs on a copy and leaves the original input for reading the
    // expected values.
    memcpy(out, in, sizeof in);
    proc.BayerBin(reinterpret_cast<uint8_t *>(out), out, 4, 4, 2, true);
    EXPECT_EQ(out[1], (3 + 5 + 23 + 25) / 4) << "(1,0): columns 3 and 5 of rows 0 and 2";
    EXPECT_EQ(out[4], (30 + 32 + 50 + 52) / 4) << "(0,1): columns 0 and 2 of rows 3 and 5";
    EXPECT_EQ(out[9], (41 + 43 + 61 + 63) / 4) << "(1,2), last row pair: columns 1 and 3 of rows 4 and 6";

    // The flip cases of the reference test, here on the kit itself.
    Bytes row = {1, 2, 3};
    proc.Flip(row.data(), 3, 1, false, true, true);
    EXPECT_EQ(row, (Bytes{3, 2, 1}));
    Bytes rows = {1, 2, 3};
    proc.Flip(rows.data(), 1, 3, false, true, false);
    EXPECT_EQ(rows, (Bytes{3, 2, 1})) << "the middle row stays";
    Bytes wide = {1, 2, 3, 4};
    proc.Flip(wide.data(), 2, 2, false, false, true);
    EXPECT_EQ(wide, (Bytes{2, 1, 4, 3}));

    // A dark frame of 20 in each sample.
    Bytes dark = {20, 20};
    Bytes frame = {10, 200};
    // The edge cases of subtraction: a sample of 10, below its dark value of 20, comes out as 5
    // with the fourth argument 5, and 200 with 100 comes out at the 8-bit limit, 255.
    proc.SubDark(frame.data(), 1, 1, 5, dark.data());
    EXPECT_EQ(frame[0], 5);
    frame = {200};
    proc.SubDark(frame.data(), 1, 1, 100, dark.data());
    EXPECT_EQ(frame[0], 255);
}

// The block ends exactly at the frame's right and bottom edges (4 + 4 = 8, 3 + 3 = 6), so any
// sample the statistics look at past the block must stay inside the frame.
TEST(ZwoImageProc, RawColourStatsStayInsideSmallFrames) {
    CImageProc proc;
    proc.SetBayerPattern(0);
    Bytes frame(8 * 6, 100);
    int dev[3], mean[3];
    // A 4 x 3 block at the frame's last columns and rows: samples past the frame are left out.
    proc.GetRawColorStats(frame.data(), 4, 3, 4, 3, 8, 6, dev, mean, false);
    for (int c = 0; c < 3; ++c)
        EXPECT_GT(mean[c], 0) << c;
}

TEST(ZwoImageProc, RawColourStatsOfAUniformFrame) {
    CImageProc proc;
    proc.SetBayerPattern(0);
    Bytes frame(40 * 40, 100);
    int dev[3], mean[3];
    proc.GetRawColorStats(frame.data(), 0, 0, 20, 20, 40, 40, dev, mean, false);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(mean[c], 99) << c;
        EXPECT_EQ(dev[c], 9) << c;
    }
}

// Gamma values are limited to 1..100. 50 gives the identity table, 100 the exponent 0.5 and 1 the
// exponent 1.98. The tables are only built once the 16-bit buffer exists.
TEST(ZwoGamma, TablesAndLimits) {
    TestCamera camera;
    EXPECT_FALSE(camera.SetGamma(60)) << "no tables before the buffers exist";
    // SetGamma returned false above while this buffer was null; once it is given, the same call
    // succeeds.
    camera.pGammaLUT16 = new uint16_t[65536];
    EXPECT_TRUE(camera.SetGamma(0));
    // 0 is raised to the lower limit, 1.
    EXPECT_EQ(camera.GetGamma(), 1);
    EXPECT_TRUE(camera.SetGamma(150));
    // 150 is lowered to the upper limit, 100.
    EXPECT_EQ(camera.GetGamma(), 100);
    // The table entry is truncated toward zero, as the cast in the expected value does.
    EXPECT_EQ(camera.ucGammaLUT8[64], static_cast<int>(std::pow(64 / 255.0, 0.5) * 255));
    EXPECT_EQ(camera.pGammaLUT16[16384], static_cast<int>(std::pow(16384 / 65535.0, 0.5) * 65535));
    camera.SetGamma(50);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(camera.ucGammaLUT8[i], i);
    camera.SetGamma(1);
    // The exponent is a float here, so the expected value is worked with the same 1.98f.
    EXPECT_EQ(camera.ucGammaLUT8[128], static_cast<int>(std::pow(128 / 255.0, 1.98f) * 255));
}

namespace {

// One step of automatic exposure and gain: the frame level, which automatic modes are on, the
// starting exposure in microseconds and the gain, then the expected gain and exposure after one
// call.
struct AutoCase {
    const char *name;
    uint8_t level; // every pixel of the frame; the measured mean is level + 1
    bool autoExp, autoGain;
    uint64_t exposure;
    int gain;
    int expectGain;
    uint64_t expectExposure;
};
void PrintTo(const AutoCase &c, std::ostream *out) {
    *out << c.name;
}

class ZwoAutoExpTest : public ::testing::TestWithParam<AutoCase> {};

// The camera state AutoExpGain reads. The target brightness is 100, the automatic gain is capped
// at 150 and the automatic exposure at 30 s.
void prepare(TestCamera &camera) {
    camera.iImgWidth = kTestWidth;
    camera.iImgHeight = kTestHeight;
    camera.iBin = 1;
    camera.b16Bit = false;
    camera.iDestBrightness = 100;
    camera.iAutoGainMax = 150;
    camera.iAutoExpMaxSec = 30;
    camera.iExpLines = 100;
}

} // namespace

// Each case runs a single call, so the table pins the size of one step, not where repeated steps
// settle.
TEST_P(ZwoAutoExpTest, OneStepOnAUniformFrame) {
    const AutoCase &c = GetParam();
    TestCamera camera;
    prepare(camera);
    camera.bAutoExp = c.autoExp;
    camera.bAutoGain = c.autoGain;
    camera.lExpTimeUs = c.exposure;
    camera.iGain = c.gain;
    Bytes frame(static_cast<size_t>(kTestWidth) * kTestHeight, c.level);
    camera.AutoExpGain(frame.data());
    EXPECT_EQ(camera.iGain, c.expectGain);
    EXPECT_EQ(camera.lExpTimeUs, c.expectExposure);
}

// Gain range 0..300: r100 = 3, r50 = 6. Target 100 with tolerance 15.
static const AutoCase kAutoCases[] = {
    {"Mean85ChangesNothing", 84, false, true, 50000, 100, 100, 50000},
    {"Mean115ChangesNothing", 114, false, true, 50000, 100, 100, 50000},
    {"Mean84RaisesTheGain", 83, false, true, 50000, 100, 106, 50000},
    {"Mean116LowersTheGain", 115, false, true, 50000, 100, 97, 50000},
    {"GainStaysAtTheAutoMaximum", 20, false, true, 50000, 150, 150, 50000},
    {"LongExposureRaisesOnlyTheGain", 49, true, true, 200000, 100, 109, 200000},
    {"LongExposureRisesAtTheGainMaximum", 49, true, true, 200000, 150, 150, 250000},
    {"BrightLongExposureShortens", 199, true, false, 200000, 100, 100, 150000},
};
// The table's steps: means 85 and 115 leave the gain alone, while 84 and 116 raise it by 6 and
// lower it by 3. At the cap of 150 the gain stays, and with automatic exposure on the exposure
// grows instead, from 200000 to 250000. With automatic gain off, a bright frame shortens the
// exposure from 200000 to 150000.
INSTANTIATE_TEST_SUITE_P(Table, ZwoAutoExpTest, ::testing::ValuesIn(kAutoCases), CaseName());

TEST(ZwoAutoExp, ExposureLimitIsComputedIn64Bits) {
    TestCamera camera;
    prepare(camera);
    camera.bAutoExp = true;
    camera.bAutoGain = false;
    camera.iAutoExpMaxSec = 3000; // 3e9 us does not fit 32 bits
    camera.lExpTimeUs = 2000000000;
    camera.iExpLines = 100;
    // A dark frame far below the target asks for a longer exposure; 30 x 3000 seconds as a 32-bit
    // product would wrap.
    Bytes frame(static_cast<size_t>(kTestWidth) * kTestHeight, 9);
    camera.AutoExpGain(frame.data());
    EXPECT_EQ(camera.lExpTimeUs, 2000000000u)
        << "limited by the model's maximum, not wrapped to a tiny value";
}

namespace {
// A constant-channel mosaic and whether one white-balance step should move the red and the blue
// setting away from 50.
struct WBCase {
    const char *name;
    uint8_t r, g, b;
    bool redChanges, blueChanges;
};
void PrintTo(const WBCase &c, std::ostream *out) {
    *out << c.name;
}
class ZwoAutoWBTest : public ::testing::TestWithParam<WBCase> {};
} // namespace

TEST_P(ZwoAutoWBTest, OneStepFromRawStatistics) {
    const WBCase &c = GetParam();
    TestCamera camera;
    prepare(camera);
    // Blocks of the 16 x 16 split are 10 x 10 pixels.
    camera.iImgWidth = 160;
    camera.iImgHeight = 160;
    camera.bAutoExp = camera.bAutoGain = false;
    camera.imgProc.SetBayerPattern(0);
    camera.iWBRed = 50;
    camera.iWBBlue = 50;
    // An RGGB mosaic with constant channels, so every block's statistics are the same.
    Bytes frame = mosaic(0, 160, 160, c.r, c.g, c.b, false, false);
    camera.AutoWB_RAW(frame.data());
    EXPECT_EQ(camera.iWBRed != 50, c.redChanges);
    EXPECT_EQ(camera.iWBBlue != 50, c.blueChanges);
    // The direction of the change is checked only where red lies below green, and there red must
    // rise.
    if (c.r < c.g && c.redChanges) {
        EXPECT_GT(camera.iWBRed, 50);
    }
}

// Red 100, green 103, blue 101 leaves both settings; blue 98 against green 103 moves both; red 90
// with blue equal to green, 110, moves only red.
static const WBCase kWBCases[] = {
    {"WithinTheDeadBand", 100, 103, 101, false, false},
    {"BlueOutsideTheDeadBand", 100, 103, 98, true, true},
    {"RedFarBelowGreenRises", 90, 110, 110, true, false},
};
INSTANTIATE_TEST_SUITE_P(Table, ZwoAutoWBTest, ::testing::ValuesIn(kWBCases), CaseName());

namespace {
// The glyphs of "0".."9" and ":", 16 rows each, bit i = column i.
const uint8_t kGlyphs[11][16] = {
    {0x00, 0x00, 0x38, 0x6c, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0x6c, 0x38, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x7e, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x1e, 0x18, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0xfe, 0xc6, 0x0c, 0x18, 0x30, 0x60, 0x60, 0xc6, 0xc6, 0xc6, 0x7c, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x3c, 0x66, 0xc6, 0xc0, 0xc0, 0x60, 0x38, 0x60, 0xc6, 0xc6, 0x7c, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0xf8, 0x60, 0x60, 0xfe, 0x66, 0x66, 0x6c, 0x6c, 0x78, 0x70, 0x60, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x3c, 0x66, 0xc6, 0xc0, 0xc0, 0x6e, 0x3e, 0x06, 0x06, 0x06, 0xfe, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x38, 0x6c, 0xc6, 0xc6, 0xc6, 0x6e, 0x3e, 0x06, 0x06, 0x6c, 0x78, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x30, 0x30, 0x66, 0x66, 0xfe, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x7c, 0xc6, 0xc6, 0xc6, 0x6c, 0x38, 0x6c, 0xc6, 0xc6, 0xc6, 0x7c, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x3c, 0x6c, 0xc0, 0xc0, 0xf8, 0xec, 0xc6, 0xc6, 0xc6, 0x6c, 0x38, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x38, 0x38, 0x00, 0x00, 0x00, 0x00, 0x38, 0x38, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
};

// A time-mark case: the uniform background, the image code (1 gives three bytes per pixel, 0 gives
// one), and the ink the stamp must use on that background.
struct InkCase {
    const char *name;
    uint8_t background;
    int code;
    uint8_t ink;
};
void PrintTo(const InkCase &c, std::ostream *out) {
    *out << c.name;
}
class ZwoTimeMarkTest : public ::testing::TestWithParam<InkCase> {};
} // namespace

TEST_P(ZwoTimeMarkTest, DateGlyphsInTheInkTheBackgroundCalls) {
    const InkCase &c = GetParam();
    // 200 x 23 is the smallest size that gets a stamp: the 16 glyph rows start at row 7 (7 + 16 =
    // 23), and ImagesTooSmallForTheStampAreLeftAlone shows that 199 wide or 22 high gets none.
    const int W = 200, H = 23, p = c.code == 1 ? 3 : 1;
    TestCamera camera;
    Bytes image(static_cast<size_t>(W) * H * p, c.background);
    // The time is read before and after the call, so a change of day while the stamp is drawn can
    // be detected.
    time_t before = time(nullptr);
    camera.AddTimeMark(image.data(), W, c.code, H);
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char date[32];
    // The date as eight digits, year, month and day, drawn 8 columns per character from column 0.
    snprintf(date, sizeof date, "%4d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    struct tm earlier {};
    localtime_r(&before, &earlier);
    // A date read after midnight would not match the stamp, so the test is skipped rather than
    // failed.
    if (earlier.tm_mday != local.tm_mday)
        GTEST_SKIP() << "midnight passed during the test";
    for (int ch = 0; ch < 8; ++ch)
        for (int row = 0; row < 16; ++row)
            for (int bit = 0; bit < 8; ++bit) {
                // date[ch] - '0' picks the digit's glyph.
                bool set = kGlyphs[date[ch] - '0'][row] & (1 << bit);
                // Glyph row `row` lands on image row row + 7 at column 8 x ch + bit, times p bytes
                // per pixel.
                size_t at = (static_cast<size_t>(row + 7) * W + 8 * ch + bit) * p;
                // In colour, every byte of the pixel takes the same ink.
                for (int k = 0; k < p; ++k)
                    ASSERT_EQ(image[at + k], set ? c.ink : c.background) << "char " << ch << " row " << row;
            }
    // The time's colons at characters 2 and 5 of the time, from column W - 128.
    EXPECT_EQ(image[(static_cast<size_t>(9) * W + 72 + 16 + 3) * p], c.ink);
    // Row 9 is glyph row 2. Characters 2 and 5 of the time start at 72 + 16 and 72 + 40.
    EXPECT_EQ(image[(static_cast<size_t>(9) * W + 72 + 40 + 5) * p], c.ink);
    // Byte 0 lies in row 0, above the stamp.
    EXPECT_EQ(image[0], c.background) << "nothing outside rows 7..22";
}

// The ink depends on the background: 0 gets 180, 150 gets 220 and 200 gets 120, for grey and
// colour alike.
static const InkCase kInkCases[] = {
    {"DarkGray", 0, 0, 180},   {"MidGray", 150, 0, 220},      {"BrightGray", 200, 0, 120},
    {"DarkColour", 0, 1, 180}, {"BrightColour", 200, 1, 120},
};
INSTANTIATE_TEST_SUITE_P(Table, ZwoTimeMarkTest, ::testing::ValuesIn(kInkCases), CaseName());

// Too narrow by one column, too short by one row, and far too small: each image must stay all
// zero.
TEST(ZwoTimeMark, ImagesTooSmallForTheStampAreLeftAlone) {
    TestCamera camera;
    for (auto [w, h] : {std::pair{199, 40}, std::pair{300, 22}, std::pair{8, 8}}) {
        Bytes image(static_cast<size_t>(w) * h * 3, 0);
        camera.AddTimeMark(image.data(), w, 1, h);
        EXPECT_EQ(image, Bytes(image.size(), 0)) << w << "x" << h;
    }
}
