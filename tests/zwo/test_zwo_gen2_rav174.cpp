// The RAV174 family: both camera firmware generations from start-up to long exposures, the line
// lengths and exposure lines of the worked examples, and a camera that vanishes during a long exposure.

#include "Gen2TestSupport.h"
#include "QBTestSupport.h"

#include "models/CameraS174.h"

namespace {
// The firmware value passed to openModel to get the older camera generation; 0 gives the newer
// one.
constexpr int kOlder = 16;
const Gen2ModelCase kVov174{"VOV174OZ", 0x174A, 1936, 1216, true, false};

// The start-up log must begin with the built-in table's writes. A table that fails to load is
// reported, and its partial writes are still returned.
std::vector<std::string> rav174TableWrites() {
    std::vector<zwo::SensorReg> table;
    std::string error;
    EXPECT_TRUE(zwo::loadSensorTable(zwo::kRav174Table, table, error)) << error;
    return tableWrites(table);
}

// The writes shared by both generations, expected between the white-balance part and the rest of
// each case.
const std::vector<std::string> kNormalBitDepth = {"S021C=11", "S0214=01", "S02BC=10", "S02BF=20",
                                                  "S02C0=02", "S02C6=03", "S02D2=0F", "S0412=20",
                                                  "S0413=20", "S041A=08", "S0568=11", "S0575=0F"};

struct Rav174InitCase {
    const char *name;
    int firmware;
    std::vector<std::string> start; // after the table, up to the vendor command
    std::vector<std::string> wb;    // white balance and offset
    std::vector<std::string> rest;  // output mode, clock, line length of 80 % at full frame
};
void PrintTo(const Rav174InitCase &c, std::ostream *out) {
    *out << c.name;
}

class Rav174InitTest : public ZwoGen2Test, public testing::WithParamInterface<Rav174InitCase> {};
} // namespace

// Only a prefix of the start-up log is checked, since start-up goes on writing past the last
// expected entry.
TEST_P(Rav174InitTest, StartUpFollowsTheFirmwareGeneration) {
    const Rav174InitCase &c = GetParam();
    const auto got = startUpWrites(0x174A, c.firmware);
    std::vector<std::string> want = rav174TableWrites();
    for (const auto *part : {&c.start, &c.wb, &kNormalBitDepth, &c.rest})
        want.insert(want.end(), part->begin(), part->end());
    // Checked first, so the prefix copy below never runs past the end of got.
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
}

// Beside the differing order, the older generation sends its colour gains without the C1=1 and
// C1=0 pair around them. It places the line length in S021A/S021B: 0x01CE = 462. The newer one
// places it in camera register 19: C19=E6 = 230.
INSTANTIATE_TEST_SUITE_P(
    Firmware, Rav174InitTest,
    testing::Values(
        Rav174InitCase{"Newer",
                       0,
                       {"S021C=00", "S0214=00", "S0300=03", "S0213=00", "C0=0", "S0212=01", "S022E=00",
                        "C1=1", "C0=30", "C10=1", "C12=80", "C13=80", "C14=80", "C15=80", "C1=0", "VAE"},
                       {"C1=1", "C12=99", "C15=FD", "C1=0", "S0459=00", "S0458=01"},
                       // 37125 kHz; 80 % gives 223, raised to 230.
                       {"C10=1", "S0221=00", "S0292=20", "S0294=20", "C1=1", "C19=E6", "C20=0", "C1=0"}},
        Rav174InitCase{"Older",
                       kOlder,
                       {"S021C=00", "S0214=00", "S0300=03", "S0213=00", "C0=0", "C1=1", "C10=1", "C12=80",
                        "C13=80", "C14=80", "C15=80", "VAE"},
                       {"C12=99", "C15=FD", "S0459=00", "S0458=01"},
                       // 74250 kHz; 80 % gives 446, raised to 462, in the sensor's own registers.
                       {"C1=1", "C10=0", "S0221=00", "S0292=20", "S0294=20", "S020C=01", "S021A=CE",
                        "S021B=01", "S020C=00"}}),
    CaseName());

TEST_F(ZwoGen2Test, Rav174NewerFirmwareTenSecondsGivesTheWorkedFrameLengthAndPresets) {
    const int id = openModel(0x174A);
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 100, ASI_FALSE), ASI_OK);
    // Full bandwidth gives the 230 line length of the start-up case. At 5 ms the frame length is
    // 1254 lines, and the sensor pair 0x029A/0x029B holds 450.
    EXPECT_EQ(camReg16(19), 230u);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 5000, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg24(16), 1254u);
    EXPECT_EQ(cmos(0x029A) | cmos(0x029B) << 8, 450);

    // Ten seconds switches camera register 0 to the long-exposure value 0xE1 and stretches the
    // line to 5376 with a 69066-line frame. Both sensor frame-length pairs get 69048, 18 fewer.
    // The other pair keeps the 1254 of the 5 ms frame, and 0x029A falls to 10.
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 10000000, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg(0), 0xE1);
    EXPECT_EQ(camReg16(19), 5376u);
    EXPECT_EQ(camReg24(16), 69066u);
    EXPECT_EQ(cmos(0x029A) | cmos(0x029B) << 8, 10);
    EXPECT_EQ(cmos24(0x0244), 1254u);
    EXPECT_EQ(cmos24(0x024A), 1254u);
    EXPECT_EQ(cmos24(0x0247), 69048u);
    EXPECT_EQ(cmos24(0x024D), 69048u);
    EXPECT_EQ(cmos(0x025C), 0xFF);
    EXPECT_EQ(cmos(0x022A), 1);

    // Just under four seconds the long-exposure value is cleared and the line length returns, yet
    // 0x022A stays set. Only a short exposure clears it.
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 3999999, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg(0), 0x21);
    EXPECT_EQ(camReg16(19), 230u) << "the line length of before";
    EXPECT_EQ(cmos(0x022A), 1) << "still more than 100 ms beyond the frame";
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 5000, ASI_FALSE), ASI_OK);
    EXPECT_EQ(cmos(0x022A), 0);

    // High-speed mode shortens the full-bandwidth line from 230 to 181.
    ASSERT_EQ(ASISetControlValue(id, ASI_HIGH_SPEED_MODE, 1, ASI_FALSE), ASI_OK);
    EXPECT_EQ(camReg16(19), 181u);
}

TEST_F(ZwoGen2Test, Rav174OlderFirmwareLongExposureLadder) {
    const int id = openModel(0x174B, true, kOlder);
    // The older generation keeps its line length in 0x021A/0x021B. Its start value is read here so
    // the short-exposure steps can check that it comes back unchanged.
    const unsigned before = cmos(0x021A) | cmos(0x021B) << 8;
    struct Step {
        long us;
        int clockSelect;
        unsigned line;
    };
    // At 400 ms the clock select drops from 0x20 to 5 and the line length jumps to 2048. It grows
    // to 4096 by 9 s and to 32768 just under 144 s, and it reaches 65535 at 144 s. A 5 ms exposure
    // restores both.
    for (Step s : {Step{399999, 0x20, before}, Step{400000, 5, 2048}, Step{9000000, 5, 4096},
                   Step{143999999, 5, 32768}, Step{144000000, 5, 65535}, Step{5000, 0x20, before}}) {
        SCOPED_TRACE(s.us);
        ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, s.us, ASI_FALSE), ASI_OK);
        EXPECT_EQ(cmos(0x0292), s.clockSelect);
        EXPECT_EQ(cmos(0x021A) | cmos(0x021B) << 8, static_cast<int>(s.line));
        // With the line length at its 65535 ceiling, lowering the bandwidth is refused.
        if (s.us == 144000000) {
            EXPECT_NE(ASISetControlValue(id, ASI_BANDWIDTH, 60, ASI_FALSE), ASI_OK) << "refused at 13920 kHz";
        }
    }
}

// ---- Long exposures through the bridge's steps ----

TEST_F(ZwoGen2Test, Rav174LongExposuresWithEitherFirmware) {
    {
        // Newer firmware times the long exposure in the camera itself after C11=1. The emulator
        // records its length, and a 4.5 s request must have been recorded once at 4390 ms or more.
        SCOPED_TRACE("newer: camera register 11");
        const int id = openModel(0x174A);
        std::vector<unsigned char> image;
        const uint16_t before = frameCount();
        ASSERT_EQ(bridgeExposure(id, 4500000, 320, 240, 1, ASI_FMT_RAW8, 8, 8, image), EXP_SUCCESS);
        EXPECT_TRUE(isFrameSince(
            image, before, [&](uint16_t n) { return expected(kVov174, 320, 240, 1, ASI_FMT_RAW8, n); }));
        std::vector<uint64_t> exposures;
        // The emulator's record is read inside emulator.with, as the other emulator state is.
        emulator.with(*plugged, [&](auto &) { exposures = personality->longExposuresMs; });
        ASSERT_EQ(exposures.size(), 1u);
        EXPECT_GE(exposures[0], 4390u) << "21 steps of 200 ms and one more";
        // Closed before the second block opens the same product id again with older firmware.
        ASICloseCamera(id);
    }
    {
        SCOPED_TRACE("older: the sensor's frame length");
        const int id = openModel(0x174A, true, kOlder);
        std::vector<unsigned char> image;
        const uint16_t before = frameCount();
        // Older firmware exposes through the sensor's frame length, so the bridge call itself must
        // last at least the 600 ms asked for.
        const uint64_t start = zwo::tickMs();
        ASSERT_EQ(bridgeExposure(id, 600000, 320, 240, 1, ASI_FMT_RAW16, 8, 8, image), EXP_SUCCESS);
        EXPECT_GE(zwo::tickMs() - start, 600u);
        EXPECT_EQ(cmos(0x0292), 5) << "the long-exposure clock";
        EXPECT_TRUE(isFrameSince(
            image, before, [&](uint16_t n) { return expected(kVov174, 320, 240, 1, ASI_FMT_RAW16, n); }));
    }
}

// ---- The camera vanishes during a long exposure ----

TEST_F(ZwoGen2Test, Rav174UnpluggedDuringALongExposureIsReopenedAtItsPathAndStreamsOn) {
    const int id = openModel(0x174A);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 5000000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
    const size_t from = logSize();
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    // Waiting for C11=1 in the log ensures the long exposure has begun before the camera is
    // pulled.
    ASSERT_TRUE(eventually([&] { return wroteSince(from, "C11=1"); }));
    // The camera drops off the bus and comes back at the same port with the settings it had (the kit
    // does not program the sensor again).
    ZwoCameraEmulator::Device &old = *plugged;
    // The camera is plugged back at the old bus and ports, so it appears at the same path.
    emulator.unplug(old);
    auto &again = emulator.plug(0x174A, old.bus, old.ports);
    // Later uses of plugged, and the checks through it, go to the new device.
    plugged = &again;
    setUp(again, true, 0);
    // The old register contents are copied across, so the returned camera holds the settings it
    // had.
    emulator.with(again, [&](auto &d) {
        d.camRegs = old.camRegs;
        d.cmos8 = old.cmos8;
    });
    // The buffer is sized for one RAW8 frame of 320 by 240.
    std::vector<unsigned char> image(320 * 240);
    ASSERT_EQ(ASIGetVideoData(id, image.data(), static_cast<long>(image.size()), frameWaitMs()), ASI_OK);
    bool matched = false;
    // The frame number of the first frame after the reopening is not known, so each count the
    // emulator has reached is tried until one matches.
    for (uint16_t count = 1; count <= frameCount() && !matched; ++count)
        matched = image == expected(kVov174, 320, 240, 1, ASI_FMT_RAW8, count);
    EXPECT_TRUE(matched) << "a frame of the camera at the same path";
    // The new device must have been opened and reset, not just read from.
    emulator.with(again, [](auto &d) {
        EXPECT_GE(d.opens, 1);
        EXPECT_GE(d.resets, 1) << "reset after the reopening";
    });
    EXPECT_EQ(ASIStopVideoCapture(id), ASI_OK);
}

TEST_F(ZwoGen2Test, Rav174FailedReconnectionEndsTheExposureFailedWithNothingLeftRunning) {
    const int id = openModel(0x174C); // the cooled twin: its cooler thread runs too
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 5000000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
    // The camera holds its frame until it vanishes, so the unplug lands inside the exposure however
    // late a busy machine lets it come.
    emulator.with(*plugged, [](auto &d) { d.frameGate = true; });
    const size_t from = logSize();
    ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
    ASSERT_TRUE(eventually([&] { return wroteSince(from, "C11=1"); }));
    emulator.unplug(*plugged);
    // Starts as working so the failure message prints the last state read if EXP_FAILED never
    // comes.
    int state = EXP_WORKING;
    ASSERT_TRUE(eventually([&] {
        ASIGetExpStatus(id, &state);
        return state == EXP_FAILED;
    })) << state;
    std::vector<unsigned char> image(320 * 240);
    // A failed exposure leaves no image to fetch, but closing still succeeds.
    EXPECT_NE(ASIGetDataAfterExp(id, image.data(), static_cast<long>(image.size())), ASI_OK);
    EXPECT_EQ(ASICloseCamera(id), ASI_OK);
}
