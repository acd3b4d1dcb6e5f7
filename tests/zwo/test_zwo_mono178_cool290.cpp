// The mono ZOD178 pair and the cooled ASI290 pair: their start-up, readout modes, window, gain and
// exposure registers byte for byte; sensor binning, flips and the first-row copy through the call
// interface; the cooler; and the working thread's faults, restarts and per-camera timing.

#include "Gen2TestSupport.h"
#include "QBTestSupport.h"

#include "models/CameraS178MM.h"
#include "models/SecondGeneration.h"

#include <algorithm>

namespace {

constexpr int kZod178MM = 0x178C, kZod178MMCool = 0x178D, kAsi290MCCool = 0x290C, kAsi290MMCool = 0x290D;
// Both ZOD178 entries share the 3096 x 2080 full frame and differ only in name and product id.
// They serve as the reference passed to expected() for frames and read back for the maximum size.
const Gen2ModelCase kZodMono{"ZOD178MM", kZod178MM, 3096, 2080, false, true, 0, true, 0, 1};
const Gen2ModelCase kZodMonoCool{"ZOD178MM_Cool", kZod178MMCool, 3096, 2080, false, true, 0, true, 0, 1};
const Gen2ModelCase kAsiMonoCool{"ASI290MM_Cool", kAsi290MMCool, 1936, 1096, false, false};
const Gen2ModelCase kAsiColourCool{"ASI290MC_Cool", kAsi290MCCool, 1936, 1096, true, false};

// Maps a product id to its case. Any id not listed, kZod178MM included, falls to kZodMono.
const Gen2ModelCase &modelOf(int productId) {
    switch (productId) {
    case kAsi290MMCool:
        return kAsiMonoCool;
    case kAsi290MCCool:
        return kAsiColourCool;
    case kZod178MMCool:
        return kZodMonoCool;
    default:
        return kZodMono;
    }
}

// Names each instance of the int-parameterised suites by model name instead of by the raw product
// id.
std::string modelName(const testing::TestParamInfo<int> &info) {
    return modelOf(info.param).name;
}

// Concatenates the lists in argument order, so the expected start-up sequence is built from its
// stages in the order they must be written.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Whether `want` occurs in `got` as one unbroken run of writes.
bool hasRun(const std::vector<std::string> &got, const std::vector<std::string> &want) {
    // std::search finds an empty want at got's start. An empty run therefore passes for any
    // non-empty log but fails on an empty one.
    return std::search(got.begin(), got.end(), want.begin(), want.end()) != got.end();
}

// Formats the writes for failure messages, each one followed by a space.
std::string dump(const std::vector<std::string> &w) {
    std::string out;
    for (const auto &s : w)
        out += s + " ";
    return out;
}

// Expected from every model at start-up, mono ones included, as the cases below show. The group
// opens with C1=1 and closes with C1=0, like the other camera-register groups here.
const std::vector<std::string> kColourGains = {"C1=1", "C12=80", "C13=80", "C14=80", "C15=80", "C1=0"};
// The cooler started with the cooler off: fan bit set with no power, the DA of no current.
const std::vector<std::string> kCoolerOff = {"C25=80", "VB2"};

// The ZOD178 steps written between the sensor table and the gain group. They are compared as text,
// so case and leading zeros must match exactly.
const std::vector<std::string> kZodFixed = {"S3059=00", "S300D=00", "S3004=00", "S31A4=01",
                                            "S31A5=01", "C0=0",     "VAF",      "S3008=01",
                                            "S305E=00", "C0=30",    "C10=1"};
// Offset 10, the 27000 kHz clock, gain 210 = 30 + 180, and 10000 us at line length 420: 15.56 us
// lines, VMAX 2080 + 29, SHS1 2109 - 642.
const std::vector<std::string> kZodControls = {"S3016=00", "S3015=0A", "S3101=30", "S3007=01", "S301B=1E",
                                               "S301F=B4", "S3020=00", "S3007=00", "S3007=01", "C1=1",
                                               "C16=3D",   "C17=8",    "C18=0",    "C1=0",     "S3034=BB",
                                               "S3035=05", "S3036=00", "S3041=00", "S3042=00", "S3007=00"};

// The ASI290 counterpart of kZodFixed, in the same place in the sequence and ending with the same
// C0=30, C10=1 pair.
const std::vector<std::string> kAsiFixed = {"S305C=20", "S305D=00", "S305E=20", "S305F=00", "S3046=F1",
                                            "S3005=01", "S303A=08", "S3007=40", "C0=0",     "VAF",
                                            "S3002=01", "S304B=00", "C0=30",    "C10=1"};
// Offset 1, the 18562 kHz clock with the high-gain bit, gain 200 = 60 + 3 x 46, and 10000 us at HMAX 203:
// VMAX 1114, SHS1 1113 - 914.
const std::vector<std::string> kAsiControls = {
    "S300B=00", "S300A=01", "S3009=11", "S3001=01", "S3009=11", "S3014=2E", "S3001=00", "S3001=01", "C1=1",
    "C16=5A",   "C17=4",    "C18=0",    "C1=0",     "S3020=C7", "S3021=00", "S3022=00", "S3001=00"};
// Only the colour ASI290 writes these, between the cooler and the controls; the mono case leaves
// them out.
const std::vector<std::string> kAsiWB = {"C1=1", "C12=85", "C15=F3", "C1=0"};

// One start-up expectation: the writes must begin with the table's writes followed by `after`, in
// exactly that order.
struct InitCase {
    const char *name;
    int productId;
    std::vector<zwo::SensorReg> table;
    std::vector<std::string> after; // everything after the table, up to the first exposure
};
// Lets GoogleTest print the case by its name instead of dumping the struct's bytes.
void PrintTo(const InitCase &c, std::ostream *out) {
    *out << c.name;
}

class StartUpTest : public ZwoGen2Test, public testing::WithParamInterface<InitCase> {};

} // namespace

// The two ZOD178 cases share one table, and the two ASI290 cases share another. The Cool and
// colour variants differ only by kCoolerOff and kAsiWB spliced in before the controls.
TEST_P(StartUpTest, WritesTheWholeTableThenTheFixedStepsTheCoolerAndTheStoredControls) {
    const InitCase &c = GetParam();
    // Opens the model and collects every write from the start, the sensor table included.
    auto got = startUpWrites(c.productId);
    // The cooler thread writes register 25 again on its own time; only the start-up's first write counts.
    auto firstFan = std::find(got.begin(), got.end(), "C25=80");
    // Only the fan writes after the first one are removed, so the start-up's own C25=80 keeps its
    // place in the sequence. On the uncooled ZOD178 there is no fan write at all, and nothing is
    // erased.
    if (firstFan != got.end())
        got.erase(std::remove(firstFan + 1, got.end(), "C25=80"), got.end());
    // tableWrites turns each table entry into its log text, so the table part of want is derived
    // from the same text the driver was built from.
    const auto want = join({tableWrites(c.table), c.after});
    // Guards the prefix copy below: without it, got.begin() + want.size() would run past the end.
    ASSERT_GE(got.size(), want.size()) << dump(got);
    // Only the first want.size() writes are compared; whatever follows them is not checked.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);

    // 19 accepts a gap up to one millisecond shorter than the 20 held by the table's pause entry.
    EXPECT_GE(firstSensorWriteGapMs(), 19u) << "the pause of the table's second entry, in device time";
}

INSTANTIATE_TEST_SUITE_P(
    Models, StartUpTest,
    testing::Values(InitCase{"ZOD178MM", kZod178MM, sensorTableFromText(kZod178MMStartUpText),
                             join({kZodFixed, kColourGains, kZodControls})},
                    InitCase{"ZOD178MM_Cool", kZod178MMCool, sensorTableFromText(kZod178MMStartUpText),
                             join({kZodFixed, kColourGains, kCoolerOff, kZodControls})},
                    InitCase{"ASI290MC_Cool", kAsi290MCCool, sensorTableFromText(kAsi290StartUpText),
                             join({kAsiFixed, kColourGains, kCoolerOff, kAsiWB, kAsiControls})},
                    InitCase{"ASI290MM_Cool", kAsi290MMCool, sensorTableFromText(kAsi290StartUpText),
                             join({kAsiFixed, kColourGains, kCoolerOff, kAsiControls})}),
    CaseName());

// Pins the built-in ZOD178 table: entry 0 is register 0x3009, entry 1 is a pause of 20, and entry
// 88 is register 0x3018, so the table has at least 89 entries.
TEST_F(ZwoGen2Test, BuiltInTablesHaveTheirSizeAndPauseAtTheSecondEntry) {
    EXPECT_EQ(zwo::kZod178MMTable[1].reg, zwo::kSensorPause);
    EXPECT_EQ(zwo::kZod178MMTable[1].value, 20);
    EXPECT_EQ(zwo::kZod178MMTable[0].reg, 0x3009);
    EXPECT_EQ(zwo::kZod178MMTable[88].reg, 0x3018);
    // Entry 1 is the only pause among entries 0 to 88; every later entry must be a real register.
    for (int i = 2; i < 89; ++i)
        EXPECT_NE(zwo::kZod178MMTable[i].reg, zwo::kSensorPause) << i;
}

// ---- Register runs of the readout modes, window, position and gain ----

namespace {
// One register-run case: setUp brings the camera to a starting state, act makes the change under
// test, and only act's writes are searched for the run.
struct RunCase {
    const char *name;
    int productId;
    std::function<void(int id)> setUp; // before the log is taken
    std::function<void(int id)> act;
    std::vector<std::string> run; // writes that must appear as one run
};
void PrintTo(const RunCase &c, std::ostream *out) {
    *out << c.name;
}
class RegisterRunTest : public ZwoGen2Test, public testing::WithParamInterface<RunCase> {};

// Wraps ASISetROIFormat for use as setUp or act. At 320 x 240 bin 1 the ZOD178 window run writes
// 320 (0x140) to S319E/S319F and 240 to S31A2/S31A3, low byte first, and repeats them as C4/C5 and
// C8/C9. Under sensor binning at bin 2 the sensor pairs double to 640 and 480, while C4/C5 and
// C8/C9 stay at 320 and 240.
auto roi(int w, int h, int bin, int format) {
    return [=](int id) { ASSERT_EQ(ASISetROIFormat(id, w, h, bin, format), ASI_OK); };
}
// A failed ASSERT inside the lambda only returns from the lambda, so a failing setUp is reported
// while the test body still runs. Example from the cases: ZOD178 offset 0x1F5 is written high byte
// first, S3016=01 then S3015=F5.
auto control(int which, long value) {
    return [=](int id) { ASSERT_EQ(ASISetControlValue(id, which, value, ASI_FALSE), ASI_OK); };
}
// Runs a then b in that order, for set-ups needing two steps, such as high-speed mode before the
// bin 2 region.
auto both(std::function<void(int)> a, std::function<void(int)> b) {
    return [=](int id) {
        a(id);
        b(id);
    };
}
// Used after a 320 x 240 region, so the clamping seen in the cases is against that window.
auto startPos(int x, int y) {
    return [=](int id) { ASSERT_EQ(ASISetStartPos(id, x, y), ASI_OK); };
}
} // namespace

// Passes when the expected run occurs anywhere, contiguously, among act's writes; other writes
// before or after it are allowed.
TEST_P(RegisterRunTest, WritesTheRegistersInOrder) {
    const RunCase &c = GetParam();
    const int id = openModel(c.productId);
    if (c.setUp)
        c.setUp(id);
    // Taken after setUp, so setUp's own writes cannot satisfy the search.
    const size_t from = logSize();
    c.act(id);
    const auto got = writes(from);
    EXPECT_TRUE(hasRun(got, c.run)) << dump(got);
}

// Worked values from the cases below. ZOD178 start 101, 7 becomes 100, 6, and 5000, 3000 or values
// near INT_MAX clamp to 3096-320=2776 (0x0AD8) and 2080-240=1840 (0x0730). The ASI290 clamps -5 to
// 0 and 5000, 3000 to 1616 and 856. ZOD178 gain 30 is 0 and 30 in S301B and S301F; gain 31 is 30
// and 1; gain 900 is limited to 510, that is 30 plus 0x1E0=480 across S301F/S3020. ASI290 gain 60
// is S3014=20 without the 0x10 bit of S3009. Above 60 the bit is set and S3014 holds (gain-60)/3,
// which is 180 at 600.
INSTANTIATE_TEST_SUITE_P(
    Modes, RegisterRunTest,
    testing::Values(RunCase{"Zod178_SixteenBit",
                            kZod178MM,
                            nullptr,
                            roi(320, 240, 1, ASI_FMT_RAW16),
                            {"S300D=02", "S3059=02", "C10=11"}},
                    RunCase{"Zod178_HighSpeedEightBit",
                            kZod178MM,
                            roi(320, 240, 1, ASI_FMT_RAW8),
                            control(ASI_HIGH_SPEED_MODE, 1),
                            {"S300D=00", "C10=0", "S3059=00"}},
                    RunCase{"Zod178_SensorBinningStaysInItsModeAtHighSpeed",
                            kZod178MM,
                            both(control(ASI_HIGH_SPEED_MODE, 1), roi(320, 240, 2, ASI_FMT_RAW8)),
                            control(ASI_HARDWARE_BIN, 1),
                            {"S300D=09", "S3059=02", "C10=1"}},
                    RunCase{"Asi290_SixteenBit",
                            kAsi290MMCool,
                            nullptr,
                            roi(320, 240, 1, ASI_FMT_RAW16),
                            {"S3046=F1", "S3005=01", "C10=11", "S3129=00", "S317C=00", "S31EC=0E"}},
                    RunCase{"Asi290_HighSpeedEightBit",
                            kAsi290MCCool,
                            roi(320, 240, 1, ASI_FMT_RAW8),
                            control(ASI_HIGH_SPEED_MODE, 1),
                            {"S3046=F0", "S3005=00", "C10=0", "S3129=1D", "S317C=12"}},
                    RunCase{"Asi290_SensorBinTwoKeepsTwelveBitsAtHighSpeed",
                            kAsi290MMCool,
                            both(control(ASI_HIGH_SPEED_MODE, 1), roi(320, 240, 2, ASI_FMT_RAW8)),
                            control(ASI_HARDWARE_BIN, 1),
                            {"S3046=F1", "S3005=00", "C10=1", "S3129=00", "S317C=00", "S31EC=0E"}},
                    RunCase{"Zod178_Window",
                            kZod178MM,
                            nullptr,
                            roi(320, 240, 1, ASI_FMT_RAW8),
                            {"C1=1", "S300E=00", "S3010=00", "C2=0", "C6=F", "S31A2=F0", "S31A3=00",
                             "S319E=40", "S319F=01", "C8=F0", "C9=0", "C4=40", "C5=1", "C1=0"}},
                    RunCase{"Zod178_WindowUnderSensorBinning",
                            kZod178MM,
                            roi(320, 240, 2, ASI_FMT_RAW8),
                            control(ASI_HARDWARE_BIN, 1),
                            {"C1=1", "S300E=23", "S3010=01", "C2=0", "C6=B", "S31A2=E0", "S31A3=01",
                             "S319E=80", "S319F=02", "C8=F0", "C9=0", "C4=40", "C5=1", "C1=0"}},
                    RunCase{"Asi290_Window",
                            kAsi290MCCool,
                            nullptr,
                            roi(320, 240, 1, ASI_FMT_RAW8),
                            {"C1=1", "S3006=00", "C2=0", "C6=9", "S3042=40", "S3043=01", "S303E=F0",
                             "S303F=00", "C8=F0", "C9=0", "C4=40", "C5=1", "C1=0"}},
                    RunCase{"Zod178_PositionAligned",
                            kZod178MM,
                            roi(320, 240, 1, ASI_FMT_RAW8),
                            startPos(101, 7),
                            {"S3007=01", "S319C=64", "S319D=00", "S31A0=06", "S31A1=00", "S3007=00"}},
                    RunCase{"Zod178_PositionAgainstTheEdges",
                            kZod178MM,
                            roi(320, 240, 1, ASI_FMT_RAW8),
                            startPos(5000, 3000),
                            {"S3007=01", "S319C=D8", "S319D=0A", "S31A0=30", "S31A1=07", "S3007=00"}},
                    RunCase{"Zod178_PositionAtTheTopOfTheRangeStaysOnTheSensor",
                            kZod178MM,
                            roi(320, 240, 1, ASI_FMT_RAW8),
                            startPos(2147483600, 2147483600),
                            {"S3007=01", "S319C=D8", "S319D=0A", "S31A0=30", "S31A1=07", "S3007=00"}},
                    RunCase{"Asi290_PositionAligned",
                            kAsi290MMCool,
                            roi(320, 240, 1, ASI_FMT_RAW8),
                            startPos(-5, 7),
                            {"S3001=01", "S3040=00", "S3041=00", "S303C=06", "S303D=00", "S3001=00"}},
                    RunCase{"Asi290_PositionAgainstTheEdges",
                            kAsi290MMCool,
                            roi(320, 240, 1, ASI_FMT_RAW8),
                            startPos(5000, 3000),
                            {"S3001=01", "S3040=50", "S3041=06", "S303C=58", "S303D=03", "S3001=00"}},
                    RunCase{"Zod178_GainThirty",
                            kZod178MM,
                            nullptr,
                            control(ASI_GAIN, 30),
                            {"S3007=01", "S301B=00", "S301F=1E", "S3020=00", "S3007=00"}},
                    RunCase{"Zod178_GainThirtyOne",
                            kZod178MM,
                            nullptr,
                            control(ASI_GAIN, 31),
                            {"S3007=01", "S301B=1E", "S301F=01", "S3020=00", "S3007=00"}},
                    RunCase{"Zod178_GainAboveTheRangeIsLimited",
                            kZod178MM,
                            nullptr,
                            control(ASI_GAIN, 900),
                            {"S3007=01", "S301B=1E", "S301F=E0", "S3020=01", "S3007=00"}},
                    RunCase{"Asi290_GainSixty",
                            kAsi290MMCool,
                            control(ASI_GAIN, 600),
                            control(ASI_GAIN, 60),
                            {"S3001=01", "S3009=01", "S3014=14", "S3001=00"}},
                    RunCase{"Asi290_GainSixtyOne",
                            kAsi290MMCool,
                            control(ASI_GAIN, 0),
                            control(ASI_GAIN, 61),
                            {"S3001=01", "S3009=11", "S3014=00", "S3001=00"}},
                    RunCase{"Asi290_GainSixHundred",
                            kAsi290MCCool,
                            nullptr,
                            control(ASI_GAIN, 600),
                            {"S3001=01", "S3009=11", "S3014=B4", "S3001=00"}},
                    RunCase{"Asi290_WhiteBalanceIsLimited",
                            kAsi290MCCool,
                            control(ASI_WB_R, 0),
                            control(ASI_WB_B, 150),
                            {"C1=1", "C12=2", "C15=FD", "C1=0"}},
                    RunCase{"Zod178_OffsetHighByteFirst",
                            kZod178MM,
                            nullptr,
                            control(ASI_BRIGHTNESS, 0x1F5),
                            {"S3016=01", "S3015=F5"}}),
    CaseName());

// For both mono classes, a white-balance set must return ASI_OK yet cause no write and leave the
// reported value unchanged.
TEST_F(ZwoGen2Test, MonoClassesIgnoreWhiteBalance) {
    for (int pid : {kZod178MM, kAsi290MMCool}) {
        SCOPED_TRACE(pid);
        const int id = openModel(pid);
        long before = 0, after = 0;
        ASI_BOOL isAuto;
        ASSERT_EQ(ASIGetControlValue(id, ASI_WB_R, &before, &isAuto), ASI_OK);
        const size_t from = logSize();
        ASSERT_EQ(ASISetControlValue(id, ASI_WB_R, 10, ASI_FALSE), ASI_OK);
        EXPECT_TRUE(writes(from).empty());
        ASSERT_EQ(ASIGetControlValue(id, ASI_WB_R, &after, &isAuto), ASI_OK);
        EXPECT_EQ(after, before);
    }
}

// ---- Exposure and line length ----

namespace {
// hmax is read from camera register 19 and vmax from camera register 16. shs1 is the sensor's
// start line, a 24-bit value.
struct TimingCase {
    const char *name;
    int productId;
    bool usb3Host;
    long bandwidth;
    long us;
    unsigned hmax, vmax, shs1;
};
void PrintTo(const TimingCase &c, std::ostream *out) {
    *out << c.name;
}
class TimingTest : public ZwoGen2Test, public testing::WithParamInterface<TimingCase> {};
} // namespace

// The exposure length in lines is vmax minus shs1. 10000 us at 419 clocks of 27000 kHz (15.52 us)
// is 644 lines, so shs1 is 2109 - 644 = 1465. Once the exposure outgrows the frame, vmax grows
// with it and shs1 falls to 0 on the ZOD178 and to 1 on the ASI290.
TEST_P(TimingTest, BandwidthAndExposureGiveLineLengthFrameLengthAndStartLine) {
    const TimingCase &c = GetParam();
    // usb3Host picks the host link. With the bandwidth set first, it fixes the line length before
    // the exposure is applied.
    const int id = openModel(c.productId, c.usb3Host);
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, c.bandwidth, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, c.us, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg16(19), c.hmax);
    EXPECT_EQ(camReg24(16), c.vmax);
    const bool zod = c.productId == kZod178MM || c.productId == kZod178MMCool;
    // The ZOD178 pair keep the start line at sensor register 0x3034, the ASI290 pair at 0x3020.
    EXPECT_EQ(zod ? cmos24(0x3034) : cmos24(0x3020), c.shs1);
}

// ZOD178MM full frame at 27000 kHz: USB 3 lines are raised to the 12-bit minimum of 419 (15.52 us);
// USB 2 at 40 % gives lines of 4793 clocks (177.5 us), where even 32 us is less than one line: the
// exposure then starts on the frame's last line, not on its first.
INSTANTIATE_TEST_SUITE_P(
    Models, TimingTest,
    testing::Values(TimingCase{"Zod178_Usb3_10ms", kZod178MM, true, 100, 10000, 419, 2109, 1465},
                    TimingCase{"Zod178_Usb3_BeyondTheFrame", kZod178MM, true, 100, 100000, 419, 6444, 0},
                    TimingCase{"Zod178_Usb2_ShortestExposureIsOneLineNotAFrame", kZod178MM, false, 40, 32,
                               4793, 2109, 2108},
                    TimingCase{"Asi290Cool_Usb3_RaisedToMinimum", kAsi290MCCool, true, 100, 5000, 203, 1114,
                               656},
                    TimingCase{"Asi290Cool_BeyondTheFrame", kAsi290MMCool, true, 100, 20000, 203, 1829, 1}),
    CaseName());

// Below one second camera register 0 keeps 0x30; at 1000000 us it becomes 0xE1, and after leaving
// it reads 0x21 rather than 0x30. The exposure is limited to 2000000000 us, and 0 is raised to the
// 32 us minimum.
TEST_F(ZwoGen2Test, LongExposureModeFromOneSecondOnEveryFamily) {
    for (int pid : {kZod178MM, kAsi290MMCool}) {
        SCOPED_TRACE(pid);
        const int id = openModel(pid);
        ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 999999, ASI_FALSE), ASI_OK);
        EXPECT_EQ(camReg(0), 0x30) << "not entered";
        ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000000, ASI_FALSE), ASI_OK);
        EXPECT_EQ(camReg(0), 0xE1);
        ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 3000000000L, ASI_FALSE), ASI_OK);
        long value = 0;
        ASI_BOOL isAuto;
        ASSERT_EQ(ASIGetControlValue(id, ASI_EXPOSURE, &value, &isAuto), ASI_OK);
        EXPECT_EQ(value, 2000000000L);
        ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 0, ASI_FALSE), ASI_OK);
        EXPECT_EQ(camReg(0), 0x21) << "left";
        ASSERT_EQ(ASIGetControlValue(id, ASI_EXPOSURE, &value, &isAuto), ASI_OK);
        EXPECT_EQ(value, 32);
    }
}

// camReg16 reads whichever device `plugged` points at, and each open changes it.
TEST_F(ZwoGen2Test, TwoCamerasOfOneModelOnUsb2AndUsb3KeepTheirOwnLineLengths) {
    for (int pid : {kZod178MM, kAsi290MMCool}) {
        SCOPED_TRACE(pid);
        // The line length a USB 3 camera gets on its own.
        const int alone = openModel(pid, true);
        ASSERT_EQ(ASISetControlValue(alone, ASI_BANDWIDTH, 90, ASI_FALSE), ASI_OK);
        const unsigned usb3Line = camReg16(19);
        ASSERT_EQ(ASICloseCamera(alone), ASI_OK);

        const int fast = openModel(pid, true);
        // Saved right after each open, before the next open moves `plugged` to the other device.
        auto *fastDevice = plugged;
        const int slow = openModel(pid, false);
        auto *slowDevice = plugged;
        // Each applies its geometry and bandwidth after the other.
        for (int id : {slow, fast, slow}) {
            ASSERT_EQ(ASISetROIFormat(id, 1936, 1096, 1, ASI_FMT_RAW8), ASI_OK);
            ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 90, ASI_FALSE), ASI_OK);
        }
        // Reads are directed by pointing `plugged` back at each saved device in turn.
        plugged = fastDevice;
        // Must equal the length measured when the camera was alone, so the USB 2 camera's settings
        // did not carry over.
        EXPECT_EQ(camReg16(19), usb3Line) << "the USB 3 camera";
        plugged = slowDevice;
        EXPECT_GT(camReg16(19), usb3Line) << "the USB 2 camera's longer lines";
        ASICloseCamera(fast);
        ASICloseCamera(slow);
    }
}

TEST_F(ZwoGen2Test, SensorTemperatureWordsOfTheUncooledZod178) {
    const int id = openModel(kZod178MM);
    struct Word {
        uint8_t low, high;
        long tenths;
    };
    // The all-zero word expects 15, the value the word before it gave, so the order of these cases
    // matters.
    for (Word w : {Word{0x00, 0xFF, -10}, Word{0x90, 0x01, 15}, Word{0x00, 0x00, 15}}) {
        // Sets the plugged device's two temperature bytes, low then high, through the emulator.
        emulator.with(*plugged, [&](auto &d) { d.temperature[0] = w.low, d.temperature[1] = w.high; });
        long value = 0;
        ASI_BOOL isAuto;
        ASSERT_EQ(ASIGetControlValue(id, ASI_TEMPERATURE, &value, &isAuto), ASI_OK);
        EXPECT_EQ(value, w.tenths) << "word " << int(w.high) << ":" << int(w.low);
    }
}

// ---- Cooler ----

namespace {
class CoolerTest : public ZwoGen2Test, public testing::WithParamInterface<int> {};
} // namespace

// The cooler, target and power controls must all be listed, three in all, with no anti-dew heater.
// Target and cooler switch must read back as set.
TEST_P(CoolerTest, CoolerOnTargetTemperatureAndFanFromFirmware0x30) {
    const int id = openModel(GetParam());
    int n = 0;
    ASSERT_EQ(ASIGetNumOfControls(id, &n), ASI_OK);
    int coolerControls = 0;
    for (int i = 0; i < n; ++i) {
        ASI_CONTROL_INFO info{};
        ASSERT_EQ(ASIGetControlInfo(id, i, &info), ASI_OK);
        coolerControls += info.ControlType == ASI_COOL_POWER_PERC || info.ControlType == ASI_TARGET_TEMP ||
                          info.ControlType == ASI_COOLER_ON;
        EXPECT_NE(info.ControlType, ASI_ANTI_DEW_HEATER);
    }
    EXPECT_EQ(coolerControls, 3);

    long value = 0;
    ASI_BOOL isAuto;
    ASSERT_EQ(ASISetControlValue(id, ASI_TARGET_TEMP, -15, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_COOLER_ON, 1, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIGetControlValue(id, ASI_TARGET_TEMP, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, -15);
    ASSERT_EQ(ASIGetControlValue(id, ASI_COOLER_ON, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 1);

    // The cooler thread reads the sensor: 0x0190 is 25 sixteenths, 1.5 degrees in tenths.
    emulator.with(*plugged, [](auto &d) { d.temperature[0] = 0x90, d.temperature[1] = 0x01; });
    // The temperature is updated by the cooler thread, not by the read, so the test polls until
    // the new word shows.
    EXPECT_TRUE(eventually([&] {
        ASIGetControlValue(id, ASI_TEMPERATURE, &value, &isAuto);
        return value == 15;
    })) << value;

    // Firmware 0x31: the fan is bit 7 of register 25, set to stop it.
    emulator.with(*plugged, [](auto &d) { d.camRegs[25] = 0x80; });
    // Register 25 is preset with bit 7 set. Fan on must clear it and fan off set it again; only
    // that bit is checked.
    ASSERT_EQ(ASISetControlValue(id, ASI_FAN_ON, 1, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg(25) & 0x80, 0);
    ASSERT_EQ(ASISetControlValue(id, ASI_FAN_ON, 0, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg(25) & 0x80, 0x80);
    ASSERT_EQ(ASISetControlValue(id, ASI_COOLER_ON, 0, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIGetControlValue(id, ASI_COOLER_ON, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 0);
}

TEST_P(CoolerTest, FirmwareBelow0x30HasNoFanSwitch) {
    // The third openModel argument is the firmware version, here 0x2F, one below the 0x30 the fan
    // switch needs.
    const int id = openModel(GetParam(), true, 0x2F);
    emulator.with(*plugged, [](auto &d) { d.camRegs[25] = 0x80; });
    const size_t from = logSize();
    ASSERT_EQ(ASISetControlValue(id, ASI_FAN_ON, 1, ASI_FALSE), ASI_OK);
    for (const auto &w : writes(from))
        EXPECT_NE(w.rfind("C25=", 0), 0u) << w;
    // Besides no C25 write being made (rfind with position 0 is a prefix test), register 25 keeps
    // the preset 0x80.
    EXPECT_EQ(camReg(25), 0x80);
}

INSTANTIATE_TEST_SUITE_P(CooledModels, CoolerTest,
                         testing::Values(kZod178MMCool, kAsi290MCCool, kAsi290MMCool), modelName);

// ---- Frames ----

TEST_F(ZwoGen2Test, Zod178MonoSensorBinsTwoAndFourCopiesTheSecondRowAndReadsVideoInHalfMebibytes) {
    const int id = openModel(kZod178MM);
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    struct Case {
        int bin, sent, softBin, clockSelect, format;
    };
    // `sent` is the multiple of the requested width the camera sends. Bin 4 is 2 on the sensor and
    // 2 more in software, so 320 columns for 160. Bin 3 is all software, 480 columns. Bin 2 is all
    // sensor, 160 columns. The sensor-binned cases select clock 0x32, while bin 3 keeps 0x30.
    for (Case c : {Case{4, 2, 2, 0x32, ASI_FMT_RAW8}, Case{4, 2, 2, 0x32, ASI_FMT_RAW16},
                   Case{3, 3, 3, 0x30, ASI_FMT_RAW8}, Case{2, 1, 1, 0x32, ASI_FMT_RAW16}}) {
        SCOPED_TRACE(std::to_string(c.bin) + " format " + std::to_string(c.format));
        const size_t submitted = emulator.submissions().size();
        std::vector<unsigned char> image;
        const uint16_t before = frameCount();
        ASSERT_EQ(bridgeExposure(id, 5000, 160, 120, c.bin, c.format, 0, 0, image), EXP_SUCCESS);
        EXPECT_EQ(emulator.submissions().size(), submitted) << "a single exposure reads synchronously";
        EXPECT_EQ(camReg16(4), static_cast<unsigned>(160 * c.sent)) << "columns sent";
        EXPECT_EQ(cmos(0x3101), c.clockSelect);
        EXPECT_TRUE(isFrameSince(image, before, [&](uint16_t n) {
            return expected(kZodMono, 160, 120, c.bin, c.format, n, false, c.softBin);
        }));
    }

    // Full-frame video arrives in chunks of 512 KiB, the last taking the rest. Each chunk's wait is
    // device time: a slower scale keeps it longer than a busy machine takes to make the chunk.
    ASISetTimeScale(0.2);
    // Sensor binning is switched off first, so the full frame is sent unbinned at one byte per
    // pixel.
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 0, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetROIFormat(id, 3096, 2080, 1, ASI_FMT_RAW8), ASI_OK);
    const size_t submitted = emulator.submissions().size();
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    std::vector<unsigned char> video(3096 * 2080);
    ASSERT_EQ(ASIGetVideoData(id, video.data(), static_cast<long>(video.size()), frameWaitMs()), ASI_OK);
    ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
    const auto sizes = emulator.submissions();
    ASSERT_GE(sizes.size(), submitted + 13);
    // 3096 x 2080 is 6439680 bytes: 12 chunks of 524288 and a 13th of 148224, matching the 13
    // submissions asserted above.
    const int frame = 3096 * 2080, chunks = (frame + 524287) / 524288;
    for (int i = 0; i < chunks; ++i)
        EXPECT_EQ(sizes[submitted + static_cast<size_t>(i)],
                  i + 1 < chunks ? 524288 : frame - 524288 * (chunks - 1));
    EXPECT_EQ(std::vector<unsigned char>(video.begin(), video.begin() + 3096),
              std::vector<unsigned char>(video.begin() + 3096, video.begin() + 2 * 3096))
        << "the first row is the second's copy";
}

// ASI_HARDWARE_BIN is absent from the control list, yet setting it returns ASI_OK and takes
// effect. At bin 2 sensor register 0x3006 reads 0x22, and the camera sends only the 320 requested
// columns.
TEST_F(ZwoGen2Test, Asi290CoolBinsTwoOnTheSensorByAControlWriteItDoesNotOffer) {
    for (const Gen2ModelCase *c : {&kAsiColourCool, &kAsiMonoCool}) {
        SCOPED_TRACE(c->name);
        const int id = openModel(c->productId);
        int n = 0;
        ASSERT_EQ(ASIGetNumOfControls(id, &n), ASI_OK);
        for (int i = 0; i < n; ++i) {
            ASI_CONTROL_INFO info{};
            ASIGetControlInfo(id, i, &info);
            EXPECT_NE(info.ControlType, ASI_HARDWARE_BIN);
        }
        ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
        std::vector<unsigned char> image;
        const uint16_t before = frameCount();
        ASSERT_EQ(bridgeExposure(id, 5000, 320, 240, 2, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
        EXPECT_EQ(cmos(0x3006), 0x22);
        EXPECT_EQ(camReg16(4), 320u);
        EXPECT_EQ(cmos(0x3009) & 0x03, 0) << "the 9281 kHz clock";
        EXPECT_TRUE(isFrameSince(image, before, [&](uint16_t count) {
            return expected(*c, 320, 240, 2, ASI_FMT_RAW8, count, true);
        }));
    }
}

// Three 320 x 240 frames on the colour ASI290 must be read without any new transfer submission.
TEST_F(ZwoGen2Test, Asi290CoolReadsVideoSynchronously) {
    const int id = openModel(kAsi290MCCool);
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
    const size_t submitted = emulator.submissions().size();
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    std::vector<unsigned char> video(320 * 240);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ASIGetVideoData(id, video.data(), static_cast<long>(video.size()), frameWaitMs()), ASI_OK);
    ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
    EXPECT_EQ(emulator.submissions().size(), submitted) << "no transfer sets";
}

namespace {
class FlipTest : public ZwoGen2Test, public testing::WithParamInterface<int> {};
} // namespace

TEST_P(FlipTest, FlipsMirrorTheFinishedFrame) {
    const Gen2ModelCase &c = modelOf(GetParam());
    const int id = openModel(c.productId);
    struct Flip {
        int value;
        bool column, row;
    };
    // ASI_FLIP 1 mirrors rows, 2 mirrors columns and 3 mirrors both. The reference frame at start
    // 8, 8 is flipped the same way before comparing.
    for (Flip f : {Flip{1, false, true}, Flip{2, true, false}, Flip{3, true, true}}) {
        SCOPED_TRACE(f.value);
        ASSERT_EQ(ASISetControlValue(id, ASI_FLIP, f.value, ASI_FALSE), ASI_OK);
        for (int format : {ASI_FMT_RAW8, ASI_FMT_RAW16}) {
            std::vector<unsigned char> image;
            const uint16_t before = frameCount();
            ASSERT_EQ(bridgeExposure(id, 5000, 160, 120, 1, format, 8, 8, image), EXP_SUCCESS);
            EXPECT_TRUE(isFrameSince(image, before,
                                     [&](uint16_t n) {
                                         auto want = expected(c, 160, 120, 1, format, n);
                                         if (format == ASI_FMT_RAW8)
                                             return zworef::flip(want, 160, 120, f.column, f.row);
                                         // 16-bit frames are flipped as whole words, so each
                                         // pixel's two bytes move together. memcpy copies the
                                         // bytes into words and back.
                                         std::vector<uint16_t> words(want.size() / 2);
                                         std::memcpy(words.data(), want.data(), want.size());
                                         words = zworef::flip(words, 160, 120, f.column, f.row);
                                         std::memcpy(want.data(), words.data(), want.size());
                                         return want;
                                     }))
                << "format " << format;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MonoModels, FlipTest, testing::Values(kZod178MM, kAsi290MMCool), modelName);

// ---- Working thread ----

namespace {
// startVideo must run first: it sets id and proves one frame arrives before any fault is injected.
// videoFrame reuses the 320 x 240 8-bit buffer.
class ThreadFaultTest : public ZwoGen2Test, public testing::WithParamInterface<int> {
protected:
    void startVideo() {
        id = openModel(GetParam());
        ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
        ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
        ASSERT_EQ(videoFrame(), ASI_OK);
    }
    int videoFrame() {
        return ASIGetVideoData(id, buffer.data(), static_cast<long>(buffer.size()), frameWaitMs());
    }
    int id = -1;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(320 * 240);
};
} // namespace

TEST_P(ThreadFaultTest, ThirdLostFrameLowersTheBandwidthByFour) {
    // The lowering happens only within 20 s of the run's start and 5 s of the last burst: a slow scale
    // keeps a busy machine inside those windows.
    ASISetTimeScale(0.5);
    startVideo();
    long before = 0;
    ASI_BOOL isAuto;
    ASSERT_EQ(ASIGetControlValue(id, ASI_BANDWIDTH, &before, &isAuto), ASI_OK);
    ASSERT_EQ(isAuto, ASI_TRUE);
    // Injects three bad frames on the device. The bandwidth, which must be on auto, is expected to
    // drop by exactly 4 and frames must resume.
    emulator.with(*plugged, [&](auto &) { personality->badCounts = 3; });
    long now = before;
    ASSERT_TRUE(eventually([&] {
        ASIGetControlValue(id, ASI_BANDWIDTH, &now, &isAuto);
        return now != before;
    }));
    EXPECT_EQ(now, before - 4);
    ASSERT_EQ(videoFrame(), ASI_OK) << "frames flow again";
}

TEST_P(ThreadFaultTest, LongSingleExposureIsTimedByRegisterEleven) {
    ASISetTimeScale(0.2); // the bound on the exposure is device time: keep scheduling delays small beside it
    id = openModel(GetParam());
    std::vector<unsigned char> image;
    const uint16_t before = frameCount();
    // 1.5 s is past the one-second long-exposure threshold, so the device records this exposure in
    // longExposuresMs; exactly one entry is expected.
    ASSERT_EQ(bridgeExposure(id, 1500000, 320, 240, 1, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
    EXPECT_TRUE(isFrameSince(image, before, [&](uint16_t n) {
        return expected(modelOf(GetParam()), 320, 240, 1, ASI_FMT_RAW8, n);
    }));
    std::vector<uint64_t> exposures;
    emulator.with(*plugged, [&](auto &) { exposures = personality->longExposuresMs; });
    ASSERT_EQ(exposures.size(), 1u);
    // In device milliseconds, the exposure may end up to 110 ms short of 1500, and no later than
    // 5000.
    EXPECT_GE(exposures[0], 1390u);
    EXPECT_LE(exposures[0], 5000u);
}

INSTANTIATE_TEST_SUITE_P(Models, ThreadFaultTest, testing::Values(kZod178MM, kAsi290MMCool), modelName);

// ---- Changes during capture restart in the same mode ----

namespace {
// The setting changed mid-capture. Resolution also switches to 96 x 64 RAW16 at bin 1.
enum class Change { Resolution, HardwareBin, HighSpeed };
struct RestartCase {
    const char *name;
    int productId;
    Change change;
    // True runs the change inside a single exposure, false inside video.
    bool single;
};
void PrintTo(const RestartCase &c, std::ostream *out) {
    *out << c.name;
}
class RestartTest : public ZwoGen2Test, public testing::WithParamInterface<RestartCase> {};
} // namespace

TEST_P(RestartTest, ChangeDuringCaptureRestartsInTheSameModeWithFramesOfTheNewSetting) {
    const RestartCase &c = GetParam();
    const Gen2ModelCase &model = modelOf(c.productId);
    const int id = openModel(c.productId);
    // Before: 160 x 120 at bin 2 in software. After: the new setting.
    ASSERT_EQ(ASISetROIFormat(id, 160, 120, 2, ASI_FMT_RAW8), ASI_OK);
    int width = 160, height = 120, bin = 2, format = ASI_FMT_RAW8;
    bool sensorBin = false;
    // change updates the expected geometry before calling the driver, so want always describes the
    // setting after the change.
    auto change = [&] {
        switch (c.change) {
        case Change::Resolution:
            width = 96, height = 64, bin = 1, format = ASI_FMT_RAW16;
            ASSERT_EQ(ASISetROIFormat(id, width, height, bin, format), ASI_OK);
            break;
        case Change::HardwareBin:
            sensorBin = true;
            ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
            break;
        case Change::HighSpeed:
            ASSERT_EQ(ASISetControlValue(id, ASI_HIGH_SPEED_MODE, 1, ASI_FALSE), ASI_OK);
            break;
        }
    };
    // Captures by reference, so it reads width, height, bin, format and sensorBin as change left
    // them.
    auto want = [&](uint16_t n) { return expected(model, width, height, bin, format, n, sensorBin); };
    if (c.single) {
        // The change must land inside the exposure: it runs ten times slower than real time (12 s of
        // real time, which only a hang outlasts) until the change has been made, then fast.
        ASISetTimeScale(10);
        ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1200000, ASI_FALSE), ASI_OK);
        const size_t from = logSize();
        ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
        // C11=1 in the log marks the exposure as started; the change is made only once it has been
        // seen.
        ASSERT_TRUE(eventually([&] { return wroteSince(from, "C11=1"); })) << "the exposure runs";
        // Counted before the change, so a matching frame must be newer than this.
        const uint16_t before = frameCount();
        change();
        // Back to a fast scale so the rest of the exposure ends quickly.
        ASISetTimeScale(0.2);
        bool sawFailure = false;
        const int state = awaitExposure(id, &sawFailure);
        EXPECT_FALSE(sawFailure);
        ASSERT_EQ(state, EXP_SUCCESS);
        std::vector<unsigned char> image(bytesOf(width, height, format));
        ASSERT_EQ(ASIGetDataAfterExp(id, image.data(), static_cast<long>(image.size())), ASI_OK);
        EXPECT_TRUE(isFrameSince(image, before, want));
        // A new single exposure starts only if the restart left no video running.
        EXPECT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK) << "no video left running";
        // Stops the exposure just started, so none is left running.
        ASIStopExposure(id);
    } else {
        ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
        std::vector<unsigned char> old(bytesOf(width, height, format));
        ASSERT_EQ(ASIGetVideoData(id, old.data(), static_cast<long>(old.size()), frameWaitMs()), ASI_OK);
        const uint16_t before = frameCount();
        change();
        std::vector<unsigned char> frame(bytesOf(width, height, format));
        ASSERT_EQ(ASIGetVideoData(id, frame.data(), static_cast<long>(frame.size()), frameWaitMs()), ASI_OK);
        EXPECT_TRUE(isFrameSince(frame, before, want));
        // In video the restart stays in video, so a single exposure is refused with
        // ASI_ERR_VIDEO_ON.
        EXPECT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_ERR_VIDEO_ON) << "still video";
        ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, RestartTest,
    testing::Values(RestartCase{"Zod178_Resolution_Video", kZod178MM, Change::Resolution, false},
                    RestartCase{"Zod178_Resolution_Single", kZod178MM, Change::Resolution, true},
                    RestartCase{"Zod178_HardwareBin_Video", kZod178MM, Change::HardwareBin, false},
                    RestartCase{"Zod178_HardwareBin_Single", kZod178MM, Change::HardwareBin, true},
                    RestartCase{"Zod178_HighSpeed_Video", kZod178MM, Change::HighSpeed, false},
                    RestartCase{"Zod178_HighSpeed_Single", kZod178MM, Change::HighSpeed, true},
                    RestartCase{"Asi290Cool_Resolution_Single", kAsi290MMCool, Change::Resolution, true},
                    RestartCase{"Asi290Cool_HardwareBin_Video", kAsi290MCCool, Change::HardwareBin, false},
                    RestartCase{"Asi290Cool_HardwareBin_Single", kAsi290MMCool, Change::HardwareBin, true},
                    RestartCase{"Asi290Cool_HighSpeed_Single", kAsi290MMCool, Change::HighSpeed, true}),
    CaseName());

TEST_F(ZwoGen2Test, Zod178AlignmentIsJudgedWithTheBinTheSensorWillDo) {
    const int id = openModel(kZod178MM);
    long value = -1;
    ASI_BOOL isAuto;
    // 324 x 2 is a multiple of 8, 324 is not: fine in software, refused for sensor binning at bin 2.
    ASSERT_EQ(ASISetROIFormat(id, 324, 240, 2, ASI_FMT_RAW8), ASI_OK);
    EXPECT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_ERR_GENERAL);
    ASSERT_EQ(ASIGetControlValue(id, ASI_HARDWARE_BIN, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 0) << "the flag is put back";
    // 648 is 324 x 2, the columns the camera still sends for a software-binned frame.
    EXPECT_EQ(camReg16(4), 648u) << "the frame stays software-binned";
    // Bin 3 is never binned by the sensor: the flag is only stored, and the software rule applies.
    ASSERT_EQ(ASISetROIFormat(id, 328, 240, 3, ASI_FMT_RAW8), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    // 984 is 328 x 3: at bin 3 the stored flag leaves the columns sent unchanged.
    EXPECT_EQ(camReg16(4), 984u);
    EXPECT_EQ(ASISetROIFormat(id, 324, 240, 2, ASI_FMT_RAW8), ASI_ERR_SIZE) << "now judged as sensor-binned";
    EXPECT_EQ(ASISetROIFormat(id, 328, 240, 2, ASI_FMT_RAW8), ASI_OK);
    // 328 is a multiple of 8, so bin 2 is accepted on the sensor and the camera sends only the 328
    // requested columns.
    EXPECT_EQ(camReg16(4), 328u);
}

// ---- Identity ----

namespace {
// Expected identity of one model: bins in listed order, formats in sorted order, and the gain
// limit and defaults read back after opening.
struct IdentityCase {
    int productId;
    const char *name;
    bool colour, cooled;
    std::vector<int> bins;
    std::vector<int> formats;
    int gainMax, gainDefault;
    long offsetDefault;
};
void PrintTo(const IdentityCase &c, std::ostream *out) {
    *out << c.name;
}
class IdentityTest : public ZwoGen2Test, public testing::WithParamInterface<IdentityCase> {};
} // namespace

TEST_P(IdentityTest, ListsItsNameSizeBinsFormatsAndDefaults) {
    const IdentityCase &c = GetParam();
    const Gen2ModelCase &model = modelOf(c.productId);
    const int id = openModel(c.productId);
    ASI_CAMERA_PROPERTY p{};
    // The camera just opened is the last connected index.
    ASSERT_EQ(ASIGetCameraProperty(&p, ASIGetNumOfConnectedCameras() - 1), ASI_OK);
    EXPECT_STREQ(p.Name, c.name);
    EXPECT_EQ(p.MaxWidth, model.width);
    EXPECT_EQ(p.MaxHeight, model.height);
    EXPECT_EQ(p.IsColorCam, c.colour ? ASI_TRUE : ASI_FALSE);
    EXPECT_EQ(p.IsCoolerCam, c.cooled ? ASI_TRUE : ASI_FALSE);
    // Bins end at the first 0 within the 16 slots.
    EXPECT_EQ(std::vector<int>(p.SupportedBins, std::find(p.SupportedBins, p.SupportedBins + 16, 0)), c.bins);
    std::vector<int> formats;
    for (int f : p.SupportedVideoFormat) {
        if (f == ASI_FMT_END)
            break;
        formats.push_back(f);
    }
    // Formats end at ASI_FMT_END and are sorted, so only the set is compared, not the driver's
    // order.
    std::sort(formats.begin(), formats.end());
    EXPECT_EQ(formats, c.formats);
    long value = -1;
    ASI_BOOL isAuto;
    ASSERT_EQ(ASIGetControlValue(id, ASI_GAIN, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, c.gainDefault);
    ASSERT_EQ(ASIGetControlValue(id, ASI_BRIGHTNESS, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, c.offsetDefault);
    ASSERT_EQ(ASIGetControlValue(id, ASI_EXPOSURE, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 10000);
    ASSERT_EQ(ASIGetControlValue(id, ASI_GAMMA, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 50);
    // 100000 is above every model's range, so the read-back shows the limit.
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 100000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIGetControlValue(id, ASI_GAIN, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, c.gainMax);
}

INSTANTIATE_TEST_SUITE_P(Models, IdentityTest,
                         testing::Values(IdentityCase{kZod178MM,
                                                      "ZWO ZOD178MM",
                                                      false,
                                                      false,
                                                      {1, 2, 3, 4},
                                                      {ASI_FMT_RAW8, ASI_FMT_RAW16},
                                                      510,
                                                      210,
                                                      10},
                                         IdentityCase{kZod178MMCool,
                                                      "ZWO ZOD178MM-Cool",
                                                      false,
                                                      true,
                                                      {1, 2, 3, 4},
                                                      {ASI_FMT_RAW8, ASI_FMT_RAW16},
                                                      510,
                                                      210,
                                                      10},
                                         IdentityCase{
                                             kAsi290MCCool,
                                             "ZWO ASI290MC-Cool",
                                             true,
                                             true,
                                             {1, 2},
                                             {ASI_FMT_RAW8, ASI_FMT_RGB24, ASI_FMT_RAW16, ASI_FMT_Y8},
                                             600,
                                             200,
                                             1},
                                         IdentityCase{kAsi290MMCool,
                                                      "ZWO ASI290MM-Cool",
                                                      false,
                                                      true,
                                                      {1, 2},
                                                      {ASI_FMT_RAW8, ASI_FMT_RAW16},
                                                      600,
                                                      200,
                                                      1}),
                         [](const auto &info) { return std::string(modelOf(info.param.productId).name); });

// Each region must be refused with ASI_ERR_SIZE: negative sizes or bin, bin 0 or 5, zero width,
// and widths or heights of 0x40000002 whose product with bin 4 does not fit a 32-bit int.
// Afterwards the 320 x 240 bin 1 region must still be in force and still capture.
TEST_F(ZwoGen2Test, RegionsOfNoSizeOrAnUnlistedBinAreRefusedAndTheFrameStays) {
    struct Region {
        int width, height, bin;
    };
    for (int pid : {kZod178MM, kAsi290MMCool}) {
        SCOPED_TRACE(pid);
        const int id = openModel(pid);
        ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
        for (Region r : {Region{-320, -240, -1}, Region{320, 240, 0}, Region{0, 240, 1}, Region{320, 240, 5},
                         Region{0x40000002, 240, 4}, Region{320, 0x40000002, 4}, Region{-8, 240, 1}}) {
            SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height) + " bin " +
                         std::to_string(r.bin));
            EXPECT_EQ(ASISetROIFormat(id, r.width, r.height, r.bin, ASI_FMT_RAW8), ASI_ERR_SIZE);
        }
        int w = 0, h = 0, bin = 0, format = -1;
        ASSERT_EQ(ASIGetROIFormat(id, &w, &h, &bin, &format), ASI_OK);
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
        EXPECT_EQ(bin, 1);
        std::vector<unsigned char> image;
        EXPECT_EQ(bridgeExposure(id, 5000, 320, 240, 1, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
    }
}
