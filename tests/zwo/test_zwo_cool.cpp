// The cooled camera base: power to DA, the PID step, register 25, and the thermistor.

#include "QBTestSupport.h"
#include "ZwoTestSupport.h"

#include "MakerData.h"

#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

// Returns the value of the last 0xB2 request the emulator logged, or -1 if there was none; the
// tests read it as the last DA sent.
int lastDA(ZwoCameraEmulator &emulator) {
    int da = -1;
    for (auto &r : emulator.requests())
        if (r.request == 0xB2)
            da = r.value;
    return da;
}

// Counts the emulator's logged requests with this request code.
int count(ZwoCameraEmulator &emulator, int request) {
    int n = 0;
    for (auto &r : emulator.requests())
        n += r.request == request;
    return n;
}

// One power case: the percent passed to SetPowerPerc and the DA expected as the last 0xB2 value.
struct PowerCase {
    const char *name;
    int initCoolingDA; // 0: the default table range
    float percent;
    int da;
};
void PrintTo(const PowerCase &c, std::ostream *out) {
    *out << c.name;
}
class ZwoPowerTest : public ZwoKitTest, public ::testing::WithParamInterface<PowerCase> {};

} // namespace

// InitCooling runs only for a nonzero initCoolingDA, so the other cases use the default range.
TEST_P(ZwoPowerTest, PowerPercentToDA) {
    const PowerCase &c = GetParam();
    auto camera = openDirect<TestCoolCamera>(emulator.plug(kTestCooledPid, 1, {1}));
    if (c.initCoolingDA)
        camera->InitCooling(c.initCoolingDA);
    camera->SetPowerPerc(c.percent);
    EXPECT_EQ(lastDA(emulator), c.da);
}

// DA falls as power rises: 0% gives 255, 25% 159, 50% 110, 100% 40; percents outside 0..100 clamp,
// so -20 gives 255 and 150 gives 40. After InitCooling(60), full power gives 60 instead of 40.
static const PowerCase kPowerCases[] = {
    {"Half", 0, 50, 110},      {"Full", 0, 100, 40},      {"Off", 0, 0, 255},
    {"Negative", 0, -20, 255}, {"AboveFull", 0, 150, 40}, {"FullAfterInitCooling60", 60, 100, 60},
    {"Quarter", 0, 25, 159},
};
INSTANTIATE_TEST_SUITE_P(Table, ZwoPowerTest, ::testing::ValuesIn(kPowerCases), CaseName());

// Currents map onto the same DA scale as power: 0 A gives 255, 0.915 A 110 and 1.83 A 40, the same
// DAs as 0%, 50% and 100%; -1 A and 5 A clamp to the ends, and 0.10 A gives 220.
TEST_F(ZwoKitTest, CurrentToDAFollowsTheCoolerTable) {
    TestCoolCamera camera(true);
    EXPECT_EQ(camera.CurrentToDA(0.0f), 255);
    EXPECT_EQ(camera.CurrentToDA(0.915f), 110);
    EXPECT_EQ(camera.CurrentToDA(1.83f), 40);
    EXPECT_EQ(camera.CurrentToDA(-1.0f), 255);
    EXPECT_EQ(camera.CurrentToDA(5.0f), 40);
    EXPECT_EQ(camera.CurrentToDA(0.10f), 220);
}

TEST_F(ZwoKitTest, PowerChangesSendTheDAOnceAndSwitchTheFan) {
    auto &device = emulator.plug(kTestCooledPid, 1, {1});
    // Register 25 starts with bit 7 clear and bit 6 set, so the test can see which bit each change
    // touches.
    emulator.with(device, [](auto &d) { d.camRegs[25] = 0x40; });
    auto camera = openDirect<TestCoolCamera>(device);
    camera->SetPowerPerc(50);
    camera->SetPowerPerc(50);
    // A second SetPowerPerc(50) gives the same DA, so no second 0xB2 request goes out.
    EXPECT_EQ(count(emulator, 0xB2), 1) << "the same DA is not sent again";
    EXPECT_EQ(device.camRegs[25], 0x40) << "fan on (bit 7 clear), heater bit kept";
    camera->SetPowerPerc(0);
    // Power 0 sets bit 7 (fan off) and keeps bit 6, so 0x40 becomes 0xC0.
    EXPECT_EQ(device.camRegs[25], 0xC0) << "fan off with the power";
}

TEST_F(ZwoKitTest, RegisterChangeWritesNothingWhenItsReadFails) {
    auto &device = emulator.plug(kTestCooledPid, 1, {1});
    // 0xBC is the register read; making it fail must stop the change before its 0xBD write, even
    // though the set still returns ASI_OK.
    emulator.with(device, [](auto &d) { d.camRegs[25] = 0x80, d.failRequests.insert(0xBC); });
    auto camera = openDirect<TestCoolCamera>(device);
    EXPECT_EQ(camera->SetControlValue(ASI_ANTI_DEW_HEATER, 1, false), ASI_OK);
    EXPECT_EQ(count(emulator, 0xBD), 0);
    EXPECT_EQ(device.camRegs[25], 0x80);
}

TEST_F(ZwoKitTest, CoolerControls) {
    auto &device = emulator.plug(kTestCooledPid, 1, {1});
    auto camera = openDirect<TestCoolCamera>(device);
    long value = 0;
    int isAuto = 0;
    // The target temperature is clamped to -40..30: 45 is stored as 30, -60 as -40, and -10 as it
    // is.
    for (auto [set, stored] : {std::pair{45L, 30L}, std::pair{-60L, -40L}, std::pair{-10L, -10L}}) {
        EXPECT_EQ(camera->SetControlValue(ASI_TARGET_TEMP, set, false), ASI_OK);
        camera->GetControlValue(ASI_TARGET_TEMP, &value, &isAuto);
        EXPECT_EQ(value, stored);
    }
    EXPECT_EQ(camera->SetControlValue(ASI_COOLER_ON, 1, false), ASI_OK);
    camera->GetControlValue(ASI_COOLER_ON, &value, &isAuto);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(camera->SetControlValue(ASI_FAN_ON, 1, false), ASI_OK);
    camera->GetControlValue(ASI_FAN_ON, &value, &isAuto);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(camera->SetControlValue(ASI_FAN_ON, 0, false), ASI_OK);
    camera->GetControlValue(ASI_FAN_ON, &value, &isAuto);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(camera->SetControlValue(ASI_ANTI_DEW_HEATER, 1, false), ASI_OK);
    camera->GetControlValue(ASI_ANTI_DEW_HEATER, &value, &isAuto);
    EXPECT_EQ(value, 1);
    camera->SetControlValue(ASI_COOLER_ON, 0, false);
    // Switching the cooler off sends DA 255 straight away instead of waiting for a PID step.
    EXPECT_EQ(lastDA(emulator), 255) << "switching the cooler off sets power 0 at once";
}

TEST_F(ZwoKitTest, PidStepSteersTowardsTheTarget) {
    auto camera = openDirect<TestCoolCamera>(emulator.plug(kTestCooledPid, 1, {1}));
    camera->PID_init(true, -10);
    // The step measures the rate on the device clock between two readings. The clock all but stands
    // still (a real second is a device millisecond) from the test's reading of it to each reading,
    // and the second reading has fallen half a degree for each device second the test counted since
    // the first: the rate is the same however long a busy machine holds the test between them.
    constexpr double kClockStill = 1000;
    // The clock is all but stopped while AutoTemp reads it, then set to 0.5 so the waits between
    // readings count on the device clock.
    const auto readAt = [&](float temperature) {
        ASISetTimeScale(kClockStill);
        camera->AutoTemp(temperature);
        ASISetTimeScale(0.5);
    };
    // Forty degrees above the target and falling half a degree a second: the step waits. (The fall
    // stays above the target for 80 device seconds, which only a hang spends before the second
    // reading.)
    ASISetTimeScale(kClockStill);
    // The start time is read with the clock still, so the fall computed below is measured from the
    // same moment as the first reading.
    const uint64_t first = zwo::tickMs();
    readAt(30.0f);
    const int sent = count(emulator, 0xB2);
    const float power = camera->fCoolPowerPerc;
    zwo::sleepMs(1000);
    ASISetTimeScale(kClockStill);
    // The drop is half a degree per device second since the first reading, for example 4 device
    // seconds give 28 degrees, which keeps the rate at 0.5 degree a second however long the wait
    // took.
    const float fallen = 30.0f - 0.5f * static_cast<float>(zwo::tickMs() - first) / 1000.0f;
    readAt(fallen);
    // Falling towards the target, the step neither sends a DA nor changes fCoolPowerPerc.
    EXPECT_EQ(count(emulator, 0xB2), sent);
    EXPECT_EQ(camera->fCoolPowerPerc, power);
    // Steady above the target: the power rises.
    zwo::sleepMs(1000);
    // The same temperature again means no fall while still above -10, so the step raises the power
    // and sends a DA below 255.
    camera->AutoTemp(fallen);
    EXPECT_GT(camera->fCoolPowerPerc, power);
    EXPECT_LT(lastDA(emulator), 255);
}

TEST_F(ZwoKitTest, ThermistorTemperature) {
    auto &device = emulator.plug(kTestCooledPid, 1, {1});
    auto camera = openDirect<TestCoolCamera>(device);
    // The raw value is shifted left by 4, so 128 << 4 puts 128 in the reading's upper bits.
    emulator.with(device, [](auto &d) { d.thermistor = 128 << 4; });
    EXPECT_FLOAT_EQ(camera->GetThermistorTemp(), 25.0f) << "ratio 10";
    emulator.with(device, [](auto &d) { d.thermistor = 0; });
    EXPECT_FLOAT_EQ(camera->GetThermistorTemp(), 25.0f) << "ratio 0 lies outside the table: last value";
    emulator.with(device, [](auto &d) { d.failRequests.insert(0xC7); });
    // A failed 0xC7 read also leaves the last value, 25 degrees.
    EXPECT_FLOAT_EQ(camera->GetThermistorTemp(), 25.0f);
}

TEST_F(ZwoKitTest, MissingThermistorTableIsNamedAndSendsNoRequest) {
    TempFolder empty;
    ASISetMakerDataFolder(empty.path().c_str());
    auto camera = openDirect<TestCoolCamera>(emulator.plug(kTestCooledPid, 1, {1}));
    testing::internal::CaptureStderr();
    camera->GetThermistorTemp();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(empty.path() + "/thermistor.txt"), std::string::npos) << err;
    EXPECT_NE(camera->lastError().find("thermistor.txt"), std::string::npos);
    EXPECT_EQ(count(emulator, 0xC7), 0);
}

namespace {
// spoil changes the shipped table before it is written back as text; accepted is what
// parseThermistorTable must then return.
struct TableCase {
    const char *name;
    std::function<void(std::vector<zwo::ThermistorRow> &)> spoil;
    bool accepted;
};
void PrintTo(const TableCase &c, std::ostream *out) {
    *out << c.name;
}
class ZwoThermistorTableTest : public ::testing::TestWithParam<TableCase> {};

// Reads the test data's thermistor table as temperature and ratio pairs until the first pair that
// fails to parse.
std::vector<zwo::ThermistorRow> goodTable() {
    std::ifstream in(std::string(ZWO_TEST_DATA) + "/thermistor.txt");
    std::vector<zwo::ThermistorRow> rows;
    zwo::ThermistorRow r{};
    while (in >> r.temperature >> r.ratio)
        rows.push_back(r);
    return rows;
}
} // namespace

TEST_P(ZwoThermistorTableTest, TableIsAcceptedOnlyWhenWellFormed) {
    std::vector<zwo::ThermistorRow> rows = goodTable();
    // The shipped table must have 164 rows before it is spoiled; %.10g writes each ratio with up
    // to ten significant digits.
    ASSERT_EQ(rows.size(), 164u);
    GetParam().spoil(rows);
    std::string text;
    char line[64];
    for (auto &r : rows) {
        snprintf(line, sizeof line, "%d %.10g\n", r.temperature, r.ratio);
        text += line;
    }
    std::vector<zwo::ThermistorRow> parsed;
    std::string error;
    EXPECT_EQ(zwo::parseThermistorTable(text, parsed, error), GetParam().accepted) << error;
}

// The parser refuses any change to the table's shape: a removed row leaves a gap in the
// temperatures, a ratio rising from row 70 to 71 breaks their order, row 75 is checked against a
// fixed ratio that 10.01 is not, and one row fewer or one more than the 164 is refused.
static const TableCase kTableCases[] = {
    {"Good", [](auto &) {}, true},
    {"GapInTemperatures", [](auto &r) { r.erase(r.begin() + 70); }, false},
    {"RatioRises", [](auto &r) { r[71].ratio = r[70].ratio + 1; }, false},
    {"TellingRowDiffers", [](auto &r) { r[75].ratio = 10.01; }, false},
    {"OneRowShort", [](auto &r) { r.pop_back(); }, false},
    {"OneRowTooMany",
     [](auto &r) {
         r.push_back({114, 0.1});
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(Table, ZwoThermistorTableTest, ::testing::ValuesIn(kTableCases), CaseName());

TEST(ZwoThermistorText, GarbageIsRefused) {
    std::vector<zwo::ThermistorRow> rows;
    std::string error;
    // Trailing text on a row, a non-numeric line, empty input and a NaN ratio are each refused.
    EXPECT_FALSE(zwo::parseThermistorTable("-50 505.7038 x\n", rows, error));
    EXPECT_FALSE(zwo::parseThermistorTable("hello\n", rows, error));
    EXPECT_FALSE(zwo::parseThermistorTable("", rows, error));
    EXPECT_FALSE(zwo::parseThermistorTable("-50 nan\n", rows, error));
}
