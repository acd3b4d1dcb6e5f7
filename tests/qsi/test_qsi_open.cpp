// Listing and opening cameras with the command layer, and the settings it reads when built.

#include "QBTestSupport.h"
#include "QSIInterfaceRig.h"
#include "QSIRegistry.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The payload the open sends with its 0x59 request, compared byte for byte.
const std::vector<uint8_t> probeExposure = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF};

class OpenTest : public ::testing::Test {
protected:
    QSIInterfaceRig rig;
};

// The open passes the serial with "A" appended to OpenEx, then sends init 0x4B, features 0x5C,
// trigger cancel 0x71 with payload 0, then 0x5B and 0x59.
TEST_F(OpenTest, OpenBySerialInitialisesCancelsTheTriggerAndProbes) {
    QSI_Interface &qsi = rig.Make();
    EXPECT_EQ(qsi.CountDevices(), 1);
    ASSERT_EQ(qsi.OpenCamera("QSI0001"), 0);
    EXPECT_EQ(rig.Emulator->CallsNamed("OpenEx").at(0).text, "QSI0001A");
    // The first open of a run knows no filter wheel yet: no filter-trim probe.
    auto requests = rig.RequestsSince(0);
    EXPECT_EQ(requests, (std::vector<std::vector<uint8_t>>{Request(0x4B), Request(0x5C), Request(0x71, {0}),
                                                           Request(0x5B), Request(0x59, probeExposure)}));
    EXPECT_TRUE(qsi.FeaturesValid);
    EXPECT_TRUE(qsi.CamFeatures.HasBasicHWTrigger());
    EXPECT_TRUE(qsi.TemperatureExProbed);
    EXPECT_TRUE(qsi.StartExposureExProbed);
    EXPECT_FALSE(qsi.FilterTrimProbed);
    EXPECT_EQ(qsi.InterfaceStatus, 0);

    // The next open sees the details of this camera, so it probes the filter trim too.
    DeviceDetails details;
    ASSERT_EQ(qsi.GetDeviceDetails(details), 0);
    EXPECT_FALSE(details.HasFilterTrim);
    EXPECT_TRUE(details.HasStartExposureEx && details.HasGetTemperatureEx && details.HasHSRExposure);
    EXPECT_EQ(qsi.CloseCamera(), 0);
    // Counting requests from here isolates the second open, which adds 0x5A after the other five.
    const size_t before = rig.RequestCount();
    ASSERT_EQ(qsi.OpenCamera("QSI0001"), 0);
    EXPECT_THAT(rig.Codes(before), ElementsAre(0x4B, 0x5C, 0x71, 0x5B, 0x59, 0x5A));
    EXPECT_TRUE(qsi.FilterTrimProbed);
}

// A lower-case serial, a prefix, the serial with "A" appended and another number all fail with 200
// before any camera is opened or any request is sent.
TEST_F(OpenTest, SerialMustMatchExactly) {
    QSI_Interface &qsi = rig.Make();
    for (const char *serial : {"qsi0001", "QSI000", "QSI0001A", "QSI0002"}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(qsi.OpenCamera(serial), 200);
    }
    EXPECT_TRUE(rig.Emulator->CallsNamed("OpenEx").empty());
    EXPECT_EQ(rig.RequestCount(), 0u);
}

// Both -1 and 1 fail with 230000 against one listed camera, and a failed call leaves SerialNumber
// empty.
TEST_F(OpenTest, GetDeviceInfoComparesTheIndexUnsigned) {
    QSI_Interface &qsi = rig.Make();
    CameraID camera;
    EXPECT_EQ(qsi.GetDeviceInfo(-1, camera), 230000);
    EXPECT_EQ(qsi.GetDeviceInfo(1, camera), 230000);
    EXPECT_EQ(camera.SerialNumber, "");
    EXPECT_EQ(qsi.GetDeviceInfo(0, camera), 0);
    EXPECT_EQ(camera.SerialNumber, "QSI0001");
    EXPECT_EQ(camera.Description, "QSI 683");
}

// Three silent 0x4B tries end the open with the header-read error and no other request. With two
// silent tries the open succeeds.
TEST_F(OpenTest, InitCameraGetsThreeTriesAndItsFailureEndsTheOpen) {
    KitLimitScale quick{0.01}; // the tries that go unanswered are waited out
    rig.Camera.Faults[0x4B].silentFirst = 3;
    QSI_Interface &qsi = rig.Make();
    EXPECT_EQ(qsi.OpenCamera("QSI0001"), QSIPacketError::HeaderRead);
    EXPECT_THAT(rig.Codes(0), ElementsAre(0x4B, 0x4B, 0x4B));
    EXPECT_NE(qsi.Connection.ActiveTransport, nullptr); // left open for the caller to close

    rig.Camera.Faults[0x4B].silentFirst = 2;
    EXPECT_EQ(qsi.OpenCamera("QSI0001"), 0);
}

// How to set up the camera, whether FeaturesValid should end true, and whether a 0x71 trigger
// cancel should be sent.
struct FeatureCase {
    std::string name;
    std::function<void(EmulatedQSICamera &)> camera;
    bool valid;
    bool triggerCancelled;
};
void PrintTo(const FeatureCase &c, std::ostream *out) {
    *out << c.name;
}

class FeatureAtOpen : public ::testing::TestWithParam<FeatureCase> {
protected:
    QSIInterfaceRig rig;
};

// The open succeeds and InterfaceStatus stays 0 in every case; an invalid answer leaves every
// CamFeatures byte zero.
TEST_P(FeatureAtOpen, CameraOpensWhateverGetFeaturesAnswers) {
    // A camera that does not answer the features is waited out: that give-up is one of the cases.
    KitLimitScale quick{0.01};
    GetParam().camera(rig.Camera);
    QSI_Interface &qsi = rig.Make();
    ASSERT_EQ(qsi.OpenCamera("QSI0001"), 0);
    EXPECT_EQ(qsi.InterfaceStatus, 0);
    EXPECT_EQ(qsi.FeaturesValid, GetParam().valid);
    const auto codes = rig.Codes(0);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x71), GetParam().triggerCancelled ? 1 : 0);
    if (!GetParam().valid) {
        EXPECT_TRUE(std::all_of(qsi.CamFeatures.Bytes.begin(), qsi.CamFeatures.Bytes.end(),
                                [](uint8_t b) { return b == 0; }));
    }
}

// The default camera sends the trigger cancel; a fifth feature byte of 0 stops it. No answer or a
// one-byte payload makes the features invalid, while three extra trailing bytes leave them valid
// but send no cancel.
const std::vector<FeatureCase> featureCases = {
    {"Feature4PresentCancelsTheTrigger", [](EmulatedQSICamera &) {}, true, true},
    {"WithoutFeature4NoTriggerCancel",
     [](EmulatedQSICamera &c) {
         c.Record.Features = {1, 1, 0, 1, 0};
     },
     true, false},
    {"NoAnswer", [](EmulatedQSICamera &c) { c.Record.Features.clear(); }, false, false},
    {"ShortReply", [](EmulatedQSICamera &c) { c.Faults[0x5C].payload = std::vector<uint8_t>{0}; }, false,
     false},
    {"TooMuchData",
     [](EmulatedQSICamera &c) {
         c.Faults[0x5C].extra = {9, 9, 9};
     },
     true, false},
};

INSTANTIATE_TEST_SUITE_P(GetFeatures, FeatureAtOpen, ::testing::ValuesIn(featureCases), CaseName());

// A HIGHGAIN of 1500 under the camera's serial gives an override of 1.5; with no LOWGAIN stored,
// the low gain keeps 1.0 with no override.
TEST_F(OpenTest, GainOverridesComeFromTheCameraSection) {
    QSIRegistry().SetNumber("Software\\QSI\\QSI0001", "HIGHGAIN", 1500);
    QSI_Interface &qsi = rig.Make();
    ASSERT_EQ(qsi.OpenCamera("QSI0001"), 0);
    EXPECT_TRUE(qsi.HighGainOverride);
    EXPECT_DOUBLE_EQ(qsi.HighGainEADU, 1.5);
    EXPECT_FALSE(qsi.LowGainOverride);
    EXPECT_DOUBLE_EQ(qsi.LowGainEADU, 1.0);
}

// The interface is built before either switch file exists, so the command layer's INT lines and
// the packet layer's PACKET lines show that OpenCamera itself reads both switches. A request with
// no payload is logged as 2 bytes.
TEST_F(OpenTest, EachOpenReadsTheLogSwitchesOfCommandAndPacketLayers) {
    QSI_Interface &qsi = rig.Make();
    rig.SwitchLogOn(2);
    WriteWholeFile(rig.Home.File(".LOGUSBTOFILE"), "2\n");
    ASSERT_EQ(qsi.OpenCamera("QSI0001"), 0);
    const std::string log = rig.Log();
    EXPECT_THAT(log, HasSubstr(":INT:OpenCamera by CameraID number started.\n"));
    EXPECT_THAT(log, HasSubstr(":INT:InitCamera completed OK.\n"));
    EXPECT_THAT(log, HasSubstr(":PACKET:***Send Request Packet*** 2 bytes total length."));
    EXPECT_THAT(log, HasSubstr(":INT:Probe for StartExposureEx completed OK Result: 1\n"));
}

// Numbers stored under "SOFTWARE/QSI" before construction, the auto-zero and colour-profiling
// values expected after it, and the INT log lines expected.
struct SettingsCase {
    std::string name;
    std::map<std::string, int> stored;
    bool enable;
    int maxADU, skipStart, skipEnd;
    bool colorProfiling;
    std::vector<std::string> lines;
};
void PrintTo(const SettingsCase &c, std::ostream *out) {
    *out << c.name;
}

class SettingsAtConstruction : public ::testing::TestWithParam<SettingsCase> {
protected:
    QSIInterfaceRig rig;
};

// The settings are read while Make builds the interface, with the command log at level 2. A case
// expecting no lines needs an empty log, so stored defaults are not reported.
TEST_P(SettingsAtConstruction, AreReadAndLimited) {
    const SettingsCase &c = GetParam();
    for (const auto &[key, value] : c.stored)
        QSIRegistry().SetNumber("SOFTWARE/QSI", key, value);
    rig.SwitchLogOn(2);
    QSI_Interface &qsi = rig.Make();
    EXPECT_EQ(qsi.AutoZeroEnable, c.enable);
    EXPECT_EQ(qsi.AutoZeroMaxADU, c.maxADU);
    EXPECT_EQ(qsi.AutoZeroSkipStartPixels, c.skipStart);
    EXPECT_EQ(qsi.AutoZeroSkipEndPixels, c.skipEnd);
    EXPECT_EQ(qsi.ColorProfiling, c.colorProfiling);
    const std::string log = rig.Log();
    for (const std::string &line : c.lines)
        EXPECT_THAT(log, HasSubstr(":INT:" + line + "\n"));
    if (c.lines.empty()) {
        EXPECT_EQ(log, "");
    }
}

// Defaults are enabled, 64000, 32 and 32, with colour profiling off. An AUTOZEROENABLE of 2
// disables and logs "set to 0", and -1 keeps profiling off silently. Negative skips become 0, the
// end skip being read from "AUTOSKIPENDPIXELS". AUTOZEROMAXADU is limited to 0..65535, so 70000
// gives 65535 and -5 gives 0, each logging its limit.
const std::vector<SettingsCase> settingsCases = {
    {"NoFileKeepsTheDefaultsSilently", {}, true, 64000, 32, 32, false, {}},
    {"AutoZeroEnable2Disables",
     {{"AUTOZEROENABLE", 2}},
     false,
     64000,
     32,
     32,
     false,
     {"AUTOZEROENABLE set to 0"}},
    {"ColorProfilingMinus1StaysOff", {{"COLORPROFILING", -1}}, true, 64000, 32, 32, false, {}},
    {"ColorProfiling1", {{"COLORPROFILING", 1}}, true, 64000, 32, 32, true, {"COLORPROFILING enabled"}},
    {"NegativeSkipsBecomeZero",
     {{"AUTOZEROSKIPSTARTPIXELS", -4}, {"AUTOSKIPENDPIXELS", -1}},
     true,
     64000,
     0,
     0,
     false,
     {"AUTOZEROSKIPSTARTPIXELS set to -4", "AUTOZEROSKIPSTARTPIXELS -4 below 0, using 0",
      "AUTOSKIPENDPIXELS -1 below 0, using 0"}},
    {"MaxADUAbove16BitsIsLimited",
     {{"AUTOZEROMAXADU", 70000}},
     true,
     65535,
     32,
     32,
     false,
     {"AUTOZEROMAXADU set to 70000", "AUTOZEROMAXADU 70000 out of range, limited to 65535"}},
    {"NegativeMaxADUIsLimited",
     {{"AUTOZEROMAXADU", -5}},
     true,
     0,
     32,
     32,
     false,
     {"AUTOZEROMAXADU -5 out of range, limited to 0"}},
};

INSTANTIATE_TEST_SUITE_P(SoftwareQSI, SettingsAtConstruction, ::testing::ValuesIn(settingsCases), CaseName());

} // namespace
