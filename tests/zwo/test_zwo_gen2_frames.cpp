// Each second-generation class through the call interface in the camera bridge's order: single
// exposures and video in every format it offers, at bin 1 and bin 2 (software, and sensor binning
// where offered), with a subframe; frames equal the emulator's pattern after marker repair and binning.

#include "Gen2TestSupport.h"

namespace {

// The OlderFirmware rows reuse the product id of their newer twin and add a nonzero firmware
// value, so the same class is run under both firmware generations.
const Gen2ModelCase kModels[] = {
    {"ASI290MC", 0x290A, 1936, 1096, true, false},
    {"ASI290MM", 0x290B, 1936, 1096, false, false},
    {"ZID226UR", 0x226A, 1304, 976, true, true},
    {"VAR224UV", 0x224A, 1304, 976, true, true},
    {"VAR224UV_Cool", 0x224B, 1304, 976, true, true},
    {"VOV174OZ", 0x174A, 1936, 1216, true, false},
    {"RAD174AR", 0x174B, 1936, 1216, false, false},
    {"VOV174OZ_Cool", 0x174C, 1936, 1216, true, false},
    {"ZUV174OR_Eool", 0x174D, 1936, 1216, false, false},
    {"VOV174OZ_OlderFirmware", 0x174A, 1936, 1216, true, false, 16},
    {"RAD174AR_OlderFirmware", 0x174B, 1936, 1216, false, false, 16},
    {"VUD136UZ", 0x136A, 1944, 1224, true, false, 0, false, 3},
    {"ZUR185EZ", 0x185A, 1944, 1224, true, true},
    {"DOZ185ID_Ozav", 0x185B, 1944, 1224, true, true},
    {"RUZ178EZ", 0x178A, 3096, 2080, true, true, 0, true},
    {"RUZ178EZ_Cool", 0x178B, 3096, 2080, true, true, 0, true},
    {"ZOD178MM", 0x178C, 3096, 2080, false, true, 0, true, 0, 1},
    {"ZOD178MM_Cool", 0x178D, 3096, 2080, false, true, 0, true, 0, 1},
    {"ASI290MC_Cool", 0x290C, 1936, 1096, true, false},
    {"ASI290MM_Cool", 0x290D, 1936, 1096, false, false},
};

// Builds the cross product of model, format and bin, pruned per model. A colour model with sensor
// binning gets 4 formats × 3 cases (bin 1, software bin 2, sensor bin 2) = 12. A mono model
// without it gets 2 × 2 = 4.
std::vector<Gen2FrameCase> frameCases() {
    std::vector<Gen2FrameCase> cases;
    for (const Gen2ModelCase &m : kModels)
        for (int format : {ASI_FMT_RAW8, ASI_FMT_RAW16, ASI_FMT_Y8, ASI_FMT_RGB24}) {
            // Mono models get only RAW8 and RAW16.
            if (!m.colour && (format == ASI_FMT_Y8 || format == ASI_FMT_RGB24))
                continue;
            for (int bin : {1, 2}) {
                cases.push_back({m, format, bin, false});
                // The sensor-binning case is added beside the software one only at bin 2, and only
                // for models that offer it.
                if (bin == 2 && m.hardwareBin)
                    cases.push_back({m, format, bin, true});
            }
        }
    return cases;
}

class Gen2FrameTest : public ZwoGen2Test, public testing::WithParamInterface<Gen2FrameCase> {};

} // namespace

TEST_P(Gen2FrameTest, SingleExposureAndVideoFrameEqualTheSensorPattern) {
    const Gen2FrameCase &c = GetParam();
    const int id = openModel(c.model.productId, true, c.model.firmware);
    if (c.sensorBin) {
        ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    }
    expectPatternFrames(id, c);
    // Where the output mode lives depends on the class. The 0x136A model uses camera register 1,
    // with 5 for RAW16. The others use register 1 on older firmware and register 10 on newer, with
    // 0x11 for RAW16. Every other format expects 1.
    const bool older = c.model.firmware != 0;
    if (c.model.productId == 0x136A) {
        EXPECT_EQ(camReg(1), c.format == ASI_FMT_RAW16 ? 5 : 1) << "output mode";
    } else {
        EXPECT_EQ(camReg(older ? 1 : 10), c.format == ASI_FMT_RAW16 ? 0x11 : 1) << "output mode";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, Gen2FrameTest, testing::ValuesIn(frameCases()), gen2FrameCaseName);

TEST_F(ZwoGen2Test, Zod178SensorBinsTwoAndFourAndSoftwareBinsThree) {
    const Gen2ModelCase zod{"RUZ178EZ", 0x178A, 3096, 2080, true, true, 0, true};
    const int id = openModel(zod.productId);
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    struct Case {
        int bin, sent, softBin, clockSelect;
    };
    // Bin 4 opens a 640-column sensor window, sends 320 columns, and software halves them to 160.
    // Bin 3 sends all 480 columns for software to bin by 3, at another clock. Bin 2 is done wholly
    // by the sensor.
    for (Case c : {Case{4, 2, 2, 0x32}, Case{3, 3, 3, 0x30}, Case{2, 1, 1, 0x32}}) {
        SCOPED_TRACE(c.bin);
        std::vector<unsigned char> image;
        // Taken before each exposure, so isFrameSince accepts only a frame counted after it, not
        // one left over from the previous row.
        const uint16_t before = frameCount();
        ASSERT_EQ(bridgeExposure(id, 5000, 160, 120, c.bin, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
        EXPECT_EQ(camReg16(4), static_cast<unsigned>(160 * c.sent)) << "columns sent";
        EXPECT_EQ(cmos(0x3101), c.clockSelect);
        EXPECT_EQ(cmos(0x319E) | cmos(0x319F) << 8, 160 * c.bin) << "sensor window";
        EXPECT_TRUE(isFrameSince(image, before, [&](uint16_t n) {
            return expected(zod, 160, 120, c.bin, ASI_FMT_RAW8, n, false, c.softBin);
        }));
    }
}
