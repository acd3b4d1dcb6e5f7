// The records the command layer builds on: hot-pixel maps and filter wheel definitions on the
// settings file, model decoding from EEPROM bytes and the camera's feature bytes.

#include "CameraFeatures.h"
#include "FilterWheel.h"
#include "HotPixelMap.h"
#include "QBTestSupport.h"
#include "QSIModelInfo.h"
#include "QSIRegistry.h"
#include "QSITestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Tests the records beneath the command layer: hot-pixel maps and filter wheel definitions loaded
// from and saved to the settings file, the mapping of a sensor pixel to a byte index in a binned
// sub-frame, model numbers decoded from EEPROM bytes, and the camera's feature bytes. Settings
// tests write keys through QSIRegistry and then either build the record or compare the whole
// settings file text. QSIModelInfo reads through a fake ICameraEeprom that counts reads, so the
// tests can also check how many bytes each decode uses. Map keys for serial Q1 live in this
// section, trailing slash included.
const std::string mapSection = "SOFTWARE/QSI/Map/Q1/";

class HotPixelMapTest : public ::testing::Test {
protected:
    TemporaryHome home;
    QSIRegistry registry;
};

TEST_F(HotPixelMapTest, MapStoredOffKeepsItsPixelsWhenCorrectionIsSwitchedOn) {
    registry.SetNumber(mapSection, "Enable", 0);
    registry.SetNumber(mapSection, "X0", 12);
    registry.SetNumber(mapSection, "Y0", 34);
    // A map stored with Enable 0 still loads its pixels, so switching correction on and saving
    // keeps them.
    HotPixelMap map("Q1");
    EXPECT_FALSE(map.Enable);
    EXPECT_EQ(map.GetPixels(), (std::vector<HotPixel>{{12, 34}}));
    map.Enable = true;
    map.Save();
    EXPECT_EQ(ReadWholeFile(home.Settings()), "[SOFTWARE/QSI/Map/Q1/]\nEnable=1\nX0=12\nY0=34\n");
}

TEST_F(HotPixelMapTest, FirstMissingCoordinateEndsTheListAndSavingRenumbers) {
    // X2 and Y2 are missing, so X3 and Y3 are never reached when loading.
    for (auto [key, value] : std::vector<std::pair<std::string, int>>{
             {"Enable", 1}, {"X0", 1}, {"Y0", 2}, {"X1", 3}, {"Y1", 4}, {"X3", 5}, {"Y3", 6}})
        registry.SetNumber(mapSection, key, value);
    HotPixelMap map("Q1");
    EXPECT_TRUE(map.Enable);
    EXPECT_EQ(map.Pixels, (std::vector<HotPixel>{{1, 2}, {3, 4}}));
    map.Save();
    // Saving writes only the loaded pixels, numbered from 0 again, so the X3 and Y3 keys are gone
    // from the file.
    EXPECT_EQ(ReadWholeFile(home.Settings()), "[SOFTWARE/QSI/Map/Q1/]\nEnable=1\nX0=1\nY0=2\nX1=3\nY1=4\n");

    // An X with no matching Y also ends the list, so the count stays at 2.
    registry.SetNumber(mapSection, "X2", 9); // an X without its Y
    EXPECT_EQ(HotPixelMap("Q1").Pixels.size(), 2u);
}

TEST_F(HotPixelMapTest, EmptySerialSavesUnderDefaultAndLoadsFromTheBareSection) {
    HotPixelMap map;
    map.SetPixels({{7, 8}});
    map.Save();
    // A map with no serial saves under "Default", yet a map built from "" reads the bare "Map//"
    // section, so the two do not meet.
    EXPECT_EQ(map.SerialNumber, "Default");
    EXPECT_EQ(registry.GetNumber("SOFTWARE/QSI/Map/Default/", "X0", 0), 7);
    registry.SetNumber("SOFTWARE/QSI/Map//", "Enable", 1);
    registry.SetNumber("SOFTWARE/QSI/Map//", "X0", 3);
    registry.SetNumber("SOFTWARE/QSI/Map//", "Y0", 4);
    HotPixelMap bare("");
    EXPECT_TRUE(bare.Enable);
    EXPECT_EQ(bare.Pixels, (std::vector<HotPixel>{{3, 4}}));
}

TEST_F(HotPixelMapTest, NoSettingsFileLoadsAnEmptyMapThatIsOff) {
    HotPixelMap map("Q1");
    EXPECT_FALSE(map.Enable);
    EXPECT_TRUE(map.Pixels.empty());
    // Loading a map never creates the settings file.
    EXPECT_FALSE(std::filesystem::exists(home.Settings()));
}

struct IndexCase {
    std::string name;
    HotPixel pixel;
    // No value means the pixel is expected to fall outside the sensor or the frame.
    std::optional<int> index;
    // The log text expected after the ":T:" prefix.
    std::string logLine;
};

// Test names and failure messages show the case's name.
void PrintTo(const IndexCase &c, std::ostream *out) {
    *out << c.name;
}

class HotPixelIndexTest : public ::testing::TestWithParam<IndexCase> {
protected:
    TemporaryHome home;
};

TEST_P(HotPixelIndexTest, PixelFallsAtItsByteIndexOrOutside) {
    // The switch file holds "2", so the log reads it and records the remap lines this test
    // searches for.
    WriteWholeFile(home.File(".LOGTEST"), "2");
    QSILog log("QSIINTERFACELOG.TXT", "LOGTEST", "T");
    log.ReadSwitch();
    DeviceDetails details;
    details.ArrayColumns = 500;
    details.ArrayRows = 400;
    ExposureSettings exposure;
    exposure.ColumnOffset = 10;
    exposure.RowOffset = 5;
    exposure.ColumnsToRead = 100;
    exposure.RowsToRead = 50;
    exposure.BinFactorX = exposure.BinFactorY = 2;
    HotPixelMap map;
    int64_t index = -1;
    // The frame starts at unbinned (10 * 2, 5 * 2) = (20, 10) and spans 100 * 2 columns and 50 * 2
    // rows, so unbinned x 20..219 and y 10..109 fall inside it.
    const bool inside = map.ImageIndex(GetParam().pixel, 0, details, log, exposure, index);
    EXPECT_EQ(inside, GetParam().index.has_value());
    if (inside) {
        EXPECT_EQ(index, *GetParam().index);
    }
    // The log is closed before its file is read, so every line checked is already in the file.
    log.Close();
    EXPECT_NE(ReadWholeFile(home.File("QSIINTERFACELOG.TXT")).find(":T:" + GetParam().logLine + "\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Pixels, HotPixelIndexTest,
    ::testing::Values(
        IndexCase{"FirstPixelOfTheFrame", {20, 10}, 0, "Remap pixel: x=20, y=10 at image index: 0"},
        IndexCase{"SameBinnedPixel", {21, 11}, 0, "Remap pixel: x=21, y=11 at image index: 0"},
        IndexCase{"LeftOfTheFrame", {19, 10}, std::nullopt, "Remap pixel: x=19, y=10 not in image area."},
        IndexCase{"LastPixelOfTheFrame", {219, 109}, 9998, "Remap pixel: x=219, y=109 at image index: 9998"},
        IndexCase{"RightOfTheFrame", {220, 10}, std::nullopt, "Remap pixel: x=220, y=10 not in image area."},
        IndexCase{
            "OutsideTheSensor", {500, 10}, std::nullopt, "Remap pixel: x=500, y=10 not in CCD imager area."},
        IndexCase{"LastSensorColumnPassesTheSensorTest",
                  {499, 10},
                  std::nullopt,
                  "Remap pixel: x=499, y=10 not in image area."},
        IndexCase{
            "NegativeCoordinate", {-1, 10}, std::nullopt, "Remap pixel: x=-1, y=10 not in image area."}),
    CaseName());

TEST(HotPixelRemapTest, OverwritesListedPixelsOnlyWhileCorrectionIsOn) {
    TemporaryHome home;
    QSILog log("QSIINTERFACELOG.TXT", "LOGTEST", "T");
    DeviceDetails details;
    // An 8 x 8 sensor read as a 4 x 4 image binned by 2, with no offsets and no log switch file.
    details.ArrayColumns = details.ArrayRows = 8;
    ExposureSettings exposure;
    exposure.ColumnsToRead = exposure.RowsToRead = 4;
    exposure.BinFactorX = exposure.BinFactorY = 2;
    std::vector<uint16_t> image(16);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint16_t>(1000 + i);
    const auto original = image;
    HotPixelMap map;
    map.SetPixels({{2, 2}, {3, 3}, {7, 0}, {9, 9}});
    // Enable is still off, so this first call must leave every pixel as it was.
    map.Remap(image.data(), 0, details, 500, log, exposure);
    EXPECT_EQ(image, original);
    map.Enable = true;
    map.Remap(image.data(), 0, details, 500, log, exposure);
    auto expected = original;
    // (2, 2) and (3, 3) both bin to element 1 * 4 + 1 = 5, and (7, 0) bins to element 3; (9, 9)
    // lies off the 8 x 8 sensor and changes nothing.
    expected[1 * 4 + 1] = 500;
    expected[0 * 4 + 3] = 500;
    EXPECT_EQ(image, expected);
}

class FilterWheelTest : public ::testing::Test {
protected:
    TemporaryHome home;
    QSIRegistry registry;
    // Each wheel's keys live in a section of its own under this prefix, and the Names section
    // lists wheel names as keys with empty values.
    const std::string wheels = "SOFTWARE/QSI/Q1/FilterWheels/";
    const std::string names = "SOFTWARE/QSI/Q1/FilterWheel/Names";

    // Registers a wheel and gives its positions 1..count the names name1, name2 and so on.
    void store(const std::string &name, int count) {
        registry.SetString(names, name, "");
        registry.SetNumber(wheels + name, "NumFilters", count);
        for (int p = 1; p <= count; ++p)
            registry.SetString(wheels + name, "FilterName" + std::to_string(p), name + std::to_string(p));
    }
    static std::vector<std::string> filterNames(const FilterWheel &wheel) {
        std::vector<std::string> found;
        for (const Filter &f : wheel.Filters)
            found.push_back(f.Name);
        return found;
    }
};

TEST_F(FilterWheelTest, DefaultAndEmptyDefinitions) {
    FilterWheel wheel(3);
    EXPECT_EQ(wheel.Name, "Default");
    EXPECT_EQ(wheel.NumFilters, 3);
    // A wheel built with a count gets the name "Default" and positions named "Position 1" upward.
    EXPECT_EQ(filterNames(wheel), (std::vector<std::string>{"Position 1", "Position 2", "Position 3"}));
    FilterWheel empty;
    EXPECT_TRUE(empty.Filters.empty());
    EXPECT_EQ(empty.NumFilters, 0);
    EXPECT_EQ(Filter().Name, "Unassigned");
}

TEST_F(FilterWheelTest, ShorterStoredDefinitionIsFilledAndSavedWithEveryPosition) {
    store("RGB", 3);
    FilterWheel wheel;
    // The stored 3 filters are padded to the 5 asked for with "Unassigned" filters.
    ASSERT_TRUE(wheel.Load("Q1", "RGB", 5));
    EXPECT_EQ(wheel.NumFilters, 5);
    EXPECT_EQ(filterNames(wheel),
              (std::vector<std::string>{"RGB1", "RGB2", "RGB3", "Unassigned", "Unassigned"}));
    wheel.Filters[4].Name = "Ha";
    wheel.Filters[4].Offset = -40;
    wheel.Save("Q1");
    FilterWheel again;
    // Asking for 0 now still yields 5, since the save wrote every position.
    ASSERT_TRUE(again.Load("Q1", "RGB", 0));
    EXPECT_EQ(again.NumFilters, 5);
    EXPECT_EQ(again.Filters[4].Name, "Ha");
    EXPECT_EQ(again.Filters[4].Offset, -40);
}

TEST_F(FilterWheelTest, LongerStoredDefinitionKeepsAllItsFilters) {
    store("Seven", 7);
    FilterWheel wheel;
    // Asking for fewer positions than are stored does not cut the stored list.
    ASSERT_TRUE(wheel.Load("Q1", "Seven", 5));
    EXPECT_EQ(wheel.NumFilters, 7);
    EXPECT_EQ(wheel.Filters.size(), 7u);
}

TEST_F(FilterWheelTest, TrimIsCutToSixteenSignedBits) {
    store("T", 2);
    registry.SetNumber(wheels + "T", "FilterTrim1", 70000);
    registry.SetNumber(wheels + "T", "FilterTrim2", -5);
    FilterWheel wheel;
    ASSERT_TRUE(wheel.Load("Q1", "T", 2));
    // 70000 kept to 16 signed bits is 70000 - 65536 = 4464; -5 already fits and keeps its sign
    // when saved.
    EXPECT_EQ(wheel.Filters[0].Trim, 4464);
    EXPECT_EQ(wheel.Filters[1].Trim, -5);
    wheel.Save("Q1");
    EXPECT_EQ(registry.GetString(wheels + "T", "FilterTrim2", ""), "-5");
}

TEST_F(FilterWheelTest, MissingAndEmptyNames) {
    registry.SetString(names, "N", "");
    registry.SetNumber(wheels + "N", "NumFilters", 2);
    registry.SetString(wheels + "N", "FilterName2", "");
    FilterWheel wheel;
    ASSERT_TRUE(wheel.Load("Q1", "N", 0));
    // A missing FilterName1 loads as "Unnamed", but a FilterName2 stored as an empty text loads as
    // "Position 2".
    EXPECT_EQ(filterNames(wheel), (std::vector<std::string>{"Unnamed", "Position 2"}));
}

TEST_F(FilterWheelTest, CountsOutsideOneTo255DoNotLoad) {
    for (int count : {0, -3, 256}) {
        registry.SetNumber(wheels + "Bad", "NumFilters", count);
        // The wheel starts with 4 filters, so the checks below show that a failed load clears them
        // and keeps only the name.
        FilterWheel wheel(4);
        EXPECT_FALSE(wheel.Load("Q1", "Bad", 5)) << count;
        EXPECT_EQ(wheel.Name, "Bad");
        EXPECT_TRUE(wheel.Filters.empty());
        EXPECT_EQ(wheel.NumFilters, 0);
    }
    store("Max", 255);
    FilterWheel wheel;
    // 255 is the highest count that loads, and a larger count asked for does not pad past it.
    EXPECT_TRUE(wheel.Load("Q1", "Max", 300));
    EXPECT_EQ(wheel.NumFilters, 255);
}

TEST_F(FilterWheelTest, ShorterSaveUnderTheSameNameLeavesHigherKeysThatLoadsIgnore) {
    FilterWheel six(6);
    six.Name = "W";
    six.Save("Q1");
    FilterWheel four(4);
    four.Name = "W";
    four.Save("Q1");
    // The sixth filter's key from the longer save is still in the file, yet NumFilters 4 limits
    // what loads.
    EXPECT_EQ(registry.GetString(wheels + "W", "FilterName6", ""), "Position 6");
    FilterWheel wheel;
    ASSERT_TRUE(wheel.Load("Q1", "W", 0));
    EXPECT_EQ(wheel.NumFilters, 4);
}

TEST_F(FilterWheelTest, ListingIsAscendingByBytesAndSkipsWhatDoesNotLoad) {
    for (const char *name : {"b", "A", "a"})
        store(name, 1);
    registry.SetString(names, "Orphan", "");
    // The list is added to, not replaced, so the wheel already in it stays first.
    std::vector<FilterWheel> listed{FilterWheel(1)};
    FilterWheel::GetWheels("Q1", listed, 2);
    std::vector<std::string> listedNames;
    for (const FilterWheel &w : listed)
        listedNames.push_back(w.Name);
    // Names sort by byte value: "A" (0x41) comes before "a" (0x61), and "Orphan" is left out
    // because it has no definition that loads.
    EXPECT_EQ(listedNames, (std::vector<std::string>{"Default", "A", "a", "b"}));
    // The stored single filter is padded to the 2 asked for.
    EXPECT_EQ(listed[1].NumFilters, 2);
}

TEST_F(FilterWheelTest, DeletingTheOnlyDefinitionLeavesAnEmptyList) {
    FilterWheel wheel(2);
    wheel.Name = "Only";
    wheel.Save("Q1");
    wheel.Delete("Q1");
    // Deleting leaves only the empty Names section header in the file.
    EXPECT_EQ(ReadWholeFile(home.Settings()), "[" + names + "]\n");
    std::vector<FilterWheel> listed;
    FilterWheel::GetWheels("Q1", listed, 2);
    EXPECT_TRUE(listed.empty());
}

TEST_F(FilterWheelTest, NamesTheFileCannotHoldAreNotStored) {
    // Names holding '=', a line break or a leading space are never saved as wheels.
    for (const char *name : {"a=b", "line\nbreak", " padded"}) {
        FilterWheel wheel(2);
        wheel.Name = name;
        wheel.Save("Q1");
    }
    FilterWheel named(1);
    named.Name = "Good";
    named.Filters[0].Name = "bad\nname";
    named.Save("Q1");
    FilterWheel loaded;
    ASSERT_TRUE(loaded.Load("Q1", "Good", 1));
    EXPECT_EQ(loaded.Filters[0].Name, "Unnamed"); // the refused name was not written
    std::list<std::string> keys;
    registry.GetKeyNames(names, keys);
    EXPECT_EQ(keys, std::list<std::string>{"Good"});
    const std::string file = ReadWholeFile(home.Settings());
    EXPECT_EQ(file.find("a=b"), std::string::npos);
    EXPECT_EQ(file.find("padded"), std::string::npos);
}

// Counts each read and answers 255 for any address not in its map.
class FakeEeprom : public ICameraEeprom {
public:
    explicit FakeEeprom(std::map<uint16_t, uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint8_t ReadEepromByte(uint16_t address) override {
        ++Reads;
        auto found = bytes_.find(address);
        return found == bytes_.end() ? 255 : found->second;
    }
    int Reads = 0;

private:
    std::map<uint16_t, uint8_t> bytes_;
};

struct ModelCase {
    std::string name;
    std::map<uint16_t, uint8_t> bytes;
    std::string base, model, modelName;
    // How many reads GetModelNumber is expected to make for this case.
    int modelReads;
};

// Test names and failure messages show the case's name.
void PrintTo(const ModelCase &c, std::ostream *out) {
    *out << c.name;
}

class QSIModelInfoTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(QSIModelInfoTest, DecodesTheModelBlock) {
    const ModelCase &c = GetParam();
    FakeEeprom eeprom(c.bytes);
    QSIModelInfo info(&eeprom);
    EXPECT_EQ(info.GetBaseModelNumber("fbBase"), c.base);
    // The base number takes two reads when address 568 holds a value other than 7, and one read
    // otherwise, as in the erased case.
    EXPECT_EQ(eeprom.Reads, c.bytes.count(568) && c.bytes.at(568) != 7 ? 2 : 1);
    eeprom.Reads = 0;
    EXPECT_EQ(info.GetModelNumber("fbModel"), c.model);
    EXPECT_EQ(eeprom.Reads, c.modelReads);
    eeprom.Reads = 0;
    EXPECT_EQ(info.GetModelName("fbName"), c.modelName);
    EXPECT_LE(eeprom.Reads, 2);
}

// Puts the seven values at fixed EEPROM addresses; every other address reads as 255.
std::map<uint16_t, uint8_t> block(int series, int size, int c, int w, int s, int mark, int suffix) {
    return {{568, series}, {559, size}, {558, c}, {562, w}, {563, s}, {557, mark}, {554, suffix}};
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, QSIModelInfoTest,
    ::testing::Values(
        ModelCase{"Model683ws", block(4, 5, 2, 3, 3, 2, 2), "683", "683ws", "QSI 683 Series Camera", 7},
        ModelCase{"Model520ciM1", block(2, 6, 3, 2, 2, 3, 3), "520", "520ci-M1", "QSI 520 Series Camera", 8},
        ModelCase{"ModelRS40i", block(5, 7, 0, 0, 0, 2, 0), "RS4.0", "RS4.0i", "QSI RS4.0 Series Camera", 8},
        ModelCase{"Model616x2", block(4, 3, 2, 2, 2, 2, 4), "616", "616x-2", "QSI 616 Series Camera", 8},
        ModelCase{"MarkZeroDecodesWithoutTheMark", block(4, 3, 2, 2, 2, 0, 5), "616", "616x-E",
                  "QSI 616 Series Camera", 8},
        ModelCase{"WheelLetterOutsideItsTable", block(4, 5, 2, 4, 3, 2, 2), "683", "fbModel",
                  "QSI 683 Series Camera", 4},
        ModelCase{"ErasedEepromGivesTheFallbacks", {}, "fbBase", "fbModel", "fbName", 2},
        ModelCase{"UnknownSeriesKeepsDecodingAfterTheFallback", block(7, 5, 2, 3, 2, 3, 5), "fbBase",
                  "fbModelw-ME", "fbName", 6}),
    CaseName());

TEST(CameraFeaturesTest, FeatureIsPresentOnlyWhenItsByteIsOne) {
    CameraFeatures features;
    const uint8_t bytes[] = {1, 1, 1, 1, 2};
    // Only a byte equal to 1 counts as present, so the trailing 2 is expected to read as absent.
    features.Set(bytes, 5);
    EXPECT_TRUE(features.HasHSRExposure());
    EXPECT_TRUE(features.HasPVIMode());
    EXPECT_TRUE(features.HasLockCamera());
    EXPECT_FALSE(features.HasBasicHWTrigger());
}

TEST(CameraFeaturesTest, SetTakesAtMostTheCountAndClearsTheRest) {
    std::vector<uint8_t> ones(300, 1);
    CameraFeatures features;
    features.Set(ones.data(), 300);
    // Bytes holds 254 entries, so only 254 of the 300 ones are taken.
    EXPECT_EQ(std::count(features.Bytes.begin(), features.Bytes.end(), 1), 254);
    // A shorter count clears every byte after it, leaving exactly 10 ones.
    features.Set(ones.data(), 10);
    EXPECT_EQ(std::count(features.Bytes.begin(), features.Bytes.end(), 1), 10);
    for (int count : {0, -4}) {
        // A count of zero or below copies nothing and clears all 254 bytes.
        features.Set(ones.data(), count);
        EXPECT_EQ(std::count(features.Bytes.begin(), features.Bytes.end(), 0), 254);
    }
}

} // namespace
