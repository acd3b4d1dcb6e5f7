// Register traffic of the models whose camera keeps the frame time (RIR1600 family, ASI252MM, ASI299MC),
// byte for byte against the request log: whole start-ups, readout modes, window and position, exposure
// and bandwidth timing at worked examples, and the controls.

#include "QBTestSupport.h"
#include "TimedTestSupport.h"

#include "models/CameraS1600.h"
#include "models/CameraS252.h"
#include "models/CameraS299.h"

#include <sstream>

namespace {

// The four RIR1600 binning tables as the camera maker's documents give them.
const char *const kBinRegs =
    "0 4 7 28 30 42 50 C2 CE CF D0 D2 D3 D4 D6 D7 D8 DA DB DC 102 103 104 105 106 107 10A "
    "10D 10E 113 114 115 116 133 135 137 139 13B 13F 144 146 147 14A 14B 14C 14D 162 173 "
    "1B9 1BA 1BB 1BC 1BE 1C4 1C5 1C6 1C9 1CA 1CB 1CF 1D0 1D1 1D2 1D3 1D8 1D9 1DA 1DB 1E5 "
    "1E6 1E7 1E8 1F2 FF 0";
// Each binning table holds 75 words that pair position by position with kBinRegs. binTable writes
// the n-th value to the n-th register and checks both counts, so a table one word short or long
// shows up as a count failure.
const char *const kBin2 = "73 164 E7 1A 3FE 0 805A 4000 1041 4018 504F 1041 4018 504F 10C1 4018 5044 10C1 "
                          "4018 5044 6 6 6 6 33 33 164 E7 2A5 "
                          "501 602 8 6E7 CC 6 1A2 36 D2 6C 41 A0 A9 A 19 18E A4 3601 3A A00 A00 500 203 A4 "
                          "1B18 18 1D1A 6017 73 316F B02 1310 "
                          "1B18 1714 1F1C FFF FFF FFF FFF 1 3 1 3 200 0 173";
const char *const kBin3 = "73 164 E7 1A 3FE 0 806C 4000 1041 4018 504F 1041 4018 504F 10C1 4018 5044 10C1 "
                          "4018 5044 6 6 6 6 33 33 164 E7 2DA "
                          "301 402 6 49B CC 6 1A2 36 D2 6C 41 A0 A9 8 14 181 A4 3601 3A 1800 1800 C00 706 AC "
                          "301B 1A 1D1A 502C 52 304A 900 "
                          "130E 1D18 1714 211E DE4 DE5 DE6 DE7 3 3 3 3 200 0 173";
const char *const kBin1Bits12 = "73 167 1EF 2C FFE 0 8000 4003 10AB 401B 50A2 10AB 401B 50A2 10B8 401B 50A5 "
                                "10B8 401B 50A5 6 6 6 24 70 70 167 3FF "
                                "0 B01 C02 E DCD BC 3 3EB 11 E DC AF 11C 2C 7 F 94 85 1101 65 500 500 200 "
                                "100 A4 C1A 19 1D18 702F 94 41FF D02 1B1A "
                                "1F1E 1D1C 2120 FFF FFF FFF FFF 1 1 1 1 0 0 173";
const char *const kBin1Bits10 = "73 1166 1EF 2C 3FE 0 8000 4000 10DC 4018 50CB 10DC 4018 50CB 10D7 4018 50D8 "
                                "10D7 4018 50D8 0 0 F F 6C 6C 1166 3FF "
                                "0 B01 C02 E DCD F1 6 1FE 36 5E 51 DD A0 D3 2 6 1B1 A4 3601 65 600 600 200 "
                                "100 A4 C1A 19 1D18 702F 94 41FF D02 1B1A "
                                "1F1E 1D1C 2120 FFF FFF FFF FFF 1 1 1 1 0 0 173";

// The ASI299MC's start-up table, entries 1 to 31 and 32 to 70 (entry 0 is the pause).
const char *const kAsi299First = "31E8=F0 31E9=00 3122=02 3129=90 312A=02 311F=00 3123=01 3124=00 3125=01 "
                                 "3127=02 312D=02 3AC4=01 3000=12 310B=00 "
                                 "3134=77 3135=00 3136=67 3137=00 3138=37 3139=00 313A=37 313B=00 313C=37 "
                                 "313D=00 313E=DF 313F=00 3140=37 3141=00 "
                                 "3142=2F 3143=00 334C=01";
// Kept apart from kAsi299First because the start-up log has the camera writes C0=0 and C1=1
// between the two parts.
const char *const kAsi299Second =
    "3004=00 3005=06 3006=02 3007=A0 300E=00 300F=00 3019=00 302C=05 302D=00 3030=77 3080=00 3081=01 30A8=02 "
    "3084=60 "
    "3085=09 3086=60 3087=09 30A9=DC 30AA=05 30AB=00 30AC=60 30AD=09 30E2=00 312F=10 3130=18 3131=0B 3132=08 "
    "3133=0B "
    "3846=00 3847=00 384A=00 384B=00 3A54=60 3A55=10 3A43=01 3A3B=00 3010=00 3011=00 3146=00";

// Splits on any run of whitespace and keeps the order of the words; empty or blank text gives an
// empty vector.
std::vector<std::string> words(const char *text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// The request-log form of a binning table: 75 16-bit writes.
std::vector<std::string> binTable(const char *values) {
    // Both strings are read as hexadecimal words, so "1CC" and "A" become register 0x1CC and value
    // 0xA.
    auto regs = words(kBinRegs), vals = words(values);
    EXPECT_EQ(regs.size(), 75u);
    EXPECT_EQ(vals.size(), 75u);
    std::vector<std::string> out;
    char text[16];
    for (size_t i = 0; i < regs.size(); ++i) {
        // At least three uppercase hex digits for the register and exactly four for the value, so
        // register 1CC with value A logs as "R1CC=000A". The longest entry, such as "R1F2=FFFF",
        // fits the 16-byte buffer.
        snprintf(text, sizeof text, "R%03lX=%04lX", std::stoul(regs[i], nullptr, 16),
                 std::stoul(vals[i], nullptr, 16));
        out.push_back(text);
    }
    return out;
}

// Turns "3008=01" into "S3008=01", the log form of an 8-bit sensor write; the words keep their
// order.
std::vector<std::string> sensorWrites(const char *text) {
    std::vector<std::string> out;
    for (const std::string &w : words(text))
        out.push_back("S" + w);
    return out;
}

void append(std::vector<std::string> &to, const std::vector<std::string> &more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The seven register writes that close the RIR1600 start-up, after the exposure; they are the last
// part of the expected start-up log.
const std::vector<std::string> kStandby = {"R05F=0007", "R061=0877", "R005=0000", "R000=0000",
                                           "R006=73FF", "R011=3C42", "R01C=0001"};

class TimedRegisterTest : public ZwoTimedTest {
protected:
    // Each call plugs a new device on the next port: the counter is raised before use, so the
    // first port is 11, and several cameras in one test never share a device. plugged is kept so
    // later emulator.with calls reach the last camera made.
    template <typename Camera> std::unique_ptr<Camera> direct(int productId, bool usb3Host = true) {
        auto &device = emulator.plug(productId, 1, {static_cast<uint8_t>(++port)});
        plugged = &device;
        setUp(device, usb3Host, 0);
        return openDirect<Camera>(device);
    }
    // The start-up's writes, without the flash commands of the hot-pixel table's read.
    std::vector<std::string> startUpLog() {
        auto w = writes();
        // std::remove shifts the kept entries forward in their order and erase drops the tail, so
        // the order of the other writes is still compared exactly.
        w.erase(std::remove(w.begin(), w.end(), "VBE"), w.end());
        return w;
    }
    int port = 10;
};

} // namespace

TEST_F(TimedRegisterTest, Rir1600StartUpUploadsTheMakersTableAndEndsInStandby) {
    auto camera = direct<CCameraS1600MM>(0x1602);
    ASSERT_TRUE(camera->InitCamera());
    // The start-up begins by setting camera register 11 to 0x80 and clearing it again; the gap
    // after the first write is checked below.
    std::vector<std::string> want = {"C11=80", "C11=0"};
    const auto table = makerTable("RIR1600.regs");
    ASSERT_EQ(table.size(), 478u);
    char text[16];
    for (size_t i = 0; i < table.size(); ++i) {
        if (i == 476)
            continue; // the pause
        // Table entries go out as 16-bit register writes in table order, in the same form binTable
        // produces.
        snprintf(text, sizeof text, "R%03X=%04X", table[i].reg, table[i].value);
        want.push_back(text);
    }
    append(want, {"C0=0", "C0=30", "C10=1"});
    append(want, {"C1=1", "C13=80", "C14=80", "C1=0"}); // pattern adjustment 0
    want.push_back("R1CC=000A");                        // offset 10
    want.push_back("C1=1");                             // bin 1, 12-bit
    append(want, binTable(kBin1Bits12));
    append(want, {"C10=1", "C2=3C", "C6=D", "C1=0"});
    append(want, {"R052=0100", "R054=0100"}); // gain 0
    // 10 ms at line length 680 and 37125 kHz: VMAX 3520 + 200, SSH1 3720 - 545.
    append(want, {"C1=1", "C16=88", "C17=E", "C18=0", "C1=0", "R057=0C67"});
    append(want, kStandby);
    EXPECT_EQ(startUpLog(), want);
    // gapAfter gives the time before the next request, in the units the support code reports.
    EXPECT_GE(gapAfter("C11=80"), 20u) << "register 11 held at 128";
    // Entry 475 is the write just before the skipped pause at 476, so the gap after it is where
    // the pause has to show.
    snprintf(text, sizeof text, "R%03X=%04X", table[475].reg, table[475].value);
    EXPECT_GE(gapAfter(text), 10u) << "the pause of the table";
    EXPECT_EQ(rir->pulses128, 1);
    EXPECT_EQ(camera->minLineLength(), 680);
    EXPECT_EQ(camera->iCMOSClk, 37125);
    // direct defaults to a USB 3 host, and there the start-up leaves bandwidth at 100.
    EXPECT_EQ(camera->iBandwidthPerc, 100) << "automatic bandwidth on a USB 3 host";
}

TEST_F(TimedRegisterTest, Asi252StartUpUploadsTheMakersTable) {
    auto camera = direct<CCameraS252MM>(0x252A);
    ASSERT_TRUE(camera->InitCamera());
    std::vector<std::string> want;
    const auto table = makerTable("ASI252MM.regs");
    ASSERT_EQ(table.size(), 197u);
    char text[16];
    for (size_t i = 0; i < table.size(); ++i) {
        // Entry 1 never appears in the log as a write; the gap after entry 0, checked below,
        // stands for it.
        if (i == 1)
            continue;
        // This model's table goes out as 8-bit sensor writes: four hex digits for the register,
        // two for the value.
        snprintf(text, sizeof text, "S%04X=%02X", table[i].reg, table[i].value);
        want.push_back(text);
    }
    append(want,
           sensorWrites("3005=10 300C=01 300D=00 3016=01 301C=10 3089=10 308A=02 308B=10 308C=02 3300=03 "
                        "300B=00"));
    // The sensor write S300A=01 comes between C0=0 and C0=30, and the log needs at least 20 after
    // C0=0, as checked below.
    append(want, {"C0=0", "S300A=01", "C0=30", "C10=1", "C1=1", "C2=0", "C3=0", "C6=B", "C7=0", "C12=80",
                  "C13=80", "C14=80", "C15=80", "C1=0", "VAF"});
    append(want, sensorWrites("3008=01 3255=00 3254=F0 3008=00")); // offset 240
    append(want, sensorWrites("3008=01 3204=C8 3205=00 3008=00")); // gain 200
    // 10 ms at line length 1440 and 37125 kHz: VMAX 1544 + 38, SSH1 1582 - 257.
    append(want, {"S3008=01", "C1=1", "C16=2E", "C17=6", "C18=0", "C1=0", "S308D=2D", "S308E=05", "S308F=00",
                  "S3008=00"});
    EXPECT_EQ(startUpLog(), want);
    snprintf(text, sizeof text, "S%04X=%02X", table[0].reg, table[0].value);
    EXPECT_GE(gapAfter(text), 20u) << "the pause of the table";
    EXPECT_GE(gapAfter("C0=0"), 20u);
    EXPECT_EQ(camera->iCMOSClk, 37125);
}

TEST_F(TimedRegisterTest, Asi299StartUpUploadsItsTableInTwoParts) {
    auto camera = direct<CCameraS299MC>(0x299B);
    ASSERT_TRUE(camera->InitCamera());
    // Two sensor writes come before the first part of the table, and the pause follows the second
    // of them.
    std::vector<std::string> want = {"S3033=30", "S303C=02"};
    append(want, sensorWrites(kAsi299First));
    append(want, {"C0=0", "C1=1"});
    append(want, sensorWrites(kAsi299Second));
    append(want, {"S3017=A2", "C10=1", "C12=80", "C13=80", "C14=80", "C15=80", "C1=0", "VAE"});
    append(want, {"C1=1", "C12=85", "C15=F3", "C1=0"});    // white balance 52 / 95
    append(want, sensorWrites("302B=01 3042=F0 302B=00")); // offset 240
    want.push_back("C10=1");
    // 80 % of a USB 3 link at full frame: line length 2835 (0x0B13) in its three register pairs.
    append(want, sensorWrites("302B=01 3084=13 3085=0B 3086=13 3087=0B 30AC=13 30AD=0B 302B=00"));
    // 10 ms in pairs of lines: VMAX (2778 + 110) / 2 = 1444, SSH1 1444 - 253.
    const auto exposure =
        sensorWrites("302B=01 30A9=A4 30AA=05 30AB=00 302C=A7 302D=04 300E=00 300F=00 302B=00");
    append(want, exposure);
    // 1843 is 0x733: low byte 33 to 300A, high byte 07 to 300B.
    append(want, sensorWrites("302B=01 300A=33 300B=07 3012=00 302B=00")); // gain 200: analog 1843
    // The same exposure group is expected a second time, right after the gain group.
    append(want, exposure);
    EXPECT_EQ(startUpLog(), want);
    EXPECT_GE(gapAfter("S303C=02"), 20u) << "the pause at entry 0";
    EXPECT_GE(gapAfter("C0=0"), 20u);
    EXPECT_EQ(camera->usPkg, 2835);
    EXPECT_EQ(camera->iCMOSClk, 72000);
}

TEST_F(TimedRegisterTest, StartUpOfAClosedCameraFailsAndInstallsNothing) {
    // The camera is built but never opened, so start-up must fail before it installs a working
    // function.
    CCameraS1600MC camera;
    EXPECT_FALSE(camera.InitCamera());
    EXPECT_EQ(camera.pWorkingFunc, nullptr);
}

namespace {
struct BinningCase {
    const char *name;
    bool hardwareBin, highSpeed, sixteen;
    int bin;
    const char *table;
    // In the sensor-binned cases C10 comes after C2 and C6; in the others it comes first.
    std::vector<std::string> camera; // camera registers after the table
    // The minimum line length expected once the table is loaded.
    int minLine;
};
// Lets the parameterised tests print the case name instead of the struct's bytes.
void PrintTo(const BinningCase &c, std::ostream *out) {
    *out << c.name;
}
class RirBinningTest : public TimedRegisterTest, public testing::WithParamInterface<BinningCase> {};
} // namespace

TEST_P(RirBinningTest, LoadsTheTableOfTheReadoutMode) {
    const BinningCase &c = GetParam();
    auto camera = direct<CCameraS1600MM>(0x1602);
    // The flags are set straight on the camera without InitCamera, so the log holds only what
    // InitSensorBinning writes, framed by C1=1 and C1=0.
    camera->bHardwareBin = c.hardwareBin;
    camera->bHighSpeed = c.highSpeed;
    camera->b16Bit = c.sixteen;
    camera->InitSensorBinning(c.bin);
    std::vector<std::string> want = {"C1=1"};
    append(want, binTable(c.table));
    append(want, c.camera);
    want.push_back("C1=0");
    EXPECT_EQ(writes(), want);
    EXPECT_EQ(camera->minLineLength(), c.minLine);
    EXPECT_EQ(camera->iBin, c.bin);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RirBinningTest,
    testing::Values(
        BinningCase{"Bin1Bits12", false, false, false, 1, kBin1Bits12, {"C10=1", "C2=3C", "C6=D"}, 680},
        BinningCase{"Bin1Bits10", false, true, false, 1, kBin1Bits10, {"C10=0", "C2=3C", "C6=D"}, 435},
        BinningCase{
            "HighSpeedSixteenBits", false, true, true, 1, kBin1Bits12, {"C10=11", "C2=3C", "C6=D"}, 680},
        BinningCase{
            "SoftwareBin2HighSpeed", false, true, false, 2, kBin1Bits10, {"C10=0", "C2=3C", "C6=D"}, 435},
        BinningCase{"SensorBin2", true, false, false, 2, kBin2, {"C2=3C", "C6=8", "C10=0"}, 397},
        BinningCase{"SensorBin3", true, true, false, 3, kBin3, {"C2=3C", "C6=6", "C10=0"}, 397},
        BinningCase{"SensorBin4SixteenBits", true, false, true, 4, kBin2, {"C2=3C", "C6=8", "C10=10"}, 397}),
    CaseName());

TEST_F(TimedRegisterTest, SixteenBitModePerFamily) {
    auto rir = direct<CCameraS1600MM>(0x1602);
    // For the RIR1600, SetBitMode only records the flag; the registers change when the binning
    // table is loaded.
    rir->SetBitMode(true);
    EXPECT_TRUE(rir->b16Bit);
    EXPECT_TRUE(writes().empty()) << "the RIR1600 follows with its binning table";

    auto asi252 = direct<CCameraS252MM>(0x252A);
    struct Case {
        bool highSpeed, sixteen;
        std::vector<std::string> writes;
        int minLine;
    };
    // Only high speed without sixteen bits writes 02 to both sensor registers and drops the
    // minimum line to 155. The other two cases write 01 and keep 225, and C10 tells the three
    // apart.
    for (const Case &c : {Case{true, false, {"S3016=02", "S300C=02", "C10=0"}, 155},
                          Case{true, true, {"S3016=01", "S300C=01", "C10=11"}, 225},
                          Case{false, false, {"S3016=01", "S300C=01", "C10=1"}, 225}}) {
        // Cleared each round, so writes() holds only this SetBitMode call.
        emulator.clearRequests();
        asi252->bHighSpeed = c.highSpeed;
        asi252->SetBitMode(c.sixteen);
        EXPECT_EQ(writes(), c.writes);
        EXPECT_EQ(asi252->minLineLength(), c.minLine);
    }

    auto asi299 = direct<CCameraS299MC>(0x299B);
    // The ASI299MC changes only C10; the minLine field is unused here.
    for (const Case &c : {Case{true, false, {"C10=0"}, 0}, Case{true, true, {"C10=11"}, 0},
                          Case{false, false, {"C10=1"}, 0}}) {
        emulator.clearRequests();
        asi299->bHighSpeed = c.highSpeed;
        asi299->SetBitMode(c.sixteen);
        EXPECT_EQ(writes(), c.writes);
    }
}

TEST_F(TimedRegisterTest, PositionAndWindowRegisters) {
    auto rir = direct<CCameraS1600MM>(0x1602);
    ASSERT_TRUE(rir->InitCamera());
    // Bin 2 without hardware binning, which is the software bin the comment below refers to.
    ASSERT_TRUE(rir->SetResolution(320, 240, 2, 0));
    emulator.clearRequests();
    ASSERT_TRUE(rir->SetStartPos(100, 51));
    // Software bin 2: the horizontal start is in sensor pixels, 100 + 60.
    EXPECT_EQ(writes(),
              (std::vector<std::string>{"C1=1", "C2=A0", "C3=0", "C1=0", "R1DC=0052", "R1DD=0236"}));
    // The start row 51 is stored as 50.
    EXPECT_EQ(rir->iStartY, 50);
    ASSERT_TRUE(rir->SetResolution(320, 240, 3, 0));
    ASSERT_TRUE(rir->SetStartPos(100, 0));
    EXPECT_EQ(rir->iStartX, 96) << "columns in steps of 6 at bin 3";

    auto asi252 = direct<CCameraS252MM>(0x252A);
    ASSERT_TRUE(asi252->InitCamera());
    ASSERT_TRUE(asi252->SetResolution(320, 240, 1, 0));
    emulator.clearRequests();
    ASSERT_TRUE(asi252->SetStartPos(300, 258));
    // x 300 is 0x12C, giving 3310=2C and 3311=01; y 258 is 0x102, giving 3312=02 and 3313=01.
    EXPECT_EQ(writes(), sensorWrites("3008=01 3310=2C 3311=01 3312=02 3313=01 3008=00"));

    auto asi299 = direct<CCameraS299MC>(0x299B);
    ASSERT_TRUE(asi299->InitCamera());
    struct Case {
        int width;
        const char *windowEnd; // 0x3038 and 0x3039
    };
    // The two widths differ only in the window end: 180 (0xB4) for the 32-column region and 0x1D0
    // for 320. Everything else matches, so a single expected log is built around c.windowEnd.
    for (Case c : {Case{32, "3038=B4 3039=00"}, Case{320, "3038=D0 3039=01"}}) {
        SCOPED_TRACE(c.width);
        ASSERT_TRUE(asi299->SetResolution(c.width, 16, 1, 0));
        emulator.clearRequests();
        ASSERT_TRUE(asi299->SetStartPos(100, 50));
        // x12 = 96: hs = 144; a region narrower than 36 columns gets he = 96 + 84.
        std::vector<std::string> want = sensorWrites("302B=01 3035=01 30DD=01 3036=90 3037=00");
        append(want, sensorWrites(c.windowEnd));
        append(want, sensorWrites("30E0=0C 30E1=00 30DE=B2 30DF=02 302B=00"));
        EXPECT_EQ(writes(), want);
    }
}

TEST_F(TimedRegisterTest, LineLengthAtTheWorkedExamples) {
    struct Case {
        const char *name;
        int productId;
        bool usb3Host;
        int percent;
        int line;
    };
    for (Case c : {Case{"RIR1600 USB 3, 100 %: raised to the 12-bit least", 0x1602, true, 100, 680},
                   Case{"RIR1600 USB 2, 80 %", 0x1602, false, 80, 4724},
                   Case{"ASI299MC USB 3, 80 %", 0x299B, true, 80, 2835},
                   Case{"ASI299MC USB 3, 100 %: raised to the least", 0x299B, true, 100, 2361}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CCameraBase> camera;
        // The sensor family is chosen from the product id, because direct needs the concrete
        // class.
        if (c.productId == 0x299B)
            camera = direct<CCameraS299MC>(c.productId, c.usb3Host);
        else
            camera = direct<CCameraS1600MM>(c.productId, c.usb3Host);
        ASSERT_TRUE(camera->InitCamera());
        // Full frame at bin 1, so the line length depends only on the bandwidth percentage and the
        // host.
        ASSERT_TRUE(camera->SetResolution(camera->iMaxWidth, camera->iMaxHeight, 1, 0));
        emulator.clearRequests();
        ASSERT_TRUE(camera->SetFPSPerc(c.percent, false));
        EXPECT_EQ(camera->usPkg, c.line);
        const auto w = writes();
        char low[16];
        // Only the low byte of the line length is looked for. 4724 is 0x1274 and must appear as
        // "C19=74"; 2835 appears as "S3084=13" and 2361 (0x939) as "S3084=39".
        snprintf(low, sizeof low, c.productId == 0x299B ? "S3084=%02X" : "C19=%X", c.line & 0xFF);
        EXPECT_NE(std::find(w.begin(), w.end(), low), w.end()) << low;
    }
}

TEST_F(TimedRegisterTest, Rir1600FrameModeRegisterFollowsTheFrameLengthUnderSensorBin2) {
    auto rir = direct<CCameraS1600MM>(0x1602);
    ASSERT_TRUE(rir->InitCamera());
    ASSERT_TRUE(rir->SetHardwareBin(true));
    ASSERT_TRUE(rir->SetResolution(1000, 1000, 2, 0));
    // A short exposure: VMAX = 1000 + 200, below 1000 x 2 + 48.
    ASSERT_TRUE(rir->SetExp(1000, false));
    // 1200 is below 2048, which gives mode value 8.
    EXPECT_EQ(camReg(6), 8);
    // An exposure of 3000 lines: VMAX above it.
    ASSERT_TRUE(rir->SetExp(static_cast<uint64_t>(3000 * rir->usPkg * 1000.0 / 37125), false));
    EXPECT_EQ(camReg(6), 7);
}

TEST_F(TimedRegisterTest, LongExposureModeThresholdsAndLimits) {
    struct Case {
        const char *name;
        int productId;
        bool usb3Host;
        uint64_t exposure, stored;
        bool longMode;
    };
    // On the RIR1600 the long mode starts lower on a USB 3 host: 2 s is long there but short on
    // USB 2. The ceilings are 2000 s for the RIR1600 and 1000 s for the ASI252MM, and the ASI299MC
    // raises 0 to 32 µs.
    for (Case c : {Case{"RIR1600 USB 3: 2 s is long", 0x1602, true, 2000000, 2000000, true},
                   Case{"RIR1600 USB 2: 2 s is short", 0x1602, false, 2000000, 2000000, false},
                   Case{"RIR1600 USB 2: 5 s is long", 0x1602, false, 5000000, 5000000, true},
                   Case{"RIR1600 ceiling", 0x1602, true, 3000000000, 2000000000, true},
                   Case{"ASI252MM 999999 us is short", 0x252A, true, 999999, 999999, false},
                   Case{"ASI252MM 1 s is long", 0x252A, true, 1000000, 1000000, true},
                   Case{"ASI252MM ceiling", 0x252A, true, 3000000000, 1000000000, true},
                   Case{"ASI299MC 1.5 s is short", 0x299B, true, 1500000, 1500000, false},
                   Case{"ASI299MC 2 s is long", 0x299B, true, 2000000, 2000000, true},
                   Case{"ASI299MC floor", 0x299B, true, 0, 32, false}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CCameraBase> camera;
        if (c.productId == 0x299B)
            camera = direct<CCameraS299MC>(c.productId, c.usb3Host);
        else if (c.productId == 0x252A)
            camera = direct<CCameraS252MM>(c.productId, c.usb3Host);
        else
            camera = direct<CCameraS1600MM>(c.productId, c.usb3Host);
        ASSERT_TRUE(camera->InitCamera());
        camera->SetExp(c.exposure, false);
        EXPECT_EQ(camera->lExpTimeUs, c.stored);
        EXPECT_EQ(camera->bLongExpMode, c.longMode);
        if (c.longMode) {
            // Camera register 0 is checked only when long mode is on: 0xA1 for the RIR1600, 0xE1
            // for the other two.
            EXPECT_EQ(camReg(0), c.productId == 0x1602 ? 0xA1 : 0xE1);
        }
    }
}

TEST_F(TimedRegisterTest, Asi299LeavingALongExposureWritesTheRestoredLineLengthFirst) {
    auto camera = direct<CCameraS299MC>(0x299B);
    ASSERT_TRUE(camera->InitCamera());
    ASSERT_TRUE(camera->SetResolution(3704, 2778, 1, 0));
    ASSERT_EQ(camera->usPkg, 2835);
    camera->SetExp(3000000, false);
    ASSERT_TRUE(camera->bLongExpMode);
    // In long mode the bandwidth change alone gives 2361. Leaving long mode must still return to
    // 2835, the length the camera had when it entered that mode.
    ASSERT_TRUE(camera->SetFPSPerc(100, false));
    ASSERT_EQ(camera->usPkg, 2361);
    emulator.clearRequests();
    camera->SetExp(10000, false);
    EXPECT_EQ(camera->usPkg, 2835) << "the line length of the entry is back";
    const auto w = writes();
    // 0x13 is the low byte of 2835, and A4 is the low byte of VMAX 1444 for 10 ms. The positions
    // of the two writes in the log give their order.
    const auto line = std::find(w.begin(), w.end(), "S3084=13");
    const auto frame = std::find(w.begin(), w.end(), "S30A9=A4");
    ASSERT_NE(line, w.end()) << "the restored line length reaches the sensor";
    ASSERT_NE(frame, w.end());
    EXPECT_LT(line, frame) << "before the exposure registers computed from it";
    // << binds tighter than |, so this is the low register OR the high register shifted up eight
    // bits.
    EXPECT_EQ(cmos(0x3084) | cmos(0x3085) << 8, 2835);
}

TEST_F(TimedRegisterTest, GainRegisters) {
    auto rir = direct<CCameraS1600MM>(0x1602);
    struct Case {
        int gain;
        std::vector<std::string> writes;
        int stored;
    };
    for (const Case &c :
         {Case{300, {"R052=0240", "R054=0100"}, 300}, Case{301, {"R052=0240", "R054=0101"}, 301},
          Case{600, {"R052=0240", "R054=023F"}, 600}, Case{-5, {"R052=0100", "R054=0100"}, 0}}) {
        SCOPED_TRACE(c.gain);
        emulator.clearRequests();
        rir->SetGain(c.gain, false);
        EXPECT_EQ(writes(), c.writes);
        EXPECT_EQ(rir->iGain, c.stored);
    }
    auto asi299 = direct<CCameraS299MC>(0x299B);
    struct Case299 {
        int gain, analog, digital;
    };
    // The analog part stays at 1956 from 270 upward, while the digital step rises at 280, 340 and
    // 450; 330 still gives 1. 1956 is 0x7A4, so these groups carry 300A=A4 and 300B=07.
    for (Case299 c : {Case299{0, 0, 0}, Case299{270, 1956, 0}, Case299{279, 1956, 0}, Case299{280, 1956, 1},
                      Case299{330, 1956, 1}, Case299{340, 1956, 2}, Case299{450, 1956, 3}}) {
        SCOPED_TRACE(c.gain);
        emulator.clearRequests();
        asi299->SetGain(c.gain, false);
        char text[64];
        // The analog value is split low byte then high byte, as in the start-up gain group.
        snprintf(text, sizeof text, "302B=01 300A=%02X 300B=%02X 3012=%02X 302B=00", c.analog & 0xFF,
                 c.analog >> 8, c.digital);
        EXPECT_EQ(writes(), sensorWrites(text));
    }
}

TEST_F(TimedRegisterTest, WhiteBalancePatternAndTemperature) {
    auto mc = direct<CCameraS1600MC>(0x1600);
    // Red 0 is stored as 1 and blue 150 as 99. The 1600MC writes red and blue to C13 and C14,
    // while the ASI299MC below uses C12 and C15.
    mc->SetWB(0, 150, false);
    EXPECT_EQ(writes(), (std::vector<std::string>{"C1=1", "C13=2", "C14=FD", "C1=0"}));
    EXPECT_EQ(mc->iWBRed, 1);
    EXPECT_EQ(mc->iWBBlue, 99);
    auto asi299 = direct<CCameraS299MC>(0x299B);
    asi299->SetWB(0, 150, false);
    EXPECT_EQ(writes(), (std::vector<std::string>{"C1=1", "C12=2", "C15=FD", "C1=0"}));

    auto mm = direct<CCameraS1600MM>(0x1602);
    // On the mono camera SetWB writes nothing and iWBRed keeps 52. A pattern adjustment of 7 is
    // stored as 4 and written as 0x84 to both C13 and C14.
    mm->SetWB(30, 40, false);
    mm->SetPatternAdjust(7);
    EXPECT_EQ(writes(), (std::vector<std::string>{"C1=1", "C13=84", "C14=84", "C1=0"}))
        << "no white balance on mono";
    EXPECT_EQ(mm->iPatternAdjust, 4);
    EXPECT_EQ(mm->iWBRed, 52);

    struct Word {
        uint8_t low, high;
        float celsius;
    };
    // The first two fit the word read as a signed 16-bit value divided by 256: 0xFF00 is -256,
    // giving -1, and 0x0190 is 400, giving 1.5625. The zero word returns the same 1.5625 as the
    // reading before it.
    for (Word w : {Word{0x00, 0xFF, -1.0f}, Word{0x90, 0x01, 1.5625f}, Word{0x00, 0x00, 1.5625f}}) {
        // plugged is the device of the last camera made by direct, here the MM's.
        emulator.with(*plugged, [&](auto &d) {
            d.temperature[0] = w.low;
            d.temperature[1] = w.high;
        });
        EXPECT_FLOAT_EQ(mm->GetSensorTemp(), w.celsius);
    }
}

// Goes through the public API rather than a direct camera, so the stored settings and the reopen
// are part of the path.
TEST_F(ZwoTimedTest, StoredPatternAdjustmentIsKeptAcrossOpens) {
    const int id = openModel(0x1602);
    ASSERT_EQ(ASISetControlValue(id, ASI_PATTERN_ADJUST, 3, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK); // the settings are stored
    ASSERT_EQ(ASICloseCamera(id), ASI_OK);
    ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
    ASSERT_EQ(ASIInitCamera(id), ASI_OK);
    long value = 0;
    ASI_BOOL isAuto;
    ASSERT_EQ(ASIGetControlValue(id, ASI_PATTERN_ADJUST, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 3);
    // 131 is 0x83, the 0x80 base plus the stored adjustment 3.
    EXPECT_EQ(camReg(13), 131) << "written again at start-up";
}
