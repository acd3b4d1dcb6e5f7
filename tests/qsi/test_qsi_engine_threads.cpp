// The QSI kit's public object used from several threads, and cameras that fail under it: polls
// during a multi-block readout, two objects on two cameras, a disconnect during a readout, an
// unplug, a camera that never becomes idle.

#include "QSIEngineRig.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using ::testing::HasSubstr;

// Waits, with a bound, until `done` holds.
template <typename Condition> bool waitUntil(Condition done) {
    // The deadline is 20 seconds of steady-clock time from the call. The loop yields instead of
    // sleeping so it notices `done` quickly. It returns false only when the deadline has passed
    // and `done` is still false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Searches the command codes the rig recorded for one camera, starting at index 0, for a single
// code. Tests use it to hold back an action until the camera has actually been sent that command.
bool received(const QSIEngineRig &rig, uint8_t code, size_t camera = 0) {
    const auto codes = rig.Codes(0, camera);
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

TEST(QSIEngineThreads, PollsDuringAMultiBlockReadoutWaitAndTheFrameStaysWhole) {
    QSIEngineRig rig;
    // With at most 1000 pixels per block, the 600x100 subframe set below (60,000 pixels) has to
    // arrive in many blocks. That gives the poller many chances to come in between blocks.
    WriteWholeFile(rig.Home.Settings(), "[SOFTWARE/QSI/API/]\nMaxPixelsPerBlock=1000\n");
    QSICameraAPI &api = rig.Connected();
    api.put_NumX(600);
    api.put_NumY(100);
    // The poller thread writes these and the main thread reads them, so all three are atomic.
    // `reading` is the poller's only stop signal.
    std::atomic<bool> reading{true};
    std::atomic<int> polls{0}, failedPolls{0};
    std::thread poller([&] {
        while (reading) {
            double t = 0;
            short position = 0;
            // `ThrownMessage` yields an empty string when nothing was thrown. A poll therefore
            // counts as good only if both the temperature read and the position read complete
            // without an exception.
            const bool ok = ThrownMessage([&] {
                                api.get_CCDTemperature(t);
                                api.get_Position(position);
                            }).empty();
            ++polls;
            failedPolls += ok ? 0 : 1;
            // The 100 ms pause spreads the polls across the five readouts instead of flooding the
            // camera with requests.
            QSIPlatform::SleepMs(100);
        }
    });
    for (int frame = 0; frame < 5; ++frame) {
        std::vector<uint16_t> pixels(60000);
        const std::string failed = ThrownMessage([&] {
            api.StartExposure(0, true);
            api.get_ImageArray(pixels.data());
        });
        EXPECT_EQ(failed, "");
        // Each frame is compared with the camera's own last exposure, so a poll that slipped into
        // a readout and corrupted a block would show here, not just as a thrown error.
        EXPECT_EQ(pixels, ExpectedCopy(DecodeExposure(rig.Camera().LastExposure), 10));
    }
    // The readouts may finish before the poller has run much. Waiting for three polls makes the
    // `failedPolls` check cover real concurrent polls rather than none.
    EXPECT_TRUE(waitUntil([&] { return polls >= 3; }));
    // The flag must drop before `join`, or the poller loops forever and `join` never returns.
    reading = false;
    poller.join();
    EXPECT_EQ(failedPolls, 0);
}

// An FTDI library that counts the calls in progress, to see whether two exchanges overlap.
class OverlapWatch : public FtdiLibrary {
public:
    // Every override forwards to `inner_` through `watch`. `Overlaps` therefore counts every call
    // that began while another call was inside, across all threads sharing this one instance.
    explicit OverlapWatch(std::shared_ptr<FtdiLibrary> inner) : inner_(std::move(inner)) {}
    std::atomic<int> Overlaps{0};

    int SetVIDPID(uint32_t v, uint32_t p) override {
        return watch([&] { return inner_->SetVIDPID(v, p); });
    }
    int ListDevicesCount(uint32_t &count) override {
        return watch([&] { return inner_->ListDevicesCount(count); });
    }
    int CreateDeviceInfoList(uint32_t &count) override {
        return watch([&] { return inner_->CreateDeviceInfoList(count); });
    }
    int GetDeviceInfoList(std::vector<FtdiDeviceInfo> &records, uint32_t &count) override {
        return watch([&] { return inner_->GetDeviceInfoList(records, count); });
    }
    int OpenBySerialNumber(const std::string &serial, FtdiHandle &handle) override {
        return watch([&] { return inner_->OpenBySerialNumber(serial, handle); });
    }
    int SetBitMode(FtdiHandle h, uint8_t mask, uint8_t mode) override {
        return watch([&] { return inner_->SetBitMode(h, mask, mode); });
    }
    int SetFlowControl(FtdiHandle h, uint16_t flow, uint8_t xon, uint8_t xoff) override {
        return watch([&] { return inner_->SetFlowControl(h, flow, xon, xoff); });
    }
    int SetChars(FtdiHandle h, uint8_t e, uint8_t ee, uint8_t r, uint8_t re) override {
        return watch([&] { return inner_->SetChars(h, e, ee, r, re); });
    }
    int Purge(FtdiHandle h, uint32_t mask) override {
        return watch([&] { return inner_->Purge(h, mask); });
    }
    int ResetDevice(FtdiHandle h) override {
        return watch([&] { return inner_->ResetDevice(h); });
    }
    int SetLatencyTimer(FtdiHandle h, uint8_t ms) override {
        return watch([&] { return inner_->SetLatencyTimer(h, ms); });
    }
    int SetTimeouts(FtdiHandle h, uint32_t r, uint32_t w) override {
        return watch([&] { return inner_->SetTimeouts(h, r, w); });
    }
    int Read(FtdiHandle h, uint8_t *buffer, uint32_t count, uint32_t &read) override {
        return watch([&] { return inner_->Read(h, buffer, count, read); });
    }
    int Write(FtdiHandle h, const uint8_t *bytes, uint32_t count, uint32_t &written) override {
        return watch([&] { return inner_->Write(h, bytes, count, written); });
    }
    int GetQueueStatus(FtdiHandle h, uint32_t &count) override {
        return watch([&] { return inner_->GetQueueStatus(h, count); });
    }
    int GetStatus(FtdiHandle h, uint32_t &r, uint32_t &w, uint32_t &e) override {
        return watch([&] { return inner_->GetStatus(h, r, w, e); });
    }
    int Close(FtdiHandle h) override {
        return watch([&] { return inner_->Close(h); });
    }

private:
    // `fetch_add` returns the count from before the increment, so a nonzero value means another
    // thread's call is still in progress. The yield widens that window so unserialized callers
    // would very likely collide and be counted.
    template <typename Call> int watch(Call call) {
        if (inFlight_.fetch_add(1) != 0)
            ++Overlaps;
        std::this_thread::yield(); // give another thread the chance to come in
        const int result = call();
        --inFlight_;
        return result;
    }
    std::shared_ptr<FtdiLibrary> inner_;
    std::atomic<int> inFlight_{0};
};

TEST(QSIEngineThreads, TwoObjectsOnTwoCamerasNeverOverlapTheirExchanges) {
    QSIEngineRig rig(2);
    // Both API objects share one watcher, so `Overlaps` sees the exchanges of both cameras
    // together. A final count of 0 shows that calls from the two objects never ran at the same
    // time.
    auto watch = std::make_shared<OverlapWatch>(rig.Emulator);
    QSICameraAPI first(watch), second(watch);
    // The lambda runs one whole session per camera: select by serial, mark camera 0 as main,
    // connect, take three 300x40 frames of 12,000 pixels, read temperature after each, read the
    // serial back and disconnect. A failed `ASSERT` only returns from this lambda, not from the
    // test.
    auto drive = [&](QSICameraAPI &api, const std::string &serial, size_t camera) {
        ASSERT_EQ(api.put_SelectCamera(serial), 0);
        ASSERT_EQ(api.put_IsMainCamera(camera == 0), 0);
        ASSERT_EQ(api.put_Connected(true), 0);
        api.put_NumX(300);
        api.put_NumY(40);
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_EQ(api.StartExposure(0, true), 0);
            std::vector<uint16_t> pixels(12000);
            ASSERT_EQ(api.get_ImageArray(pixels.data()), 0);
            EXPECT_EQ(pixels, ExpectedCopy(DecodeExposure(rig.Camera(camera).LastExposure), 10));
            double t = 0;
            ASSERT_EQ(api.get_CCDTemperature(t), 0);
        }
        std::string serialRead;
        ASSERT_EQ(api.get_SerialNumber(serialRead), 0);
        EXPECT_EQ(serialRead, serial);
        ASSERT_EQ(api.put_Connected(false), 0);
    };
    std::thread a([&] { drive(first, "QSI0001", 0); });
    std::thread b([&] { drive(second, "QSI0002", 1); });
    // Both threads must finish before `Overlaps` is read, so that every exchange has been counted.
    a.join();
    b.join();
    EXPECT_EQ(watch->Overlaps, 0);
}

TEST(QSIEngineThreads, ADisconnectDuringAReadoutWaitsForIt) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    api.put_NumX(500);
    api.put_NumY(200);
    ASSERT_EQ(api.StartExposure(0, true), 0);
    CommandFault late;
    // The delay is set after `StartExposure` has succeeded. Only the readout's command 0x45 is
    // slowed, which keeps the disconnect below landing during the transfer.
    late.delayMs = 3000; // the transfer's reply and stream come late
    rig.Camera().Faults[0x45] = late;
    std::vector<uint16_t> pixels(100000);
    // The value starts at -1 so that a reader that never stored a result cannot be mistaken for
    // the 0 a successful readout returns.
    std::atomic<int> copied{-1};
    std::thread reader([&] { copied = api.get_ImageArray(pixels.data()); });
    // Disconnecting only once 0x45 has reached the camera means the disconnect competes with a
    // transfer already in progress, rather than one not yet begun.
    ASSERT_TRUE(waitUntil([&] { return received(rig, 0x45); }));
    ASSERT_EQ(api.put_Connected(false), 0);
    reader.join();
    // The readout returning 0 with a complete frame, after `put_Connected(false)` had already
    // returned, shows that the disconnect waited for the transfer instead of cutting it off.
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(pixels, ExpectedCopy(DecodeExposure(rig.Camera().LastExposure), 10));
    bool connected = true;
    api.get_Connected(connected);
    EXPECT_FALSE(connected);
}

TEST(QSIEngineThreads, AnUnplugDuringAReadoutLosesTheImageAndAReplugConnectsAgain) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    api.put_NumX(100);
    api.put_NumY(100);
    ASSERT_EQ(api.StartExposure(0, true), 0);
    CommandFault unplug;
    // `remaining = 1` limits the unplug to a single 0x45 exchange, so the reconnect below meets a
    // normal camera.
    unplug.unplug = true;
    unplug.remaining = 1;
    rig.Camera().Faults[0x45] = unplug;
    std::vector<uint16_t> pixels(10000);
    EXPECT_THAT(ThrownMessage([&] { api.get_ImageArray(pixels.data()); }),
                HasSubstr(":Image transfer error"));
    // The second readout fails differently from the first: the lost image was not kept as
    // something still to be read.
    EXPECT_EQ(ThrownMessage([&] { api.get_ImageArray(pixels.data()); }), "0x8004040f:No Image Available");

    // The chip is plugged back in before connecting; `put_Connected(true)` must then succeed
    // without any other recovery step.
    rig.Chip().Plugged = true;
    ASSERT_EQ(api.put_Connected(true), 0);
    api.put_NumX(100); // a connect resets the subframe to the whole sensor
    api.put_NumY(100);
    ASSERT_EQ(api.StartExposure(0, true), 0);
    ASSERT_EQ(api.get_ImageArray(pixels.data()), 0);
    EXPECT_EQ(pixels, ExpectedCopy(DecodeExposure(rig.Camera().LastExposure), 10));
}

TEST(QSIEngineThreads, ACameraThatSendsNoImageFailsTheReadoutAndStaysUsable) {
    KitLimitScale quick{0.01}; // what never comes is waited out
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    api.put_NumX(100);
    api.put_NumY(100);
    ASSERT_EQ(api.StartExposure(0, true), 0);
    CommandFault bare;
    // The camera replies to 0x45 but sends no pixel stream after it. With the limit scale at 0.01,
    // the wait for that stream ends quickly.
    bare.raw = std::vector<uint8_t>{0x45, 1, 0}; // the reply, and no pixels after it
    bare.remaining = 1;
    rig.Camera().Faults[0x45] = bare;
    std::vector<uint16_t> pixels(10000);
    const std::string failed = ThrownMessage([&] { api.get_ImageArray(pixels.data()); });
    EXPECT_THAT(failed, HasSubstr(":Image transfer error"));
    // The failure stays as the last interface result until the temperature reading reports it.
    const std::string code = failed.substr(0, failed.find(':') + 1);
    EXPECT_EQ(ThrownMessage([&] { api.StartExposure(0, true); }), code + "Camera Error");
    EXPECT_EQ(ThrownMessage([&] {
                  double t = 0;
                  api.get_CCDTemperature(t);
              }),
              code + "Camera Error");
    // Once the temperature read has reported the stored failure, an exposure and readout succeed
    // with a correct frame, so the camera did not stay broken.
    ASSERT_EQ(api.StartExposure(0, true), 0);
    ASSERT_EQ(api.get_ImageArray(pixels.data()), 0);
    EXPECT_EQ(pixels, ExpectedCopy(DecodeExposure(rig.Camera().LastExposure), 10));
}

TEST(QSIEngineThreads, AnOverscanThatNeverComesKeepsThePreviousAdjustment) {
    KitLimitScale quick{0.01}; // what never comes is waited out
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    api.put_NumX(100);
    api.put_NumY(10);
    std::vector<uint16_t> pixels(1000);
    ASSERT_EQ(api.StartExposure(0, true), 0);
    ASSERT_EQ(api.get_ImageArray(pixels.data()), 0); // level 990, adjustment +10

    CommandFault promised;
    promised.payload = std::vector<uint8_t>{1, 0x03, 0xE8, 0, 100, 0}; // 100 overscan pixels, none sent
    promised.remaining = 1;
    rig.Camera().Faults[0x4E] = promised;
    // The overscan now holds 100 values of 900, which would give a different level if they were
    // read. Since the promised overscan never arrives, `level` must stay at the 990 from the first
    // frame.
    rig.Camera().Record.Overscan.assign(100, 900);
    ASSERT_EQ(api.StartExposure(0, true), 0);
    ASSERT_EQ(api.get_ImageArray(pixels.data()), 0);
    EXPECT_EQ(pixels, ExpectedCopy(DecodeExposure(rig.Camera().LastExposure), 10));
    uint16_t level = 0;
    ASSERT_EQ(api.get_AutoZeroOverscanLevel(level), 0);
    EXPECT_EQ(level, 990);
    int state = -1;
    // The state read is checked only for success: the camera must still answer after the missing
    // overscan.
    EXPECT_EQ(api.get_CameraState(state), 0);
}

TEST(QSIEngineThreads, WithExceptionsOffAFailedReadoutEndsAsNoImageAvailable) {
    QSIEngineRig rig;
    // The second argument connects with structured exceptions off, so failures come back as return
    // codes and through `LastError` instead of being thrown.
    QSICameraAPI &api = rig.Connected("QSI0001", false);
    api.put_NumX(100);
    api.put_NumY(100);
    ASSERT_EQ(api.StartExposure(0, true), 0);
    CommandFault refused;
    refused.status = 9;
    refused.remaining = 1;
    rig.Camera().Faults[0x45] = refused;
    // The buffer is filled with 0x1234 first, so an untouched pixel can be told apart from one the
    // failed readout wrote.
    std::vector<uint16_t> pixels(10000, 0x1234);
    EXPECT_EQ(api.get_ImageArray(pixels.data()), QSICode::NoImageAvailable);
    EXPECT_EQ(LastError(api), "0x8004040f: No Image Available");
    EXPECT_EQ(pixels[0], 0x1234);
}

TEST(QSIEngineThreads, AFlushAgainstACameraThatNeverIdlesEndsWithinItsBound) {
    QSIEngineRig rig;
    // Both clocks are scaled by 0.001, so the 60-second bound passes in scaled time while little
    // real time goes by.
    KitTimeScale fast(0.001);
    KitLimitScale quick(0.001); // the flush's bound is the subject: the camera never idles
    QSICameraAPI &api = rig.Connected();
    rig.Camera().Record.States = {{3, 0, 0}};
    const double start = LimitClockMs();
    EXPECT_EQ(ThrownMessage([&] { api.Flush(); }), "0x80040401:Error Flushing Camera");
    // It waited its bound (60 s) out, and then returned.
    EXPECT_GE(LimitClockMs() - start, 60000 * 0.99);

    // With exceptions off, a state read that fails ends the wait with its failure.
    api.put_StructuredExceptions(false);
    // Command 0x42 now fails with status 1. With exceptions off, `Flush` must then return nonzero
    // and leave the state-read failure in `LastError`, instead of waiting out its bound.
    CommandFault broken;
    broken.status = 1;
    rig.Camera().Faults[0x42] = broken;
    const int result = api.Flush();
    EXPECT_NE(result, 0);
    EXPECT_THAT(LastError(api), HasSubstr("Cannot Get Camera State"));
}

} // namespace
