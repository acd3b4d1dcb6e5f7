// The call interface in the bridge's order: listing and stable IDs, property, open, init, controls,
// single exposures and video in every format through the test camera and the emulator.

#include "CameraRegistry.h"
#include "QBTestSupport.h"
#include "ZwoReferencePixels.h"
#include "ZwoTestSupport.h"
#include "models/CameraS252.h"

#include <cstring>
#include <vector>

namespace {

// The frame the emulator sends, with the marker words the working thread clears.
std::vector<uint8_t> rawFrame(int width, int height, int bpp, uint16_t count) {
    // The emulator's frame for this size, depth and frame count.
    std::vector<uint8_t> f = ZwoCameraEmulator::frame(width, height, bpp, count);
    // The first and last four bytes are zeroed, so the expected image matches what the kit
    // delivers.
    memset(f.data(), 0, 4);
    memset(f.data() + f.size() - 4, 0, 4);
    return f;
}

} // namespace

// IDs are not listing indices: a camera keeps its ID while others come and go, and a newcomer
// fills the lowest free ID.
TEST_F(ZwoKitTest, ListsCamerasWithStableIdsAcrossPlugsAndUnplugs) {
    auto &a = emulator.plug(kTestPid, 1, {1});
    auto &b = emulator.plug(kTestPid, 1, {2});
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 2);
    ASI_CAMERA_PROPERTY pa{}, pb{};
    ASSERT_EQ(ASIGetCameraProperty(&pa, 0), ASI_OK);
    ASSERT_EQ(ASIGetCameraProperty(&pb, 1), ASI_OK);
    // At first the IDs follow the listing order.
    EXPECT_EQ(pa.CameraID, 0);
    EXPECT_EQ(pb.CameraID, 1);
    EXPECT_STREQ(pa.Name, "ZWO ASI290MC");

    emulator.unplug(a);
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 1);
    ASSERT_EQ(ASIGetCameraProperty(&pb, 0), ASI_OK);
    EXPECT_EQ(pb.CameraID, 1) << "the remaining camera keeps its ID";

    // The new camera is listed second (index 1) but gets ID 0, the one the unplugged camera freed.
    emulator.plug(kTestPid, 2, {4, 1});
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 2);
    ASI_CAMERA_PROPERTY pc{};
    ASSERT_EQ(ASIGetCameraProperty(&pc, 1), ASI_OK);
    EXPECT_EQ(pc.CameraID, 0) << "a new camera takes the lowest free ID";
    (void)b;
}

// Opening goes by the camera's own device, not by its place in the list, which reenumeration
// changes.
TEST_F(ZwoKitTest, ReenumeratedCameraKeepsItsIdAndOpensItsOwnDevice) {
    auto &a = emulator.plug(kTestPid, 1, {1});
    auto &b = emulator.plug(kTestPid, 1, {2});
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 2);
    emulator.reenumerate(b); // b is now first in the device list
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 2);
    ASI_CAMERA_PROPERTY p{};
    ASSERT_EQ(ASIGetCameraProperty(&p, 1), ASI_OK); // listing order: b, a
    const int idOfA = p.CameraID;
    EXPECT_EQ(idOfA, 0);
    // Open counts on each emulated device show which one ASIOpenCamera reached.
    int opensA = a.opens, opensB = b.opens;
    ASSERT_EQ(ASIOpenCamera(idOfA), ASI_OK);
    EXPECT_EQ(a.opens, opensA + 1) << "the camera at A's path is opened, whatever the list order";
    EXPECT_EQ(b.opens, opensB);
}

// Of 130 plugged devices only 128 are listed: index 127 is the last valid one and 128 is refused.
TEST_F(ZwoKitTest, ListingStopsAt128Cameras) {
    for (int i = 0; i < 130; ++i)
        emulator.plug(kTestPid, 1 + i / 100, {static_cast<uint8_t>(1 + i % 100)});
    EXPECT_EQ(ASIGetNumOfConnectedCameras(), 128);
    ASI_CAMERA_PROPERTY p{};
    EXPECT_EQ(ASIGetCameraProperty(&p, 127), ASI_OK);
    EXPECT_EQ(ASIGetCameraProperty(&p, 128), ASI_ERR_INDEX);
}

TEST_F(ZwoKitTest, PropertyLeavesAnUnopenedCameraClosedAndNamesItsFlashId) {
    auto &dev = emulator.plug(kTestPid, 3, {1, 3});
    // Writes an ID into the emulated flash; the property name must then carry it in parentheses.
    emulator.with(dev, [](auto &d) { memcpy(d.flash.data() + 0x70000, "IDsky1\0\0\0\0", 10); });
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 1);
    ASI_CAMERA_PROPERTY p{};
    ASSERT_EQ(ASIGetCameraProperty(&p, 0), ASI_OK);
    EXPECT_STREQ(p.Name, "ZWO ASI290MC(sky1)");
    EXPECT_EQ(p.MaxWidth, kTestWidth);
    EXPECT_EQ(p.MaxHeight, kTestHeight);
    EXPECT_EQ(p.IsColorCam, ASI_TRUE);
    EXPECT_EQ(p.SupportedBins[0], 1);
    EXPECT_EQ(p.SupportedBins[1], 2);
    // The bin list ends with 0, and the format list, checked below, ends with ASI_FMT_END.
    EXPECT_EQ(p.SupportedBins[2], 0);
    const int formats[] = {ASI_FMT_RAW8, ASI_FMT_RGB24, ASI_FMT_Y8, ASI_FMT_RAW16, ASI_FMT_END};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(p.SupportedVideoFormat[i], formats[i]);
    int count = 0;
    // Reading the property opened the camera only for the read, so controls still answer "not
    // open".
    EXPECT_EQ(ASIGetNumOfControls(p.CameraID, &count), ASI_ERR_NOT_OPEN) << "closed again after the property";
}

// When the device is gone, the property still comes from the model for its product ID, but the
// open then fails.
TEST_F(ZwoKitTest, PropertyComesFromTheModelWhenTheOpenFails) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 1);
    emulator.unplug(device); // gone before the property is read
    ASI_CAMERA_PROPERTY p{};
    ASSERT_EQ(ASIGetCameraProperty(&p, 0), ASI_OK);
    EXPECT_STREQ(p.Name, "ZWO ASI290MC");
    EXPECT_EQ(p.MaxWidth, kTestWidth);
    EXPECT_EQ(ASIOpenCamera(p.CameraID), ASI_ERR_OPEN_FAILED);
    int state = 0;
    EXPECT_EQ(ASIGetExpStatus(p.CameraID, &state), ASI_ERR_NOT_OPEN) << "a failed open leaves no object";
}

// A failed open of one camera must neither leave an object behind for it nor close another camera
// that is already open.
TEST_F(ZwoKitTest, AFailedOpenAfterReadingAnOpenCamerasPropertyLeavesNothingOpen) {
    emulator.plug(kTestPid, 1, {1});
    auto &gone = emulator.plug(kTestPid, 1, {2});
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 2);
    ASI_CAMERA_PROPERTY first{}, second{};
    ASSERT_EQ(ASIGetCameraProperty(&first, 0), ASI_OK);
    ASSERT_EQ(ASIGetCameraProperty(&second, 1), ASI_OK);
    ASSERT_EQ(ASIOpenCamera(first.CameraID), ASI_OK);
    // The property of a camera that is open already, then a real open that fails.
    ASSERT_EQ(ASIGetCameraProperty(&first, 0), ASI_OK);
    emulator.unplug(gone);
    // The unplugged second camera fails to open; the first stays open, as its ASI_OK status shows.
    EXPECT_EQ(ASIOpenCamera(second.CameraID), ASI_ERR_OPEN_FAILED);
    int state = 0;
    EXPECT_EQ(ASIGetExpStatus(second.CameraID, &state), ASI_ERR_NOT_OPEN);
    EXPECT_EQ(ASIGetExpStatus(first.CameraID, &state), ASI_OK);
    ASICloseCamera(first.CameraID);
}

// A product ID that is listed but has no class gives ASI_ERR_GENERAL for both the property and the
// open.
TEST_F(ZwoKitTest, UnknownProductIdOpensAsGeneralError) {
    emulator.plug(0x252A, 1, {1});
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 1);
    zwo::registerCameraClass(0x252A, {}); // a listed model without a class
    ASI_CAMERA_PROPERTY p{};
    EXPECT_EQ(ASIGetCameraProperty(&p, 0), ASI_ERR_GENERAL);
    EXPECT_EQ(ASIOpenCamera(0), ASI_ERR_GENERAL);
    // Puts the S252 class back for 0x252A.
    zwo::registerCameraClass(0x252A, [] { return new CCameraS252MM(); });
}

// An ID out of range, negative or past the listed cameras, gives ASI_ERR_ID; a listed camera that
// is closed gives ASI_ERR_NOT_OPEN.
TEST_F(ZwoKitTest, BadIdsAndClosedCamerasAnswerWithTheirCodes) {
    int id = plugAndList();
    int count = 0;
    EXPECT_EQ(ASIGetNumOfControls(-1, &count), ASI_ERR_ID);
    EXPECT_EQ(ASIGetNumOfControls(5, &count), ASI_ERR_ID);
    EXPECT_EQ(ASIGetNumOfControls(id, &count), ASI_ERR_NOT_OPEN);
    // Closing a camera that is not open still answers ASI_OK.
    EXPECT_EQ(ASICloseCamera(id), ASI_OK);
    openAndInit(id);
    // Format 4 is refused with ASI_ERR_FORMAT, and a 200 x 24 region with ASI_ERR_SIZE.
    EXPECT_EQ(ASISetROIFormat(id, 32, 24, 1, 4), ASI_ERR_FORMAT);
    EXPECT_EQ(ASISetROIFormat(id, 200, 24, 1, 0), ASI_ERR_SIZE);
    std::vector<unsigned char> buffer(kTestWidth * kTestHeight);
    EXPECT_EQ(ASIGetVideoData(id, buffer.data(), static_cast<long>(buffer.size()) - 1, 0), ASI_ERR_BUFFER)
        << "the refused size leaves the full-frame byte size in force";
    ASI_CONTROL_INFO info{};
    EXPECT_EQ(ASIGetControlInfo(id, 0, &info), ASI_ERR_CONTROL) << "no list built yet";
}

// One capture case: the image format, the bin, the flip (bit 0 horizontal, bit 1 vertical), mono
// or Bayer binning, and whether frames are read asynchronously.
struct CaptureCase {
    const char *name;
    int format;
    int bin;
    int flip;
    bool monoBin;
    bool async;
};
void PrintTo(const CaptureCase &c, std::ostream *out) {
    *out << c.name;
}

class ZwoCaptureTest : public ZwoKitTest, public ::testing::WithParamInterface<CaptureCase> {};

// What the test camera makes of the emulator's frame: flips (after binning), the kit's bins, debayer.
static std::vector<uint8_t> expectedImage(const CaptureCase &c, const std::vector<uint8_t> &raw) {
    const int w = kTestWidth / c.bin, h = kTestHeight / c.bin;
    const bool is16 = c.format == ASI_FMT_RAW16;
    std::vector<uint8_t> img = raw;
    auto *img16 = reinterpret_cast<uint16_t *>(img.data());
    if (c.bin > 1) {
        // Reference bins, written from the definitions.
        std::vector<uint8_t> out(static_cast<size_t>(w) * h * (is16 ? 2 : 1));
        auto *out16 = reinterpret_cast<uint16_t *>(out.data());
        // The input row stride is always the full sensor width.
        const int L = kTestWidth;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                unsigned sum = 0, n = 0;
                for (int m = 0; m < 2; ++m)
                    for (int l = 0; l < 2; ++l) {
                        int col, row;
                        if (c.monoBin) {
                            col = 2 * x + l;
                            row = 2 * y + m;
                        } else {
                            // (h - 1) & ~1 is the first index of the last pair. For example, with
                            // w = 4, x = 1 takes columns 3 and 5, while the last pair, x = 2 and
                            // 3, takes columns 4, 6 and 5, 7, staying inside the 8 input columns.
                            bool last = y >= ((h - 1) & ~1) || x >= ((w - 1) & ~1);
                            col = (x / 2) * 4 + (x % 2) * (last ? 1 : 3) + 2 * l;
                            row = (y / 2) * 4 + (y % 2) * (last ? 1 : 3) + 2 * m;
                        }
                        size_t i = static_cast<size_t>(row) * L + col;
                        sum += is16 ? img16[i] : img[i];
                        ++n;
                    }
                size_t o = static_cast<size_t>(y) * w + x;
                bool last = !c.monoBin && (y >= ((h - 1) & ~1) || x >= ((w - 1) & ~1));
                // 16-bit bins average with truncation; 8-bit bins sum, limited to 255.
                if (is16)
                    out16[o] = static_cast<uint16_t>(sum / 4);
                else // the last row and column pairs average, then scale back: the remainder is lost
                    out[o] = static_cast<uint8_t>(std::min(last ? sum / n * 4 : sum, 255u));
            }
        img = out;
    }
    const int p = is16 ? 2 : 1;
    std::vector<uint8_t> flipped = img;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The flips work on the binned image, sample by sample, p bytes per pixel.
            int sx = (c.flip & 1) ? w - 1 - x : x, sy = (c.flip & 2) ? h - 1 - y : y;
            memcpy(&flipped[(static_cast<size_t>(y) * w + x) * p],
                   &img[(static_cast<size_t>(sy) * w + sx) * p], static_cast<size_t>(p));
        }
    // Raw formats are delivered flipped but not debayered.
    if (c.format == ASI_FMT_RAW8 || c.format == ASI_FMT_RAW16)
        return flipped;
    // The test camera's mosaic is R G / G B; the flips move its phase.
    return zworef::debayer(flipped, w, h, 0, c.format == ASI_FMT_RGB24, (c.flip & 2) != 0, (c.flip & 1) != 0);
}

TEST_P(ZwoCaptureTest, SingleExposureAndVideoDeliverTheEmulatorsPattern) {
    const CaptureCase &c = GetParam();
    TestReadMode mode(c.async);
    int id = plugAndList();
    openAndInit(id);
    // No dark frame is subtracted from the emulator's pattern.
    EXPECT_EQ(ASIClearDarkFrame(id), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_FLIP, c.flip, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_MONO_BIN, c.monoBin, ASI_FALSE), ASI_OK);
    // A gamma of 50 gives the identity tables, so the pattern passes through unchanged.
    ASSERT_EQ(ASISetControlValue(id, ASI_GAMMA, 50, ASI_FALSE), ASI_OK);
    const int w = kTestWidth / c.bin, h = kTestHeight / c.bin;
    ASSERT_EQ(ASISetROIFormat(id, w, h, c.bin, c.format), ASI_OK);
    const int bpp = c.format == ASI_FMT_RAW16 ? 2 : 1;
    // Bytes per frame: 3 per pixel for RGB24, 2 for RAW16, 1 otherwise.
    const size_t size = static_cast<size_t>(w) * h * (c.format == ASI_FMT_RGB24 ? 3 : bpp);

    ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
    int state = EXP_WORKING;
    // The status is polled until it leaves EXP_WORKING; it must then be success.
    ASSERT_TRUE(eventually([&] { return ASIGetExpStatus(id, &state) == ASI_OK && state != EXP_WORKING; }));
    ASSERT_EQ(state, EXP_SUCCESS);
    std::vector<uint8_t> image(size);
    ASSERT_EQ(ASIGetDataAfterExp(id, image.data(), static_cast<long>(size)), ASI_OK);
    // The single exposure is the emulator's first frame, count 1.
    EXPECT_EQ(image, expectedImage(c, rawFrame(kTestWidth, kTestHeight, bpp, 1)));
    ASSERT_EQ(ASIGetExpStatus(id, &state), ASI_OK);
    // After the data has been read, the status returns to idle.
    EXPECT_EQ(state, EXP_IDLE);

    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    ASSERT_EQ(ASIGetVideoData(id, image.data(), static_cast<long>(size), frameWaitMs()), ASI_OK);
    // Frames are counted on from the single exposure; the first video frame is frame 2.
    EXPECT_EQ(image, expectedImage(c, rawFrame(kTestWidth, kTestHeight, bpp, 2)));
    EXPECT_EQ(ASIStopVideoCapture(id), ASI_OK);
}

// A hand-made colour frame: every red site 200, green 100, blue 50 (red at the top left). Through
// the kit it must come out as those channels (blue, green, red bytes) and as their luminance,
// 0.257 R + 0.504 G + 0.098 B = 106, whatever the flip; the rows the frame's marker words touch
// are left out.
TEST_F(ZwoKitTest, AHandMadeMosaicComesOutAsItsChannelsAndTheirLuminance) {
    int id = plugAndList();
    // Replaces the emulator's frame source for this device only; the size comes from the emulated
    // camera registers.
    emulator.with(*plugged, [](ZwoCameraEmulator::Device &d) {
        d.frameSource = [](ZwoCameraEmulator::Device &device) {
            // The emulator's own frame for its marker words, the mosaic between them.
            std::vector<uint8_t> frame = ZwoCameraEmulator::frame(device.camRegs[1], device.camRegs[2], 1,
                                                                  static_cast<uint16_t>(device.frameCount));
            // Indices 4 to size - 5 get the mosaic: red on even rows and even columns, blue on odd
            // rows and odd columns, green elsewhere.
            for (int y = 0; y < kTestHeight; ++y)
                for (int x = 0; x < kTestWidth; ++x)
                    if (const size_t i = static_cast<size_t>(y) * kTestWidth + x;
                        i >= 4 && i + 4 < frame.size())
                        frame[i] = (y % 2 == 0 && x % 2 == 0) ? 200 : (y % 2 == 1 && x % 2 == 1) ? 50 : 100;
            return frame;
        };
    });
    openAndInit(id);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_GAMMA, 50, ASI_FALSE), ASI_OK);
    // Flip 0 and both flips: whatever the phase of the mosaic, constant channels give the same
    // output.
    for (int flip : {0, 3}) {
        for (int format : {ASI_FMT_RGB24, ASI_FMT_Y8}) {
            SCOPED_TRACE(testing::Message() << "flip " << flip << " format " << format);
            ASSERT_EQ(ASISetControlValue(id, ASI_FLIP, flip, ASI_FALSE), ASI_OK);
            ASSERT_EQ(ASISetROIFormat(id, kTestWidth, kTestHeight, 1, format), ASI_OK);
            const int channels = format == ASI_FMT_RGB24 ? 3 : 1;
            std::vector<uint8_t> image(static_cast<size_t>(kTestWidth) * kTestHeight * channels);
            ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
            int state = EXP_WORKING;
            ASSERT_TRUE(
                eventually([&] { return ASIGetExpStatus(id, &state) == ASI_OK && state != EXP_WORKING; }));
            ASSERT_EQ(state, EXP_SUCCESS);
            ASSERT_EQ(ASIGetDataAfterExp(id, image.data(), static_cast<long>(image.size())), ASI_OK);
            const std::vector<uint8_t> expected =
                format == ASI_FMT_RGB24 ? std::vector<uint8_t>{50, 100, 200} : std::vector<uint8_t>{106};
            for (int y = 3; y < kTestHeight - 3; ++y)
                for (int x = 0; x < kTestWidth; ++x)
                    for (int k = 0; k < channels; ++k)
                        ASSERT_EQ(image[(static_cast<size_t>(y) * kTestWidth + x) * channels + k],
                                  expected[k])
                            << x << "," << y << " channel " << k;
        }
    }
}

// Every format, the flips, and both kinds of 2 x 2 binning. Raw8Sync is the only case read
// synchronously.
static const CaptureCase kCaptureCases[] = {
    {"Raw8", ASI_FMT_RAW8, 1, 0, false, true},
    {"Raw16", ASI_FMT_RAW16, 1, 0, false, true},
    {"Raw8Sync", ASI_FMT_RAW8, 1, 0, false, false},
    {"Y8", ASI_FMT_Y8, 1, 0, false, true},
    {"Rgb24", ASI_FMT_RGB24, 1, 0, false, true},
    {"Raw8FlipBoth", ASI_FMT_RAW8, 1, 3, false, true},
    {"Rgb24FlipHorizontal", ASI_FMT_RGB24, 1, 1, false, true},
    {"Y8FlipVertical", ASI_FMT_Y8, 1, 2, false, true},
    {"Raw8BayerBin2", ASI_FMT_RAW8, 2, 0, false, true},
    {"Raw16BayerBin2", ASI_FMT_RAW16, 2, 0, false, true},
    {"Raw8MonoBin2", ASI_FMT_RAW8, 2, 0, true, true},
    {"Rgb24BayerBin2FlipBoth", ASI_FMT_RGB24, 2, 3, false, true},
};
INSTANTIATE_TEST_SUITE_P(Formats, ZwoCaptureTest, ::testing::ValuesIn(kCaptureCases), CaseName());

TEST_F(ZwoKitTest, CallsTheApplicationDoesNotMake) {
    int ids[38] = {};
    // A null pointer returns the count alone; with a buffer the 38 IDs are also filled in.
    EXPECT_EQ(ASIGetProductIDs(nullptr), 38);
    EXPECT_EQ(ASIGetProductIDs(ids), 38);
    EXPECT_EQ(ids[0], 0x130A);
    EXPECT_EQ(ids[37], 0x299B);
    EXPECT_STREQ(ASIGetSDKVersion(), "1, 13, 0, 9");

    int id = plugAndList();
    openAndInit(id);
    // A 16 x 12 region at bin 2 in RAW16, then a start position in binned pixels.
    ASSERT_EQ(ASISetROIFormat(id, 16, 12, 2, ASI_FMT_RAW16), ASI_OK);
    ASSERT_EQ(ASISetStartPos(id, 4, 6), ASI_OK);
    int w = 0, h = 0, bin = 0, format = -1, x = -1, y = -1;
    ASSERT_EQ(ASIGetROIFormat(id, &w, &h, &bin, &format), ASI_OK);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 12);
    EXPECT_EQ(bin, 2);
    EXPECT_EQ(format, ASI_FMT_RAW16);
    ASSERT_EQ(ASIGetStartPos(id, &x, &y), ASI_OK);
    EXPECT_EQ(x, 4) << "binned pixels";
    EXPECT_EQ(y, 6);
    // Setting the region again with another format must change the format that is reported.
    ASSERT_EQ(ASISetROIFormat(id, 16, 12, 1, ASI_FMT_Y8), ASI_OK);
    ASIGetROIFormat(id, &w, &h, &bin, &format);
    EXPECT_EQ(format, ASI_FMT_Y8);

    int a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(ASIGetGainOffset(id, &a, &b, &c, &d), ASI_OK);
    // Only the sum is checked, so the order of the four values is left open.
    EXPECT_EQ(a + b + c + d, 10 + 20 + 30 + 40);

    const unsigned char newId[8] = {'o', 'b', 's', '1'};
    unsigned char readId[8] = {};
    EXPECT_EQ(ASIGetCameraID(id, readId), ASI_ERR_GENERAL) << "an empty flash holds no ID";
    ASSERT_EQ(ASISetCameraID(id, newId), ASI_OK);
    ASSERT_EQ(ASIGetCameraID(id, readId), ASI_OK);
    // All 8 bytes are compared, so the zero bytes after the four letters must come back too.
    EXPECT_EQ(memcmp(readId, newId, 8), 0);

    // The request log is emptied, so only the two pulse-guide requests remain in it.
    emulator.clearRequests();
    EXPECT_EQ(ASIPulseGuideOn(id, 1), ASI_OK);
    EXPECT_EQ(ASIPulseGuideOff(id, 1), ASI_OK);
    auto log = emulator.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request, 0xB0);
    // Turning the pulse guide on and then off each sends exactly one request, with codes 0xB0 and
    // 0xB1.
    EXPECT_EQ(log[1].request, 0xB1);

    // The buffer starts as "x", so an empty answer shows the call wrote into it.
    char text[64] = "x";
    EXPECT_EQ(ASIGetLastErrorText(id, text, sizeof text), ASI_OK);
    EXPECT_STREQ(text, "");
}
