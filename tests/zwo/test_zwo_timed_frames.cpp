// The RIR1600 family, the ASI252MM and the ASI299MC through the call interface in the camera bridge's
// order: single exposures and video in every format, at bin 1, bin 2 in software and every bin the
// sensor does; frames equal the emulator's pattern after marker repair and binning. Also the flips,
// long single exposures and the cooled twins' cooler.

#include "TimedTestSupport.h"

#include <map>
#include <set>

namespace {

// Runs each timed model through bridgeExposure and video capture over a grid of formats and bins,
// and compares delivered frames to the emulator pattern through expected(). frameCases crosses
// kTimedModels with four formats and skips Y8 and RGB24 for mono models. It adds software bins 1
// and 2 plus each nonzero entry of sensorBins. patternOf turns a TimedModel into the Gen2ModelCase
// that expected() takes, and softwareBinOf says how much of the bin is left for the host.
// Single-model tests then check flips, the timing of long exposures, transfer chunk sizes, the
// controls each model offers and the cooler.
struct FrameCase {
    TimedModel model;
    int format;
    int bin;
    bool sensorBin;
};

// Copies name, id and colour from the model. Only the last field depends on the family: 2 under
// isRir1600, otherwise 0.
Gen2ModelCase patternOf(const TimedModel &m) {
    return {m.name, m.productId, 0, 0, m.colour, false, 0, false, isRir1600(m.productId) ? 2 : 0};
}

// The part of the bin the sensor does not do: RIR1600 bin 4 is a sensor bin 2 and a software bin 2.
int softwareBinOf(const FrameCase &c) {
    // Without sensor binning the whole bin is done in software. With it, bin 4 leaves 2 and any
    // other sensor bin leaves 1, so sensor bin 2 leaves 1.
    if (!c.sensorBin)
        return c.bin;
    return c.bin == 4 ? 2 : 1;
}

std::vector<FrameCase> frameCases() {
    std::vector<FrameCase> cases;
    for (const TimedModel &m : kTimedModels)
        for (int format : {ASI_FMT_RAW8, ASI_FMT_RAW16, ASI_FMT_Y8, ASI_FMT_RGB24}) {
            // Mono models offer neither Y8 nor RGB24, so those combinations are skipped.
            if (!m.colour && (format == ASI_FMT_Y8 || format == ASI_FMT_RGB24))
                continue;
            for (int bin : {1, 2})
                cases.push_back({m, format, bin, false});
            // Zero entries in sensorBins are padding and add no case.
            for (int bin : m.sensorBins)
                if (bin)
                    cases.push_back({m, format, bin, true});
        }
    return cases;
}

std::string frameCaseName(const testing::TestParamInfo<FrameCase> &info) {
    // Indexed by the format's enum value, in the order RAW8, RGB24, RAW16, Y8.
    static const char *formats[] = {"Raw8", "Rgb24", "Raw16", "Y8"};
    const FrameCase &c = info.param;
    return std::string(c.model.name) + "_" + formats[c.format] + "_Bin" + std::to_string(c.bin) +
           (c.sensorBin ? "Sensor" : "");
}
// Reuses the test-name text so failure output shows the same case name.
void PrintTo(const FrameCase &c, std::ostream *out) {
    *out << frameCaseName(testing::TestParamInfo<FrameCase>(c, 0));
}

class TimedFrameTest : public ZwoTimedTest, public testing::WithParamInterface<FrameCase> {};

} // namespace

TEST_P(TimedFrameTest, SingleExposureAndVideoFrameEqualTheSensorPattern) {
    const FrameCase &c = GetParam();
    const Gen2ModelCase pattern = patternOf(c.model);
    const int id = openModel(c.model.productId);
    // Sensor binning is switched on before the exposure sets the region, so the region is judged
    // with it.
    if (c.sensorBin) {
        ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    }
    // For example, sensor bin 4 gives soft = 2, and camera register 4 must then show 320 × 2 = 640
    // columns.
    const int width = 320, height = 240, soft = softwareBinOf(c);
    std::vector<unsigned char> image;
    const uint16_t before = frameCount();
    // Offsets 40, 20 place the subframe inside the sensor.
    ASSERT_EQ(bridgeExposure(id, 5000, width, height, c.bin, c.format, 40, 20, image), EXP_SUCCESS);
    EXPECT_TRUE(isFrameSince(image, before, [&](uint16_t n) {
        return expected(pattern, width, height, c.bin, c.format, n, false, soft);
    }));
    EXPECT_EQ(camReg16(4), static_cast<unsigned>(width * soft)) << "columns sent";
    EXPECT_EQ(camReg16(8), static_cast<unsigned>(height * soft)) << "rows sent";

    // Video runs after the single exposure, with frames matched against the same pattern.
    expectVideoFrameOfPattern(id, width, height, c.format, before, [&](uint16_t count) {
        return expected(pattern, width, height, c.bin, c.format, count, false, soft);
    });
}

INSTANTIATE_TEST_SUITE_P(Models, TimedFrameTest, testing::ValuesIn(frameCases()), frameCaseName);

namespace {
class TimedModelTest : public ZwoTimedTest, public testing::WithParamInterface<TimedModel> {};
std::string modelName(const testing::TestParamInfo<TimedModel> &info) {
    return info.param.name;
}
} // namespace

TEST_P(TimedModelTest, FlippedSubframeEqualsTheFlippedPattern) {
    const TimedModel &m = GetParam();
    const int id = openModel(m.productId);
    // Value 3 flips both directions, matched below by flipping the expected frame both ways.
    ASSERT_EQ(ASISetControlValue(id, ASI_FLIP, 3, ASI_FALSE), ASI_OK);
    const int width = 128, height = 64;
    std::vector<unsigned char> image;
    const uint16_t before = frameCount();
    ASSERT_EQ(bridgeExposure(id, 2000, width, height, 1, ASI_FMT_RAW8, 1000, 600, image), EXP_SUCCESS);
    int x = 0, y = 0;
    // The start position reads back as set, unaffected by the flip.
    ASSERT_EQ(ASIGetStartPos(id, &x, &y), ASI_OK);
    EXPECT_EQ(x, 1000);
    EXPECT_EQ(y, 600);
    EXPECT_TRUE(isFrameSince(image, before, [&](uint16_t n) {
        auto f = expected(patternOf(m), width, height, 1, ASI_FMT_RAW8, n);
        return zworef::flip(f, width, height, true, true);
    }));
}

TEST_P(TimedModelTest, LongSingleExposureIsTimedByTheCameraRegister) {
    // The bound on the exposure is device time, 1 s past it: keep scheduling delays small beside it.
    ASISetTimeScale(0.5);
    const TimedModel &m = GetParam();
    const int id = openModel(m.productId);
    // Long from 1 s on a USB 3 host (the ASI299MC from 2 s).
    const long exposure = m.productId == 0x299B ? 2100000 : 1200000;
    std::vector<unsigned char> image;
    const uint16_t before = frameCount();
    ASSERT_EQ(bridgeExposure(id, exposure, 160, 120, 1, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
    EXPECT_TRUE(isFrameSince(
        image, before, [&](uint16_t n) { return expected(patternOf(m), 160, 120, 1, ASI_FMT_RAW8, n); }));
    std::vector<uint64_t> held;
    emulator.with(*plugged, [&](auto &) { held = personality->longExposuresMs; });
    ASSERT_FALSE(held.empty());
    // The RIR1600 waits the whole exposure less 20 ms of set-up; the others wait whole 200 ms steps.
    const long least = isRir1600(m.productId) ? exposure / 1000 - 20 : exposure / 200000 * 200;
    EXPECT_GE(held.back(), static_cast<uint64_t>(least));
    EXPECT_LT(held.back(), static_cast<uint64_t>(exposure / 1000 + 1000));
    if (isRir1600(m.productId)) {
        std::map<std::string, int> sequences;
        emulator.with(*plugged, [&](auto &) { sequences = rir->sequences; });
        EXPECT_GE(sequences["hold"], 1) << "the sensor held through the exposure";
        EXPECT_GE(sequences["finish"], 1) << "and the exposure finished by the host";
        EXPECT_EQ(sensor16(0x60), 0x0011);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, TimedModelTest, testing::ValuesIn(kTimedModels), modelName);

TEST_F(ZwoTimedTest, Rir1600OnAUsb2HostStreamsWithItsOwnRunValue) {
    // The personality streams on a USB 2 host only with 0x61, and with bit 1 set exactly under sensor
    // binning.
    const int id = openModel(0x1602, false);
    const Gen2ModelCase pattern{"RIR1600MM", 0x1602, 0, 0, false, true, 0, false, 2};
    for (bool sensorBin : {false, true}) {
        SCOPED_TRACE(sensorBin);
        // The bool becomes 0 or 1 as the control value, switching sensor binning per round on the
        // same open camera.
        ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, sensorBin, ASI_FALSE), ASI_OK);
        std::vector<unsigned char> image;
        const uint16_t before = frameCount();
        ASSERT_EQ(bridgeExposure(id, 5000, 160, 120, 2, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
        EXPECT_TRUE(isFrameSince(image, before, [&](uint16_t n) {
            // Bin 2 is left wholly to software without sensor binning and not at all with it.
            return expected(pattern, 160, 120, 2, ASI_FMT_RAW8, n, false, sensorBin ? 1 : 2);
        }));
    }
}

TEST_F(ZwoTimedTest, FramesArriveInTheChunksOfTheFamily) {
    struct Case {
        int productId, width, height, chunk;
    };
    for (Case c : {Case{0x1602, 4656, 3520, 0x200000}, Case{0x252A, 2064, 1544, 0x100000},
                   Case{0x299B, 2048, 1024, 0x100000}}) {
        SCOPED_TRACE(c.productId);
        const int id = openModel(c.productId);
        // Only submissions made after this index belong to this exposure.
        const size_t from = emulator.submissions().size();
        std::vector<unsigned char> image;
        ASSERT_EQ(bridgeExposure(id, 5000, c.width, c.height, 1, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
        const auto all = emulator.submissions();
        const std::vector<int> sizes(all.begin() + static_cast<long>(from), all.end());
        const int bytes = c.width * c.height;
        // Rounds up. For 0x1602, 4656 × 3520 = 16389120 bytes in 0x200000-byte chunks gives 8
        // chunks, the last 16389120 - 7 × 2097152 = 1709056 bytes.
        const size_t perFrame = static_cast<size_t>((bytes + c.chunk - 1) / c.chunk);
        // Only the first frame's chunks are checked. Later submissions may belong to further
        // frames.
        ASSERT_GE(sizes.size(), perFrame);
        for (size_t i = 0; i < perFrame; ++i)
            EXPECT_EQ(sizes[i], i + 1 < perFrame ? c.chunk : bytes - c.chunk * static_cast<int>(perFrame - 1))
                << i;
        ASSERT_EQ(ASICloseCamera(id), ASI_OK);
    }
}

TEST_F(ZwoTimedTest, ControlsAndFormatsEachClassOffers) {
    struct Case {
        int productId;
        const char *name;
        bool colourFormats, whiteBalance, temperature, hardwareBin, highSpeed, cooler, pattern;
        int gainMax;
    };
    for (Case c : {Case{0x1600, "ZWO RIR1600MC", true, true, true, true, true, false, false, 600},
                   Case{0x1601, "ZWO RIR1600MC-Cool", true, true, true, true, true, true, false, 600},
                   Case{0x1602, "ZWO RIR1600MM", false, false, true, true, true, false, true, 600},
                   Case{0x1603, "ZWO RIR1600MM-Cool", false, false, true, true, true, true, true, 600},
                   Case{0x252A, "ZWO ASI252MM", false, false, true, false, true, false, false, 480},
                   Case{0x299B, "ZWO ASI299MC", false, true, false, true, false, false, false, 450}}) {
        SCOPED_TRACE(c.name);
        const int id = openModel(c.productId);
        ASI_CAMERA_PROPERTY info{};
        // The camera just opened is listed last.
        ASSERT_EQ(ASIGetCameraProperty(&info, ASIGetNumOfConnectedCameras() - 1), ASI_OK);
        EXPECT_STREQ(info.Name, c.name);
        std::set<int> formats;
        // The list ends at the first ASI_FMT_END. Formats after it are not counted.
        for (int f : info.SupportedVideoFormat) {
            if (f == ASI_FMT_END)
                break;
            formats.insert(f);
        }
        EXPECT_EQ(formats.count(ASI_FMT_RGB24) == 1, c.colourFormats);
        EXPECT_EQ(formats.count(ASI_FMT_Y8) == 1, c.colourFormats);
        // The fourth entry of the bin list must be 4 on every model here.
        EXPECT_EQ(info.SupportedBins[3], 4);
        int count = 0;
        ASSERT_EQ(ASIGetNumOfControls(id, &count), ASI_OK);
        std::map<int, ASI_CONTROL_INFO> caps;
        // Keyed by control type, so presence is a map lookup below.
        for (int i = 0; i < count; ++i) {
            ASI_CONTROL_INFO cap{};
            ASSERT_EQ(ASIGetControlInfo(id, i, &cap), ASI_OK);
            caps[cap.ControlType] = cap;
        }
        EXPECT_EQ(caps.count(ASI_WB_R) == 1, c.whiteBalance);
        EXPECT_EQ(caps.count(ASI_TEMPERATURE) == 1, c.temperature);
        EXPECT_EQ(caps.count(ASI_HARDWARE_BIN) == 1, c.hardwareBin);
        EXPECT_EQ(caps.count(ASI_HIGH_SPEED_MODE) == 1, c.highSpeed);
        EXPECT_EQ(caps.count(ASI_COOLER_ON) == 1, c.cooler);
        EXPECT_EQ(caps.count(ASI_PATTERN_ADJUST) == 1, c.pattern);
        // A missing gain control would read a default entry here and fail the maximum check.
        EXPECT_EQ(caps[ASI_GAIN].MaxValue, c.gainMax);
        ASSERT_EQ(ASICloseCamera(id), ASI_OK);
    }
}

TEST_F(ZwoTimedTest, CooledTwinsRunTheCooler) {
    for (int pid : {0x1601, 0x1603}) {
        SCOPED_TRACE(pid);
        // Opened with 0x30 as the third argument, the firmware level from which the fan bit below
        // applies.
        const int id = openModel(pid, true, 0x30);
        ASSERT_EQ(ASISetControlValue(id, ASI_TARGET_TEMP, -10, ASI_FALSE), ASI_OK);
        ASSERT_EQ(ASISetControlValue(id, ASI_COOLER_ON, 1, ASI_FALSE), ASI_OK);
        long value = 0;
        ASI_BOOL isAuto;
        ASSERT_EQ(ASIGetControlValue(id, ASI_TARGET_TEMP, &value, &isAuto), ASI_OK);
        EXPECT_EQ(value, -10);
        ASSERT_EQ(ASIGetControlValue(id, ASI_COOLER_ON, &value, &isAuto), ASI_OK);
        EXPECT_EQ(value, 1);
        // Only the call's status is checked, not the temperature read.
        EXPECT_EQ(ASIGetControlValue(id, ASI_TEMPERATURE, &value, &isAuto), ASI_OK);
        // The fan is switched off by bit 7 of camera register 25 (firmware 0x30 and above).
        ASSERT_EQ(ASISetControlValue(id, ASI_FAN_ON, 0, ASI_FALSE), ASI_OK);
        // Turning the fan off sets bit 7 of camera register 25, and turning it on clears it.
        EXPECT_EQ(camReg(25) & 0x80, 0x80);
        ASSERT_EQ(ASISetControlValue(id, ASI_FAN_ON, 1, ASI_FALSE), ASI_OK);
        EXPECT_EQ(camReg(25) & 0x80, 0);
        ASSERT_EQ(ASICloseCamera(id), ASI_OK);
    }
}
