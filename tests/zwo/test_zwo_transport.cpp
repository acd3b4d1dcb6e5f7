// The USB transport byte for byte against the emulator: every vendor request of the kit, the flash
// operations with failed erases and read-back retries, FX2 images, and the asynchronous transfer sets.

#include "QBTestSupport.h"
#include "ZwoTestSupport.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// One logged control request: request type, request, value, index and the data sent or returned.
// 0x40 is a vendor request from host to device and 0xC0 one from device to host.
struct Expected {
    uint8_t type, request;
    uint16_t value, index;
    Bytes data;
};

// prepare edits the emulated device before the camera is opened and may be empty. operation runs
// on the opened camera, and requests is the exact log expected.
struct RequestCase {
    const char *name;
    std::function<void(ZwoCameraEmulator::Device &)> prepare;
    std::function<void(TestCamera &)> operation;
    std::vector<Expected> requests;
};

// Gives gtest's printer the case name for readable failure output.
std::ostream &operator<<(std::ostream &out, const RequestCase &c) {
    return out << c.name;
}

const RequestCase kRequestCases[] = {
    {"SendVendorCmd", {}, [](TestCamera &c) { c.SendVendorCmd(0xA9); }, {{0x40, 0xA9, 0, 0, {}}}},
    {"VendorRequestOut",
     {},
     [](TestCamera &c) { c.VendorRequest(0xB5, 1, 2, false, nullptr, 0); },
     {{0x40, 0xB5, 1, 2, {}}}},
    {"WriteCMOSReg16",
     {},
     [](TestCamera &c) { c.WriteCMOSReg16(0x3000, 0x1234); },
     {{0x40, 0xA6, 0x3000, 0x1234, {}}}},
    {"ReadCMOSReg16",
     [](auto &d) { d.cmos16[0x3000] = 0x1234; },
     [](TestCamera &c) {
         uint16_t v = 0;
         EXPECT_TRUE(c.ReadCMOSReg16(0x3000, v));
         EXPECT_EQ(v, 0x1234);
     },
     {{0xC0, 0xA7, 0x3000, 0, {0x12, 0x34}}}},
    {"ModifyCMOSReg16SetsTheField",
     {},
     [](TestCamera &c) { c.ModifyCMOSReg16(0x10, 12, 14, 2); },
     {{0xC0, 0xA7, 0x10, 0, {0, 0}}, {0x40, 0xA6, 0x10, 0x2000, {}}}},
    {"ModifyCMOSReg16WithoutBitsWritesTheOldValue",
     [](auto &d) { d.cmos16[0x10] = 0xBEEF; },
     [](TestCamera &c) { c.ModifyCMOSReg16(0x10, 4, 3, 5); },
     {{0xC0, 0xA7, 0x10, 0, {0xBE, 0xEF}}, {0x40, 0xA6, 0x10, 0xBEEF, {}}}},
    {"WriteCMOSReg8KeepsTheLowByte",
     {},
     [](TestCamera &c) { c.WriteCMOSReg8(0x301C, 0xAB); },
     {{0x40, 0xB6, 0x301C, 0xAB, {}}}},
    {"ReadCMOSReg8",
     [](auto &d) { d.cmos8[0x301C] = 7; },
     [](TestCamera &c) {
         uint8_t v = 0;
         EXPECT_TRUE(c.ReadCMOSReg8(0x301C, v));
         EXPECT_EQ(v, 7);
     },
     {{0xC0, 0xB7, 0x301C, 0, {7}}}},
    {"WriteCamReg", {}, [](TestCamera &c) { c.WriteCamReg(25, 0x80); }, {{0x40, 0xBD, 25, 0x80, {}}}},
    {"GetCamVersion",
     [](auto &d) { d.camRegs[29] = 3, d.camRegs[30] = 0x12, d.camRegs[31] = 0x34; },
     [](TestCamera &c) {
         uint8_t v = 0, digits[4] = {};
         EXPECT_TRUE(c.GetCamVersion(v, digits));
         EXPECT_EQ(v, 3);
         EXPECT_EQ(digits[0], 1);
         EXPECT_EQ(digits[3], 4);
     },
     {{0xC0, 0xBC, 29, 0, {3}}, {0xC0, 0xBC, 30, 0, {0x12}}, {0xC0, 0xBC, 31, 0, {0x34}}}},
    {"IsUSB3Host",
     [](auto &d) { d.usb3Host = 1; },
     [](TestCamera &c) { EXPECT_TRUE(c.IsUSB3Host()); },
     {{0xC0, 0xB4, 0, 0, {1}}}},
    {"SendFlashCmd", {}, [](TestCamera &c) { c.SendFlashCmd(1); }, {{0x40, 0xBE, 1, 0, {}}}},
    {"SetFrameBlocksOneBlock", {}, [](TestCamera &c) { c.SetFrameBlocks(49152); }, {{0x40, 0xB5, 0, 1, {}}}},
    {"SetFrameBlocksRoundsUp", {}, [](TestCamera &c) { c.SetFrameBlocks(49153); }, {{0x40, 0xB5, 0, 2, {}}}},
    {"SetFrameBlocksHighHalf",
     {},
     [](TestCamera &c) { c.SetFrameBlocks(int64_t{49152} * 0x10001); },
     {{0x40, 0xB5, 1, 1, {}}}},
    {"PulseGuide",
     {},
     [](TestCamera &c) {
         c.pulseGuideOn(2);
         c.pulseGuideOff(2);
         // Direction 2 is sent in value with 0xB0 to start and 0xB1 to stop.
         c.pulseGuideOn(4); // outside 0..3: nothing
     },
     {{0x40, 0xB0, 2, 0, {}}, {0x40, 0xB1, 2, 0, {}}}},
    {"LongExposure",
     {},
     [](TestCamera &c) {
         EXPECT_TRUE(c.StartLongExp());
         EXPECT_TRUE(c.StopLongExp());
     },
     {{0x40, 0xAE, 0, 0, {}}, {0x40, 0xAF, 0, 0, {}}}},
    {"EraseSectorPollsUntilDone",
     [](auto &d) { d.erasePolls = 2; },
     [](TestCamera &c) { EXPECT_EQ(c.EraseSector(7, 0xC4), 0); },
     {{0x40, 0xC4, 1, 7, {}}, {0xC0, 0xC4, 0, 7, {1}}, {0xC0, 0xC4, 0, 7, {1}}, {0xC0, 0xC4, 0, 7, {0}}}},
    {"FirmwareVersionWithV",
     [](auto &d) { d.firmwareReply[0] = 'V', d.firmwareReply[1] = 0x05; },
     [](TestCamera &c) {
         uint8_t v = 0;
         EXPECT_TRUE(c.GetFirmwareVer(v));
         EXPECT_EQ(v, 0x50);
     },
     {{0xC0, 0xAD, 0, 0, {'V', 0x05}}}},
    {"FirmwareVersionWithoutV",
     [](auto &d) { d.firmwareReply[0] = 'X'; },
     [](TestCamera &c) {
         uint8_t v = 0;
         c.GetFirmwareVer(v);
         EXPECT_EQ(v, 0x10);
     },
     {{0xC0, 0xAD, 0, 0, {'X', 0x31}}}},
    {"FirmwareVersionTwoDigits",
     {},
     [](TestCamera &c) {
         uint8_t v = 0;
         c.GetFirmwareVer(v);
         EXPECT_EQ(v, 0x31);
     },
     {{0xC0, 0xAD, 0, 0, {'V', 0x31}}}},
    {"ShortFirmwareReplyIsAFailure",
     [](auto &d) { d.shortReplies.insert(0xAD); },
     [](TestCamera &c) {
         uint8_t v = 0;
         EXPECT_FALSE(c.GetFirmwareVer(v));
         EXPECT_EQ(v, 0x10) << "the byte the camera did not send picks no register set";
     },
     {{0xC0, 0xAD, 0, 0, {'V'}}}},
    {"ShortRegisterReplyIsAFailure",
     [](auto &d) { d.cmos16[1] = 0xFFFF, d.shortReplies.insert(0xA7); },
     [](TestCamera &c) {
         uint16_t v = 0x5555;
         EXPECT_FALSE(c.ReadCMOSReg16(1, v));
         // A short reply fails the read and still overwrites the caller's value with 0.
         EXPECT_EQ(v, 0);
     },
     {{0xC0, 0xA7, 1, 0, {0xFF}}}},
    {"ThermistorRead", {}, [](TestCamera &c) { c.GetThermistorTemp(); }, {{0xC0, 0xC7, 0, 0, {0x00, 0x08}}}},
};

class ZwoRequestTest : public ZwoKitTest, public ::testing::WithParamInterface<RequestCase> {};

} // namespace

TEST_P(ZwoRequestTest, SendsExactlyTheseRequests) {
    const RequestCase &c = GetParam();
    auto &device = emulator.plug(kTestPid, 1, {1});
    if (c.prepare)
        emulator.with(device, c.prepare);
    // The device is prepared before the camera is opened, so any requests made while opening see
    // the prepared state; the log compared is the emulator's whole request list.
    auto camera = openDirect(device);
    c.operation(*camera);
    auto log = emulator.requests();
    ASSERT_EQ(log.size(), c.requests.size());
    for (size_t i = 0; i < log.size(); ++i) {
        // Labels a failure with the index of the request that differed.
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].requestType, c.requests[i].type);
        EXPECT_EQ(log[i].request, c.requests[i].request);
        EXPECT_EQ(log[i].value, c.requests[i].value);
        EXPECT_EQ(log[i].index, c.requests[i].index);
        EXPECT_EQ(log[i].data, c.requests[i].data);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ZwoRequestTest, ::testing::ValuesIn(kRequestCases), CaseName());

TEST_F(ZwoKitTest, ClosedTransportSendsNothingAndReadsZero) {
    // Never opened: every call fails without a request, reads leave 0, and the version falls back
    // to 0x10.
    TestCamera camera;
    uint16_t v16 = 7;
    uint8_t v8 = 7, version = 0;
    EXPECT_FALSE(camera.ReadCMOSReg16(1, v16));
    EXPECT_FALSE(camera.ReadCMOSReg8(1, v8));
    EXPECT_EQ(v16, 0);
    EXPECT_EQ(v8, 0);
    EXPECT_FALSE(camera.WriteCamReg(1, 1));
    EXPECT_FALSE(camera.GetFirmwareVer(version));
    EXPECT_EQ(version, 0x10);
    EXPECT_FALSE(camera.ClearHalt(0x81));
    EXPECT_FALSE(camera.ResetDevice());
    EXPECT_TRUE(emulator.requests().empty());
}

TEST_F(ZwoKitTest, EraseThatNeverEndsGivesUpWithinTheBound) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    // -1 keeps the erase busy for as long as it is polled.
    emulator.with(device, [](auto &d) { d.erasePolls = -1; });
    auto camera = openDirect(device);
    // The give-up is what is tested: at the device clock's scale, so the device times read below
    // measure it.
    KitLimitScale quick(zwo::timeScale());
    uint64_t start = zwo::tickMs();
    EXPECT_EQ(camera->EraseSector(7, 0xC4), 1);
    uint64_t spent = zwo::tickMs() - start;
    // The erase must keep polling for at least 5000 device ms before it gives up with 1.
    EXPECT_GE(spent, 5000u);
    // Given up at the first poll past the limit, read from the polls' own times: a stalled thread
    // on a busy machine stretches the time spent, but never adds a poll after the limit. The polls'
    // times are whole device milliseconds, cut from the clock the limit is measured on, so a poll
    // just inside the limit can read as the limit itself.
    std::vector<uint64_t> polls;
    // Only the polls are kept, the reads with value 0; the write that starts the erase has value
    // 1.
    for (const auto &q : emulator.requests())
        if (q.request == 0xC4 && q.value == 0)
            polls.push_back(q.deviceTimeMs);
    ASSERT_GE(polls.size(), 2u);
    EXPECT_LE(polls[polls.size() - 2] - polls.front(), 5000u) << "given up, not polled on";
}

TEST_F(ZwoKitTest, WriteSpiWithFailedEraseWritesNothing) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    emulator.with(device, [](auto &d) { d.failRequests.insert(0xC4); });
    auto camera = openDirect(device);
    const unsigned char id[8] = {'n', 'e', 'w'};
    // With every 0xC4 request failing, the erase fails and the ID write returns false before any
    // 0xC2 data write.
    EXPECT_FALSE(camera->WriteCameraID(id));
    for (auto &r : emulator.requests())
        EXPECT_NE(r.request, 0xC2);
    // Even on failure the last request ends flash access with command 1.
    EXPECT_EQ(emulator.requests().back().request, 0xBE) << "flash access ended";
    EXPECT_EQ(emulator.requests().back().value, 1);
}

struct SpiRetryCase {
    const char *name;
    int lostWrites;
    bool succeeds;
    int writes;
};
void PrintTo(const SpiRetryCase &c, std::ostream *out) {
    *out << c.name;
}

class ZwoSpiRetryTest : public ZwoKitTest, public ::testing::WithParamInterface<SpiRetryCase> {};

TEST_P(ZwoSpiRetryTest, WriteSpiVerifiesAndTriesThreeWrites) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    // The emulator spoils the first lostWrites flash writes, so the verify after each one fails
    // until a write holds. Three lost writes leave the ID unwritten.
    emulator.with(device, [&](auto &d) { d.flashWritesToCorrupt = GetParam().lostWrites; });
    auto camera = openDirect(device);
    const unsigned char id[8] = {'s', 'k', 'y', '2'};
    EXPECT_EQ(camera->WriteCameraID(id), GetParam().succeeds);
    int writes = 0;
    for (auto &r : emulator.requests())
        writes += r.request == 0xC2;
    EXPECT_EQ(writes, GetParam().writes);
    unsigned char back[8] = {};
    // The read-back succeeds exactly when a write held, and then it returns the bytes written.
    EXPECT_EQ(camera->ReadCameraID(back), GetParam().succeeds);
    if (GetParam().succeeds) {
        EXPECT_EQ(memcmp(back, id, 8), 0);
    }
}

const SpiRetryCase kSpiRetryCases[] = {
    {"FirstWriteHolds", 0, true, 1},
    {"SecondWriteHolds", 1, true, 2},
    {"ThirdWriteHolds", 2, true, 3},
    {"AllThreeLost", 3, false, 3},
};
INSTANTIATE_TEST_SUITE_P(Table, ZwoSpiRetryTest, ::testing::ValuesIn(kSpiRetryCases), CaseName());

namespace {
// An FX2 image: header, records (length and address big-endian, data), end record.
Bytes fx2Image(const std::vector<std::pair<uint16_t, Bytes>> &records, bool endRecord = true) {
    // An 8-byte header; records follow it with length and address stored high byte first. The end
    // record's address 0xE600 and byte 0 match the last request of a successful load.
    Bytes image = {0xC2, 0xC3, 0x03, 0x0A, 0x12, 0x00, 0x00, 0x00};
    for (const auto &[address, data] : records) {
        image.push_back(static_cast<uint8_t>(data.size() >> 8));
        image.push_back(static_cast<uint8_t>(data.size()));
        image.push_back(static_cast<uint8_t>(address >> 8));
        image.push_back(static_cast<uint8_t>(address));
        image.insert(image.end(), data.begin(), data.end());
    }
    if (endRecord)
        image.insert(image.end(), {0x80, 0x01, 0xE6, 0x00, 0x00});
    return image;
}
} // namespace

TEST_F(ZwoKitTest, Fx2ImageIsLoadedRecordByRecordWithTheCpuHeld) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    auto camera = openDirect(device);
    Bytes image = fx2Image({{0x0000, {1, 2, 3}}, {0x1000, {4, 5}}});
    // The log has one request to hold the CPU (1 at 0xE600), one per record at its own address,
    // and one to release it (0 at 0xE600).
    EXPECT_TRUE(camera->UploadFX2Image(image.data(), image.size()));
    auto log = emulator.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].value, 0xE600);
    EXPECT_EQ(log[0].data, Bytes{1});
    EXPECT_EQ(log[1].value, 0x0000);
    EXPECT_EQ(log[1].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(log[2].value, 0x1000);
    EXPECT_EQ(log[2].data, (Bytes{4, 5}));
    EXPECT_EQ(log[3].value, 0xE600);
    EXPECT_EQ(log[3].data, Bytes{0});
}

TEST_F(ZwoKitTest, MalformedFx2ImagesAreRefusedBeforeAnyRequest) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    auto camera = openDirect(device);
    Bytes noEnd = fx2Image({{0, {1, 2}}}, false);
    Bytes pastEnd = fx2Image({{0, {1, 2, 3, 4}}});
    // The length field still says 4, so the record runs past the image's end.
    pastEnd.resize(8 + 4 + 2); // the record says 4 bytes, 2 are there
    // Five bytes is shorter than the 8-byte header.
    Bytes headerOnly(5, 0);
    for (const Bytes &image : {noEnd, pastEnd, headerOnly})
        EXPECT_FALSE(camera->UploadFX2Image(image.data(), image.size()));
    EXPECT_TRUE(emulator.requests().empty());
    emulator.with(device, [](auto &d) { d.failRequests.insert(0xA0); });
    Bytes good = fx2Image({{0, {1}}});
    // After failing 0xA0 requests, even a well-formed image reports failure.
    EXPECT_FALSE(camera->UploadFX2Image(good.data(), good.size())) << "a failed load is reported";
}

TEST_F(ZwoKitTest, TransferSetSizes) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    auto camera = openDirect(device);
    const int MiB = 1 << 20;
    std::vector<unsigned char> buffer(3 * MiB + 1);
    // 3 MiB + 1 bytes in 1 MiB transfers gives three full transfers and a one-byte tail.
    camera->initAsyncXfer(3 * MiB + 1, 4, MiB, 0x81, buffer.data());
    std::atomic<bool> run{true};
    int got = 0;
    camera->startAsyncXfer(100, 100, &got, run);
    camera->releaseAsyncXfer();
    EXPECT_EQ(emulator.submissions(), (std::vector<int>{MiB, MiB, MiB, 1}));
}

struct AsyncCase {
    const char *name;
    bool reverse;
    int unplugAfterChunks;
    int frameShortBy;
    int expected; // bytes received of 64 x 48 = 3072 in chunks of 1000
};
void PrintTo(const AsyncCase &c, std::ostream *out) {
    *out << c.name;
}

class ZwoAsyncTest : public ZwoKitTest, public ::testing::WithParamInterface<AsyncCase> {};

TEST_P(ZwoAsyncTest, ReceivedLengthCountsEachTransferOnce) {
    const AsyncCase &c = GetParam();
    auto &device = emulator.plug(kTestPid, 1, {1});
    emulator.with(device, [&](auto &d) {
        // 64 × 48 gives the 3072 bytes of a frame, delivered in 1000-byte chunks.
        d.camRegs[1] = 64, d.camRegs[2] = 48, d.camRegs[3] = 1;
        d.reverseChunks = c.reverse;
        d.unplugAfterChunks = c.unplugAfterChunks;
        d.frameShortBy = c.frameShortBy;
    });
    auto camera = openDirect(device);
    // Filled with 0xEE, so any byte not delivered would break the comparison with the emulator's
    // frame.
    std::vector<unsigned char> buffer(3072, 0xEE);
    camera->initAsyncXfer(3072, 4, 1000, 0x81, buffer.data());
    std::atomic<bool> run{true};
    // -1 shows if startAsyncXfer never reports a length.
    int got = -1;
    EXPECT_TRUE(camera->startAsyncXfer(500, 100, &got, run));
    camera->releaseAsyncXfer();
    EXPECT_EQ(got, c.expected);
    if (c.expected == 3072) {
        EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), ZwoCameraEmulator::frame(64, 48, 1, 1));
    }
}

const AsyncCase kAsyncCases[] = {
    {"InOrder", false, -1, 0, 3072},
    {"OutOfOrder", true, -1, 0, 3072},
    {"ShortFrame", false, -1, 72, 3000},
    {"NoDeviceAfterTheFirstChunk", false, 1, 0, 1000},
};
INSTANTIATE_TEST_SUITE_P(Table, ZwoAsyncTest, ::testing::ValuesIn(kAsyncCases), CaseName());

TEST_F(ZwoKitTest, StalledTransfersAreCancelledAndCountNothing) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    emulator.with(
        device, [](auto &d) { d.camRegs[1] = 64, d.camRegs[2] = 48, d.camRegs[3] = 1, d.stallBulk = true; });
    auto camera = openDirect(device);
    std::vector<unsigned char> buffer(3072);
    camera->initAsyncXfer(3072, 4, 1000, 0x81, buffer.data());
    std::atomic<bool> run{true};
    int got = -1;
    // Clears run after 200 device ms; that is the only way the stalled transfers end.
    std::thread stopper([&] {
        zwo::sleepMs(200);
        run = false;
    });
    uint64_t start = zwo::tickMs();
    camera->startAsyncXfer(2000, 100, &got, run);
    stopper.join();
    EXPECT_EQ(got, 0);
    // The first transfer is given up once its wait ends; the others are cancelled without a wait of
    // their own. How long that took in the kit's device time is a figure: at a fiftieth of real
    // time a bound would be one on the machine, and a wait that never ended would not return.
    const uint64_t took = zwo::tickMs() - start;
    std::printf("stall figure: stalled transfers given up after %llu device ms\n",
                static_cast<unsigned long long>(took));
    RecordProperty("stalled_transfers_device_ms", std::to_string(took));
    camera->releaseAsyncXfer();
}

TEST_F(ZwoKitTest, TwoCamerasStreamingAtOnceGetTheirOwnLengths) {
    auto &a = emulator.plug(kTestPid, 1, {1});
    auto &b = emulator.plug(kTestPid, 1, {2});
    emulator.with(a, [](auto &d) { d.camRegs[1] = 64, d.camRegs[2] = 48, d.camRegs[3] = 1; });
    // The second camera sends a 32 × 16 frame, 512 bytes, in reversed 200-byte chunks. Each camera
    // runs 20 transfers on its own thread while both share one run flag.
    emulator.with(
        b, [](auto &d) { d.camRegs[1] = 32, d.camRegs[2] = 16, d.camRegs[3] = 1, d.reverseChunks = true; });
    auto ca = openDirect(a);
    auto cb = openDirect(b);
    std::vector<unsigned char> ba(3072), bb(512);
    ca->initAsyncXfer(3072, 4, 1000, 0x81, ba.data());
    cb->initAsyncXfer(512, 3, 200, 0x81, bb.data());
    std::atomic<bool> run{true};
    int gotA[20], gotB[20];
    std::thread ta([&] {
        for (int &g : gotA)
            ca->startAsyncXfer(500, 100, &g, run);
    });
    std::thread tb([&] {
        for (int &g : gotB)
            cb->startAsyncXfer(500, 100, &g, run);
    });
    ta.join();
    tb.join();
    ca->releaseAsyncXfer();
    cb->releaseAsyncXfer();
    // Each camera must report its own frame length every time, never the other camera's.
    for (int g : gotA)
        EXPECT_EQ(g, 3072);
    for (int g : gotB)
        EXPECT_EQ(g, 512);
}

TEST_F(ZwoKitTest, EmulatorPersonalityAnswersFirst) {
    auto &device = emulator.plug(kTestPid, 1, {1});
    emulator.with(device, [](auto &d) {
        // The handler answers only 0xAD, with 'V' and 0x07; any other request returns kNotHandled
        // and falls through to the emulator's register file.
        d.requestHandler = [](auto &, uint8_t, uint8_t request, uint16_t, uint16_t, unsigned char *data,
                              uint16_t length) {
            if (request != 0xAD)
                return ZwoCameraEmulator::kNotHandled;
            data[0] = 'V', data[1] = 0x07;
            return static_cast<int>(length);
        };
        // Replaces the frame with 8 bytes of 0x42; BulkRead below must return exactly these.
        d.frameSource = [](auto &) { return Bytes(8, 0x42); };
    });
    auto camera = openDirect(device);
    uint8_t version = 0;
    EXPECT_TRUE(camera->GetFirmwareVer(version));
    // 'V' followed by 0x07 reads as version 0x70, in the same way as 0x05 becomes 0x50 in the
    // request table.
    EXPECT_EQ(version, 0x70);
    EXPECT_TRUE(camera->WriteCamReg(1, 5)) << "other requests reach the register file";
    unsigned char frame[8] = {};
    int got = 0;
    EXPECT_EQ(camera->BulkRead(0x81, frame, 8, &got, 100), zwo::USB_SUCCESS);
    EXPECT_EQ(got, 8);
    EXPECT_EQ(frame[7], 0x42);
}
