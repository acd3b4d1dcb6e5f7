// The RIR1600 family, the ASI252MM and the ASI299MC under faults: lost and empty frames, the bandwidth
// lowered after a burst, two cameras of one model on different hosts, sensor binning the ASI299MC cannot
// do, changes of geometry and mode while a capture runs, and the makers' tables missing or malformed.

#include "QBTestSupport.h"
#include "TimedTestSupport.h"

#include "models/CameraS1600.h"
#include "models/CameraS252.h"

#include <fstream>
#include <map>

namespace {
// Drives emulated cameras through the call interface under injected faults and changes made
// mid-capture, and checks the sensor-table parser against spoiled tables. TimedFaultTest builds on
// ZwoTimedTest: startVideo opens a model, sets a kW×kH RAW8 region and starts video, and
// videoFrame then reads into the shared frame buffer sized for that region, so videoFrame must
// follow startVideo. Faults are armed through emulator.with on the plugged device, setting device
// fields or the personality before the capture begins. TimedChangeTest applies each RunningChange
// both during video and during a gated single exposure. MakersTableTest round-trips a table from
// the test data folder through bytesOf before and after spoiling it.
constexpr int kW = 320, kH = 240;
const Gen2ModelCase kRirMM{"RIR1600MM", 0x1602, 4656, 3520, false, true};
// Pattern description passed to expected() when the 0x299B frames are checked in the
// hardware-binning test.
const Gen2ModelCase kAsi299{"ASI299MC", 0x299B, 3704, 2778, true, false};

class TimedFaultTest : public ZwoTimedTest {
protected:
    // Leaves id holding the open camera. A failed ASSERT here returns only from this helper, not
    // from the calling test.
    void startVideo(int productId, int bin = 1) {
        id = openModel(productId);
        ASSERT_EQ(ASISetROIFormat(id, kW, kH, bin, ASI_FMT_RAW8), ASI_OK);
        ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    }
    // Returns the call's status. The size passed is frame.size(), which fits only the kW×kH RAW8
    // region, so the change tests read into their own buffer once the geometry changes.
    int videoFrame(std::vector<unsigned char> &frame) {
        return ASIGetVideoData(id, frame.data(), static_cast<long>(frame.size()), frameWaitMs());
    }
    // Stays -1 until openModel or startVideo stores a camera.
    int id = -1;
    // 320 × 240 = 76800 bytes, one byte per pixel, as RAW8 at bin 1 delivers.
    std::vector<unsigned char> frame = std::vector<unsigned char>(static_cast<size_t>(kW) * kH);
};
} // namespace

// Each case names the exposure state expected after a single lost frame: failure for 0x1602,
// success after a retry for the other two.
TEST_F(TimedFaultTest, LostFrameLimitOfASingleSecondExposure) {
    struct Case {
        int productId;
        int state;
    };
    // One lost frame in a 1 s exposure: the RIR1600 gives up, the others try again.
    for (Case c : {Case{0x1602, EXP_FAILED}, Case{0x252A, EXP_SUCCESS}, Case{0x299B, EXP_SUCCESS}}) {
        SCOPED_TRACE(c.productId);
        id = openModel(c.productId);
        // 1 s exposure, so the exposure path rather than a short frame is what meets the lost
        // frame.
        ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000000, ASI_FALSE), ASI_OK);
        ASSERT_EQ(ASISetROIFormat(id, kW, kH, 1, ASI_FMT_RAW8), ASI_OK);
        // Armed before ASIStartExposure, so the lost frame falls inside this exposure.
        emulator.with(*plugged, [&](auto &) { personality->badCounts = 1; });
        ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
        EXPECT_EQ(awaitExposure(id), c.state);
        // Stopped and closed whatever the outcome, so the next case opens a fresh camera.
        ASSERT_EQ(ASIStopExposure(id), ASI_OK);
        ASSERT_EQ(ASICloseCamera(id), ASI_OK);
    }
}

// Counts how many long exposures each model attempts when every read comes back empty.
TEST_F(TimedFaultTest, EmptyReadOfALongSingleExposure) {
    struct Case {
        int productId;
        size_t exposures;
    };
    // A 1 s long exposure that reads nothing: the RIR1600 fails at once, the ASI252MM exposes again and
    // fails when the second read brings nothing either.
    for (Case c : {Case{0x1602, 1}, Case{0x252A, 2}}) {
        SCOPED_TRACE(c.productId);
        id = openModel(c.productId);
        ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000000, ASI_FALSE), ASI_OK);
        ASSERT_EQ(ASISetROIFormat(id, kW, kH, 1, ASI_FMT_RAW8), ASI_OK);
        // From here on, every frame read from this device brings no data.
        emulator.with(*plugged, [](auto &d) { d.emptyFrames = true; });
        ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
        EXPECT_EQ(awaitExposure(id), EXP_FAILED);
        // longExposuresMs gains one entry per long exposure the personality held, so its size is
        // the number of attempts: 1 for 0x1602 and 2 for 0x252A.
        std::vector<uint64_t> held;
        emulator.with(*plugged, [&](auto &) { held = personality->longExposuresMs; });
        EXPECT_EQ(held.size(), c.exposures);
        // Return value ignored: the exposure has already failed and only needs clearing before
        // close.
        ASIStopExposure(id);
        ASSERT_EQ(ASICloseCamera(id), ASI_OK);
    }
}

// For each model, a good frame first proves the stream runs, then the emptied reads force a reset
// and one more frame must still arrive.
TEST_F(TimedFaultTest, FourEmptyReadsResetTheDeviceAndStreamingResumes) {
    for (int pid : {0x1602, 0x299B}) {
        SCOPED_TRACE(pid);
        startVideo(pid);
        ASSERT_EQ(videoFrame(frame), ASI_OK);
        ASSERT_TRUE(resetAfterEmptyReads());
        ASSERT_EQ(videoFrame(frame), ASI_OK);
        ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
        ASSERT_EQ(ASICloseCamera(id), ASI_OK);
    }
    // Read after both rounds. At least two wake sequences means the wake ran again after the
    // reset, not only at the first start.
    int wakes = 0;
    emulator.with(*plugged, [&](auto &) { wakes = rir->sequences["wake"]; });
    EXPECT_GE(wakes, 2) << "the RIR1600 woken again after the reset";
}

TEST_F(TimedFaultTest, ShortFramesWithAutoBandwidthLowerItByFour) {
    // The lowering happens only within 20 s of the run's start and 5 s of the last burst: a slow scale
    // keeps a busy machine inside those windows.
    ASISetTimeScale(0.5);
    startVideo(0x1602);
    long before = 0;
    ASI_BOOL isAuto;
    // The control must start on auto at 100, so the drop measured below comes from the auto logic
    // alone.
    ASSERT_EQ(ASIGetControlValue(id, ASI_BANDWIDTH, &before, &isAuto), ASI_OK);
    ASSERT_EQ(isAuto, ASI_TRUE);
    ASSERT_EQ(before, 100);
    // The helper provokes short frames and returns how far the bandwidth fell from its starting
    // value. It must be positive and a multiple of 4, for example 4 or 8.
    const long drop = bandwidthDropOnShortFrames(id, before);
    ASSERT_GT(drop, 0);
    EXPECT_EQ(drop % 4, 0);
    ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
}

TEST_F(TimedFaultTest, TwoCamerasOfOneModelKeepTheirOwnLineLengthAndThreshold) {
    // Both cameras use product 0x1602 and differ only in the second argument, the host link, so
    // any difference in their registers comes from the link.
    const int usb2 = openModel(0x1602, false);
    // Taken right after each open, before the next open can repoint plugged.
    auto &usb2Device = *plugged;
    const int usb3 = openModel(0x1602, true);
    auto &usb3Device = *plugged;
    auto line = [&](ZwoCameraEmulator::Device &device) {
        unsigned v = 0;
        // Line length is the 16-bit value held low byte in register 19 and high byte in register
        // 20. For example, 4724 = 0x1274 gives 0x74 in register 19 and 0x12 in register 20.
        emulator.with(device, [&](auto &d) { v = d.camRegs[19] | d.camRegs[20] << 8; });
        return v;
    };
    auto mode = [&](ZwoCameraEmulator::Device &device) {
        unsigned v = 0;
        emulator.with(device, [&](auto &d) { v = d.camRegs[0]; });
        return v;
    };
    // Two rounds. The second starts from the 10 ms exposure left by the first, so each camera must
    // recompute its registers from its own settings, not keep those of the other.
    for (int round = 0; round < 2; ++round) {
        for (int cam : {usb2, usb3}) {
            // Same full-frame region, 80 % bandwidth and 2 s exposure on both cameras.
            ASSERT_EQ(ASISetROIFormat(cam, 4656, 3520, 1, ASI_FMT_RAW8), ASI_OK);
            ASSERT_EQ(ASISetControlValue(cam, ASI_BANDWIDTH, 80, ASI_FALSE), ASI_OK);
            ASSERT_EQ(ASISetControlValue(cam, ASI_EXPOSURE, 2000000, ASI_FALSE), ASI_OK);
        }
        EXPECT_EQ(line(usb2Device), 4724u) << "80 % of a USB 2 link";
        EXPECT_EQ(line(usb3Device), 680u) << "the least line length on USB 3";
        EXPECT_EQ(mode(usb3Device), 0xA1u) << "2 s is long on a USB 3 host";
        EXPECT_NE(mode(usb2Device), 0xA1u) << "and short on a USB 2 host";
        // Back to a short exposure, so the next round moves both cameras from short to long again.
        ASSERT_EQ(ASISetControlValue(usb2, ASI_EXPOSURE, 10000, ASI_FALSE), ASI_OK);
        ASSERT_EQ(ASISetControlValue(usb3, ASI_EXPOSURE, 10000, ASI_FALSE), ASI_OK);
    }
}

TEST_F(TimedFaultTest, Asi299WithHardwareBinningDeliversSoftwareBinnedFrames) {
    id = openModel(0x299B);
    // Sensor binning is requested before any region is set. The model cannot do it, yet the value
    // reads back as stored.
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    long value = 0;
    ASI_BOOL isAuto;
    ASSERT_EQ(ASIGetControlValue(id, ASI_HARDWARE_BIN, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 1) << "the wish is kept";
    // Bins 2 and 3 have to be done in software, so the camera is asked for the full unbinned
    // width. For bin 2 the sent columns are 160 × 2 = 320.
    for (int bin : {2, 3}) {
        SCOPED_TRACE(bin);
        std::vector<unsigned char> image;
        const uint16_t before = frameCount();
        ASSERT_EQ(bridgeExposure(id, 5000, 160, 120, bin, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
        EXPECT_EQ(camReg16(4), 160u * bin) << "the sensor sends the whole region";
        EXPECT_TRUE(isFrameSince(
            image, before, [&](uint16_t n) { return expected(kAsi299, 160, 120, bin, ASI_FMT_RAW8, n); }));
    }
    // Opens a second camera of another model. Its refusal of the same control shows the switch is
    // offered per model.
    EXPECT_EQ(ASISetControlValue(openModel(0x252A), ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_ERR_GENERAL)
        << "the ASI252MM has no such switch";
}

TEST_F(TimedFaultTest, Rir1600JudgesAlignmentWithTheNewBinAndSensorBinning) {
    id = openModel(0x1602);
    // 324 columns: a multiple of 8 only when the sensor does not bin them.
    ASSERT_EQ(ASISetROIFormat(id, 324, 240, 2, ASI_FMT_RAW8), ASI_OK);
    // Switching sensor binning on would make the sensor bin the 324 columns, so the switch is
    // refused.
    EXPECT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_ERR_GENERAL);
    long value = -1;
    ASI_BOOL isAuto;
    ASSERT_EQ(ASIGetControlValue(id, ASI_HARDWARE_BIN, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 0) << "the refused switch leaves the flag";
    EXPECT_EQ(sensor16(0x50), 0x8000) << "and the unbinned table";
    // 320 columns fit either way, so the switch is accepted after this region.
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    // With sensor binning now on, 324 at bin 2 is refused, and camera register 4 keeps the 320
    // columns of the region in force.
    EXPECT_EQ(ASISetROIFormat(id, 324, 240, 2, ASI_FMT_RAW8), ASI_ERR_SIZE) << "judged with the new bin";
    EXPECT_EQ(camReg16(4), 320u) << "the region in force stays";
}

// ---- Changes while a capture runs ----

namespace {
// One change applied while a capture runs, with the geometry expected once it has taken effect.
struct RunningChange {
    const char *name;
    int productId;
    int bin; // the region's bin before the change
    // Runs against the open camera. Its ASSERT returns only from the lambda.
    std::function<void(int id)> change;
    // sentColumns is the value camera register 4 must show afterwards. For Rir1600Region, 160
    // columns at software bin 2 give 320.
    int width, height, format, sentColumns; // after the change
};
// Lets gtest print a case by its name.
void PrintTo(const RunningChange &c, std::ostream *out) {
    *out << c.name;
}
class TimedChangeTest : public TimedFaultTest, public testing::WithParamInterface<RunningChange> {};

// The cases cover a region change, a sensor-binning switch starting from bin 2 and a high-speed
// switch. In the binning case the region stays kW×kH, so the sent columns fall to kW.
std::vector<RunningChange> runningChanges() {
    return {
        {"Rir1600Region", 0x1602, 1,
         [](int id) { ASSERT_EQ(ASISetROIFormat(id, 160, 120, 2, ASI_FMT_RAW16), ASI_OK); }, 160, 120,
         ASI_FMT_RAW16, 320},
        {"Rir1600SensorBinning", 0x1602, 2,
         [](int id) { ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK); }, kW, kH,
         ASI_FMT_RAW8, kW},
        {"Rir1600HighSpeed", 0x1602, 1,
         [](int id) { ASSERT_EQ(ASISetControlValue(id, ASI_HIGH_SPEED_MODE, 1, ASI_FALSE), ASI_OK); }, kW, kH,
         ASI_FMT_RAW8, kW},
        {"Asi252Region", 0x252A, 1,
         [](int id) { ASSERT_EQ(ASISetROIFormat(id, 160, 120, 1, ASI_FMT_RAW16), ASI_OK); }, 160, 120,
         ASI_FMT_RAW16, 160},
        {"Asi299HighSpeed", 0x299B, 1,
         [](int id) { ASSERT_EQ(ASISetControlValue(id, ASI_HIGH_SPEED_MODE, 1, ASI_FALSE), ASI_OK); }, kW, kH,
         ASI_FMT_RAW8, kW},
    };
}
} // namespace

TEST_P(TimedChangeTest, DuringVideoTheVideoGoesOnAtTheNewSize) {
    const RunningChange &c = GetParam();
    startVideo(c.productId, c.bin);
    // One frame before the change proves video was running at the old size.
    ASSERT_EQ(videoFrame(frame), ASI_OK);
    c.change(id);
    // Sized by the support's bytesOf for the new width, height and format, so a frame at the old
    // size would not fit the expected length.
    std::vector<unsigned char> after(bytesOf(c.width, c.height, c.format));
    // Two reads must succeed, showing the stream goes on after the change rather than passing a
    // single frame.
    ASSERT_EQ(ASIGetVideoData(id, after.data(), static_cast<long>(after.size()), frameWaitMs()), ASI_OK);
    ASSERT_EQ(ASIGetVideoData(id, after.data(), static_cast<long>(after.size()), frameWaitMs()), ASI_OK)
        << "frames keep coming";
    EXPECT_EQ(camReg16(4), static_cast<unsigned>(c.sentColumns));
    ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
}

TEST_P(TimedChangeTest, DuringASingleExposureItStartsAgainAsASingleExposure) {
    const RunningChange &c = GetParam();
    id = openModel(c.productId);
    // A 2.5 s exposure, long enough to count as a long exposure on every model here.
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 2500000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetROIFormat(id, kW, kH, c.bin, ASI_FMT_RAW8), ASI_OK);
    // The camera holds its frame until the change is made, so the change lands inside the exposure
    // however late a busy machine lets it come.
    emulator.with(*plugged, [](auto &d) { d.frameGate = true; });
    const size_t from = logSize();
    ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
    // Polls the request log written since from until the entry the test takes as the exposure
    // start appears. Only then is the change made.
    ASSERT_TRUE(eventually([&] { return wroteSince(from, "C11=1"); })) << "the exposure runs";
    c.change(id);
    // The gate opens only after the change, so the restarted exposure is the one that completes.
    emulator.openFrameGate(*plugged);
    bool sawFailure = false;
    // sawFailure records whether a failed state showed up at any point while waiting. A restart
    // must not pass through failure.
    const int state = awaitExposure(id, &sawFailure);
    EXPECT_FALSE(sawFailure);
    ASSERT_EQ(state, EXP_SUCCESS);
    std::vector<unsigned char> image(bytesOf(c.width, c.height, c.format));
    ASSERT_EQ(ASIGetDataAfterExp(id, image.data(), static_cast<long>(image.size())), ASI_OK);
    EXPECT_EQ(camReg16(4), static_cast<unsigned>(c.sentColumns));
    // A new single exposure starting at once shows the restart left no video capture running.
    EXPECT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK) << "no video left running";
    ASIStopExposure(id);
}

INSTANTIATE_TEST_SUITE_P(Changes, TimedChangeTest, testing::ValuesIn(runningChanges()), CaseName());

// ---- Makers' tables ----

TEST_F(TimedFaultTest, MissingMakersTableFailsStartUpNamingItBeforeAnyRequest) {
    // An empty folder, so no maker table file can be found.
    TempFolder empty;
    ASISetMakerDataFolder(empty.path().c_str());
    for (auto [pid, file] : {std::pair{0x1602, "RIR1600.regs"}, std::pair{0x252A, "ASI252MM.regs"}}) {
        SCOPED_TRACE(file);
        // Each model is plugged fresh, with the low byte of its product id as its serial data.
        auto &device = emulator.plug(pid, 2, {static_cast<uint8_t>(pid & 0xFF)});
        plugged = &device;
        setUp(device, true, 0);
        // The camera plugged last is listed last, hence index n - 1.
        const int n = ASIGetNumOfConnectedCameras();
        ASI_CAMERA_PROPERTY p{};
        ASSERT_EQ(ASIGetCameraProperty(&p, n - 1), ASI_OK);
        ASSERT_EQ(ASIOpenCamera(p.CameraID), ASI_OK);
        // Only requests made from here on are inspected below.
        emulator.clearRequests();
        EXPECT_EQ(ASIInitCamera(p.CameraID), ASI_ERR_GENERAL);
        char text[512] = {};
        // The error text must name the missing file, for example the .regs file of this model.
        ASIGetLastErrorText(p.CameraID, text, sizeof text);
        EXPECT_NE(std::string(text).find(file), std::string::npos) << text;
        // Every request recorded since clearRequests must target another device, so init failed
        // before talking to this camera.
        for (const auto &r : emulator.requests())
            EXPECT_NE(r.device, device.serial) << "a request reached the camera";
        ASICloseCamera(p.CameraID);
    }
}

namespace {
// form chooses the table format and its file name. spoil damages a parsed copy of the table in
// place.
struct TableFault {
    const char *name;
    const zwo::SensorTableForm *form;
    std::function<void(std::vector<zwo::SensorReg> &)> spoil;
};
void PrintTo(const TableFault &c, std::ostream *out) {
    *out << c.name;
}
class MakersTableTest : public testing::TestWithParam<TableFault> {};

// Writes each entry as four bytes, register low then high, value low then high. For example,
// {0x3002, 0} becomes 02 30 00 00.
std::vector<unsigned char> bytesOf(const std::vector<zwo::SensorReg> &table) {
    std::vector<unsigned char> out;
    for (const zwo::SensorReg &e : table)
        out.insert(out.end(),
                   {static_cast<unsigned char>(e.reg), static_cast<unsigned char>(e.reg >> 8),
                    static_cast<unsigned char>(e.value), static_cast<unsigned char>(e.value >> 8)});
    return out;
}

// Reads the named file under ZWO_TEST_DATA four bytes at a time, in the layout bytesOf writes. A
// trailing 1 to 3 bytes are dropped, and a missing file yields an empty table.
std::vector<zwo::SensorReg> synthetic(const char *name) {
    std::ifstream in(std::string(ZWO_TEST_DATA) + "/" + name, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<zwo::SensorReg> table;
    for (size_t i = 0; i + 3 < bytes.size(); i += 4)
        table.push_back({static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8),
                         static_cast<uint16_t>(bytes[i + 2] | bytes[i + 3] << 8)});
    return table;
}

// The index of the n-th entry (0-based) that writes `reg`.
size_t nth(const std::vector<zwo::SensorReg> &t, uint16_t reg, int n) {
    // Counts n down on each entry writing reg, so n = 4 returns the fifth such entry. Returns 0
    // when there are fewer matches.
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i].reg == reg && n-- == 0)
            return i;
    return 0;
}
} // namespace

TEST_P(MakersTableTest, IsRefusedWithAReason) {
    const TableFault &c = GetParam();
    auto table = synthetic(c.form->fileName);
    std::vector<zwo::SensorReg> parsed;
    std::string message;
    // The unspoiled table must parse first, so a refusal below can only come from the spoil.
    ASSERT_TRUE(zwo::parseSensorTable(bytesOf(table), *c.form, parsed, message))
        << "the synthetic table fits";
    c.spoil(table);
    // The same parsed vector is reused. It must come back empty, not keep the first result or a
    // partial one, and message must give a reason.
    EXPECT_FALSE(zwo::parseSensorTable(bytesOf(table), *c.form, parsed, message));
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(parsed.empty());
}

// Each case breaks one table rule: the entry count, a fixed first or last row, the place of a
// pause entry, or the number of writes to one register.
INSTANTIATE_TEST_SUITE_P(
    Faults, MakersTableTest,
    testing::Values(
        TableFault{"RirEntryShort", &zwo::kRir1600Table, [](auto &t) { t.pop_back(); }},
        TableFault{"RirFirstRowDiffers", &zwo::kRir1600Table, [](auto &t) { t[0].value ^= 1; }},
        TableFault{"RirPauseMoved", &zwo::kRir1600Table, [](auto &t) { std::swap(t[475], t[476]); }},
        TableFault{"RirRegister1FFourTimes", &zwo::kRir1600Table,
                   [](auto &t) { t[nth(t, 0x1F, 4)].reg = 0x1F3; }},
        TableFault{"RirOtherRegisterTwice", &zwo::kRir1600Table, [](auto &t) { t[20].reg = t[21].reg; }},
        TableFault{"Asi252PauseMissing", &zwo::kAsi252Table,
                   [](auto &t) {
                       // Overwrites entry 1 with a write of 0 to register 0x3002.
                       t[1] = {0x3002, 0};
                   }},
        TableFault{"Asi252LastRowDiffers", &zwo::kAsi252Table, [](auto &t) { t.back().value = 0; }},
        TableFault{"Asi252AddressTwice", &zwo::kAsi252Table, [](auto &t) { t[30].reg = t[31].reg; }}),
    CaseName());
