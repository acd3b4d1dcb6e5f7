// The QSI kit's public object and the settings file: the per-role advanced settings, the filter
// wheel and its stored definitions, names the file cannot hold, the hot-pixel map, raw I/O.

#include "QBTestSupport.h"
#include "QSIEngineRig.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The emulated camera's defaults: LED on, sound off, fan 2, gain 0, shutter priority 0,
// anti-blooming 1, flush 3, progress on, optimised readout off; shutter priority and optimised
// readout are not offered.
struct Defaults {
    bool led = true, sound = false;
    int fan = 2, gain = 0, antiBlooming = 1, flush = 3, optimize = 0;
};

// Reads each default through its getter; an ASSERT failure here ends only this helper, not the
// calling test.
void expectDefaults(QSICameraAPI &api) {
    const Defaults d;
    bool on = false;
    int value = -1;
    ASSERT_EQ(api.get_LEDEnabled(on), 0);
    EXPECT_EQ(on, d.led);
    ASSERT_EQ(api.get_SoundEnabled(on), 0);
    EXPECT_EQ(on, d.sound);
    ASSERT_EQ(api.get_FanMode(value), 0);
    EXPECT_EQ(value, d.fan);
    ASSERT_EQ(api.get_CameraGain(value), 0);
    EXPECT_EQ(value, d.gain);
    ASSERT_EQ(api.get_AntiBlooming(value), 0);
    EXPECT_EQ(value, d.antiBlooming);
    ASSERT_EQ(api.get_PreExposureFlush(value), 0);
    EXPECT_EQ(value, d.flush);
    ASSERT_EQ(api.get_OptimizeReadoutSpeed(value), 0);
    EXPECT_EQ(value, d.optimize);
}

TEST(QSIEngineSettings, WithoutASettingsFileGettersGiveTheCameraDefaultsAndStoreOnlyTheSelection) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    // Removed after connecting, so the getters below find no stored values.
    std::filesystem::remove(rig.Home.Settings());
    expectDefaults(api);
    // Only the wheel selection is written, under the camera's own section.
    EXPECT_EQ(rig.Settings(), "[SOFTWARE/QSI/QSI0001]\nSelectedMainFilterWheel=Default\n");
}

TEST(QSIEngineSettings, AnUnreadableSettingsFileGivesDefaultsAndIsNotWritten) {
    QSIEngineRig rig;
    // A directory where the file should be, so it can neither be read nor replaced.
    std::filesystem::create_directory(rig.Home.Settings());
    QSICameraAPI &api = rig.Connected();
    expectDefaults(api);
    // The put succeeds, but nothing is kept: the path stays a directory and the fan reads back the
    // default 2.
    ASSERT_EQ(api.put_FanMode(4), 0);
    EXPECT_TRUE(std::filesystem::is_directory(rig.Home.Settings()));
    int fan = 0;
    ASSERT_EQ(api.get_FanMode(fan), 0);
    EXPECT_EQ(fan, 2);
}

TEST(QSIEngineSettings, SettersStoreTheRolesRecordAndSendIt) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    ASSERT_EQ(api.put_FanMode(5), 0);
    ASSERT_EQ(api.put_CameraGain(2), 0);
    const std::string settings = rig.Settings();
    // The whole role record is written, defaults included, along with the two values set.
    EXPECT_THAT(settings,
                HasSubstr("[SOFTWARE/QSI/API/Main/QSI0001/]\nLEDIndicatorOn=1\nSoundOn=0\nShowDLProgress=1\n"
                          "OptimizeReadoutSpeed=0\nFanModeIndex=5\nCameraGainIndex=2\n"));
    // Automatic gain goes to the camera as the high gain.
    const auto sent = rig.LastRequest(0x4D);
    // Bytes 0 and 1 head the request, so the payload starts at 2. The fan index 5 is at payload
    // offset 2, and the gain at offset 3 is 0 for automatic.
    EXPECT_EQ(sent[2 + 2], 5);
    EXPECT_EQ(sent[2 + 3], 0);
    int gain = -1;
    ASSERT_EQ(api.get_CameraGain(gain), 0);
    // The stored index 2 is read back, not the value that was sent.
    EXPECT_EQ(gain, 2);

    // An option the camera does not offer changes nothing.
    const size_t before = rig.RequestCount();
    EXPECT_EQ(ThrownMessage([&] { api.put_ShutterPriority(1); }),
              "0x80040400:Option not available on this model");
    EXPECT_EQ(ThrownMessage([&] { api.put_OptimizeReadoutSpeed(7); }),
              "0x80040400:Option not available on this model");
    EXPECT_EQ(rig.Settings(), settings);
    EXPECT_EQ(rig.RequestCount(), before);

    // The guider role keeps a record of its own.
    ASSERT_EQ(api.put_Connected(false), 0);
    ASSERT_EQ(api.put_IsMainCamera(false), 0);
    ASSERT_EQ(api.put_Connected(true), 0);
    int fan = 0;
    ASSERT_EQ(api.get_FanMode(fan), 0);
    // The guider record starts from the defaults, with fan 2.
    EXPECT_EQ(fan, 2);
    ASSERT_EQ(api.put_FanMode(1), 0);
    EXPECT_THAT(rig.Settings(), HasSubstr("[SOFTWARE/QSI/API/Guider/QSI0001/]\n"));
    // The main record keeps its fan 5.
    EXPECT_THAT(rig.Settings(), HasSubstr("FanModeIndex=5\n"));
}

TEST(QSIEngineSettings, StoredValuesAreReadAsLeadingNumbers) {
    QSIEngineRig rig;
    // Without this flag, put_OptimizeReadoutSpeed is refused.
    rig.Camera().Record.Advanced[16] = 1; // optimised readout offered
    WriteWholeFile(rig.Home.Settings(),
                   "[SOFTWARE/QSI/API/Main/QSI0001/]\nFanModeIndex=7abc\nSoundOn=5\nAntiBloomingIndex=x\n");
    QSICameraAPI &api = rig.Connected();
    int value = 0;
    bool on = false;
    ASSERT_EQ(api.get_FanMode(value), 0);
    // "7abc" reads as 7.
    EXPECT_EQ(value, 7);
    ASSERT_EQ(api.get_SoundEnabled(on), 0);
    // "5" is nonzero and reads as on.
    EXPECT_TRUE(on);
    ASSERT_EQ(api.get_AntiBlooming(value), 0);
    // "x" has no leading number, so the default 1 is used.
    EXPECT_EQ(value, 1);
    ASSERT_EQ(api.put_OptimizeReadoutSpeed(7), 0);
    ASSERT_EQ(api.get_OptimizeReadoutSpeed(value), 0);
    // A put of 7 reads back as 1.
    EXPECT_EQ(value, 1);
    // Writing the record rewrites the stored 5 as 1.
    EXPECT_THAT(rig.Settings(), HasSubstr("SoundOn=1\n"));
}

TEST(QSIEngineSettings, WheelDefinitionsAreCreatedSelectedFilledAndDeleted) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    std::vector<std::string> names;
    ASSERT_EQ(api.get_FilterWheelNames(names), 0);
    EXPECT_THAT(names, ::testing::IsEmpty());

    // Creating a wheel adds its name and a definition with one named position per camera position,
    // 5 here, and selects it for the main role.
    ASSERT_EQ(api.NewFilterWheel("Blue"), 0);
    const std::string settings = rig.Settings();
    EXPECT_THAT(settings, HasSubstr("[SOFTWARE/QSI/QSI0001/FilterWheel/Names]\nBlue=\n"));
    EXPECT_THAT(
        settings,
        HasSubstr("[SOFTWARE/QSI/QSI0001/FilterWheels/Blue]\nNumFilters=5\nFilterName1=Position 1\n"));
    EXPECT_THAT(settings, HasSubstr("FilterName5=Position 5\n"));
    EXPECT_THAT(settings, HasSubstr("SelectedMainFilterWheel=Blue\n"));
    ASSERT_EQ(api.get_FilterWheelNames(names), 0);
    EXPECT_THAT(names, ElementsAre("Blue"));
    std::string current;
    ASSERT_EQ(api.get_FilterWheelName(current), 0);
    // Right after creation, the current wheel still reads "Default".
    EXPECT_EQ(current, "Default");

    // A definition of 3 filters on a camera of 5 positions is filled and stored whole.
    WriteWholeFile(rig.Home.Settings(),
                   rig.Settings() + "[SOFTWARE/QSI/QSI0001/FilterWheels/Red]\nNumFilters=3\nFilterName1=L\n"
                                    "FilterName2=\nFilterTrim3=70000\n");
    ASSERT_EQ(api.put_FilterWheelName("Red"), 0);
    ASSERT_EQ(api.get_Names(names), 0);
    // Position 1 keeps L. The empty name 2 becomes "Position 2", and 3, which has no name line, is
    // "Unnamed". Positions 4 and 5, past NumFilters, are "Unassigned".
    EXPECT_THAT(names, ElementsAre("L", "Position 2", "Unnamed", "Unassigned", "Unassigned"));
    std::vector<Filter> filters;
    ASSERT_EQ(api.get_Filters(filters), 0);
    ASSERT_EQ(filters.size(), 5u);
    // A trim of 70000 is kept modulo 65536: 70000 − 65536 = 4464.
    EXPECT_EQ(filters[2].Trim, 4464);
    ASSERT_EQ(api.put_Names({"L", "R", "G", "B", "Ha"}), 0);
    // An offset past 32 bits at position 1, which put_Filters then replaces; -20 stays at position
    // 2.
    ASSERT_EQ(api.put_FocusOffset({(int64_t{1} << 32) + 7, -20}), 0);
    // A single filter replaces position 1 only.
    ASSERT_EQ(api.put_Filters({Filter{"Lum", 11, 3}}), 0);
    const std::string red = rig.Settings();
    // The definition is now stored with all 5 positions.
    EXPECT_THAT(red, HasSubstr("[SOFTWARE/QSI/QSI0001/FilterWheels/Red]\nNumFilters=5\n"));
    for (const char *line : {"\nFilterName1=Lum\n", "\nFilterFocusOffset1=11\n", "\nFilterTrim1=3\n",
                             "\nFilterName2=R\n", "\nFilterFocusOffset2=-20\n", "\nFilterName5=Ha\n"})
        EXPECT_THAT(red, HasSubstr(line));
    std::vector<int64_t> offsets;
    ASSERT_EQ(api.get_FocusOffset(offsets), 0);
    // Positions without an offset read 0.
    EXPECT_THAT(offsets, ElementsAre(11, -20, 0, 0, 0));

    // A later getter follows the role's selection, which is "Red" now.
    int fan = 0;
    ASSERT_EQ(api.get_FanMode(fan), 0);
    ASSERT_EQ(api.get_FilterWheelName(current), 0);
    EXPECT_EQ(current, "Red");

    // Deleting the current wheel removes its section and drops the selection back to "Default",
    // whose names are the camera's positions.
    ASSERT_EQ(api.DeleteFilterWheel("Red"), 0);
    EXPECT_THAT(rig.Settings(), Not(HasSubstr("FilterWheels/Red")));
    ASSERT_EQ(api.get_FilterWheelName(current), 0);
    EXPECT_EQ(current, "Default");
    ASSERT_EQ(api.get_Names(names), 0);
    EXPECT_THAT(names, ElementsAre("Position 1", "Position 2", "Position 3", "Position 4", "Position 5"));
    // Deleting a wheel that does not exist succeeds, and Blue remains.
    ASSERT_EQ(api.DeleteFilterWheel("Absent"), 0);
    ASSERT_EQ(api.get_FilterWheelNames(names), 0);
    EXPECT_THAT(names, ElementsAre("Blue"));

    // A name that is not stored becomes current with no filters.
    ASSERT_EQ(api.put_FilterWheelName("Nowhere"), 0);
    ASSERT_EQ(api.get_Names(names), 0);
    EXPECT_THAT(names, ::testing::IsEmpty());
}

TEST(QSIEngineSettings, TheWheelMovesAndReportsZeroBasedPositions) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    ASSERT_EQ(api.put_Position(4), 0);
    // Position 4 goes out as the single byte 4.
    EXPECT_THAT(rig.LastRequest(0x4A), ElementsAre(0x4A, 1, 4));
    // Positions run from 0 to 4 on the five-position camera.
    for (short bad : {short(-1), short(5)})
        EXPECT_EQ(ThrownMessage([&] { api.put_Position(bad); }), "0x80040411:Invalid Filter Number");
    // With the third state value 1, the position reads -1; with 0, it reads the last position set,
    // 4.
    rig.Camera().Record.States = {{7, 0, 1}};
    short position = 0;
    ASSERT_EQ(api.get_Position(position), 0);
    EXPECT_EQ(position, -1);
    rig.Camera().Record.States = {{7, 0, 0}};
    ASSERT_EQ(api.get_Position(position), 0);
    EXPECT_EQ(position, 4);

    // A second rig whose camera reports no wheel and no positions.
    QSIEngineRig bare;
    bare.Camera().Record.HasFilter = false;
    bare.Camera().Record.NumFilters = 0;
    QSICameraAPI &noWheel = bare.Connected();
    const size_t before = bare.RequestCount();
    int count = 0;
    EXPECT_EQ(ThrownMessage([&] { noWheel.get_FilterCount(count); }), "0x80040402:No Filter Wheel");
    EXPECT_EQ(ThrownMessage([&] { noWheel.put_Position(0); }), "0x80040411:Invalid Filter Number");
    // Both refusals send nothing.
    EXPECT_EQ(bare.RequestCount(), before);
}

// Names typed by a user that the settings file could not hold and read back.
struct HostileName {
    const char *name;
    // The call that passes the bad name; it must throw.
    std::function<int(QSICameraAPI &)> call;
};
void PrintTo(const HostileName &c, std::ostream *out) {
    *out << c.name;
}

class QSIEngineHostileNames : public ::testing::TestWithParam<HostileName> {};

TEST_P(QSIEngineHostileNames, AreRefusedAndChangeNothing) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    // A stored, selected wheel, so each refused call has something to leave untouched.
    ASSERT_EQ(api.NewFilterWheel("Blue"), 0);
    ASSERT_EQ(api.put_FilterWheelName("Blue"), 0);
    const std::string before = rig.Settings();
    EXPECT_EQ(ThrownMessage([&] { GetParam().call(api); }), "0x80040400:Invalid name");
    // The file must be exactly as it was before.
    EXPECT_EQ(rig.Settings(), before);
    std::vector<std::string> names;
    ASSERT_EQ(api.get_Names(names), 0);
    // The names are still the defaults, and the selection is still Blue.
    EXPECT_EQ(names[0], "Position 1");
    std::string current;
    ASSERT_EQ(api.get_FilterWheelName(current), 0);
    EXPECT_EQ(current, "Blue");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QSIEngineHostileNames,
    ::testing::Values(
        HostileName{"FilterNameWithALineBreak",
                    [](QSICameraAPI &a) {
                        // The line break would put a section header into the file.
                        return a.put_Names({"Ha\n[SOFTWARE/QSI/API/]", "x"});
                    }},
        HostileName{"FilterRecordWithAControlCharacter",
                    [](QSICameraAPI &a) {
                        // A control character inside a filter name.
                        return a.put_Filters({{"O\x01", 0, 0}});
                    }},
        HostileName{"WheelNameWithAnEqualsSign",
                    [](QSICameraAPI &a) { return a.put_FilterWheelName("a=b"); }},
        HostileName{"NewWheelWithBrackets", [](QSICameraAPI &a) { return a.NewFilterWheel("x]\n[y"); }},
        HostileName{"NewWheelWithOuterBlanks", [](QSICameraAPI &a) { return a.NewFilterWheel(" Blue "); }},
        HostileName{"DeletedWheelWithALineBreak",
                    [](QSICameraAPI &a) { return a.DeleteFilterWheel("Blue\n"); }}),
    CaseName());

TEST(QSIEngineSettings, ACameraWhoseSerialTheFileCannotHoldOpensAndNothingIsStoredUnderIt) {
    QSIEngineRig rig(0);
    // A serial containing ']', which would end a section header early.
    rig.AddCamera("QS]7");
    QSICameraAPI &api = rig.Connected("QS]7");
    bool connected = false;
    api.get_Connected(connected);
    // The camera still connects.
    EXPECT_TRUE(connected);
    // The puts succeed even though nothing may be stored under this serial.
    ASSERT_EQ(api.put_FanMode(4), 0);
    ASSERT_EQ(api.put_HotPixelMap({{1, 2}}), 0);
    EXPECT_THAT(rig.Settings(), Not(HasSubstr("QS]7/")));
    EXPECT_THAT(rig.Settings(), Not(HasSubstr("[SOFTWARE/QSI/QS]7")));
}

TEST(QSIEngineSettings, HotPixelMapIsKeptPerCamera) {
    QSIEngineRig rig;
    // A stored map of one pixel, with mapping off.
    WriteWholeFile(rig.Home.Settings(), "[SOFTWARE/QSI/Map/QSI0001/]\nEnable=0\nX0=12\nY0=34\n");
    QSICameraAPI &api = rig.Connected();
    ASSERT_EQ(api.put_EnableHotPixelMapping(true), 0);
    // Enabling rewrites Enable and keeps the stored pixel.
    EXPECT_THAT(rig.Settings(), HasSubstr("[SOFTWARE/QSI/Map/QSI0001/]\nEnable=1\nX0=12\nY0=34\n"));
    std::vector<HotPixel> pixels;
    ASSERT_EQ(api.get_HotPixelMap(pixels), 0);
    EXPECT_THAT(pixels, ElementsAre(HotPixel{12, 34}));
    bool on = false;
    ASSERT_EQ(api.get_EnableHotPixelMapping(on), 0);
    EXPECT_TRUE(on);

    // An empty map leaves no X or Y lines.
    ASSERT_EQ(api.put_HotPixelMap({}), 0);
    EXPECT_THAT(rig.Settings(), HasSubstr("[SOFTWARE/QSI/Map/QSI0001/]\nEnable=1\n"));
    EXPECT_THAT(rig.Settings(), Not(HasSubstr("X0=")));
    ASSERT_EQ(api.put_HotPixelMap({{1, 2}, {3, 4}, {5, 6}}), 0);
    // Pixels are numbered from 0, so the third pixel is X2 and Y2.
    EXPECT_THAT(rig.Settings(), HasSubstr("X2=5\nY2=6\n"));
}

TEST(QSIEngineSettings, RawTransportCallsPassBytesUnchanged) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    // The reply is expected to carry this byte.
    rig.Camera().Record.AltMode1 = 0x03;
    const uint8_t request[] = {0x50, 0x00};
    int moved = 0;
    // The two bytes go out as given, and both count as moved.
    ASSERT_EQ(api.QSIWrite(request, 2, moved), 0);
    EXPECT_EQ(moved, 2);
    int available = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until the four reply bytes have arrived, giving up after 10 seconds.
    while (available < 4 && std::chrono::steady_clock::now() < deadline)
        ASSERT_EQ(api.QSIReadDataAvailable(available), 0);
    ASSERT_EQ(available, 4);
    uint8_t reply[4] = {};
    ASSERT_EQ(api.QSIRead(reply, 4, moved), 0);
    // The code, 2, then the camera's 0x03 and 0.
    EXPECT_THAT(reply, ElementsAre(0x50, 2, 0x03, 0));
    int pending = -1;
    ASSERT_EQ(api.QSIWriteDataPending(pending), 0);
    EXPECT_EQ(pending, 0);
    // A read timeout of 500 reaches the emulator as 1000, while a write timeout of 2000 passes as
    // given.
    ASSERT_EQ(api.QSIReadTimeout(500), 0);
    EXPECT_EQ(rig.Emulator->ReadTimeout, 1000u);
    ASSERT_EQ(api.QSIWriteTimeout(2000), 0);
    EXPECT_EQ(rig.Emulator->WriteTimeout, 2000u);
}

} // namespace
