// The large cooled colour cameras (ZAR071UZ, VIV128UZ, VUZ094AZ): their start-up, readout modes,
// gains, exposures and long exposures in the request log, the thermistor temperature, the maker's
// files, and frames through the call interface in every format and bin.

#include "Gen2TestSupport.h"
#include "QBTestSupport.h"

#include "models/CameraLargeCool.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace {

// These models feed the frame and long-exposure cases. Each gives its name, its product id, and
// its full frame width and height: 4944 x 3284 for the ZAR071UZ, the size the whole-frame transfer
// test reads.
const Gen2ModelCase kZar071{"ZAR071UZ", 0x071A, 4944, 3284, true, false};
const Gen2ModelCase kViv128{"VIV128UZ", 0x128A, 6032, 4032, true, false};
const Gen2ModelCase kVuz094{"VUZ094AZ", 0x094A, 7376, 4928, true, false};

// Takes the first list by value and appends the second to that copy, so calls can be nested to
// build one expected log from the table, the fixed writes and the control writes.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Formats one entry as the request log shows it. 'S' gives a sensor register in four hex digits
// with the value masked to one byte, so ('S', 0x206, 2956) gives "S0206=8C". Any other kind gives
// a camera register in decimal with the value in unmasked hex, so callers must mask it themselves:
// ('C', 16, 3302 & 0xFF) gives "C16=E6".
std::string hexWrite(char kind, unsigned reg, unsigned value) {
    char text[32];
    if (kind == 'S')
        snprintf(text, sizeof text, "S%04X=%02X", reg, value & 0xFF);
    else
        snprintf(text, sizeof text, "C%u=%X", reg, value);
    // The char buffer converts to the returned std::string here.
    return text;
}

// The writes of SetGain: the digital gain, then blue, red and both green pairs (low byte first; the
// ZAR071UZ's red left-aligned in 0x22C/0x22D).
std::vector<std::string> gainWrites(bool zar, int digital, int blue, int red, int green) {
    std::vector<std::string> w{hexWrite('C', 12, static_cast<unsigned>(digital))};
    // Writes the low byte to reg and the rest, shifted down by 8, to reg + 1, so a 12-bit value
    // such as 0xEFC becomes "FC" then "0E".
    auto pair = [&](unsigned reg, int v) {
        w.push_back(hexWrite('S', reg, static_cast<unsigned>(v & 0xFF)));
        w.push_back(hexWrite('S', reg + 1, static_cast<unsigned>(v >> 8)));
    };
    if (zar) {
        pair(0x230, blue);
        // The ZAR071UZ's red is split by nibble: 682 (0x2AA) puts its low nibble in the top of
        // 0x22C ("S022C=A0") and the remaining eight bits in 0x22D ("S022D=2A").
        w.push_back(hexWrite('S', 0x22C, static_cast<unsigned>((red & 0xF) << 4)));
        w.push_back(hexWrite('S', 0x22D, static_cast<unsigned>(red >> 4)));
        // Green goes to two register pairs with the same value. The order here must match the
        // library's order, because the gain test compares the log tail exactly.
        pair(0x232, green);
        pair(0x22E, green);
    } else {
        pair(0x226, blue);
        pair(0x222, red);
        pair(0x228, green);
        pair(0x224, green);
    }
    return w;
}

// The frame length VMAX goes to camera registers 16 to 18, low byte first, between "C1=1" and
// "C1=0". The start line SHS1 then goes to sensor registers 0x206/0x207. For example, VMAX 3302
// gives C16=E6, C17=C, C18=0.
std::vector<std::string> exposureWrites(unsigned vmax, unsigned shs1) {
    return {"C1=1",
            hexWrite('C', 16, vmax & 0xFF),
            hexWrite('C', 17, (vmax >> 8) & 0xFF),
            hexWrite('C', 18, vmax >> 16),
            "C1=0",
            hexWrite('S', 0x206, shs1),
            hexWrite('S', 0x207, shs1 >> 8)};
}

// True when every wanted entry appears in the log in the given order, with any other entries
// allowed between them. Because the search resumes after each match, a repeated wanted entry needs
// its own log entry. An empty wanted list always passes.
bool containsInOrder(const std::vector<std::string> &log, const std::vector<std::string> &wanted) {
    auto at = log.begin();
    for (const std::string &w : wanted) {
        at = std::find(at, log.end(), w);
        if (at == log.end())
            return false;
        ++at;
    }
    return true;
}

// Fixture for these cameras. Every test here relies on the maker's files in the test data folder.
class LargeCoolTest : public ZwoGen2Test {
protected:
    void SetUp() override {
        ZwoGen2Test::SetUp();
        // Set after the base set-up, so each camera opened in a test loads its tables and
        // thermistor file from the test data.
        ASISetMakerDataFolder(ZWO_TEST_DATA);
    }
    // Loads the table a form names. A load failure is recorded as a non-fatal failure carrying the
    // loader's error text, and the possibly empty table is still returned.
    std::vector<zwo::SensorReg> table(const zwo::SensorTableForm &form) {
        std::vector<zwo::SensorReg> t;
        std::string error;
        EXPECT_TRUE(zwo::loadSensorTable(form, t, error)) << error;
        return t;
    }
};

// ---- Start-up ----

struct InitCase {
    const char *name;
    int productId;
    const zwo::SensorTableForm *table;
    // The expected writes that follow the fixed standby and cooler writes: white balance, offset,
    // gain and exposure in the order start-up sends them.
    std::vector<std::string> controls; // white balance, offset, gain and exposure of the defaults
};
// Gives each parameter its case name in test output instead of a byte dump.
void PrintTo(const InitCase &c, std::ostream *out) {
    *out << c.name;
}
class LargeCoolInitTest : public LargeCoolTest, public testing::WithParamInterface<InitCase> {};

} // namespace

TEST_P(LargeCoolInitTest, StartUpWritesTheTableTheStandbyModeTheCoolerAndTheStoredControls) {
    const InitCase &c = GetParam();
    // The log of writes made while the model starts up.
    const auto got = startUpWrites(c.productId);
    // Stopped and put in standby; the cooler starts switched off with its fan off and the DA at rest.
    const std::vector<std::string> fixed{"C0=0", "C0=31", "C10=1", "C25=80", "VB2"};
    // Expected order: the start-up table, then the fixed writes, then the stored controls.
    const auto want = concat(concat(tableWrites(table(*c.table)), fixed), c.controls);
    // Guards the prefix slice below. Start-up may write more after the compared part, but never
    // less.
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
    // The whole request log is checked, not only writes, so any use of the other temperature
    // request fails.
    for (const auto &r : emulator.requests())
        EXPECT_NE(r.request, 0xB3) << "the temperature comes from the thermistor";
}

// Gain 0 with WB 60/99: G 0, R 4095 (1 - 1/1.2) = 682, B 4095 (1 - 1/1.98) = 2026. 10000 us at the
// initial line length: a short exposure, VMAX = rows + offset + 1.
INSTANTIATE_TEST_SUITE_P(
    Models, LargeCoolInitTest,
    testing::Values(
        // 585 clocks at 20250 kHz: 28.889 us lines, 346 lines; VMAX 3284 + 18, SHS1 3302 - 346.
        InitCase{"ZAR071UZ", 0x071A, &zwo::kZar071Table,
                 concat(concat(concat(gainWrites(true, 4, 2026, 682, 0), {"S0220=00", "S021F=08"}),
                               gainWrites(true, 4, 2026, 682, 0)),
                        exposureWrites(3302, 2956))},
        // 706 clocks: 34.864 us lines, 286 lines; VMAX 4032 + 24.
        InitCase{"VIV128UZ", 0x128A, &zwo::kViv128Table,
                 concat(concat(concat(gainWrites(false, 4, 2026, 682, 0), {"S0217=00", "S0216=0A"}),
                               gainWrites(false, 4, 2026, 682, 0)),
                        exposureWrites(4056, 3770))},
        // 858 clocks: 42.370 us lines, 236 lines; VMAX 4928 + 14.
        InitCase{"VUZ094AZ", 0x094A, &zwo::kVuz094Table,
                 concat(concat(concat(gainWrites(false, 4, 2026, 682, 0), {"S0217=00", "S0216=0A"}),
                               gainWrites(false, 4, 2026, 682, 0)),
                        exposureWrites(4942, 4706))}),
    CaseName());

// ---- What the cameras offer ----

namespace {
// One row per model. presets are the four values ASIGetGainOffset returns, in its argument order.
// brightnessMax is the expected top of ASI_BRIGHTNESS. highSpeed says whether ASI_HIGH_SPEED_MODE
// is listed.
struct PropertyCase {
    const char *name;
    int productId;
    const char *modelName;
    double pixelUm;
    float elecPerADU;
    int presets[4];
    long brightnessMax;
    bool highSpeed;
};
void PrintTo(const PropertyCase &c, std::ostream *out) {
    *out << c.name;
}
class LargeCoolPropertyTest : public LargeCoolTest, public testing::WithParamInterface<PropertyCase> {};
} // namespace

TEST_P(LargeCoolPropertyTest, PropertiesControlsAndCoolerThroughTheCallInterface) {
    const PropertyCase &c = GetParam();
    const int id = openModel(c.productId);
    ASI_CAMERA_PROPERTY p{};
    ASSERT_EQ(ASIGetCameraProperty(&p, 0), ASI_OK);
    EXPECT_STREQ(p.Name, c.modelName);
    EXPECT_DOUBLE_EQ(p.PixelSize, c.pixelUm);
    EXPECT_FLOAT_EQ(p.ElecPerADU, c.elecPerADU);
    EXPECT_EQ(p.IsColorCam, ASI_TRUE);
    EXPECT_EQ(p.IsCoolerCam, ASI_TRUE);
    EXPECT_EQ(p.ST4Port, ASI_FALSE);
    // Five entries are read, so the list of bins 1 to 4 must end in a 0 terminator.
    EXPECT_EQ(std::vector<int>(p.SupportedBins, p.SupportedBins + 5), (std::vector<int>{1, 2, 3, 4, 0}));
    int presets[4] = {};
    ASSERT_EQ(ASIGetGainOffset(id, &presets[0], &presets[1], &presets[2], &presets[3]), ASI_OK);
    EXPECT_EQ(std::vector<int>(presets, presets + 4), std::vector<int>(c.presets, c.presets + 4));

    int count = 0;
    ASSERT_EQ(ASIGetNumOfControls(id, &count), ASI_OK);
    // Keyed by control type, so the checks below do not depend on the order in which controls are
    // listed.
    std::map<int, ASI_CONTROL_INFO> controls;
    for (int i = 0; i < count; ++i) {
        ASI_CONTROL_INFO info{};
        ASSERT_EQ(ASIGetControlInfo(id, i, &info), ASI_OK);
        controls[info.ControlType] = info;
    }
    for (int control : {ASI_GAIN, ASI_EXPOSURE, ASI_WB_R, ASI_WB_B, ASI_TEMPERATURE, ASI_HARDWARE_BIN,
                        ASI_COOL_POWER_PERC, ASI_TARGET_TEMP, ASI_COOLER_ON, ASI_ANTI_DEW_HEATER})
        EXPECT_EQ(controls.count(control), 1u) << control;
    EXPECT_EQ(controls.count(ASI_HIGH_SPEED_MODE), c.highSpeed ? 1u : 0u);
    // operator[] on the map inserts a zeroed entry for a missing control, so a missing gain or
    // brightness fails on a MaxValue of 0 instead of aborting.
    EXPECT_EQ(controls[ASI_GAIN].MaxValue, 600);
    EXPECT_EQ(controls[ASI_BRIGHTNESS].MaxValue, c.brightnessMax);
    EXPECT_EQ(controls[ASI_WB_R].DefaultValue, 60);
    EXPECT_EQ(controls[ASI_WB_B].DefaultValue, 99);

    // The heater is bit 6 of camera register 25; the cooler, switched on below the sensor's 25 degrees,
    // lowers the DA from rest.
    ASSERT_EQ(ASISetControlValue(id, ASI_ANTI_DEW_HEATER, 1, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg(25) & 0x40, 0x40);
    // Per the temperature test, this thermistor reading means 25 degrees, so the -10 target set
    // next is below it and the cooler has work to do.
    emulator.with(*plugged, [](auto &d) { d.thermistor = 128 << 4; });
    ASSERT_EQ(ASISetControlValue(id, ASI_TARGET_TEMP, -10, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_COOLER_ON, 1, ASI_FALSE), ASI_OK);
    // Polled because the cooler runs on its own thread. The -1 start fails the check if the device
    // is never read, and any DA from 0 to 254 counts as drawing power.
    EXPECT_TRUE(eventually([&] {
        int da = -1;
        emulator.with(*plugged, [&](auto &d) { da = d.coolerDA; });
        return da >= 0 && da < 255;
    })) << "the cooler draws power";
}

// The ZAR071UZ differs in electrons per ADU, presets and a brightness top of 80, and only the
// VIV128UZ offers high-speed mode.
INSTANTIATE_TEST_SUITE_P(
    Models, LargeCoolPropertyTest,
    testing::Values(
        PropertyCase{"ZAR071UZ", 0x071A, "ZWO ZAR071UZ-Cool", 4.78, 2.82f, {8, 20, 240, 65}, 80, false},
        PropertyCase{"VIV128UZ", 0x128A, "ZWO VIV128UZ-Cool", 5.97, 1.0f, {10, 21, 240, 50}, 100, true},
        PropertyCase{"VUZ094AZ", 0x094A, "ZWO VUZ094AZ-Cool", 4.88, 1.0f, {10, 21, 240, 50}, 100, false}),
    CaseName());

// ---- Gain and white balance ----

namespace {
// sensorBin3 switches on hardware binning at bin 3 before the gain is set, which changes the
// ZAR071UZ's analog limit. digital, blue, red and green are the values gainWrites expects.
struct GainCase {
    const char *name;
    int productId;
    bool sensorBin3;
    int gain, wbRed, wbBlue;
    int digital, blue, red, green;
};
void PrintTo(const GainCase &c, std::ostream *out) {
    *out << c.name;
}
class LargeCoolGainTest : public LargeCoolTest, public testing::WithParamInterface<GainCase> {};
} // namespace

TEST_P(LargeCoolGainTest, GainAndWhiteBalanceGoToTheDigitalGainAndTheChannelGains) {
    const GainCase &c = GetParam();
    const int id = openModel(c.productId);
    if (c.sensorBin3) {
        ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
        ASSERT_EQ(ASISetROIFormat(id, 320, 240, 3, ASI_FMT_RAW8), ASI_OK);
    }
    // Set before the log mark, so only the writes caused by the two white-balance calls are
    // compared.
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, c.gain, ASI_FALSE), ASI_OK);
    const size_t from = logSize();
    ASSERT_EQ(ASISetControlValue(id, ASI_WB_R, c.wbRed, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_WB_B, c.wbBlue, ASI_FALSE), ASI_OK);
    const auto want = gainWrites(c.productId == 0x071A, c.digital, c.blue, c.red, c.green);
    const auto got = writes(from);
    ASSERT_GE(got.size(), want.size());
    // Only the last batch is compared: the final white-balance call must rewrite the full gain
    // set.
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(want.size()), got.end()), want)
        << "white balance is applied through the gain alone";
    // rfind(..., 0) is a prefix test. No write in the span may touch camera registers 12 to 15
    // except the expected digital-gain entry itself, so a C12 write with another value still
    // fails.
    for (const auto &w : got)
        EXPECT_TRUE(w == want[0] || (w.rfind("C13=", 0) != 0 && w.rfind("C14=", 0) != 0 &&
                                     w.rfind("C15=", 0) != 0 && w.rfind("C12=", 0) != 0))
            << w;
}

// The channel values trace as 4095 x (1 - 10^(-dB/20)), where dB is the analog part of the gain in
// tenths plus the channel's white-balance dB, and 0 at or below 0 dB. Gain 100 with WB 99 gives
// 15.93 dB and a red of 3440. The digital value is (int)(4 x 10^((gain - limit)/200)), capped at
// 255 and 4 at or below the limit: gain 300 gives 4 x 10^0.3 = 7.98, so 7.
INSTANTIATE_TEST_SUITE_P(
    Models, LargeCoolGainTest,
    testing::Values(
        // Above the analog limit of 240 the rest is digital: (int)(10^1.8 * 4) = 252; G at 240 is 0xEFC.
        GainCase{"ZAR071UZ_Gain600", 0x071A, false, 600, 50, 50, 252, 0xEFC, 0xEFC, 0xEFC},
        // Sensor bin 3 lowers the ZAR071UZ's analog limit to 180: 10^2.1 * 4 is capped at 255.
        GainCase{"ZAR071UZ_SensorBin3_Gain600", 0x071A, true, 600, 50, 50, 255, 3579, 3579, 3579},
        GainCase{"ZAR071UZ_SensorBin3_Gain200", 0x071A, true, 200, 50, 50, 5, 3579, 3579, 3579},
        GainCase{"VIV128UZ_SensorBin3_KeepsTheLimitAt240", 0x128A, true, 600, 50, 50, 252, 0xEFC, 0xEFC,
                 0xEFC},
        GainCase{"VUZ094AZ_Gain120", 0x094A, false, 120, 50, 50, 4, 3066, 3066, 3066},
        // WB 99: ratio 1.98 (+5.93 dB); WB 1: ratio 0.51 (-5.85 dB).
        GainCase{"VIV128UZ_RedHighBlueLow", 0x128A, false, 100, 99, 1, 4, 1555, 3440, 2800},
        GainCase{"ZAR071UZ_RedBelowZeroDbIsZero", 0x071A, false, 0, 1, 99, 4, 2026, 0, 0},
        GainCase{"VUZ094AZ_Gain300", 0x094A, false, 300, 60, 99, 7, 3964, 3879, 0xEFC}),
    CaseName());

// ---- Exposure ----

namespace {
// Traced with the line times of the start-up cases. 10000 us on the ZAR071UZ is 346 lines of
// 28.889 us, so SHS1 is 3302 - 346 = 2956. At 200000 us the frame stretches to 6923 lines with
// SHS1 at 1. 5 us is raised to 32 us, and 32 us on the VUZ094AZ is under one 42.370 us line, yet
// both still give SHS1 = VMAX - 1. Two seconds on the VIV128UZ is 57365 lines and switches to long
// mode.
struct ExposureCase {
    const char *name;
    int productId;
    long us;
    unsigned vmax, shs1;
    bool longMode;
};
void PrintTo(const ExposureCase &c, std::ostream *out) {
    *out << c.name;
}
class LargeCoolExposureTest : public LargeCoolTest, public testing::WithParamInterface<ExposureCase> {};
} // namespace

TEST_P(LargeCoolExposureTest, ExposureGivesFrameLengthStartLineAndMode) {
    const ExposureCase &c = GetParam();
    const int id = openModel(c.productId);
    // Bandwidth 100 pins the line length at its minimum, so the VMAX and SHS1 arithmetic uses the
    // line times listed for start-up.
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 100, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, c.us, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg24(16), c.vmax);
    // SHS1 is rebuilt from its two sensor bytes, low byte first.
    EXPECT_EQ(cmos(0x206) | cmos(0x207) << 8, static_cast<int>(c.shs1));
    EXPECT_EQ(camReg(0), c.longMode ? 0xA1 : 0x31) << "long-exposure mode, else standby";
}

// Full frames at bandwidth 100 run at the minimum line length: 585, 706 and 858 clocks at 20250 kHz.
INSTANTIATE_TEST_SUITE_P(
    Models, LargeCoolExposureTest,
    testing::Values(ExposureCase{"ZAR071UZ_10000us", 0x071A, 10000, 3302, 2956, false},
                    ExposureCase{"ZAR071UZ_BeyondTheFrame", 0x071A, 200000, 6923, 1, false},
                    ExposureCase{"ZAR071UZ_TooShortIs32us", 0x071A, 5, 3302, 3301, false},
                    ExposureCase{"VUZ094AZ_NoWholeLine", 0x094A, 32, 4942, 4941, false},
                    ExposureCase{"VIV128UZ_10000us", 0x128A, 10000, 4056, 3770, false},
                    ExposureCase{"VIV128UZ_TwoSecondsIsLongMode", 0x128A, 2000000, 57365, 1, true}),
    CaseName());

TEST_F(LargeCoolTest, Usb2HostStreamsWithItsModeValueAndBandwidthBudget) {
    // The false argument opens the VIV128UZ on the USB 2 host the test name refers to. It is the
    // only test here that passes this argument.
    const int id = openModel(0x128A, false);
    // 43272 x 10 bytes a second per percent: a full 8-bit frame at 100 % takes 1.78 frames a second,
    // 4056 lines of 2806 clocks.
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 100, ASI_FALSE), ASI_OK);
    // The USB 2 budget stretches the line to 2806 clocks, against the 706-clock minimum at
    // bandwidth 100 on the default host.
    EXPECT_EQ(camReg16(19), 2806u);
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    std::vector<unsigned char> frame(320 * 240);
    ASSERT_EQ(ASIGetVideoData(id, frame.data(), static_cast<long>(frame.size()), frameWaitMs()), ASI_OK);
    // On this host the streaming mode value is 0x61, where the readout test sees 0x21.
    EXPECT_EQ(camReg(0), 0x61);
    // A new start position while streaming: standby around the sensor's vertical start.
    const size_t from = logSize();
    ASSERT_EQ(ASISetStartPos(id, 8, 4), ASI_OK);
    // x 8 plus the model's horizontal offset of 4 gives "C2=C" (12). y 4 plus 24 gives 0x1C at
    // 0x208, written between standby (C0=31) and the return to streaming (C0=61).
    EXPECT_TRUE(containsInOrder(writes(from), {"C2=C", "C0=31", "S0208=1C", "S0209=00", "C0=61"}));
    ASSERT_EQ(ASIGetVideoData(id, frame.data(), static_cast<long>(frame.size()), frameWaitMs()), ASI_OK);
    ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
}

TEST_F(LargeCoolTest, AutoBandwidthSwitchedOnStartsAtEightyPercent) {
    const int id = openModel(0x128A);
    // A manual 50 is set first, so the 80 read back cannot be left over from an earlier value.
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 50, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 50, ASI_TRUE), ASI_OK);
    long value = 0;
    ASI_BOOL isAuto;
    ASSERT_EQ(ASIGetControlValue(id, ASI_BANDWIDTH, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 80);
    EXPECT_EQ(isAuto, ASI_TRUE);
}

// ---- Readout modes ----

namespace {
// The expected state for one mode. The ZAR071UZ has no table (null) and is checked by registers
// only. camReg10 is 0 for 8-bit sensor binning, 0x10 for 16-bit sensor binning and 1 or 0x11 for
// the other 8- and 16-bit readouts. columnsSent is 320 when the sensor bins and 960 or 640 when
// bin 3 or bin 2 is done in software. rowsReg adds the model's few extra rows. The high-speed case
// at RAW16 expects the normal table, the 706-clock line and start value 4.
struct ReadoutCase {
    const char *name;
    int productId;
    int bin;
    bool sensorFlag, highSpeed;
    int format;
    int startX, startY;                // binned, as the bridge passes them
    const zwo::SensorTableForm *table; // null: the ZAR071UZ's fixed writes
    unsigned camReg6, camReg10, minLine, startValue;
    unsigned columnsSent, rowsReg, hStart, vStart;
};
void PrintTo(const ReadoutCase &c, std::ostream *out) {
    *out << c.name;
}
class LargeCoolReadoutTest : public LargeCoolTest, public testing::WithParamInterface<ReadoutCase> {};
} // namespace

TEST_P(LargeCoolReadoutTest, SensorBinningAndBitDepthChooseTheReadoutMode) {
    const ReadoutCase &c = GetParam();
    const int id = openModel(c.productId);
    // High speed and the binning flag are set before the log mark, so the table they lead to must
    // be written again by the format, start position and bandwidth calls below.
    if (c.highSpeed) {
        ASSERT_EQ(ASISetControlValue(id, ASI_HIGH_SPEED_MODE, 1, ASI_FALSE), ASI_OK);
    }
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, c.sensorFlag, ASI_FALSE), ASI_OK);
    const size_t from = logSize();
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, c.bin, c.format), ASI_OK);
    ASSERT_EQ(ASISetStartPos(id, c.startX, c.startY), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 100, ASI_FALSE), ASI_OK);
    if (c.table) {
        // The table's writes only need to appear in order; other writes may come between them.
        EXPECT_TRUE(containsInOrder(writes(from), tableWrites(table(*c.table)))) << c.table->fileName;
    }
    EXPECT_EQ(camReg(6), c.camReg6);
    EXPECT_EQ(camReg(10), c.camReg10);
    EXPECT_EQ(camReg16(19), c.minLine) << "a small frame runs at the mode's minimum line length";
    EXPECT_EQ(camReg16(4), c.columnsSent);
    EXPECT_EQ(cmos(0x20A) | cmos(0x20B) << 8, static_cast<int>(c.rowsReg));
    EXPECT_EQ(camReg16(2), c.hStart);
    EXPECT_EQ(cmos(0x208) | cmos(0x209) << 8, static_cast<int>(c.vStart));
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    // Polled because streaming starts asynchronously. It needs both the mode's start value at
    // 0x200 and the streaming value 0x21 at camera register 0.
    EXPECT_TRUE(eventually([&] { return cmos(0x200) == c.startValue && camReg(0) == 0x21; }))
        << "streams with the mode's start value";
    ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
    // After stopping, the sensor returns to 1 at 0x200 and the camera returns to standby (0x31),
    // whatever the mode was.
    EXPECT_EQ(cmos(0x200), 1) << "standby";
    EXPECT_EQ(camReg(0), 0x31);
}

// Start positions: bin 3 rounds x down to a multiple of 6 (33 x 3 = 99 -> 96), other bins to a multiple
// of 4 (51 x 2 = 102 -> 100, 51 -> 48); y to even.
INSTANTIATE_TEST_SUITE_P(
    Models, LargeCoolReadoutTest,
    testing::Values(ReadoutCase{"ZAR071UZ_SensorBin3", 0x071A, 3, true, false, ASI_FMT_RAW8, 33, 2, nullptr,
                                1, 0, 310, 0x74, 320, 244, 96 / 3 + 4, 6 + 52},
                    ReadoutCase{"ZAR071UZ_SensorBin3_Raw16", 0x071A, 3, true, false, ASI_FMT_RAW16, 33, 2,
                                nullptr, 1, 0x10, 310, 0x74, 320, 244, 96 / 3 + 4, 6 + 52},
                    ReadoutCase{"ZAR071UZ_Bin2_Raw16", 0x071A, 2, false, false, ASI_FMT_RAW16, 51, 3, nullptr,
                                1, 0x11, 585, 4, 640, 484, 100 + 8, 6 + 58},
                    ReadoutCase{"ZAR071UZ_Bin3_InSoftware", 0x071A, 3, false, false, ASI_FMT_RAW8, 33, 2,
                                nullptr, 1, 1, 585, 4, 960, 724, 96 + 8, 6 + 58},
                    ReadoutCase{"VIV128UZ_SensorBin3", 0x128A, 3, true, false, ASI_FMT_RAW8, 33, 2,
                                &zwo::kViv128Bin3Table, 0, 0, 368, 0x24, 320, 244, 96 / 3 + 2, 6 + 26},
                    ReadoutCase{"VIV128UZ_HighSpeed", 0x128A, 1, false, true, ASI_FMT_RAW8, 51, 3,
                                &zwo::kViv128HighSpeedTable, 4, 0, 514, 0x14, 320, 244, 48 + 4, 2 + 24},
                    ReadoutCase{"VIV128UZ_HighSpeed_Raw16", 0x128A, 1, false, true, ASI_FMT_RAW16, 51, 3,
                                &zwo::kViv128NormalTable, 4, 0x11, 706, 4, 320, 244, 48 + 4, 2 + 24},
                    ReadoutCase{"VIV128UZ_Bin2", 0x128A, 2, false, false, ASI_FMT_RAW8, 51, 3,
                                &zwo::kViv128NormalTable, 4, 1, 706, 4, 640, 484, 100 + 4, 6 + 24},
                    ReadoutCase{"VUZ094AZ_SensorBin3", 0x094A, 3, true, false, ASI_FMT_RAW8, 33, 2,
                                &zwo::kVuz094Bin3Table, 0, 0, 240, 0x54, 320, 242, 96 / 3 + 2, 6 + 24},
                    ReadoutCase{"VUZ094AZ_Bin2", 0x094A, 2, false, false, ASI_FMT_RAW8, 51, 3,
                                &zwo::kVuz094NormalTable, 3, 1, 858, 4, 640, 482, 100 + 4, 6 + 24},
                    // The flag does nothing at bin 4: the sensor sends every pixel.
                    ReadoutCase{"VUZ094AZ_Bin4_FlagIgnored", 0x094A, 4, true, false, ASI_FMT_RAW8, 26, 2,
                                &zwo::kVuz094NormalTable, 3, 1, 858, 4, 1280, 962, 104 + 4, 8 + 24}),
    CaseName());

// ---- Frames through the call interface ----

namespace {
// For each model, each of the four formats is run at bin 1, bin 2 and sensor-binned bin 3. RAW16
// with bin 3 done in software and RGB24 at bin 4 are added, giving 14 cases per model and 42 in
// all.
std::vector<Gen2FrameCase> frameCases() {
    std::vector<Gen2FrameCase> cases;
    for (const Gen2ModelCase &m : {kZar071, kViv128, kVuz094}) {
        for (int format : {ASI_FMT_RAW8, ASI_FMT_RAW16, ASI_FMT_Y8, ASI_FMT_RGB24}) {
            cases.push_back({m, format, 1, false});
            cases.push_back({m, format, 2, false});
            cases.push_back({m, format, 3, true});
        }
        cases.push_back({m, ASI_FMT_RAW16, 3, false});
        cases.push_back({m, ASI_FMT_RGB24, 4, false});
    }
    return cases;
}

class LargeCoolFrameTest : public LargeCoolTest, public testing::WithParamInterface<Gen2FrameCase> {};
} // namespace

TEST_P(LargeCoolFrameTest, SingleExposureAndVideoFrameEqualTheSensorPattern) {
    const Gen2FrameCase &c = GetParam();
    const int id = openModel(c.model.productId);
    // The last field of a frame case sets the hardware-binning flag before the pattern frames are
    // checked.
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, c.sensorBin, ASI_FALSE), ASI_OK);
    expectPatternFrames(id, c);
}

INSTANTIATE_TEST_SUITE_P(Models, LargeCoolFrameTest, testing::ValuesIn(frameCases()), gen2FrameCaseName);

TEST_F(LargeCoolTest, WholeSixteenBitFrameIsReadAsOneMebibyteTransfers) {
    const int id = openModel(0x071A);
    ASSERT_EQ(ASISetROIFormat(id, 4944, 3284, 1, ASI_FMT_RAW16), ASI_OK);
    // Cleared so the submissions that follow begin with this frame.
    emulator.clearRequests();
    std::vector<unsigned char> image;
    ASSERT_EQ(bridgeExposure(id, 5000, 4944, 3284, 1, ASI_FMT_RAW16, 0, 0, image), EXP_SUCCESS);
    const auto lengths = emulator.submissions();
    ASSERT_GE(lengths.size(), 31u);
    for (size_t i = 0; i < 30; ++i)
        EXPECT_EQ(lengths[i], 1048576) << i;
    // 4944 x 3284 x 2 bytes is 32472192. Thirty full mebibytes cover 31457280 of them, so the
    // thirty-first transfer carries the remaining 1014912.
    EXPECT_EQ(lengths[30], 32472192 - 30 * 1048576) << "the last takes the rest";
}

// ---- Long exposures ----

namespace {
// temporaryLine is the line length written for the trigger. 292, 353 and 429 are the 585, 706 and
// 858 clock minimums halved and rounded down. startValue is the streaming value at 0x200, which
// gains bit 1 while exposing.
struct LongCase {
    const char *name;
    Gen2ModelCase model;
    unsigned temporaryLine;
    unsigned startValue;
};
void PrintTo(const LongCase &c, std::ostream *out) {
    *out << c.name;
}
class LargeCoolLongTest : public LargeCoolTest, public testing::WithParamInterface<LongCase> {};
} // namespace

TEST_P(LargeCoolLongTest, LongExposureSwitchesTheSensorModeUnderTheTemporaryLineLength) {
    // The bound on the exposure is device time: at real time a loaded machine's scheduling delays (2 s
    // of real time seen on two busy processors, 10 s of device time at a fifth) stay well below it.
    ASISetTimeScale(1.0);
    const LongCase &c = GetParam();
    const int id = openModel(c.model.productId);
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
    // The stored line length for this format, which must be restored after the exposure.
    const unsigned line = camReg16(19);
    const size_t from = logSize();
    std::vector<unsigned char> image;
    const uint16_t before = frameCount();
    // 1.2 s, which the test expects to run in long mode.
    ASSERT_EQ(bridgeExposure(id, 1200000, 320, 240, 1, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
    EXPECT_TRUE(isFrameSince(image, before,
                             [&](uint16_t n) { return expected(c.model, 320, 240, 1, ASI_FMT_RAW8, n); }));
    // The temporary line length, the trigger, the exposing mode (bit 1 on the value read back at
    // 0x8200), then the stored line length and mode restored before the trigger ends.
    EXPECT_TRUE(containsInOrder(
        writes(from), {hexWrite('C', 19, c.temporaryLine & 0xFF), hexWrite('C', 20, c.temporaryLine >> 8),
                       "C11=1", hexWrite('S', 0x200, c.startValue | 2), hexWrite('C', 19, line & 0xFF),
                       hexWrite('C', 20, line >> 8), hexWrite('S', 0x200, c.startValue), "C11=0"}));
    bool readBack = false;
    for (const auto &r : emulator.requests())
        readBack |= r.request == 0xB7 && r.value == 0x8200;
    EXPECT_TRUE(readBack) << "the mode is read back at 0x8200";
    std::vector<uint64_t> exposures;
    // The emulator's own record of long exposures. Exactly one must be measured, and it must be at
    // least 1100 ms of the 1200 requested but well short of the time-out.
    emulator.with(*plugged, [&](auto &) { exposures = personality->longExposuresMs; });
    ASSERT_EQ(exposures.size(), 1u);
    EXPECT_GE(exposures[0], 1100u);
    EXPECT_LE(exposures[0], 5000u) << "not the whole time-out";
    EXPECT_EQ(camReg16(19), line);
    EXPECT_EQ(camReg(0), 0x31) << "standby after the exposure";
}

INSTANTIATE_TEST_SUITE_P(Models, LargeCoolLongTest,
                         testing::Values(LongCase{"ZAR071UZ", kZar071, 292, 4},
                                         LongCase{"VIV128UZ", kViv128, 353, 4},
                                         LongCase{"VUZ094AZ", kVuz094, 429, 4}),
                         CaseName());

TEST_F(LargeCoolTest, SingleLongExposureWithoutAFrameFailsAsDroppedWithoutAReset) {
    const int id = openModel(0x094A);
    // The camera answers every read with an empty frame.
    emulator.with(*plugged, [](auto &d) { d.emptyFrames = true; });
    std::vector<unsigned char> image;
    EXPECT_EQ(bridgeExposure(id, 1000000, 320, 240, 1, ASI_FMT_RAW8, 0, 0, image), EXP_FAILED);
    // A single long exposure that gets no frame fails as dropped, without resetting the device.
    EXPECT_EQ(deviceResets(), 0);
    // A new exposure starting shows that the failed one released the camera.
    EXPECT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK) << "the failed run has ended";
    ASIStopExposure(id);
}

TEST_F(LargeCoolTest, FourEmptyReadsResetTheDeviceAndStreamInTheSameMode) {
    const int id = openModel(0x128A);
    // VIV128UZ with sensor binning at bin 3, whose streaming start value is 0x24.
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 3, ASI_FMT_RAW8), ASI_OK);
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    std::vector<unsigned char> frame(320 * 240);
    ASSERT_EQ(ASIGetVideoData(id, frame.data(), static_cast<long>(frame.size()), frameWaitMs()), ASI_OK);
    const size_t from = logSize();
    emulator.with(*plugged, [](auto &d) { d.emptyFrames = true; });
    // Polled until the library gives up on empty reads and resets the device.
    ASSERT_TRUE(eventually([&] { return deviceResets() > 0; }));
    emulator.with(*plugged, [](auto &d) { d.emptyFrames = false; });
    ASSERT_EQ(ASIGetVideoData(id, frame.data(), static_cast<long>(frame.size()), frameWaitMs()), ASI_OK);
    ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
    // After the reset, start-up puts the sensor in standby and writes 1 to 0x200. It then returns
    // to 0x24 and the streaming value, so video resumes sensor-binned.
    EXPECT_TRUE(containsInOrder(writes(from), {"C0=31", "S0200=01", "VAA", "VA9", "S0200=24", "C0=21"}));
}

// ---- Temperature and maker files ----

TEST_F(LargeCoolTest, SensorTemperatureComesFromTheThermistor) {
    const int id = openModel(0x071A);
    emulator.with(*plugged, [](auto &d) {
        d.thermistor = 128 << 4; // ratio 10: 25 degrees
        d.temperature[1] = 0x19;
    });
    // The cooler thread reads it.
    long value = 0;
    ASI_BOOL isAuto;
    // The value is in tenths of a degree, so 25 degrees reads as 250. Polled because the cooler
    // thread refreshes it.
    EXPECT_TRUE(eventually([&] {
        return ASIGetControlValue(id, ASI_TEMPERATURE, &value, &isAuto) == ASI_OK && value == 250;
    })) << value;
    bool thermistorRead = false;
    // The source is proven by the requests: none of type 0xB3, and at least one of type 0xC7.
    for (const auto &r : emulator.requests()) {
        EXPECT_NE(r.request, 0xB3);
        thermistorRead |= r.request == 0xC7;
    }
    EXPECT_TRUE(thermistorRead);
}

namespace {
struct MakerFileCase {
    const char *name;
    int productId;
    const char *file;
    // cut 0 deletes the file. Any other value shortens the file by that many bytes, so its length
    // no longer matches its form.
    int cut; // bytes cut from the end; 0: the file missing
};
void PrintTo(const MakerFileCase &c, std::ostream *out) {
    *out << c.name;
}
class LargeCoolMakerFileTest : public LargeCoolTest, public testing::WithParamInterface<MakerFileCase> {};
} // namespace

TEST_P(LargeCoolMakerFileTest, MissingOrMalformedFileFailsStartUpNamingItBeforeAnyRequest) {
    const MakerFileCase &c = GetParam();
    TempFolder folder;
    // The whole data folder is copied, so only the one damaged file differs from a working set.
    for (const auto &entry : std::filesystem::directory_iterator(ZWO_TEST_DATA))
        std::filesystem::copy(entry.path(), folder.path());
    const std::string path = folder.path() + "/" + c.file;
    if (c.cut == 0) {
        std::filesystem::remove(path);
    } else {
        std::filesystem::resize_file(path, std::filesystem::file_size(path) - static_cast<uintmax_t>(c.cut));
    }
    ASISetMakerDataFolder(folder.path().c_str());
    auto &device = emulator.plug(c.productId, 1, {1});
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 1);
    ASI_CAMERA_PROPERTY p{};
    ASSERT_EQ(ASIGetCameraProperty(&p, 0), ASI_OK);
    ASSERT_EQ(ASIOpenCamera(p.CameraID), ASI_OK);
    // Cleared after opening, so only requests made by the failing start-up are checked.
    emulator.clearRequests();
    EXPECT_EQ(ASIInitCamera(p.CameraID), ASI_ERR_GENERAL);
    char text[512] = {};
    ASIGetLastErrorText(p.CameraID, text, sizeof text);
    // The error text must name the damaged file.
    EXPECT_NE(std::string(text).find(c.file), std::string::npos) << text;
    // Requests to other devices are allowed; none may reach this camera's serial.
    for (const auto &r : emulator.requests())
        EXPECT_NE(r.device, device.serial) << "a request reached the camera";
}

INSTANTIATE_TEST_SUITE_P(
    Files, LargeCoolMakerFileTest,
    testing::Values(MakerFileCase{"ZAR071UZ_Table", 0x071A, "ZAR071UZ.regs", 0},
                    MakerFileCase{"ZAR071UZ_Thermistor", 0x071A, "thermistor.txt", 0},
                    MakerFileCase{"VIV128UZ_Table", 0x128A, "VIV128UZ.regs", 0},
                    MakerFileCase{"VIV128UZ_Bin3", 0x128A, "VIV128UZ-bin3.regs", 0},
                    MakerFileCase{"VIV128UZ_HighSpeed", 0x128A, "VIV128UZ-highspeed.regs", 0},
                    MakerFileCase{"VIV128UZ_HighSpeedShort", 0x128A, "VIV128UZ-highspeed.regs", 4},
                    MakerFileCase{"VIV128UZ_Normal", 0x128A, "VIV128UZ-normal.regs", 0},
                    MakerFileCase{"VUZ094AZ_Table", 0x094A, "VUZ094AZ.regs", 0},
                    MakerFileCase{"VUZ094AZ_Bin3", 0x094A, "VUZ094AZ-bin3.regs", 0},
                    MakerFileCase{"VUZ094AZ_NormalShort", 0x094A, "VUZ094AZ-normal.regs", 1},
                    MakerFileCase{"VUZ094AZ_Thermistor", 0x094A, "thermistor.txt", 0}),
    CaseName());

namespace {
// A negative entry counts from the end, so -1 is the last entry. A byte of -1 sets both register
// bytes to 0xFF, which the parser must treat as a pause and reject.
struct TableFormCase {
    const char *name;
    const zwo::SensorTableForm *form;
    int entry; // entry changed
    int byte;  // byte of the entry changed (0-1 register, 2-3 value)
    bool accepted;
};
void PrintTo(const TableFormCase &c, std::ostream *out) {
    *out << c.name;
}
class LargeCoolTableFormTest : public testing::TestWithParam<TableFormCase> {};
} // namespace

TEST_P(LargeCoolTableFormTest, TablesAreCheckedByTheirEndsAndHaveNoPauses) {
    const TableFormCase &c = GetParam();
    // Read straight from the test data, so the original files are left unchanged.
    std::ifstream in(std::string(ZWO_TEST_DATA) + "/" + c.form->fileName, std::ios::binary);
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A table file must hold exactly four bytes per entry.
    ASSERT_EQ(bytes.size(), static_cast<size_t>(c.form->entries) * 4);
    const int entry = c.entry < 0 ? c.form->entries + c.entry : c.entry;
    // Flipping the lowest bit changes the chosen byte but keeps the file length, so only the
    // content checks can reject it.
    if (c.byte >= 0)
        bytes[static_cast<size_t>(entry) * 4 + static_cast<size_t>(c.byte)] ^= 0x01;
    else
        bytes[static_cast<size_t>(entry) * 4] = bytes[static_cast<size_t>(entry) * 4 + 1] = 0xFF; // a pause
    std::vector<zwo::SensorReg> table;
    std::string message;
    EXPECT_EQ(zwo::parseSensorTable(bytes, *c.form, table, message), c.accepted) << message;
}

// In start-up tables the first value and the last register are fixed, while the middle is the
// maker's. In readout tables the first and last registers are fixed, while the values are the
// maker's.
INSTANTIATE_TEST_SUITE_P(
    Forms, LargeCoolTableFormTest,
    testing::Values(TableFormCase{"StartUpFirstValueIsKnown", &zwo::kZar071Table, 0, 2, false},
                    TableFormCase{"StartUpLastRegisterIsKnown", &zwo::kViv128Table, -1, 0, false},
                    TableFormCase{"StartUpMiddleIsTheMakers", &zwo::kVuz094Table, 5, 2, true},
                    TableFormCase{"ReadoutFirstRegisterIsKnown", &zwo::kVuz094Bin3Table, 0, 0, false},
                    TableFormCase{"ReadoutValuesAreTheMakers", &zwo::kViv128NormalTable, 0, 2, true},
                    TableFormCase{"ReadoutLastRegisterIsKnown", &zwo::kViv128HighSpeedTable, -1, 1, false},
                    TableFormCase{"NoPauseEntries", &zwo::kViv128Bin3Table, 7, -1, false}),
    CaseName());

// ---- Changes during capture ----

TEST_F(LargeCoolTest, GeometryChangeDuringASingleLongExposureRestartsItAsASingleExposure) {
    const int id = openModel(0x071A);
    // 1.2 s makes the single exposure a long one.
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1200000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
    // The camera holds its frame until the geometry has changed, so the change lands inside the
    // exposure however late a busy machine lets it come.
    emulator.with(*plugged, [](auto &d) { d.frameGate = true; });
    const size_t from = logSize();
    ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
    // "C11=1" is the trigger write, so the exposure has begun before the geometry changes.
    ASSERT_TRUE(eventually([&] { return wroteSince(from, "C11=1"); })) << "the exposure runs";
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    // Hardware binning at bin 3 and RAW16 change the readout mode mid-exposure.
    ASSERT_EQ(ASISetROIFormat(id, 160, 120, 3, ASI_FMT_RAW16), ASI_OK);
    emulator.openFrameGate(*plugged);
    bool sawFailure = false;
    // The restarted exposure must end in success, and no failure may appear on the way there.
    ASSERT_EQ(awaitExposure(id, &sawFailure), EXP_SUCCESS);
    EXPECT_FALSE(sawFailure);
    std::vector<unsigned char> image(160 * 120 * 2);
    ASSERT_EQ(ASIGetDataAfterExp(id, image.data(), static_cast<long>(image.size())), ASI_OK);
    // 160 columns means the sensor bins; software bin 3 would send 480. 0x10 is the 16-bit
    // sensor-binned value from the readout cases.
    EXPECT_EQ(camReg16(4), 160u) << "the sensor bins";
    EXPECT_EQ(camReg(10), 0x10);
    // Starting another single exposure succeeds only if the restart left no video running.
    EXPECT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK) << "no video left running";
    ASIStopExposure(id);
}

TEST_F(LargeCoolTest, SensorBinningAndHighSpeedDuringVideoRestartItInTheNewMode) {
    const int id = openModel(0x128A);
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 3, ASI_FMT_RAW8), ASI_OK);
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    std::vector<unsigned char> frame(320 * 240);
    ASSERT_EQ(ASIGetVideoData(id, frame.data(), static_cast<long>(frame.size()), frameWaitMs()), ASI_OK);
    // With the flag off, bin 3 is done in software, so the sensor sends 960 columns.
    EXPECT_EQ(camReg16(4), 960u);

    // Switching the flag while streaming restarts capture in the sensor-binned mode, without
    // another start call.
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIGetVideoData(id, frame.data(), static_cast<long>(frame.size()), frameWaitMs()), ASI_OK);
    EXPECT_EQ(camReg16(4), 320u);
    EXPECT_TRUE(eventually([&] { return cmos(0x200) == 0x24; })) << "streaming sensor-binned";
    EXPECT_TRUE(isFrameSince(
        frame, 0, [&](uint16_t n) { return expected(kViv128, 320, 240, 3, ASI_FMT_RAW8, n, true); }));

    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 0, ASI_FALSE), ASI_OK);
    // High speed is set after returning to bin 1 RAW8. In the readout cases high speed uses 0x14
    // only at 8 bits.
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_HIGH_SPEED_MODE, 1, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIGetVideoData(id, frame.data(), static_cast<long>(frame.size()), frameWaitMs()), ASI_OK);
    EXPECT_TRUE(eventually([&] { return cmos(0x200) == 0x14; })) << "streaming in high-speed mode";
    // 0 matches the high-speed RAW8 readout case.
    EXPECT_EQ(camReg(10), 0);
    ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
}
