// The ASI camera over a ZWO camera that sends more or fewer bytes than the frame, as the other
// families' table (tests/usb/test_frame_lengths.cpp) runs them: a frame a row too long, a row
// short, or stray bytes after a reply is never delivered wrong, the panel is told in words how many
// bytes were too many or too few, and the next frame once the camera is honest again is right.
// The kit reads the frames synchronously and as transfer sets.

#include "ASIDriver/ASICamera.h"
#include "ASIDriver/ASICameraDriver.h"
#include "ASITestCameras.h"
#include "Common/QKUserDefaults.h"
#include "DriverAPI/QKDeviceLane.h"
#include "QBTestSupport.h"
#include "RecordingDelegate.h"
#include "ZwoTestSupport.h"
#include "image/FITSImage.h"

#include <ostream>

namespace {

enum class LengthFault { RowTooMany, RowTooFew, JunkAfterReply };
const char *const kLengthFaultNames[] = {"RowTooMany", "RowTooFew", "JunkAfterReply"};

struct FrameLengthCase {
    bool async; // the kit reads each frame as a set of asynchronous transfers
    LengthFault fault;
    // The cooled monochrome test camera (1280 x 960: a row of 2,560 bytes, a frame that is no
    // whole number of the kit's transfers), else the colour one (64 x 48: 128 bytes a row).
    bool wide = false;
};

void PrintTo(const FrameLengthCase &c, std::ostream *out) {
    *out << (c.wide ? "1280 x 960, " : "") << (c.async ? "transfer sets" : "synchronous reads") << ", "
         << kLengthFaultNames[int(c.fault)];
}

std::string frameLengthCaseName(const ::testing::TestParamInfo<FrameLengthCase> &info) {
    return std::string(info.param.wide ? "Wide" : "") +
           (info.param.async ? "TransferSets_" : "SynchronousReads_") +
           kLengthFaultNames[int(info.param.fault)];
}

// Keeps every frame the camera delivers.
class FramePanel : public RecordingDelegate {
public:
    std::vector<std::shared_ptr<FITSImage>> frames() const {
        std::lock_guard guard(_lock);
        return _frames;
    }
    void cameraNotificationImage(const std::shared_ptr<QKCamera> &camera,
                                 const std::shared_ptr<FITSImage> &image) override {
        if (image) {
            std::lock_guard guard(_lock);
            _frames.push_back(image);
        }
        RecordingDelegate::cameraNotificationImage(camera, image);
    }

private:
    mutable std::mutex _lock;
    std::vector<std::shared_ptr<FITSImage>> _frames;
};

class ASIFrameLengths : public ZwoKitTest, public ::testing::WithParamInterface<FrameLengthCase> {
protected:
    void SetUp() override {
        ZwoKitTest::SetUp();
        prepareASIBridgeTest();
        // Sixteen-bit raw frames: the delivered samples are the sensor's words as the camera sent them.
        standardDefaults().setBoolForKey(true, QStringLiteral("useRawASI"));
    }
    void TearDown() override {
        if (camera)
            camera->disconnect();
        // The close runs on the camera's lane: let it end before the kit's emulator goes.
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(sanitizerBound(20000) / 1000.0));
        driver.reset();
        ZwoKitTest::TearDown();
    }

    qsizetype errors() const { return panel.events().filter(QStringLiteral(" error 1 ")).size(); }
    // Exposes once and waits for its end: a frame or a failure.
    bool expose() {
        const size_t before = panel.frames().size();
        const qsizetype failures = errors();
        camera->startExposureDarkPreview(0.01, false, false);
        return waitUntil([&] { return panel.frames().size() > before || errors() > failures; });
    }
    void setFault(LengthFault fault, bool on) {
        emulator.with(*device, [&](auto &d) {
            d.extraRows = !on                                ? 0
                          : fault == LengthFault::RowTooMany ? 1
                          : fault == LengthFault::RowTooFew  ? -1
                                                             : 0;
            d.junkAfterNextReply = on && fault == LengthFault::JunkAfterReply ? 7 : 0;
        });
    }
    int width() const { return GetParam().wide ? kMonoWidth : kTestWidth; }
    int height() const { return GetParam().wide ? kMonoHeight : kTestHeight; }
    uint16_t frameCount() {
        uint16_t count = 0;
        emulator.with(*device, [&](auto &d) { count = d.frameCount; });
        return count;
    }
    // Whether `frame` is one the emulator sent after the count `before`: its samples are the
    // camera's words, but for the two marker words at each end, which the kit clears.
    bool right(const FITSImage &frame, uint16_t before) {
        if (frame.pixelsWide() != width() || frame.pixelsHigh() != height())
            return false;
        const size_t words = size_t(width()) * height();
        for (uint16_t count = before + 1; count <= frameCount(); ++count) {
            const std::vector<uint8_t> sent = ZwoCameraEmulator::frame(width(), height(), 2, count);
            bool same = true;
            for (size_t i = 2; i + 2 < words && same; ++i)
                same = frame.gray()[i] == uint16_t(sent[2 * i] | sent[2 * i + 1] << 8);
            if (same)
                return true;
        }
        return false;
    }

    // An honest frame must arrive within the read's time-out (a device second), which a faster
    // scale made a moment that a loaded machine missed: the frame was refused as short.
    TimeScale scale{0.5 * sanitizerBound(1)};
    TemporarySettings settings;
    FramePanel panel;
    std::unique_ptr<ASICameraDriver> driver;
    std::shared_ptr<ASICamera> camera;
    ZwoCameraEmulator::Device *device = nullptr;
};

TEST_P(ASIFrameLengths, NoFrameIsDeliveredWrongAndTheNextHonestOneIsRight) {
    const FrameLengthCase c = GetParam();
    const TestReadMode readMode(c.async);
    device = &emulator.plug(c.wide ? kMonoCoolPid : kColourPid, 1, {1});
    driver = std::make_unique<ASICameraDriver>(&panel);
    ASSERT_TRUE(waitUntil([&] { return panel.addedDevices().size() == 1; }));
    camera = std::dynamic_pointer_cast<ASICamera>(panel.addedDevices().front());
    ASSERT_TRUE(camera);
    const QString name = camera->name();
    camera->connect(&panel);
    ASSERT_TRUE(waitUntil([&] { return panel.events().contains(name + " connected 1"); }))
        << panel.events().join(" | ").toStdString();

    uint16_t before = frameCount();
    ASSERT_TRUE(expose());
    ASSERT_EQ(panel.frames().size(), 1u) << panel.events().join(" | ").toStdString();
    EXPECT_TRUE(right(*panel.frames().back(), before));

    // The faulty camera: two exposures, so a surplus left behind by the first would shift the second.
    for (int n = 0; n < 2; ++n) {
        setFault(c.fault, true); // stray bytes go with one reply at a time
        const size_t delivered = panel.frames().size();
        before = frameCount();
        ASSERT_TRUE(expose()) << n;
        if (panel.frames().size() > delivered) {
            EXPECT_TRUE(right(*panel.frames().back(), before)) << n;
        }
    }
    if (c.fault != LengthFault::JunkAfterReply) {
        // Neither frame is delivered; each failure says in words what the camera did: one row of
        // 16-bit words, all of it withheld or added.
        EXPECT_EQ(panel.frames().size(), 1u);
        const QString text =
            QStringLiteral("%1 error 1 Failed to read pixels: the camera sent %2 bytes %3 than the frame")
                .arg(name, c.wide ? QStringLiteral("2,560") : QStringLiteral("128"),
                     c.fault == LengthFault::RowTooMany ? QStringLiteral("more") : QStringLiteral("fewer"));
        EXPECT_EQ(panel.events().count(text), 2) << panel.events().join(" | ").toStdString();
    }

    // Honest again: the next frame is the sensor's, not the remains of the faulty ones.
    setFault(c.fault, false);
    const size_t delivered = panel.frames().size();
    before = frameCount();
    ASSERT_TRUE(expose());
    ASSERT_EQ(panel.frames().size(), delivered + 1) << panel.events().join(" | ").toStdString();
    EXPECT_TRUE(right(*panel.frames().back(), before));
}

std::vector<FrameLengthCase> frameLengthCases() {
    std::vector<FrameLengthCase> cases;
    for (const bool async : {false, true}) {
        for (const LengthFault fault :
             {LengthFault::RowTooMany, LengthFault::RowTooFew, LengthFault::JunkAfterReply})
            cases.push_back({async, fault});
        for (const LengthFault fault : {LengthFault::RowTooMany, LengthFault::RowTooFew})
            cases.push_back({async, fault, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Reads, ASIFrameLengths, ::testing::ValuesIn(frameLengthCases()),
                         frameLengthCaseName);

} // namespace
