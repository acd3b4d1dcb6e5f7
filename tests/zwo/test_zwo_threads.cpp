// Calls on one camera from several threads, closing under a waiting reader, unplugging mid-exposure,
// and the capture contract's states.

#include "ZwoTestSupport.h"

#include <atomic>
#include <future>
#include <thread>

namespace {
// One frame at the test size, counted as one byte per pixel; every buffer below is this size.
constexpr size_t kFrameBytes = static_cast<size_t>(kTestWidth) * kTestHeight;
}

namespace {
// Video from a camera whose frames never come, and a caller waiting for one without a time limit.
class ZwoWaitingReaderTest : public ZwoKitTest {
protected:
    // Bulk transfers stall, so no frame ever arrives, and the reader passes -1 as its timeout; the
    // 50 ms check shows it is blocked before a test tries to wake it.
    void startWaiting() {
        id = plugAndList();
        openAndInit(id);
        emulator.with(*plugged, [](auto &d) { d.stallBulk = true; });
        ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
        waiter = std::async(std::launch::async,
                            [this] { return ASIGetVideoData(id, buffer.data(), kFrameBytes, -1); });
        EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "waits";
    }
    int id = -1;
    // The buffer is a member so that it outlives the async reader, which writes into it until it
    // returns.
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kFrameBytes);
    std::future<int> waiter;
};
} // namespace

TEST_F(ZwoWaitingReaderTest, CloseWakesACallerWaitingForAFrame) {
    startWaiting();
    // Close runs on another thread while the reader is blocked, so it must wake the reader rather
    // than wait behind it.
    std::thread closer([&] { EXPECT_EQ(ASICloseCamera(id), ASI_OK); });
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), ASI_ERR_TIMEOUT);
    closer.join();
    int count = 0;
    // Once closed, the id still exists but any call on it reports NOT_OPEN.
    EXPECT_EQ(ASIGetNumOfControls(id, &count), ASI_ERR_NOT_OPEN);
}

TEST_F(ZwoWaitingReaderTest, StopWakesACallerWaitingForever) {
    startWaiting();
    // Stopping from the test's own thread is enough to release the reader; it returns TIMEOUT
    // rather than a frame.
    EXPECT_EQ(ASIStopVideoCapture(id), ASI_OK);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), ASI_ERR_TIMEOUT);
}

TEST_F(ZwoKitTest, UnplugDuringAnExposureFailsItAndTheNextListingCloses) {
    int id = plugAndList();
    auto &device = *plugged;
    openAndInit(id);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 2000000, ASI_FALSE), ASI_OK);
    // The camera holds its frame until it is unplugged, so the unplug lands inside the exposure
    // however late a busy machine lets it come.
    emulator.with(device, [](auto &d) { d.frameGate = true; });
    ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
    emulator.unplug(device);
    int state = EXP_WORKING;
    ASSERT_TRUE(eventually([&] { return ASIGetExpStatus(id, &state) == ASI_OK && state != EXP_WORKING; }));
    EXPECT_EQ(state, EXP_FAILED);
    std::vector<unsigned char> buffer(kFrameBytes);
    // A failed exposure has no data to hand back.
    EXPECT_EQ(ASIGetDataAfterExp(id, buffer.data(), kFrameBytes), ASI_ERR_TIMEOUT);
    emulator.openFrameGate(device); // the camera plugged in again sends its frames

    EXPECT_EQ(ASIGetNumOfConnectedCameras(), 0);
    // The listing that sees the camera gone closes it, and its old id becomes unknown rather than
    // not open.
    EXPECT_EQ(ASIGetExpStatus(id, &state), ASI_ERR_ID) << "closed and no longer listed";

    emulator.reenumerate(device); // plugged in again at the same place
    // The camera's id is read again from listing index 0 rather than reusing the old one.
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 1);
    ASI_CAMERA_PROPERTY p{};
    ASSERT_EQ(ASIGetCameraProperty(&p, 0), ASI_OK);
    openAndInit(p.CameraID);
    ASSERT_EQ(ASISetControlValue(p.CameraID, ASI_EXPOSURE, 1000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIStartExposure(p.CameraID, ASI_FALSE), ASI_OK);
    ASSERT_TRUE(
        eventually([&] { return ASIGetExpStatus(p.CameraID, &state) == ASI_OK && state != EXP_WORKING; }));
    EXPECT_EQ(state, EXP_SUCCESS);
    EXPECT_EQ(ASIGetDataAfterExp(p.CameraID, buffer.data(), kFrameBytes), ASI_OK);
}

TEST_F(ZwoKitTest, ExposureAndVideoExcludeEachOther) {
    int id = plugAndList();
    openAndInit(id);
    // 1000 s (20 s of real time at the tests' scale): only a hang outlasts it before the stops end it.
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000000000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
    EXPECT_EQ(ASIStartVideoCapture(id), ASI_ERR_EXPOSING);
    EXPECT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_ERR_EXPOSING) << "a second start reports the running one";
    std::vector<unsigned char> buffer(kFrameBytes);
    // Asking for data while the long exposure still runs returns TIMEOUT, and the expectation
    // below shows the status as idle afterwards.
    EXPECT_EQ(ASIGetDataAfterExp(id, buffer.data(), kFrameBytes), ASI_ERR_TIMEOUT);
    int state = -1;
    ASIGetExpStatus(id, &state);
    EXPECT_EQ(state, EXP_IDLE);
    EXPECT_EQ(ASIStopExposure(id), ASI_OK);
    ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
    // Stopped straight after starting, the exposure cannot have finished, so the status is
    // expected to read failed.
    EXPECT_EQ(ASIStopExposure(id), ASI_OK);
    ASIGetExpStatus(id, &state);
    EXPECT_EQ(state, EXP_FAILED) << "a stopped exposure that had not finished";

    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    // The rule holds the other way round too: while video runs, a single exposure is refused.
    EXPECT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_ERR_VIDEO_ON);
    EXPECT_EQ(ASIStopVideoCapture(id), ASI_OK);
}

TEST_F(ZwoKitTest, SlowReaderCountsDroppedFrames) {
    int id = plugAndList();
    openAndInit(id);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    int dropped = 0;
    // The test never reads, so frames pile up and the kit counts at least three as dropped.
    EXPECT_TRUE(eventually([&] { return ASIGetDroppedFrames(id, &dropped) == ASI_OK && dropped >= 3; }));
    std::vector<unsigned char> first(kFrameBytes), second(kFrameBytes);
    ASSERT_EQ(ASIGetVideoData(id, first.data(), kFrameBytes, frameWaitMs()), ASI_OK);
    ASSERT_EQ(ASIGetVideoData(id, second.data(), kFrameBytes, frameWaitMs()), ASI_OK);
    EXPECT_NE(first, second) << "the queue kept two different frames";
    EXPECT_EQ(ASIStopVideoCapture(id), ASI_OK);
}

TEST_F(ZwoKitTest, SecondInitReusesTheBuffersAndStillCaptures) {
    int id = plugAndList();
    openAndInit(id);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    // The buffers from the first init are reused, and the single exposure below must still
    // complete.
    ASSERT_EQ(ASIInitCamera(id), ASI_OK) << "stops the capture first";
    std::vector<unsigned char> buffer(kFrameBytes);
    ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
    int state = EXP_WORKING;
    ASSERT_TRUE(eventually([&] { return ASIGetExpStatus(id, &state) == ASI_OK && state != EXP_WORKING; }));
    EXPECT_EQ(state, EXP_SUCCESS);
    EXPECT_EQ(ASIGetDataAfterExp(id, buffer.data(), kFrameBytes), ASI_OK);
}

TEST_F(ZwoKitTest, CoolerCallsOnOneThreadWhileExposingOnAnother) {
    auto &device = emulator.plug(kTestCooledPid, 1, {1});
    emulator.with(device, [](auto &d) { d.temperature[0] = 0xF4, d.temperature[1] = 0x01; }); // 5.00 degrees
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 1);
    ASI_CAMERA_PROPERTY p{};
    ASSERT_EQ(ASIGetCameraProperty(&p, 0), ASI_OK);
    const int id = p.CameraID;
    openAndInit(id);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 1000, ASI_FALSE), ASI_OK);
    std::atomic<bool> done{false};
    // The cooler thread keeps setting cooler, target, fan and heater values and reading
    // temperature and power until the exposures end, so every exposure overlaps these calls.
    std::thread cooler([&] {
        for (int i = 0; !done; ++i) {
            ASISetControlValue(id, ASI_COOLER_ON, i % 2, ASI_FALSE);
            ASISetControlValue(id, ASI_TARGET_TEMP, -10 + i % 5, ASI_FALSE);
            ASISetControlValue(id, ASI_FAN_ON, 1, ASI_FALSE);
            ASISetControlValue(id, ASI_ANTI_DEW_HEATER, i % 2, ASI_FALSE);
            long value = 0;
            ASI_BOOL isAuto;
            ASIGetControlValue(id, ASI_TEMPERATURE, &value, &isAuto);
            ASIGetControlValue(id, ASI_COOL_POWER_PERC, &value, &isAuto);
        }
    });
    std::vector<unsigned char> buffer(kFrameBytes);
    // Five full exposures, each must succeed and give data while the cooler thread keeps calling.
    for (int n = 0; n < 5; ++n) {
        ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
        int state = EXP_WORKING;
        ASSERT_TRUE(
            eventually([&] { return ASIGetExpStatus(id, &state) == ASI_OK && state != EXP_WORKING; }));
        ASSERT_EQ(state, EXP_SUCCESS);
        ASSERT_EQ(ASIGetDataAfterExp(id, buffer.data(), kFrameBytes), ASI_OK);
    }
    done = true;
    cooler.join();
    long temperature = 0;
    ASI_BOOL isAuto;
    ASSERT_EQ(ASIGetControlValue(id, ASI_TEMPERATURE, &temperature, &isAuto), ASI_OK);
    // The temperature is read repeatedly until it matches or eventually gives up; 50 is the 5.00
    // degrees set on the device, in tenths.
    EXPECT_TRUE(eventually([&] {
        ASIGetControlValue(id, ASI_TEMPERATURE, &temperature, &isAuto);
        return temperature == 50;
    })) << "the cooler thread's reading, in tenths";
}
