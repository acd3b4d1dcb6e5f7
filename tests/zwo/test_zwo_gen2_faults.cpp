// The second-generation working thread under faults, long exposures through register 11, the maker's
// table file missing or malformed, and changes of geometry while a capture runs.

#include "Gen2TestSupport.h"
#include <climits>

#include <filesystem>
#include <fstream>
#include <future>

namespace {
// A 320 by 240 RAW8 frame at bin 1 takes kBytes = 76,800 bytes, the size of every video buffer
// read in this file.
constexpr int kW = 320, kH = 240;
constexpr size_t kBytes = static_cast<size_t>(kW) * kH;
const Gen2ModelCase kAsi290MC{"ASI290MC", 0x290A, 1936, 1096, true, false};

// startVideo must run before videoFrame: it sets id, and its 320 by 240 RAW8 format makes buffer
// exactly one frame long.
class Gen2VideoTest : public ZwoGen2Test {
protected:
    void startVideo(int productId) {
        id = openModel(productId);
        ASSERT_EQ(ASISetROIFormat(id, kW, kH, 1, ASI_FMT_RAW8), ASI_OK);
        ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    }
    int videoFrame(int waitMs = frameWaitMs()) { return ASIGetVideoData(id, buffer.data(), kBytes, waitMs); }
    int id = -1;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kBytes);
};
} // namespace

TEST_F(Gen2VideoTest, FramesWithAWrongClosingCountAreDroppedAndCounted) {
    startVideo(0x290A);
    ASSERT_EQ(videoFrame(), ASI_OK);
    // From here the emulated camera sends three frames whose closing count is wrong, and the test
    // polls the dropped-frame counter until it reaches 3.
    emulator.with(*plugged, [&](auto &) { personality->badCounts = 3; });
    int dropped = 0;
    EXPECT_TRUE(eventually([&] {
        ASIGetDroppedFrames(id, &dropped);
        return dropped >= 3;
    })) << dropped;
    ASSERT_EQ(videoFrame(), ASI_OK) << "good frames flow again";
    // 2 * kW is 640, the first byte two rows down in a frame 320 bytes wide.
    EXPECT_EQ(buffer[0], buffer[2 * kW]) << "marker bytes repaired from two rows in";
}

TEST_F(Gen2VideoTest, FourEmptyReadsResetTheDeviceAndRestartStreaming) {
    // Synchronous reads, transfer sets, and both; the sensor's standby value.
    for (auto [pid, standby] : {std::pair{0x290A, 1}, {0x226A, 1}, {0x178C, 7}, {0x290D, 1}}) {
        SCOPED_TRACE(pid);
        startVideo(pid);
        ASSERT_EQ(videoFrame(), ASI_OK);
        ASSERT_TRUE(resetAfterEmptyReads());
        ASSERT_EQ(videoFrame(), ASI_OK);
        // Register 0 reads 0x21 while streaming and 0x31 in standby, so this poll waits until the
        // restart has reached the camera.
        EXPECT_TRUE(eventually([&] { return camReg(0) == 0x21; })) << "streaming again";
        ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
        EXPECT_EQ(camReg(0), 0x31) << "standby after the run";
        EXPECT_EQ(cmos(0x3000), standby);
    }
}

TEST_F(Gen2VideoTest, ShortFramesWithAutoBandwidthLowerTheBandwidthByFour) {
    // The lowering happens only within 20 s of the run's start and 5 s of the last burst: a slow scale
    // keeps a busy machine inside those windows.
    ASISetTimeScale(0.5);
    startVideo(0x226A);
    long before = 0;
    ASI_BOOL isAuto;
    ASSERT_EQ(ASIGetControlValue(id, ASI_BANDWIDTH, &before, &isAuto), ASI_OK);
    ASSERT_EQ(isAuto, ASI_TRUE);
    // Auto bandwidth at 100 is the baseline that the drop is measured from.
    ASSERT_EQ(before, 100);
    const size_t from = logSize();
    const long drop = bandwidthDropOnShortFrames(id, before);
    ASSERT_GT(drop, 0);
    // A drop of 4 or 8 passes and a drop of 6 fails, because each lowering is by four.
    EXPECT_EQ(drop % 4, 0);
    ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
    auto w = writes(from);
    // rfind at position 0 matches only at the start, so this looks for a write whose text begins
    // C19= among those logged since the run began.
    EXPECT_NE(std::find_if(w.begin(), w.end(), [](auto &s) { return s.rfind("C19=", 0) == 0; }), w.end())
        << "a new line length written";
}

TEST_F(ZwoGen2Test, LongExposureIsTimedByRegisterElevenAndReadOnce) {
    ASISetTimeScale(0.2); // the bound on the exposure is device time: keep scheduling delays small beside it
    const int id = openModel(0x290A);
    std::vector<unsigned char> image;
    const uint16_t before = frameCount();
    // 1,500,000 µs is 1,500 ms, the same unit as the emulator's record that the bounds below
    // check.
    ASSERT_EQ(bridgeExposure(id, 1500000, kW, kH, 1, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
    EXPECT_TRUE(isFrameSince(image, before,
                             [&](uint16_t n) { return expected(kAsi290MC, kW, kH, 1, ASI_FMT_RAW8, n); }));
    std::vector<uint64_t> exposures;
    emulator.with(*plugged, [&](auto &) { exposures = personality->longExposuresMs; });
    // Exactly one long exposure in the emulator's record shows that the frame was read once and
    // not retried.
    ASSERT_EQ(exposures.size(), 1u);
    EXPECT_GE(exposures[0], 1390u) << "seven steps of 200 ms";
    EXPECT_LE(exposures[0], 5000u) << "not the whole time-out";
    EXPECT_EQ(camReg(0), 0xF1) << "standby in long-exposure mode";
}

TEST_F(ZwoGen2Test, SingleExposureFailsWhenExposureTimesFailuresPassesASecond) {
    const int id = openModel(0x290A);
    // Every frame the camera sends is now empty, so the 2 s exposure below can only fail.
    emulator.with(*plugged, [](auto &d) { d.emptyFrames = true; });
    std::vector<unsigned char> image;
    EXPECT_EQ(bridgeExposure(id, 2000000, kW, kH, 1, ASI_FMT_RAW8, 0, 0, image), EXP_FAILED);
    std::vector<unsigned char> out(kBytes);
    // After the failure no data is handed out, and the state is back to idle instead of stuck in
    // the failed run.
    EXPECT_NE(ASIGetDataAfterExp(id, out.data(), kBytes), ASI_OK);
    int state = -1;
    ASIGetExpStatus(id, &state);
    EXPECT_EQ(state, EXP_IDLE);
    EXPECT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK) << "the failed run has ended";
    ASIStopExposure(id);
}

// ---- Maker data ----

namespace {
// Each refusal plugs a new 0x226A camera on a fresh port, so the new camera is the last one
// listed, at index n - 1.
class Gen2MakerDataTest : public ZwoGen2Test {
protected:
    void expectInitRefused(const std::string &why) {
        SCOPED_TRACE(why);
        ASISetMakerDataFolder(folder.path().c_str());
        auto &device = emulator.plug(0x226A, 1, {static_cast<uint8_t>(++port)});
        int n = ASIGetNumOfConnectedCameras();
        ASI_CAMERA_PROPERTY p{};
        ASSERT_EQ(ASIGetCameraProperty(&p, n - 1), ASI_OK);
        ASSERT_EQ(ASIOpenCamera(p.CameraID), ASI_OK);
        // The log is cleared after open, so the check below sees only what init sent.
        emulator.clearRequests();
        EXPECT_EQ(ASIInitCamera(p.CameraID), ASI_ERR_GENERAL);
        char text[512] = {};
        ASIGetLastErrorText(p.CameraID, text, sizeof text);
        // The error text must name the table file, whatever was wrong with it.
        EXPECT_NE(std::string(text).find("ZID226UR.regs"), std::string::npos) << text;
        for (const auto &r : emulator.requests())
            EXPECT_NE(r.device, device.serial) << "a request reached the camera";
        ASICloseCamera(p.CameraID);
    }
    void writeTable(std::vector<unsigned char> bytes) {
        std::ofstream(folder.path() + "/ZID226UR.regs", std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<unsigned char> good() {
        std::ifstream in(std::string(ZWO_TEST_DATA) + "/ZID226UR.regs", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    TempFolder folder;
    int port = 0;
};
} // namespace

TEST_F(Gen2MakerDataTest, MissingOrMalformedTableFailsStartUpNamingTheFileBeforeAnyRequest) {
    // Nothing has been written to the temp folder yet, so this first case is the missing file.
    expectInitRefused("missing");
    auto bytes = good();
    // The good table is 38 entries of 4 bytes, 152 bytes in all, and each case below changes its
    // own copy of it.
    ASSERT_EQ(bytes.size(), 38u * 4);
    // Dropping the last 4 bytes leaves 37 entries.
    writeTable(std::vector<unsigned char>(bytes.begin(), bytes.end() - 4));
    expectInitRefused("an entry short");
    auto wrongRow = bytes;
    // The offset is 37 * 4 + 2 = 150, byte 2 of entry 37, which is the last of the 38.
    wrongRow[37 * 4 + 2] ^= 1; // the last entry's value
    writeTable(wrongRow);
    expectInitRefused("a known row differs");
    auto noPause = bytes;
    // Offset 4 is byte 0 of entry 1.
    noPause[4] = 0x00; // the pause entry's register
    writeTable(noPause);
    expectInitRefused("the pause missing");
    auto extraPause = bytes;
    // Offsets 40 and 41 are the first two bytes of entry 10, and setting both to 0xFF puts a pause
    // where none belongs.
    extraPause[10 * 4] = extraPause[10 * 4 + 1] = 0xFF;
    writeTable(extraPause);
    expectInitRefused("a pause out of place");
}

// ---- Geometry during capture ----

TEST_F(ZwoGen2Test, GeometryChangeDuringASingleExposureRestartsItAsASingleExposure) {
    const int id = openModel(0x290A);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1200000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetROIFormat(id, kW, kH, 1, ASI_FMT_RAW8), ASI_OK);
    // The camera holds its frame until the geometry has changed, so the change lands inside the
    // exposure however late a busy machine lets it come.
    emulator.with(*plugged, [](auto &d) { d.frameGate = true; });
    const size_t from = logSize();
    ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
    // The write of 1 to register 11 shows that the exposure has begun, so the geometry change
    // below lands after it.
    ASSERT_TRUE(eventually([&] { return wroteSince(from, "C11=1"); })) << "the exposure runs";
    // The new geometry is 160 by 120 at bin 2 in RAW16, so the image read afterwards is 160 * 120
    // * 2 = 38,400 bytes.
    ASSERT_EQ(ASISetROIFormat(id, 160, 120, 2, ASI_FMT_RAW16), ASI_OK);
    emulator.openFrameGate(*plugged);
    bool sawFailure = false;
    // The restarted exposure must end in success, with no failure state seen on the way.
    ASSERT_EQ(awaitExposure(id, &sawFailure), EXP_SUCCESS);
    EXPECT_FALSE(sawFailure);
    std::vector<unsigned char> image(160 * 120 * 2);
    ASSERT_EQ(ASIGetDataAfterExp(id, image.data(), static_cast<long>(image.size())), ASI_OK);
    // Without sensor binning, the camera reads 160 * 2 = 320 columns and the binning is done in
    // software.
    EXPECT_EQ(camReg16(4), 320u);
    EXPECT_EQ(camReg(10), 0x11);
    EXPECT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK) << "no video left running";
    ASIStopExposure(id);
}

TEST_F(Gen2VideoTest, GeometryChangeDuringVideoKeepsVideoAtTheNewSize) {
    startVideo(0x226A);
    ASSERT_EQ(videoFrame(), ASI_OK);
    // The format changes in mid-run to 160 by 120 at 16 bits, and the next frame read must already
    // have that size.
    ASSERT_EQ(ASISetROIFormat(id, 160, 120, 1, ASI_FMT_RAW16), ASI_OK);
    std::vector<unsigned char> frame16(160 * 120 * 2);
    ASSERT_EQ(ASIGetVideoData(id, frame16.data(), static_cast<long>(frame16.size()), frameWaitMs()), ASI_OK);
    const uint16_t last = frameCount();
    const Gen2ModelCase zid226{"ZID226UR", 0x226A, 1304, 976, true, true};
    bool matched = false;
    // Counts are tried from the camera's latest count downward, because the frame read may be an
    // earlier one than the last sent; count 0 is never tried.
    for (uint16_t count = last; count > 0 && !matched; --count)
        matched = frame16 == expected(zid226, 160, 120, 1, ASI_FMT_RAW16, count);
    EXPECT_TRUE(matched) << "a 16-bit frame of the new size";
}

TEST_F(ZwoGen2Test, AlignmentIsJudgedWithTheNewBinAndSensorBinFlag) {
    const int id = openModel(0x226A);
    // 324 x 2 is a multiple of 8, 324 is not: fine in software, refused for sensor binning.
    ASSERT_EQ(ASISetROIFormat(id, 324, 240, 2, ASI_FMT_RAW8), ASI_OK);
    // With sensor binning the camera would take 324 binned columns, which breaks the multiple-of-8
    // rule, so the flag is refused.
    EXPECT_NE(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    long value = -1;
    ASI_BOOL isAuto;
    ASSERT_EQ(ASIGetControlValue(id, ASI_HARDWARE_BIN, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 0) << "the flag is put back";
    EXPECT_EQ(camReg16(4), 648u) << "the frame stays software-binned";

    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    // With the flag on, 324 at bin 2 is refused with a size error, while 328, which is 41 * 8, is
    // accepted.
    EXPECT_EQ(ASISetROIFormat(id, 324, 240, 2, ASI_FMT_RAW8), ASI_ERR_SIZE);
    EXPECT_EQ(ASISetROIFormat(id, 328, 240, 2, ASI_FMT_RAW8), ASI_OK);
    EXPECT_EQ(camReg16(4), 328u) << "the sensor bins";
    EXPECT_EQ(cmos(0x3006), 0x22);
    EXPECT_EQ(cmos(0x3009), 0x10) << "the 9281 kHz clock";
}

TEST_F(ZwoGen2Test, AFarStartPositionEndsAgainstTheSensorEdgeAtEveryBin) {
    const int id = openModel(0x226A);
    // At bin 2 this ROI covers 640 by 480 sensor pixels, the sizes that the expected positions
    // below subtract.
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 2, ASI_FMT_RAW8), ASI_OK);
    // Times the bin, these positions leave the int range: they must not wrap round to small ones.
    for (const auto &[x, y] : {std::pair{INT_MAX, INT_MAX}, std::pair{INT_MAX / 2 + 1, 3}}) {
        EXPECT_EQ(ASISetStartPos(id, x, y), ASI_OK);
        int gotX = -1, gotY = -1;
        ASSERT_EQ(ASIGetStartPos(id, &gotX, &gotY), ASI_OK);
        // (1304 - 640) / 2 = 332 and (976 - 480) / 2 = 248; y = 3 needs no clamp, because 6 + 480
        // stays inside 976.
        EXPECT_EQ(gotX, (1304 - 640) / 2) << "against the right edge, in binned pixels";
        EXPECT_EQ(gotY, y == 3 ? 3 : (976 - 480) / 2);
    }
}

// ---- Register 25 of the VAR224UV pair ----

TEST_F(ZwoGen2Test, Var224LongExposureModeIsFlaggedInRegisterTwentyFive) {
    const int id = openModel(0x224A);
    // 1,000,000 µs sets the flag and 999,999 µs clears it, so the boundary lies between these two
    // values.
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000000, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg(25), 1);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 999999, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg(25), 0);
    // Register 0 keeps the streaming value 0x21 through both changes.
    EXPECT_EQ(camReg(0), 0x21);
}

TEST_F(ZwoGen2Test, Var224CoolKeepsTheFanAndTheRestOfRegisterTwentyFiveThroughLongExposures) {
    const int id = openModel(0x224B);
    emulator.with(*plugged, [](auto &d) { d.camRegs[25] = 0xA4; }); // fan off and other bits
    std::vector<unsigned char> image;
    const Gen2ModelCase cool{"VAR224UV_Cool", 0x224B, 1304, 976, true, true};
    const uint16_t before = frameCount();
    ASSERT_EQ(bridgeExposure(id, 1200000, kW, kH, 1, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
    // 0xA4 | 1 = 0xA5: bit 0 is added and the other bits of the preset value are kept.
    EXPECT_EQ(camReg(25), 0xA5) << "only the long-exposure bit set";
    EXPECT_EQ(cmos(0x305C), 0x20) << "restored after the wait";
    EXPECT_TRUE(
        isFrameSince(image, before, [&](uint16_t n) { return expected(cool, kW, kH, 1, ASI_FMT_RAW8, n); }));
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 5000, ASI_FALSE), ASI_OK);
    // A short exposure clears bit 0 again, which leaves 0xA4.
    EXPECT_EQ(camReg(25), 0xA4);

    // A register that cannot be read is not written.
    emulator.with(*plugged, [](auto &d) { d.failRequests.insert(0xBC); });
    // Request 0xBC now fails, so the log from here must hold no C25= write, and the register must
    // still read 0xA4.
    const size_t from = logSize();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 2000000, ASI_FALSE), ASI_OK);
    for (const auto &w : writes(from))
        EXPECT_NE(w.rfind("C25=", 0), 0u) << w;
    EXPECT_EQ(camReg(25), 0xA4);
}
