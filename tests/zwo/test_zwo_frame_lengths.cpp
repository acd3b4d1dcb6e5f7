// Second-generation cameras that send more or fewer bytes than the frame, through the call
// interface in the camera bridge's order: a frame a row too long, a row short, or stray bytes after
// a reply is never delivered wrong (shifted by the surplus of the one before), a refused single
// exposure says in words how many bytes were too many or too few, and the first exposure once the
// camera is honest again holds the pattern. Read synchronously and as transfer sets, single
// exposures and video.

#include "Gen2TestSupport.h"
#include "ZwoTime.h"

#include <ostream>

namespace {

enum class Fault { RowTooMany, RowTooFew, JunkAfterReply };
const char *const kFaultNames[] = {"RowTooMany", "RowTooFew", "JunkAfterReply"};

struct FrameLengthCase {
    Gen2ModelCase model;
    const char *read; // how the model reads a single exposure
    Fault fault;
};

void PrintTo(const FrameLengthCase &c, std::ostream *out) {
    *out << c.model.name << " (" << c.read << "), " << kFaultNames[int(c.fault)];
}

std::string frameLengthCaseName(const testing::TestParamInfo<FrameLengthCase> &info) {
    return std::string(info.param.model.name) + "_" + kFaultNames[int(info.param.fault)];
}

constexpr int kWidth = 320, kHeight = 240;

class Gen2FrameLengths : public ZwoGen2Test, public testing::WithParamInterface<FrameLengthCase> {
protected:
    void SetUp() override {
        ZwoGen2Test::SetUp();
        // A row short is read to the end of what came: no wait beyond the frame's own.
        ASISetTimeScale(0.2);
    }

    void setFault(Fault fault, bool on) {
        emulator.with(*plugged, [&](auto &d) {
            d.extraRows = !on ? 0 : fault == Fault::RowTooMany ? 1 : fault == Fault::RowTooFew ? -1 : 0;
            d.junkAfterNextReply = on && fault == Fault::JunkAfterReply ? 7 : 0;
        });
    }
    std::string frameFault(int id) {
        char text[256] = {};
        EXPECT_EQ(ASIGetFrameFaultText(id, text, int(sizeof text)), ASI_OK);
        return text;
    }
    std::vector<unsigned char> pattern(uint16_t count) const {
        return expected(GetParam().model, kWidth, kHeight, 1, ASI_FMT_RAW8, count);
    }
};

TEST_P(Gen2FrameLengths, NoSingleExposureIsDeliveredWrongAndTheNextHonestOneIsRight) {
    const FrameLengthCase &c = GetParam();
    const int id = openModel(c.model.productId);
    std::vector<unsigned char> image;
    uint16_t before = frameCount();
    ASSERT_EQ(bridgeExposure(id, 5000, kWidth, kHeight, 1, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
    EXPECT_TRUE(isFrameSince(image, before, [&](uint16_t n) { return pattern(n); }));

    // Two exposures of the faulty camera: what the first left behind would shift the second.
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        setFault(c.fault, true);
        before = frameCount();
        image.clear();
        const int state = bridgeExposure(id, 5000, kWidth, kHeight, 1, ASI_FMT_RAW8, 0, 0, image);
        if (state == EXP_SUCCESS) {
            EXPECT_NE(c.fault, Fault::RowTooMany) << "a frame a row too long was delivered";
            EXPECT_NE(c.fault, Fault::RowTooFew) << "a frame a row short was delivered";
            EXPECT_TRUE(isFrameSince(image, before, [&](uint16_t k) { return pattern(k); }))
                << "a delivered frame holds the sensor's pattern";
        } else if (c.fault != Fault::JunkAfterReply) {
            EXPECT_EQ(frameFault(id), std::string("the camera sent 320 bytes ") +
                                          (c.fault == Fault::RowTooMany ? "more" : "fewer") +
                                          " than the frame");
        }
    }

    // Honest again: the frame is the sensor's, not the remains of the faulty ones.
    setFault(c.fault, false);
    before = frameCount();
    ASSERT_EQ(bridgeExposure(id, 5000, kWidth, kHeight, 1, ASI_FMT_RAW8, 0, 0, image), EXP_SUCCESS);
    EXPECT_TRUE(isFrameSince(image, before, [&](uint16_t n) { return pattern(n); }));
    EXPECT_EQ(frameFault(id), "");
}

TEST_P(Gen2FrameLengths, EveryVideoFrameDeliveredHoldsThePattern) {
    const FrameLengthCase &c = GetParam();
    const int id = openModel(c.model.productId);
    ASSERT_EQ(ASISetROIFormat(id, kWidth, kHeight, 1, ASI_FMT_RAW8), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 5000, ASI_FALSE), ASI_OK);
    // The camera's 16-bit frame count wraps early in the run, as it does on a loaded machine where
    // the faulty stretch lasts thousands of frames: a frame after the wrap is as much the sensor's.
    emulator.with(*plugged, [](auto &d) { d.frameCount = 0xFFF0; });
    // Frames sent before the fault may still be queued: any frame of the run counts.
    const uint16_t before = frameCount();
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    std::vector<unsigned char> video(size_t(kWidth) * kHeight);
    setFault(c.fault, true);
    // Frames queued before the fault may still come; each frame that comes is the sensor's. A wait
    // the faulty camera leaves without a frame gives up, which is no failure: at the device clock.
    {
        KitLimitScale quick(zwo::timeScale());
        for (int n = 0; n < 3; ++n) {
            if (c.fault == Fault::JunkAfterReply)
                setFault(c.fault, true);
            const int code = ASIGetVideoData(id, video.data(), long(video.size()), 500);
            if (code == ASI_OK) {
                EXPECT_TRUE(isFrameSince(video, before, [&](uint16_t k) { return pattern(k); })) << n;
            }
        }
    }
    setFault(c.fault, false);
    const uint16_t honest = frameCount();
    bool matched = false;
    // The frames already queued may be of the faulty camera: the honest one comes after them.
    for (int n = 0; n < 20 && !matched; ++n) {
        ASSERT_EQ(ASIGetVideoData(id, video.data(), long(video.size()), 30000), ASI_OK);
        EXPECT_TRUE(isFrameSince(video, before, [&](uint16_t k) { return pattern(k); })) << n;
        matched = isFrameSince(video, honest, [&](uint16_t k) { return pattern(k); });
    }
    EXPECT_TRUE(matched);
    ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
}

std::vector<FrameLengthCase> frameLengthCases() {
    const std::pair<Gen2ModelCase, const char *> models[] = {
        {{"ASI290MC", 0x290A, 1936, 1096, true, false}, "synchronous reads"},
        {{"RAD174AR", 0x174B, 1936, 1216, false, false},
         "transfer sets in video, one read a single exposure"},
        {{"ZUR185EZ", 0x185A, 1944, 1224, true, true}, "transfer sets"},
    };
    std::vector<FrameLengthCase> cases;
    for (const auto &[model, read] : models)
        for (Fault fault : {Fault::RowTooMany, Fault::RowTooFew, Fault::JunkAfterReply})
            cases.push_back({model, read, fault});
    return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Models, Gen2FrameLengths, testing::ValuesIn(frameLengthCases()),
                         frameLengthCaseName);
