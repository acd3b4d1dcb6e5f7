// The control table, the offered list, and control values set and read through the call interface.

#include "QBTestSupport.h"
#include "ZwoTestSupport.h"

#include <climits>
#include <cstring>

namespace {

// One expected row of the control table: the control number, the name and description as the
// camera reports them, the range and default as longs, matching ASI_CONTROL_INFO's value fields,
// and the two flags as 0/1 ints compared straight against IsAutoSupported and IsWritable.
struct InfoCase {
    int control;
    const char *name;
    const char *description;
    long min, max, def;
    int autoSupported, writable;
};

// The test camera's ranges: gain 0..300 (100), exposure 32..2000000000 (10000), WB 1..99 (52 / 95),
// brightness 0..100 (8), bandwidth 40..100, pattern adjust 0..0, bandwidth auto offered.
const InfoCase kInfoCases[] = {
    {0, "Gain", "Gain", 0, 300, 100, 1, 1},
    {1, "Exposure", "Exposure Time(us)", 32, 2000000000, 10000, 1, 1},
    {2, "Gamma", "Gamma", 1, 100, 50, 0, 1},
    {3, "WB_R", "White balance: Red", 1, 99, 52, 1, 1},
    {4, "WB_B", "White balance: Blue", 1, 99, 95, 1, 1},
    {5, "Brightness", "Brightness", 0, 100, 8, 0, 1},
    {6, "BandWidth", "USB bandwidth percentage", 40, 100, 50, 1, 1},
    {7, "OverCLK", "Set over clocking percentage", 0, 30, 0, 0, 1},
    {8, "Temperature", "Sensor temperature(degrees Celsius)", -500, 1000, 20, 0, 0},
    {9, "Flip", "Flip: 0->None 1->Horiz 2->Vert 3->Both", 0, 3, 0, 0, 1},
    {10, "AutoExpMaxGain", "Auto exposure maximum gain value", 0, 300, 150, 0, 1},
    {11, "AutoExpMaxExp", "Auto exposure maximum exposure value(unit second)", 1, 60, 30, 0, 1},
    {12, "AutoExpMaxBrightness", "Auto exposure maximum brightness value", 50, 160, 100, 0, 1},
    {13, "HardwareBin", "Is hardware bin2:0->No 1->Yes", 0, 1, 0, 0, 1},
    {14, "HighSpeedMode", "Is high speed mode:0->No 1->Yes", 0, 1, 0, 0, 1},
    {15, "CoolPowerPerc", "Cooler power percent", 0, 100, 0, 0, 0},
    {16, "TargetTemp", "Target temperature(cool camera only)", -40, 30, 0, 0, 1},
    {17, "Cooler on", "turn on/off cooler(cool camera only)", 0, 1, 0, 0, 1},
    {18, "Mono bin", "bin R G G B to one pixel for color camera, color will loss", 0, 1, 0, 0, 1},
    {19, "Fan on", "turn on/off fan(cool camera only)", 0, 1, 0, 0, 1},
    {20, "Pattern adjust", "make brightness accordant", 0, 0, 0, 0, 1},
    {21, "Anti dew heater", "turn on/off anti dew heater(cool camera only)", 0, 1, 0, 0, 1},
};

} // namespace

TEST(ZwoControlTable, EveryControlIsDescribedExactly) {
    TestCamera camera;
    for (const InfoCase &c : kInfoCases) {
        SCOPED_TRACE(c.name);
        ASI_CONTROL_INFO info;
        // Filling the struct with 0x55 bytes rather than zeros means any field or name that
        // GetControlInfo leaves unwritten fails the comparisons below instead of passing on a
        // zero.
        memset(&info, 0x55, sizeof info);
        ASSERT_TRUE(camera.GetControlInfo(c.control, &info));
        EXPECT_STREQ(info.Name, c.name);
        EXPECT_STREQ(info.Description, c.description);
        EXPECT_EQ(info.MinValue, c.min);
        EXPECT_EQ(info.MaxValue, c.max);
        EXPECT_EQ(info.DefaultValue, c.def);
        EXPECT_EQ(info.IsAutoSupported, c.autoSupported);
        EXPECT_EQ(info.IsWritable, c.writable);
    }
    ASI_CONTROL_INFO info{};
    // 22 is one past the last row of kInfoCases, so the first number outside the table must be
    // refused.
    EXPECT_FALSE(camera.GetControlInfo(22, &info));
}

TEST(ZwoControlTable, ColourAndMonoModelsOfferTheirControlsAndFormats) {
    TestCamera colour;
    // The colour test camera's list holds exactly these thirteen controls in this order; the
    // list's position i must hold offered[i].
    const int offered[] = {ASI_GAIN,
                           ASI_EXPOSURE,
                           ASI_GAMMA,
                           ASI_WB_R,
                           ASI_WB_B,
                           ASI_BRIGHTNESS,
                           ASI_BANDWIDTH,
                           ASI_FLIP,
                           ASI_AUTO_EXP_MAX_GAIN,
                           ASI_AUTO_EXP_MAX_EXP,
                           ASI_AUTO_EXP_MAX_BRIGHTNESS,
                           ASI_MONO_BIN,
                           ASI_TEMPERATURE};
    // BuildControlList returns how many controls it offered, and GetControlInfoAt indexes that
    // same list from 0.
    ASSERT_EQ(colour.BuildControlList(), static_cast<int>(std::size(offered)));
    for (int i = 0; i < static_cast<int>(std::size(offered)); ++i) {
        ASI_CONTROL_INFO info{};
        ASSERT_TRUE(colour.GetControlInfoAt(i, &info));
        EXPECT_EQ(info.ControlType, offered[i]);
    }

    TestCamera mono;
    // Clearing bColor alone must drop the white-balance and mono-bin controls and the colour
    // formats.
    mono.bColor = false; // whatever its WB and colour-format bytes say
    mono.BuildControlList();
    ASI_CONTROL_INFO info{};
    // The loop walks the list until GetControlInfoAt refuses an index, so it checks every offered
    // control without knowing the count.
    for (int i = 0; mono.GetControlInfoAt(i, &info); ++i) {
        EXPECT_NE(info.ControlType, ASI_WB_R);
        EXPECT_NE(info.ControlType, ASI_WB_B);
        EXPECT_NE(info.ControlType, ASI_MONO_BIN);
    }
    ASI_CAMERA_PROPERTY p{};
    mono.GetProperty(&p);
    // A mono camera offers RAW8 then RAW16, and the list ends with ASI_FMT_END.
    EXPECT_EQ(p.SupportedVideoFormat[0], ASI_FMT_RAW8);
    EXPECT_EQ(p.SupportedVideoFormat[1], ASI_FMT_RAW16);
    EXPECT_EQ(p.SupportedVideoFormat[2], ASI_FMT_END);

    TestCoolCamera cooled(true);
    cooled.BuildControlList();
    int coolerControls = 0;
    for (int i = 0; cooled.GetControlInfoAt(i, &info); ++i) {
        EXPECT_NE(info.ControlType, ASI_FAN_ON) << "never offered";
        // Each comparison adds 0 or 1, so each entry adds 1 when it is any of cooler power, target
        // temperature, cooler on or anti dew heater.
        coolerControls += info.ControlType == ASI_COOL_POWER_PERC || info.ControlType == ASI_TARGET_TEMP ||
                          info.ControlType == ASI_COOLER_ON || info.ControlType == ASI_ANTI_DEW_HEATER;
    }
    EXPECT_EQ(coolerControls, 4);
}

// One set-then-read case: the value passed to ASISetControlValue with auto off, the code that set
// must return, and the value read back afterwards.
struct ValueCase {
    const char *name;
    int control;
    long set;
    int setCode;
    long read;
};
void PrintTo(const ValueCase &c, std::ostream *out) {
    *out << c.name;
}

class ZwoControlValueTest : public ZwoKitTest, public ::testing::WithParamInterface<ValueCase> {};

// The camera is listed, opened and initialised through the call interface before the set; value
// and isAuto start at sentinels, so a read that writes nothing fails.
TEST_P(ZwoControlValueTest, SetThenRead) {
    const ValueCase &c = GetParam();
    int id = plugAndList();
    openAndInit(id);
    EXPECT_EQ(ASISetControlValue(id, c.control, c.set, ASI_FALSE), c.setCode);
    long value = -12345;
    ASI_BOOL isAuto = ASI_TRUE;
    ASSERT_EQ(ASIGetControlValue(id, c.control, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, c.read);
}

// Out-of-range values are clamped to the table's range and still return ASI_OK: gain (1L << 32) +
// 5 reads 300, not the 5 a cut to 32 bits would give, and -7 reads 0; flip 4 is ignored, leaving
// the default 0; mono bin 5 reads 1; a write to the read-only temperature succeeds but reads 0.
const ValueCase kValueCases[] = {
    {"FlipTwo", ASI_FLIP, 2, ASI_OK, 2},
    {"FlipThree", ASI_FLIP, 3, ASI_OK, 3},
    {"FlipFourChangesNothing", ASI_FLIP, 4, ASI_OK, 0},
    {"GainInRange", ASI_GAIN, 120, ASI_OK, 120},
    {"GainBeyond32BitsIsLimitedNotWrapped", ASI_GAIN, (1L << 32) + 5, ASI_OK, 300},
    {"NegativeGainIsLimited", ASI_GAIN, -7, ASI_OK, 0},
    {"NegativeExposureIsTheMinimum", ASI_EXPOSURE, -1, ASI_OK, 32},
    {"HugeExposureIsTheMaximum", ASI_EXPOSURE, LONG_MAX, ASI_OK, 2000000000},
    {"AutoExpMaxIsLimited", ASI_AUTO_EXP_MAX_EXP, 100000, ASI_OK, 60},
    {"AutoGainMaxIsLimited", ASI_AUTO_EXP_MAX_GAIN, -5, ASI_OK, 0},
    {"AutoBrightnessIsLimited", ASI_AUTO_EXP_MAX_BRIGHTNESS, 1000, ASI_OK, 160},
    {"WhiteBalanceRed", ASI_WB_R, 70, ASI_OK, 70},
    {"MonoBin", ASI_MONO_BIN, 5, ASI_OK, 1},
    {"TemperatureIsReadOnly", ASI_TEMPERATURE, 500, ASI_OK, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, ZwoControlValueTest, ::testing::ValuesIn(kValueCases), CaseName());

TEST_F(ZwoKitTest, UnknownControlsAndRepeatedExposures) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    // 2346 is stored low byte first in the two temperature bytes; read back as 234.
    emulator.with(device, [](auto &d) { d.temperature[0] = 2346 & 0xFF, d.temperature[1] = 2346 >> 8; });
    auto camera = openDirect(device);
    long value = 77;
    int isAuto = 0;
    // An unknown control, or one this camera does not offer, returns ASI_ERR_CONTROL and leaves
    // the output untouched, so value stays 77.
    EXPECT_EQ(camera->GetControlValue(ASI_COOLER_ON, &value, &isAuto), ASI_ERR_CONTROL);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(camera->SetControlValue(40, 1, false), ASI_ERR_CONTROL);
    EXPECT_EQ(camera->SetControlValue(ASI_TARGET_TEMP, 1, false), ASI_ERR_CONTROL) << "not a cooled camera";
    EXPECT_EQ(camera->GetControlValue(ASI_TEMPERATURE, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 234) << "23.46 degrees in tenths, truncated";

    // setExpCalls counts exposure changes reaching the camera: the same exposure with the same
    // auto flag sends nothing again, while switching auto on sends again at the same 5000.
    int before = camera->setExpCalls;
    EXPECT_EQ(camera->SetControlValue(ASI_EXPOSURE, 5000, false), ASI_OK);
    EXPECT_EQ(camera->SetControlValue(ASI_EXPOSURE, 5000, false), ASI_OK);
    EXPECT_EQ(camera->setExpCalls, before + 1);
    EXPECT_EQ(camera->SetControlValue(ASI_EXPOSURE, 5000, true), ASI_OK);
    EXPECT_EQ(camera->setExpCalls, before + 2);
}
