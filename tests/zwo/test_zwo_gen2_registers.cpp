// What the second-generation classes write: the start-up sequence, and the timing, gain and
// temperature registers of the worked examples, byte for byte from the request log.

#include "Gen2TestSupport.h"
#include "QBTestSupport.h"

#include "models/CameraS178.h"
#include "models/SecondGeneration.h"

namespace {

// a is taken by value and extended, so the callers' vectors are left untouched.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A case gives either a table built in memory or a table form to load. The ASI290MC case builds
// its table from text; the ZID226UR case loads its form.
struct InitCase {
    const char *name;
    int productId;
    std::vector<zwo::SensorReg> table;     // built in
    const zwo::SensorTableForm *tableFile; // or the synthetic file
    std::vector<std::string> fixed;        // start-up writes after the table, up to the colour gains
    std::vector<std::string> after;        // white balance, offset, clock, gain and exposure of the defaults
};
void PrintTo(const InitCase &c, std::ostream *out) {
    *out << c.name;
}

class Gen2InitTest : public ZwoGen2Test, public testing::WithParamInterface<InitCase> {};

} // namespace

TEST_P(Gen2InitTest, StartUpWritesTheTableThenTheFixedSequenceThenTheStoredControls) {
    const InitCase &c = GetParam();
    // Set before start-up, so a table read from the maker data folder comes from the test data.
    ASISetMakerDataFolder(ZWO_TEST_DATA);
    const auto got = startUpWrites(c.productId);
    std::vector<zwo::SensorReg> table = c.table;
    std::string error;
    // The form is loaded into the empty table of that case. A load failure stops the case with the
    // loader's message.
    if (c.tableFile) {
        ASSERT_TRUE(zwo::loadSensorTable(*c.tableFile, table, error)) << error;
    }
    // The expected log is the table's writes, then the fixed sequence, then the stored controls,
    // in that order.
    const auto want = concat(concat(tableWrites(table), c.fixed), c.after);
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);

    // The pause of the table's second entry lies between its first and third writes.
    EXPECT_GE(firstSensorWriteGapMs(), 19u);
}

// The ASI290MC trace: gain register S3014=2E is 46 of the 60 + 3 × 46. VMAX 1114 = 0x45A is sent
// as C16=5A, C17=4. SHS1 1113 − 914 = 199 goes out as S3020=C7. S3009=11 sets the high-gain bit on
// the clock value.
INSTANTIATE_TEST_SUITE_P(
    Models, Gen2InitTest,
    testing::Values(
        InitCase{"ASI290MC",
                 0x290A,
                 sensorTableFromText(kAsi290StartUpText),
                 nullptr,
                 {"S305C=20", "S305D=00", "S305E=20", "S305F=00", "S3046=F1", "S3005=01", "S303A=08",
                  "S3007=40", "C0=0",     "VAF",      "S3002=01", "S304B=00", "C0=30",    "C10=1",
                  "C1=1",     "C12=80",   "C13=80",   "C14=80",   "C15=80",   "C1=0"},
                 // WB 52/95, offset 1, clock with the high-gain bit, gain 200 = 60 + 3 x 46, and 10000 us
                 // at HMAX 203 and 18562 kHz: VMAX 1114, SHS1 1113 - 914.
                 {"C1=1",     "C12=85",   "C15=F3",   "C1=0",     "S300B=00", "S300A=01", "S3009=11",
                  "S3001=01", "S3009=11", "S3014=2E", "S3001=00", "S3001=01", "C1=1",     "C16=5A",
                  "C17=4",    "C18=0",    "C1=0",     "S3020=C7", "S3021=00", "S3022=00", "S3001=00"}},
        InitCase{"ZID226UR",
                 0x226A,
                 {},
                 &zwo::kZid226Table,
                 {"S305C=20", "S305D=00", "S305E=20", "S305F=00", "S3044=E1", "S3005=01", "S3036=08",
                  "S3007=40", "C0=0",     "VAF",      "S3002=01", "S3049=00", "C0=30",    "C10=1",
                  "C1=1",     "C12=80",   "C13=80",   "C14=80",   "C15=80",   "C1=0"},
                 // Gain 200 as a 16-bit value; 10000 us at HMAX 292: 15.731 us lines, SHS1 993 - 635.
                 {"C1=1",     "C12=85",   "C15=F3",   "C1=0",     "S300B=00", "S300A=01", "S3009=11",
                  "S3001=01", "S3014=C8", "S3015=00", "S3001=00", "S3001=01", "C1=1",     "C16=E2",
                  "C17=3",    "C18=0",    "C1=0",     "S3020=66", "S3021=01", "S3022=00", "S3001=00"}}),
    CaseName());

// ---- Line length and exposure of the worked examples ----

namespace {
struct LineCase {
    const char *name;
    int productId;
    bool usb3Host;
    bool highSpeed;
    unsigned hmax;
};
void PrintTo(const LineCase &c, std::ostream *out) {
    *out << c.name;
}
class Gen2LineLengthTest : public ZwoGen2Test, public testing::WithParamInterface<LineCase> {};
} // namespace

TEST_P(Gen2LineLengthTest, FullFrameAtFullBandwidthGivesTheLineLength) {
    const LineCase &c = GetParam();
    // The host type and high-speed mode both change the minimum line. The line length is read from
    // camera register 19 after bandwidth 100 is set.
    const int id = openModel(c.productId, c.usb3Host);
    ASSERT_EQ(ASISetControlValue(id, ASI_HIGH_SPEED_MODE, c.highSpeed, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 100, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg16(19), c.hmax);
}

// USB3 lines are raised to each model's minimum. A USB2 host stretches the ZID226UR line from 292
// to 549, and high-speed mode shortens it to 249. The ASI290MM in high speed gets 196 against the
// ASI290MC's 203.
INSTANTIATE_TEST_SUITE_P(Models, Gen2LineLengthTest,
                         testing::Values(LineCase{"ZID226UR_Usb3_RaisedToMinimum", 0x226A, true, false, 292},
                                         LineCase{"ZID226UR_Usb2", 0x226A, false, false, 549},
                                         LineCase{"ZID226UR_Usb3_HighSpeed", 0x226A, true, true, 249},
                                         LineCase{"ASI290MC_Usb3_RaisedToMinimum", 0x290A, true, false, 203},
                                         LineCase{"ASI290MM_Usb3_HighSpeed", 0x290B, true, true, 196}),
                         CaseName());

namespace {
struct ExposureCase {
    const char *name;
    int productId;
    long us;
    unsigned vmax, shs1;
};
void PrintTo(const ExposureCase &c, std::ostream *out) {
    *out << c.name;
}
class Gen2ExposureTest : public ZwoGen2Test, public testing::WithParamInterface<ExposureCase> {};
} // namespace

TEST_P(Gen2ExposureTest, ExposureGivesFrameLengthAndStartLine) {
    const ExposureCase &c = GetParam();
    const int id = openModel(c.productId);
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 100, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, c.us, ASI_FALSE), ASI_OK);
    // VMAX is read from camera register 16 and SHS1 from sensor register 0x3020.
    EXPECT_EQ(camReg24(16), c.vmax);
    EXPECT_EQ(cmos24(0x3020), c.shs1);
}

INSTANTIATE_TEST_SUITE_P(Models, Gen2ExposureTest,
                         testing::Values(ExposureCase{"ZID226UR_32us", 0x226A, 32, 994, 991},
                                         ExposureCase{"ZID226UR_5000us", 0x226A, 5000, 994, 676},
                                         ExposureCase{"ZID226UR_WholeFrameKeepsStartLine2", 0x226A, 15620,
                                                      994, 2},
                                         ExposureCase{"ZID226UR_BeyondTheFrame", 0x226A, 20000, 1272, 0},
                                         ExposureCase{"ASI290MC_5000us", 0x290A, 5000, 1114, 656},
                                         ExposureCase{"ASI290MC_BeyondTheFrame", 0x290A, 20000, 1829, 1}),
                         CaseName());

// The switch to 0xE1 happens at exactly one second, and a short exposure restores 0x21.
TEST_F(ZwoGen2Test, LongExposureModeFollowsTheExposureFromOneSecond) {
    const int id = openModel(0x290A);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 999999, ASI_FALSE), ASI_OK);
    EXPECT_NE(camReg(0), 0xE1);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000000, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg(0), 0xE1);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 5000, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg(0), 0x21);
}

// ASI290 gain goes in thirds. 60 gives 60 / 3 = 20 with the range bit clear. 61 sets bit 0x10 of
// 0x3009 and writes (61 − 60) / 3 = 0.
TEST_F(ZwoGen2Test, Asi290GainAboveSixtySetsTheRangeBitAndSubtractsSixty) {
    const int id = openModel(0x290B);
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 61, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x3009) & 0x10, 0x10);
    EXPECT_EQ(cmos(0x3014), 0);
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 60, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x3009) & 0xF0, 0);
    EXPECT_EQ(cmos(0x3014), 20);
}

// The RAZ224 subtracts 60 without dividing. 61 gives 1 with the range bit, which joins the clock's
// low bits as 0x11. 600 gives 540 = 0x21C, written low byte 0x1C then high byte 2.
TEST_F(ZwoGen2Test, Raz224GainIsSixteenBitsAboveTheRangeBit) {
    const int id = openModel(0x224A);
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 60, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x3009), 0x01) << "range bit clear, clock bits kept";
    EXPECT_EQ(cmos(0x3014), 60);
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 61, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x3009), 0x11);
    EXPECT_EQ(cmos(0x3014), 1);
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 600, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x3014), 0x1C);
    EXPECT_EQ(cmos(0x3015), 2);
}

// The ZID226UR writes the whole gain, 600 = 0x258, and 0x3009 stays at its clock value 0x11.
TEST_F(ZwoGen2Test, Zid226GainIsSixteenBitsAndClockIgnoresIt) {
    const int id = openModel(0x226A);
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 600, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x3014), 0x58);
    EXPECT_EQ(cmos(0x3015), 0x02);
    EXPECT_EQ(cmos(0x3009), 0x11);
}

TEST_F(ZwoGen2Test, SensorTemperatureComesFromTheTwelveBitReply) {
    const int id = openModel(0x290A);
    long value = 0;
    ASI_BOOL isAuto;
    // The two reply bytes are set directly in the emulator before each read.
    emulator.with(*plugged, [](auto &d) { d.temperature[0] = 0x00, d.temperature[1] = 0x19; });
    ASSERT_EQ(ASIGetControlValue(id, ASI_TEMPERATURE, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 250);
    emulator.with(*plugged, [](auto &d) { d.temperature[0] = 0x00, d.temperature[1] = 0xFF; });
    ASSERT_EQ(ASIGetControlValue(id, ASI_TEMPERATURE, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, -10);
    emulator.with(*plugged, [](auto &d) { d.temperature[0] = 0x00, d.temperature[1] = 0x00; });
    ASSERT_EQ(ASIGetControlValue(id, ASI_TEMPERATURE, &value, &isAuto), ASI_OK);
    // A zero reply is not converted, so the -10 of the previous read is returned again.
    EXPECT_EQ(value, -10) << "a reading of 0 keeps the last value";
}

// 481 in thirds gives 160. Sensor binning at 320 by 240, bin 2, moves the sensor to the slow clock
// (0x3009 = 0). It writes 0x22 to 0x3006 and 0 to 0x3005, and the camera sends 320 columns.
TEST_F(ZwoGen2Test, Dov185GainInThirdsAndSensorBinningAtTheSlowClock) {
    const int id = openModel(0x185A);
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 481, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x3014), 160);
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 2, ASI_FMT_RAW8), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x3009), 0) << "4640 kHz";
    EXPECT_EQ(cmos(0x3006), 0x22);
    EXPECT_EQ(cmos(0x3005), 0);
    EXPECT_EQ(camReg(6), 7);
    EXPECT_EQ(camReg16(4), 320u);
    // At bandwidth 100 the line length is raised to the minimum of 70 for this clock.
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 100, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg16(19), 70u);
}

// Starts on the fast clock. At 600 ms it moves to the slow one, with a line of at least 4400, and
// 100 ms brings it back.
TEST_F(ZwoGen2Test, Vud136ClockFollowsTheExposureAndTheRangeEndsAtFourSeconds) {
    const int id = openModel(0x136A);
    EXPECT_EQ(cmos(0x3009), 1) << "74250 kHz";
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 600000, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x3009), 2) << "37125 kHz";
    EXPECT_GE(cmos(0x301B) | cmos(0x301C) << 8, 4400) << "the slow clock's minimum line";
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 100000, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x3009), 1);
    // Exposures above four seconds are clamped to 4000000.
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 4000001, ASI_FALSE), ASI_OK);
    long value = 0;
    ASI_BOOL isAuto;
    ASSERT_EQ(ASIGetControlValue(id, ASI_EXPOSURE, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 4000000);
    // 481 is written as 480, 0xE0 plus 1 in the high byte.
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 481, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x3014), 0xE0);
    EXPECT_EQ(cmos(0x3015), 1);
    ASSERT_EQ(ASISetControlValue(id, ASI_WB_R, 0, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_WB_B, 150, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg(14), 2);
    EXPECT_EQ(camReg(13), 253);
}

TEST_F(ZwoGen2Test, Vud136NewLineLengthKeepsTheExposureTheSensorRuns) {
    const int id = openModel(0x136A);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 100000, ASI_FALSE), ASI_OK);
    // Recomputes the exposure the sensor runs from its own registers. The HMAX half is truncated,
    // lines last (HMAX / 2) × 1000 / 74250 us, and there are VMAX − SHS1 − 1 of them.
    auto sensorExposureUs = [&] {
        const double hmax = cmos(0x301B) | cmos(0x301C) << 8;
        const double vmax = cmos24(0x3018), shs1 = cmos24(0x3020);
        const double lineUs = static_cast<int>(hmax / 2) * 1000 / 74250.0; // 74250 kHz: 2 cycles a clock
        return (vmax - shs1 - 1) * lineUs;
    };
    EXPECT_NEAR(sensorExposureUs(), 100000, 200);
    // Bandwidths go down, up and down again, so the exposure is checked after the line lengthens
    // and after it shortens.
    for (int percent : {40, 100, 60}) {
        SCOPED_TRACE(percent);
        const int before = cmos(0x301B) | cmos(0x301C) << 8;
        ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, percent, ASI_FALSE), ASI_OK);
        EXPECT_EQ(cmos(0x3009), 1) << "no clock switch";
        // Only a line length that actually changed requires the rewritten VMAX and SHS1 to keep
        // 100 ms within 200 us.
        if ((cmos(0x301B) | cmos(0x301C) << 8) != before) {
            EXPECT_NEAR(sensorExposureUs(), 100000, 200);
        }
    }
}
