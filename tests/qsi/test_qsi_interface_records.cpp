// The records the command layer decodes (device details with model texts, CCD figures),
// automatic gain over a run of exposures, and AutoZero.

#include "QBTestSupport.h"
#include "QSIInterfaceRig.h"
#include "QSIRegistry.h"

namespace {

using ::testing::HasSubstr;

// The sizes use distinct byte patterns (0xA0B1, 0x0102, 0x1234), so a swapped byte or a field read
// from the wrong place would show. `HasShutter` is the only capability set to false.
TEST(DeviceDetailsReply, DecodesEveryFieldAndCachesThem) {
    QSIInterfaceRig rig;
    auto &r = rig.Camera.Record;
    r.HasShutter = false;
    r.Columns = 0xA0B1;
    r.Rows = 0x0102;
    r.XAspect = 680;
    r.YAspect = 690;
    r.MaxHBinning = 0xF0;
    r.MaxVBinning = 4;
    r.TwoTimesBinning = true;
    r.RowsPerBlock = 0x1234;
    r.ControlEachBlock = true;
    r.NumFilters = 8;
    r.SerialNumber = "00601234ABCDEFGH";
    QSI_Interface &qsi = rig.Connected();
    DeviceDetails d;
    ASSERT_EQ(qsi.GetDeviceDetails(d), 0);
    EXPECT_TRUE(d.HasCamera);
    EXPECT_FALSE(d.HasShutter);
    EXPECT_TRUE(d.HasFilter && d.HasRelays && d.HasTempReg);
    EXPECT_EQ(d.ArrayColumns, 0xA0B1);
    EXPECT_EQ(d.ArrayRows, 0x0102);
    EXPECT_DOUBLE_EQ(d.XAspect, 680);
    EXPECT_DOUBLE_EQ(d.YAspect, 690);
    EXPECT_EQ(d.MaxHBinning, 0xF0);
    EXPECT_EQ(d.MaxVBinning, 4);
    EXPECT_TRUE(d.AsymBin && d.TwoTimesBinning && d.ControlEachBlock);
    EXPECT_EQ(d.NumRowsPerBlock, 0x1234);
    EXPECT_EQ(d.NumFilters, 8);
    EXPECT_EQ(d.SerialNumber, "00601234ABCDEFGH");
    // The texts end at the camera's NUL padding.
    EXPECT_EQ(d.ModelNumberRaw, "683");
    EXPECT_EQ(d.ModelNumberPrefix, "683");
    EXPECT_EQ(d.ModelBaseNumber, "683");
    EXPECT_EQ(d.ModelNumber, "683ws");
    EXPECT_EQ(d.ModelName, "QSI 683 Series Camera");
    // Only the equality of these two flags is checked, not their value.
    EXPECT_EQ(d.HasSetFilterWheelTrim, d.HasFilterTrim);
    EXPECT_TRUE(d.HasHSRExposure && d.HasLockCamera && d.HasBasicHWTrigger);
    EXPECT_FALSE(d.HasPVIMode);
    // `GetDeviceDetails` leaves a copy of what it decoded in `CachedDetails`.
    EXPECT_EQ(qsi.CachedDetails.ArrayColumns, 0xA0B1);
    EXPECT_EQ(qsi.CachedDetails.ModelNumber, "683ws");
}

// `reported` is the model number the camera reports. `eepromReadable` false empties the camera's
// EEPROM record. The other four strings are the expected outputs.
struct ModelCase {
    std::string name;
    std::string reported;
    bool eepromReadable;
    std::string prefix, base, number, modelName;
};
// Gives googletest the case name to print on failure instead of a byte dump.
void PrintTo(const ModelCase &c, std::ostream *out) {
    *out << c.name;
}

class ModelTexts : public ::testing::TestWithParam<ModelCase> {
protected:
    QSIInterfaceRig rig;
};

TEST_P(ModelTexts, ComeFromTheEepromOrFallBack) {
    const ModelCase &c = GetParam();
    rig.Camera.Record.ModelNumber = c.reported;
    // The camera's own name is set to "QSI Camera" so the unreadable-EEPROM case can show that
    // this name is used as the fallback.
    rig.Camera.Record.ModelName = "QSI Camera";
    if (!c.eepromReadable)
        rig.Camera.Record.Eeprom.clear();
    QSI_Interface &qsi = rig.Make();
    ASSERT_EQ(qsi.OpenCamera("QSI0001"), 0);
    DeviceDetails d;
    ASSERT_EQ(qsi.GetDeviceDetails(d), 0);
    EXPECT_EQ(d.ModelNumberPrefix, c.prefix);
    EXPECT_EQ(d.ModelBaseNumber, c.base);
    EXPECT_EQ(d.ModelNumber, c.number);
    EXPECT_EQ(d.ModelName, c.modelName);
}

// The expected prefix is the leading digits of the reported text: "583" stays "583", "QSI583"
// gives an empty prefix, and 32 fives stay whole. With a readable EEPROM, base, number and name
// are the same in every case. With the EEPROM unreadable, base and number fall back to the
// reported "583" and the name to "QSI Camera".
const std::vector<ModelCase> modelCases = {
    {"NulPadded583", "583", true, "583", "683", "683ws", "QSI 683 Series Camera"},
    {"BeginningWithLetters", "QSI583", true, "", "683", "683ws", "QSI 683 Series Camera"},
    {"AllDigits", std::string(32, '5'), true, std::string(32, '5'), "683", "683ws", "QSI 683 Series Camera"},
    {"EepromUnreadable", "583", false, "583", "583", "583", "QSI Camera"},
};

INSTANTIATE_TEST_SUITE_P(DeviceDetails, ModelTexts, ::testing::ValuesIn(modelCases), CaseName());

// When `startExposureEx` is false, the camera treats command 0x59 as unknown. `high` and `low` are
// the expected electrons-per-ADU figures.
struct SpecsCase {
    std::string name;
    std::string model;
    int highGain; // 0: no override stored
    bool startExposureEx;
    double high, low, minExposure;
};
void PrintTo(const SpecsCase &c, std::ostream *out) {
    *out << c.name;
}

class CCDSpecsRule : public ::testing::TestWithParam<SpecsCase> {
protected:
    QSIInterfaceRig rig;
};

TEST_P(CCDSpecsRule, PicksElectronsPerADUAndMinimum) {
    const SpecsCase &c = GetParam();
    rig.Camera.Record.ModelNumber = c.model;
    // A camera without the command is told by its silence: its time-out is part of the subject.
    std::optional<KitLimitScale> quick;
    if (!c.startExposureEx) {
        quick.emplace(0.01);
        rig.Camera.Record.Unknown = {0x59};
    }
    if (c.highGain != 0)
        QSIRegistry().SetNumber("Software\\QSI\\QSI0001", "HIGHGAIN", c.highGain);
    QSI_Interface &qsi = rig.Connected();
    CCDSpecs s;
    ASSERT_EQ(qsi.GetCCDSpecs(s), 0);
    EXPECT_DOUBLE_EQ(s.EADUHigh, c.high);
    EXPECT_DOUBLE_EQ(s.EADULow, c.low);
    EXPECT_DOUBLE_EQ(s.MinExposure, c.minExposure);
    EXPECT_EQ(s.MaxADU, 65535);
    EXPECT_DOUBLE_EQ(s.FullWellCapacity, 25500);
    EXPECT_DOUBLE_EQ(s.MaxExposure, 3600);
}

// Models 583, 520 and 516 give fixed figures. Prefix "6" and the empty prefix from "X583" both
// fall back to 1.234. Without `StartExposureEx` the minimum becomes 0.3 instead of 0.03.
const std::vector<SpecsCase> specsCases = {
    {"Model583", "583", 0, true, 0.5, 1.1, 0.03},
    {"Model583WithHighGain700", "583", 700, true, 0.7, 1.1, 0.03},
    {"Model520", "520", 0, true, 0.8, 1.9, 0.03},
    {"Model516", "516", 0, true, 2.6, 2.6, 0.03},
    {"UnknownPrefixTakesTheCameraFigure", "6", 0, true, 1.234, 1.234, 0.03},
    {"EmptyPrefixTakesTheCameraFigure", "X583", 0, true, 1.234, 1.234, 0.03},
    {"WithoutStartExposureExMinimumInMilliseconds", "583", 0, false, 0.5, 1.1, 0.3},
};

INSTANTIATE_TEST_SUITE_P(GetCCDSpecs, CCDSpecsRule, ::testing::ValuesIn(specsCases), CaseName());

class AutoGain : public ::testing::Test {
protected:
    QSIInterfaceRig rig;

    // Starts an exposure of that binning; the gain bytes of the SendAdvSettings it caused.
    std::vector<int> expose(int binX, int binY) {
        // Only requests sent after `before` are scanned. Byte 5 of each 0x4D request is collected,
        // so an empty result means the exposure sent no gain.
        const size_t before = rig.RequestCount();
        ExposureSettings e;
        e.ColumnsToRead = 10;
        e.RowsToRead = 10;
        e.BinFactorX = binX;
        e.BinFactorY = binY;
        EXPECT_EQ(rig.Qsi->StartExposureEx(e), 0);
        std::vector<int> gains;
        for (const auto &request : rig.RequestsSince(before))
            if (request[0] == 0x4D)
                gains.push_back(request[5]);
        return gains;
    }
};

TEST_F(AutoGain, SendsTheGainOnlyWhenTheBinningChangesIt) {
    QSI_Interface &qsi = rig.Connected();
    AdvancedSettings settings;
    settings.CameraGainIndex = 2;
    const size_t before = rig.RequestCount();
    // With requested index 2, the call sends index 0 in an all-zero 0x4D, sets `settings` to 0,
    // and remembers 2 as requested. The trace below then sends nothing for 1x1, 1 for 2x2, nothing
    // while 1x2 and 2x1 follow, and 0 on returning to 1x1.
    ASSERT_EQ(qsi.SendAdvSettingsDefaultGain(settings), 0);
    EXPECT_EQ(settings.CameraGainIndex, 0);
    EXPECT_EQ(qsi.RequestedAdvSettings.CameraGainIndex, 2);
    EXPECT_EQ(rig.RequestsSince(before).at(0), Request(0x4D, {0, 0, 0, 0, 0, 0, 0, 0, 0}));

    EXPECT_EQ(expose(1, 1), std::vector<int>{});
    EXPECT_EQ(expose(1, 1), std::vector<int>{});
    EXPECT_EQ(expose(2, 2), std::vector<int>{1});
    EXPECT_EQ(expose(1, 2), std::vector<int>{});
    EXPECT_EQ(expose(2, 1), std::vector<int>{});
    EXPECT_EQ(expose(1, 1), std::vector<int>{0});
}

TEST_F(AutoGain, ARefusedGainGoesOutAgainAtTheNextExposure) {
    QSI_Interface &qsi = rig.Connected();
    AdvancedSettings settings;
    settings.CameraGainIndex = 2;
    ASSERT_EQ(qsi.SendAdvSettingsDefaultGain(settings), 0);
    // Status 4 refuses one 0x4D. `SentAdvSettings` stays at 0, so the next 2x2 exposure sends 1
    // again. Once that is accepted, a third 2x2 sends nothing.
    rig.Camera.Faults[0x4D].status = 4;
    rig.Camera.Faults[0x4D].remaining = 1;
    EXPECT_EQ(expose(2, 2), std::vector<int>{1}); // refused: the camera keeps high gain
    EXPECT_EQ(qsi.SentAdvSettings.CameraGainIndex, 0);
    EXPECT_EQ(expose(2, 2), std::vector<int>{1});
    EXPECT_EQ(qsi.SentAdvSettings.CameraGainIndex, 1);
    EXPECT_EQ(expose(2, 2), std::vector<int>{});
}

TEST_F(AutoGain, AFixedGainIsSentOnlyWhenItDiffersFromTheLastSent) {
    QSI_Interface &qsi = rig.Connected();
    AdvancedSettings settings;
    settings.CameraGainIndex = 1;
    // Gain 1 was already sent here, so neither the 1x1 nor the 3x3 exposure sends a 0x4D.
    ASSERT_EQ(qsi.SendAdvSettingsDefaultGain(settings), 0);
    EXPECT_EQ(expose(1, 1), std::vector<int>{});
    EXPECT_EQ(expose(3, 3), std::vector<int>{});
}

// AutoZero: the analysis of the overscan and the adjustment of the three copy forms.
struct AutoZeroCase {
    std::string name;
    std::map<std::string, int> settings;
    std::vector<uint16_t> overscan;
    uint16_t target;
    uint16_t level; // 7: left unwritten
    int adjust;
    double adjustReal;
    uint16_t source;   // one pixel copied with the adjustment
    uint16_t adjusted; // what the 16-bit and 64-bit copies hold
};
void PrintTo(const AutoZeroCase &c, std::ostream *out) {
    *out << c.name;
}

// Gives `to - from` values; `range(0, 100)` is 99 down to 0.
std::vector<uint16_t> range(int from, int to) {
    std::vector<uint16_t> values;
    for (int v = to - 1; v >= from; --v) // descending, so the analysis must sort
        values.push_back(static_cast<uint16_t>(v));
    return values;
}

class AutoZeroTable : public ::testing::TestWithParam<AutoZeroCase> {
protected:
    QSIInterfaceRig rig;
};

TEST_P(AutoZeroTable, MeasuresTheOverscanAndAdjustsPixels) {
    const AutoZeroCase &c = GetParam();
    // The settings are stored before `Make`, and AutoZero reads them from the `SOFTWARE/QSI` key.
    for (const auto &[key, value] : c.settings)
        QSIRegistry().SetNumber("SOFTWARE/QSI", key, value);
    QSI_Interface &qsi = rig.Make();
    std::vector<uint16_t> overscan = c.overscan;
    AutoZeroData data{true, c.target, static_cast<uint16_t>(overscan.size())};
    // The outputs start at 7 and -7, so a call that leaves one unwritten is visible against the
    // table.
    uint16_t level = 7;
    int adjust = -7;
    double adjustReal = -7;
    qsi.AutoZeroAnalyzeOverscan(data, overscan.data(), level, adjust, adjustReal);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(adjust, c.adjust);
    EXPECT_NEAR(adjustReal, c.adjustReal, 0.001);

    const uint16_t source[2] = {c.source, c.source};
    uint16_t narrow[2] = {};
    int64_t wide[2] = {};
    double real[2] = {};
    // The same adjustment is applied in three copy forms: 16-bit, 64-bit integer and double. Only
    // the second element of each destination is checked.
    EXPECT_EQ(qsi.AutoZeroAdjustPixels(source, narrow, 1, 2, adjust, true), 0);
    EXPECT_EQ(qsi.AutoZeroAdjustPixels(source, wide, 2, 1, adjust, true), 0);
    EXPECT_EQ(qsi.AutoZeroAdjustPixels(source, real, 2, 1, adjustReal, true), 0);
    EXPECT_EQ(narrow[1], c.adjusted);
    EXPECT_EQ(wide[1], c.adjusted);
    // The double copy's expectation is computed rather than taken from the table: the source plus
    // `adjustReal` when AutoZero is enabled, clamped to 0 through `AutoZeroMaxADU`.
    const double expectedReal =
        std::clamp(c.source + (qsi.AutoZeroEnable ? adjustReal : 0.0), 0.0, double(qsi.AutoZeroMaxADU));
    EXPECT_NEAR(real[1], expectedReal, 0.001);
}

// Median of 32..67: the middle pair 49 and 50 rounds to 50, giving adjust 950 and 100 to 1050. The
// pair 1000 and 1001 gives 1001 and -1, so 500 becomes 499. The mean of 1000, 1001, 1000 is
// 1000.33, truncated to 1000. Sixty-four pixels less 32 at each end leave none, so the level stays
// unwritten, and 65000 is still capped to 64000.
const std::vector<AutoZeroCase> autoZeroCases = {
    // 100 pixels 0..99 less 32 at each end: 32..67, mean 49.5 (integer 49).
    {"SkipsDropTheLowestAndHighest", {}, range(0, 100), 1000, 49, 951, 950.5, 100, 1051},
    {"MedianOfAnEvenNetRoundsHalfUp",
     {{"AUTOZEROMEDIANNOTMEAN", 1}},
     range(0, 100),
     1000,
     50,
     950,
     950.5,
     100,
     1050},
    {"MiddleValues1000And1001",
     {{"AUTOZEROMEDIANNOTMEAN", 1}, {"AUTOZEROSKIPSTARTPIXELS", 0}, {"AUTOSKIPENDPIXELS", 0}},
     {1001, 1000},
     1000,
     1001,
     -1,
     -0.5,
     500,
     499},
    {"MeanTruncates",
     {{"AUTOZEROSKIPSTARTPIXELS", 0}, {"AUTOSKIPENDPIXELS", 0}},
     {1000, 1001, 1000},
     1000,
     1000,
     0,
     -0.333,
     500,
     500},
    {"NetOfZeroSkipsAutoZero", {}, range(900, 964), 1000, 7, 0, 0, 65000, 64000},
    {"SaturatedOverscanForcesMaxADU",
     {},
     std::vector<uint16_t>(100, 12000),
     1000,
     12000,
     65535,
     65535,
     10,
     64000},
    {"ZeroLevelOnlyLimits", {}, std::vector<uint16_t>(100, 0), 1000, 0, 0, 0, 65000, 64000},
    {"DisabledStillLimits", {{"AUTOZEROENABLE", 0}}, range(0, 100), 1000, 7, 0, 0, 65000, 64000},
    {"NegativeSkipsCountAsZero",
     {{"AUTOZEROSKIPSTARTPIXELS", -3}, {"AUTOSKIPENDPIXELS", -3}},
     {10, 20, 30},
     1000,
     20,
     980,
     980,
     100,
     1080},
    {"MaxADU70000LimitsAt65535NotWrapping",
     {{"AUTOZEROMAXADU", 70000}, {"AUTOZEROSKIPSTARTPIXELS", 0}, {"AUTOSKIPENDPIXELS", 0}},
     {500},
     1500,
     500,
     1000,
     1000,
     65000,
     65535},
    {"NegativeResultIsZero",
     {{"AUTOZEROSKIPSTARTPIXELS", 0}, {"AUTOSKIPENDPIXELS", 0}},
     {1300},
     1000,
     1300,
     -300,
     -300,
     200,
     0},
};

// An overscan of 12000 forces adjust 65535, and the copy caps at 64000. Negative skips act as 0,
// so 10, 20, 30 give mean 20. With max ADU 70000, 65000 + 1000 stops at 65535 rather than
// wrapping. 200 - 300 gives 0.
INSTANTIATE_TEST_SUITE_P(AutoZero, AutoZeroTable, ::testing::ValuesIn(autoZeroCases), CaseName());

TEST(AutoZeroLog, NegativePixelsAreReportedAtLevel1) {
    QSIInterfaceRig rig;
    rig.SwitchLogOn(1);
    QSI_Interface &qsi = rig.Make();
    const uint16_t source[3] = {200, 100, 1000};
    uint16_t destination[3] = {};
    // With -300, both 200 and 100 go below zero, so the level-1 summary reports 2 negative pixels.
    qsi.AutoZeroAdjustPixels(source, destination, 3, 1, -300, true);
    EXPECT_THAT(rig.Log(),
                HasSubstr(":INT:NegPixels: 2, Lowest Net Pixel: 0, Pixels Exceeding Sat Threshold : 0\n"));
}

// Level 6 logs the integer and real figures, then the 36 net pixels 32..67 in sorted order, 16 per
// line, so the last line holds 64 through 67.
TEST(AutoZeroLog, LevelSixShowsBothLevelsAndTheSortedNetPixels) {
    QSIInterfaceRig rig;
    rig.SwitchLogOn(6);
    QSI_Interface &qsi = rig.Make();
    std::vector<uint16_t> overscan = range(0, 100);
    uint16_t level = 0;
    int adjust = 0;
    double adjustReal = 0;
    qsi.AutoZeroAnalyzeOverscan({true, 1000, 100}, overscan.data(), level, adjust, adjustReal);
    const std::string log = rig.Log();
    EXPECT_THAT(log, HasSubstr(":INT:Target: 1000, Median:  50, Mean: 49, Adjust By: 951\n"));
    EXPECT_THAT(log, HasSubstr(":INT:Target: 1000.000000, Median:  49.500000, Mean: 49.500000, Adjust By: "
                               "951.000000\n"));
    EXPECT_THAT(
        log, HasSubstr(":INT:   32    33    34    35    36    37    38    39    40    41    42    43    44 "
                       "   45    46    47 \n"));
    EXPECT_THAT(log, HasSubstr(":INT:   64    65    66    67 \n"));
}

} // namespace
