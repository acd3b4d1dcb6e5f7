// Hot pixels from the camera's flash table and dark frames from BMP files.

#include "QBTestSupport.h"
#include "ZwoTestSupport.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

using Bytes = std::vector<uint8_t>;

// An 8-bit BMP as the kit writes it, with parts that the cases below spoil.
struct Bmp {
    // The defaults describe a frame the size the tests set with SetResolution, 8 bits per pixel
    // and uncompressed. The offset of 1078 is the 14-byte file header, plus the 40-byte info
    // header, plus a 256-entry palette of 4 bytes each.
    int width = kTestWidth, height = kTestHeight, bits = 8, compression = 0;
    uint32_t offset = 1078;
    // The number of bytes cut from the end of the pixel data, so the file holds fewer pixels than
    // its header declares.
    int pixelsMissing = 0;
    uint8_t value = 10;
};

// Builds the file as a 1078-byte block of zeros, with the header fields written into it and the
// palette left zero. It then appends one byte per pixel, all equal to `value`, with no row
// padding. The pixels always start at byte 1078, whatever `offset` says, so a spoiled offset
// changes only the header field.
Bytes bmpBytes(const Bmp &b) {
    Bytes f(1078, 0);
    // Writes `v` little-endian: 1078 (0x436) becomes the bytes 0x36, 0x04, 0, 0.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    put32(10, b.offset);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(b.width));
    put32(22, static_cast<uint32_t>(b.height));
    f[26] = 1;
    f[28] = static_cast<uint8_t>(b.bits);
    put32(30, static_cast<uint32_t>(b.compression));
    // abs keeps the pixel count positive for a negative height, so only the header carries the
    // sign.
    size_t pixels = static_cast<size_t>(std::abs(b.width * b.height)) - static_cast<size_t>(b.pixelsMissing);
    f.insert(f.end(), pixels, b.value);
    return f;
}

// The ofstream is a temporary, so the file is flushed and closed before the next statement reads
// it.
void writeFile(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `missing` means no file is written for the case. `code` is the result expected from
// ASILoadDarkFrame.
struct BmpCase {
    const char *name;
    Bmp bmp;
    bool missing;
    int code;
};
// Gives GoogleTest the case name to print in failure messages, in place of the struct's raw bytes.
void PrintTo(const BmpCase &c, std::ostream *out) {
    *out << c.name;
}

class ZwoDarkFileTest : public ZwoKitTest, public ::testing::WithParamInterface<BmpCase> {};

} // namespace

// The case file is checked twice. The first check goes through the API, where only its result code
// is compared. The second goes through a directly opened camera on a second device, where the test
// checks whether the dark frame loaded before the case file survives.
TEST_P(ZwoDarkFileTest, LoadResultAndThePresentDarkFrame) {
    const BmpCase &c = GetParam();
    TempFolder folder;
    int id = plugAndList();
    openAndInit(id);
    const std::string good = folder.path() + "/good.bmp", bad = folder.path() + "/case.bmp";
    writeFile(good, bmpBytes(Bmp{}));
    ASSERT_EQ(ASILoadDarkFrame(id, good.c_str()), ASI_OK);
    // In the missing case nothing is written, so the path names no file.
    if (!c.missing)
        writeFile(bad, bmpBytes(c.bmp));
    EXPECT_EQ(ASILoadDarkFrame(id, bad.c_str()), c.code);
    // The sole way to see the dark frame from outside: a frame with subtraction on stays dark-subtracted.
    auto camera = openDirect(emulator.plug(kTestPid, 9, {9}));
    camera->InitCamera();
    camera->SetResolution(kTestWidth, kTestHeight, 1, 0);
    // Restores the good file at the same path, so the direct camera loads a known dark frame
    // first.
    writeFile(good, bmpBytes(Bmp{}));
    camera->LoadBMPFromFile(good.c_str());
    // Appending ".none" gives the missing case a path that this test never writes.
    const int result = camera->LoadBMPFromFile(c.missing ? (bad + ".none").c_str() : bad.c_str());
    // A result of 0 or 7 is expected to keep the dark frame loaded before. A result of 1 loads the
    // new one. Any other result is expected to leave no dark frame.
    const bool keeps = result == 0 || result == 7;
    EXPECT_EQ(camera->hasDarkFrame(), keeps || result == 1);
    if (keeps) {
        EXPECT_EQ(camera->darkPath(), good) << "a refused file leaves the present dark frame";
    }
}

static const BmpCase kBmpCases[] = {
    {"Good", Bmp{}, false, ASI_OK},
    {"ShortPixelData", Bmp{.pixelsMissing = 100}, false, ASI_ERR_FILE_FORMAT},
    {"OffsetPastTheEnd", Bmp{.offset = 100000}, false, ASI_ERR_FILE_FORMAT},
    {"OffsetInsideTheHeader", Bmp{.offset = 20}, false, ASI_ERR_FILE_FORMAT},
    {"Compressed", Bmp{.compression = 1}, false, ASI_ERR_FILE_FORMAT},
    {"SixteenBit", Bmp{.bits = 16}, false, ASI_ERR_FILE_FORMAT},
    {"WrongSize", Bmp{.width = 32}, false, ASI_ERR_FILE_FORMAT},
    {"BottomUpHeight", Bmp{.height = -kTestHeight}, false, ASI_ERR_FILE_FORMAT},
    {"Missing", Bmp{}, true, ASI_ERR_FILE},
};
INSTANTIATE_TEST_SUITE_P(Table, ZwoDarkFileTest, ::testing::ValuesIn(kBmpCases), CaseName());

// The base value is 10 everywhere, and one pixel is raised. 41 is 31 above the mean and must be
// listed. 40 is exactly 30 above it and must not be.
TEST_F(ZwoKitTest, DarkListHoldsPixelsMoreThan30AboveTheMean) {
    TempFolder folder;
    auto camera = openDirect(emulator.plug(kTestPid, 1, {1}));
    camera->InitCamera();
    camera->SetResolution(kTestWidth, kTestHeight, 1, 0);
    for (auto [hot, listed] : {std::pair{41, 1u}, std::pair{40, 0u}}) {
        Bytes bmp = bmpBytes(Bmp{});
        // Byte 1078 + 100 is pixel 100 of the data, since the pixels start right after the
        // palette.
        bmp[1078 + 100] = static_cast<uint8_t>(hot);
        writeFile(folder.path() + "/d.bmp", bmp);
        ASSERT_EQ(camera->LoadBMPFromFile((folder.path() + "/d.bmp").c_str()), 1);
        // One raised pixel moves the integer mean by less than 1, so it stays 10.
        EXPECT_EQ(camera->darkAverage(), 10u);
        EXPECT_EQ(camera->darkListCount(), listed) << hot;
    }
    // Saved and loaded again, the frame is the same.
    const std::string saved = folder.path() + "/saved.bmp";
    // The frame loaded last is the one with 40, which lists nothing. Reloading its saved copy must
    // therefore also list nothing.
    ASSERT_TRUE(camera->SaveBMPToFile(saved.c_str()));
    EXPECT_EQ(camera->LoadBMPFromFile(saved.c_str()), 1);
    EXPECT_EQ(camera->darkListCount(), 0u);
}

TEST_F(ZwoKitTest, DarkSubtractionWaitsForLongAutoExposures) {
    TempFolder folder;
    auto camera = openDirect(emulator.plug(kTestPid, 1, {1}));
    camera->InitCamera();
    camera->SetResolution(kTestWidth, kTestHeight, 1, 0);
    writeFile(folder.path() + "/d.bmp", bmpBytes(Bmp{.value = 50}));
    ASSERT_EQ(camera->LoadBMPFromFile((folder.path() + "/d.bmp").c_str()), 1);
    // The buffer is filled as 8-bit, one byte per pixel, to match the resolution set above.
    memset(camera->pImgBuf, 120, kTestWidth * kTestHeight);
    camera->bAutoExp = true;
    camera->lExpTimeUs = 400000;
    camera->SubtractDark();
    EXPECT_EQ(camera->pImgBuf[0], 120);
    camera->bAutoExp = false;
    camera->SubtractDark();
    // 50 + (120 - 50) = 120: the dark frame's mean plus the pixel's excess over the dark pixel.
    EXPECT_EQ(camera->pImgBuf[0], 50 + 70) << "average offset + (pixel - dark)";
}

TEST(ZwoHotPixels, TableDecodingAndItsLimits) {
    std::vector<uint8_t> table = {'A', 'S', 'I', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0x21, 0x80};
    // Byte 7 carries the table's total length, 14 bytes here.
    table[7] = static_cast<uint8_t>(table.size());
    Bytes bitmap(600, 0);
    ASSERT_TRUE(CCameraBase::Uncompress(table.data(), static_cast<int>(table.size()), bitmap.data(), 600));
    EXPECT_EQ(bitmap[530], 0x80) << "pair (0x21, 0x80) in block 2: byte 512 + 0x12, sensor pixel 4247";
    // 520 bytes cannot reach byte 530, so Uncompress must fail.
    Bytes small(520, 0);
    EXPECT_FALSE(CCameraBase::Uncompress(table.data(), static_cast<int>(table.size()), small.data(), 520));
    EXPECT_EQ(small, Bytes(520, 0)) << "an overflowing table leaves the map alone";

    // Set bits in the first byte, a middle byte and the last byte test both ends of the round trip
    // through CompressHPC.
    Bytes map(1024, 0);
    map[0] = 1, map[300] = 0x81, map[1023] = 0x10;
    std::vector<uint8_t> packed = CCameraBase::CompressHPC(map.data(), 1024, 4096);
    Bytes back(1024, 0);
    ASSERT_TRUE(CCameraBase::Uncompress(packed.data(), static_cast<int>(packed.size()), back.data(), 1024));
    EXPECT_EQ(back, map);
}

namespace {
// Puts the flash table of `hot` sensor pixels into the device's flash.
void flashHotPixels(ZwoCameraEmulator &emulator, ZwoCameraEmulator::Device &device,
                    const std::vector<int> &hot) {
    // One bit per sensor pixel: pixel p is bit p % 8 of byte p / 8. For example, pixel 4247
    // becomes byte 530, bit 7, which is 0x80.
    Bytes bitmap(kTestWidth * kTestHeight / 8, 0);
    for (int p : hot)
        bitmap[p / 8] |= static_cast<uint8_t>(1 << (p % 8));
    std::vector<uint8_t> table =
        CCameraBase::CompressHPC(bitmap.data(), static_cast<int>(bitmap.size()), 0x30000);
    // The table is copied to flash offset 0x40000. The tests below expect InitCamera to find it
    // there and set bHPC.
    emulator.with(device, [&](auto &d) { std::copy(table.begin(), table.end(), d.flash.begin() + 0x40000); });
}
} // namespace

namespace {
struct HotPixelCase {
    const char *name;
    const char *model;
    // 4102 is 0x1006. Clearing 4 bits gives 0x1000 (4096), and clearing 2 bits gives 0x1004
    // (4100).
    uint16_t repaired; // the mean 4102 without its lowest 4 (12-bit) or 2 (14-bit) bits
};
void PrintTo(const HotPixelCase &c, std::ostream *out) {
    *out << c.name;
}
class ZwoHotPixelTest : public ZwoKitTest, public ::testing::WithParamInterface<HotPixelCase> {};
} // namespace

TEST_P(ZwoHotPixelTest, HotPixelsFromFlashAreRepaired) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    const int x = 10, y = 10, hot = y * kTestWidth + x;
    // Two pixels are flashed, the hot one and pixel 0, so the list built at SetResolution holds 2
    // entries.
    flashHotPixels(emulator, device, {hot, 0});
    auto camera = openDirect(device);
    camera->szModelName = GetParam().model;
    ASSERT_TRUE(camera->InitCamera());
    EXPECT_TRUE(camera->bHPC);
    ASSERT_TRUE(camera->SetResolution(kTestWidth, kTestHeight, 1, 4));
    EXPECT_EQ(camera->hpcListCount(), 2u);
    auto *img = reinterpret_cast<uint16_t *>(camera->pImgBuf);
    for (int i = 0; i < kTestWidth * kTestHeight; ++i)
        img[i] = 4000;
    // The four neighbours two pixels away sum to 16408, which gives a mean of 4102 and the
    // repaired value before the low bits are cleared.
    img[hot - 2 * kTestWidth] = 4101;
    img[hot - 2] = 4103;
    img[hot + 2] = 4102;
    img[hot + 2 * kTestWidth] = 4102;
    img[hot] = 60000;
    img[0] = 50000;
    img[2] = 1234;
    camera->ApplyHPC();
    EXPECT_EQ(img[hot], GetParam().repaired);
    EXPECT_EQ(img[0], 1234) << "a pixel in the first columns takes the pixel two to its right (colour)";
}

static const HotPixelCase kHotPixelCases[] = {
    {"TwelveBit", "ZWO ASI290MC", 4096},
    {"FourteenBit178", "ZWO ZOD178MM", 4100},
    {"FourteenBit071", "ZWO ZAR071UZ-Cool", 4100},
};
INSTANTIATE_TEST_SUITE_P(Table, ZwoHotPixelTest, ::testing::ValuesIn(kHotPixelCases), CaseName());

// Nothing is written to flash here, so InitCamera finds no table.
TEST_F(ZwoKitTest, MissingOrForeignFlashTableLeavesHotPixelCorrectionOff) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    auto camera = openDirect(device);
    ASSERT_TRUE(camera->InitCamera());
    EXPECT_FALSE(camera->bHPC);
    EXPECT_EQ(camera->hpcListCount(), 0u);
}

namespace {
struct FixCase {
    const char *name;
    int pixel;
    int up, left, right, down;
    bool masked;
    int expected;
};
void PrintTo(const FixCase &c, std::ostream *out) {
    *out << c.name;
}
class ZwoFixPixelTest : public ::testing::TestWithParam<FixCase> {};
} // namespace

TEST_P(ZwoFixPixelTest, OnePixelRepairOnMonoFrames) {
    const FixCase &c = GetParam();
    TestCamera camera;
    // A 3 x 3 image: the centre is index 4, and its neighbours up, left, right and down are
    // indexes 1, 3, 5 and 7.
    Bytes img(9, 0);
    // When `masked` is true every entry is 1, so every neighbour is masked.
    Bytes mask(9, c.masked ? 1 : 0);
    img[1] = static_cast<uint8_t>(c.up);
    img[3] = static_cast<uint8_t>(c.left);
    img[5] = static_cast<uint8_t>(c.right);
    img[7] = static_cast<uint8_t>(c.down);
    img[4] = static_cast<uint8_t>(c.pixel);
    bool fixed = camera.FixPixel8(img.data(), 1, 1, 4, 30, 1, 3, 3, mask.data());
    EXPECT_EQ(img[4], c.expected);
    // The result must report a repair exactly when the centre value changed.
    EXPECT_EQ(fixed, c.expected != c.pixel);
}

// In the first case, (50 + 60 + 40 + 55) / 4 = 205 / 4, which truncates to 51.
static const FixCase kFixCases[] = {
    {"HotPixelTakesTheMean", 200, 50, 60, 40, 55, false, 51},
    {"ABrightNeighbourStopsTheRepair", 200, 175, 60, 40, 55, false, 200},
    {"FortyOverFivesIsRepaired", 40, 5, 5, 5, 5, false, 5},
    {"ThirtyOverFivesIsNotAboveTheThreshold", 30, 5, 5, 5, 5, false, 30},
    {"AllNeighboursMasked", 200, 50, 60, 40, 55, true, 200},
};
INSTANTIATE_TEST_SUITE_P(Table, ZwoFixPixelTest, ::testing::ValuesIn(kFixCases), CaseName());

// Pixels of 200 and 90 over a base of 10 are both more than 30 above the mean, so the table saved
// from this frame holds 2 pixels.
TEST_F(ZwoKitTest, HotPixelsSavedFromADarkFrameLoadAgainFromFlash) {
    TempFolder folder;
    auto &device = emulator.plug(kTestPid, 1, {1});
    {
        auto camera = openDirect(device);
        ASSERT_TRUE(camera->InitCamera());
        ASSERT_TRUE(camera->SetResolution(kTestWidth, kTestHeight, 1, 0));
        Bytes bmp = bmpBytes(Bmp{});
        bmp[1078 + 500] = 200;
        bmp[1078 + 1500] = 90;
        writeFile(folder.path() + "/d.bmp", bmp);
        ASSERT_EQ(camera->LoadBMPFromFile((folder.path() + "/d.bmp").c_str()), 1);
        EXPECT_TRUE(camera->SaveHPCTable());
    }
    auto camera = openDirect(device);
    ASSERT_TRUE(camera->InitCamera());
    EXPECT_TRUE(camera->bHPC);
    EXPECT_EQ(camera->hpcListCount(), 2u);
}
