// The packet exchange, byte for byte, over the USB transport with the FTDI emulator and over the
// TCP transport with the loopback peer; then the faults only a USB chip shows.

#include "QBTestSupport.h"
#include "QSITransportRigs.h"
#include "QSI_PacketLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

namespace {

constexpr uint8_t command = 0x41;

std::vector<uint8_t> requestWith(int payloadLength) {
    std::vector<uint8_t> request(QSI_PacketLayer::PacketBufferSize, 0);
    request[0] = command;
    request[1] = static_cast<uint8_t>(payloadLength);
    for (int i = 0; i < payloadLength && i + 2 < QSI_PacketLayer::PacketBufferSize; ++i)
        request[static_cast<size_t>(i + 2)] = static_cast<uint8_t>(i);
    return request;
}

std::vector<uint8_t> bytesUpTo(int count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

CameraHandler answerWith(CameraAnswer answer) {
    return [answer](const std::vector<uint8_t> &) { return answer; };
}

CameraAnswer raw(std::vector<uint8_t> bytes) {
    CameraAnswer answer;
    answer.bytes = std::move(bytes);
    return answer;
}

struct PacketCase {
    std::string name;
    int requestPayload;
    CameraAnswer answer;
    bool drainAfter;
    int mode;
    int usbResult;
    int tcpResult;                   // a TCP read that times out or meets a closed peer fails with 1700
    std::vector<uint8_t> replyStart; // the reply buffer's first bytes afterwards
    std::vector<std::string> calls;  // the packet layer's calls after the drain's first query
    bool waitsOutABound = false;     // no whole reply comes: the exchange runs out a read bound
};

// Test names and failure messages show the case's name.
void PrintTo(const PacketCase &c, std::ostream *out) {
    *out << c.name;
}

enum class Kind { Usb, Tcp };
void PrintTo(Kind kind, std::ostream *out) {
    *out << (kind == Kind::Usb ? "Usb" : "Tcp");
}

std::unique_ptr<TransportRig> makeRig(Kind kind) {
    if (kind == Kind::Usb)
        return std::make_unique<UsbRig>();
    return std::make_unique<TcpRig>();
}

class PacketTableTest : public ::testing::TestWithParam<std::tuple<Kind, PacketCase>> {
protected:
    TemporaryHome home;
};

// Device time runs at a tenth of real time (five times that in a sanitizer build). The read
// bounds (the short mode's 1 s and the standard 15 s) stay at real time, where only a hang
// reaches them, unless the case waits one out: then they run as fast as device time, and the
// camera never sends what is waited for, so the give-up is certain.
constexpr double kPacketScale = 0.1 * sanitizerBound(1);

TEST_P(PacketTableTest, ExchangeGivesItsResultAndCalls) {
    const auto &[kind, c] = GetParam();
    KitTimeScale scale{kPacketScale};
    std::optional<KitLimitScale> quick;
    if (c.waitsOutABound)
        quick.emplace(kPacketScale);
    auto rig = makeRig(kind);
    rig->Camera().On(command, answerWith(c.answer));
    RecordingTransport transport(rig->Transport());
    QSI_PacketLayer layer;
    auto request = requestWith(c.requestPayload);
    std::vector<uint8_t> reply(QSI_PacketLayer::PacketBufferSize, 0xEE);
    const int result = layer.Exchange(transport, request.data(), reply.data(), c.drainAfter, c.mode);
    EXPECT_EQ(result, kind == Kind::Usb ? c.usbResult : c.tcpResult);
    EXPECT_EQ(layer.status, result);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + static_cast<long>(c.replyStart.size())),
              c.replyStart);
    std::vector<std::string> calls(transport.Calls.begin() + 1, transport.Calls.end());
    EXPECT_EQ(calls, c.calls);
    if (c.usbResult == QSIPacketError::RequestTooLong)
        EXPECT_TRUE(rig->Camera().Requests().empty());
    else
        EXPECT_EQ(rig->Camera().Requests().at(0),
                  std::vector<uint8_t>(request.begin(), request.begin() + c.requestPayload + 2));
}

std::vector<uint8_t> withPayload(std::vector<uint8_t> head, const std::vector<uint8_t> &payload) {
    head.insert(head.end(), payload.begin(), payload.end());
    return head;
}

const std::vector<PacketCase> packetCases = {
    {"RequestPayload124IsSentAs126Bytes",
     124,
     CameraAnswer::Reply(command, {0}),
     false,
     0,
     0,
     0,
     {command, 1, 0},
     {"Write(126)", "Read(2)", "Read(1)"}},
    {"RequestPayload125FailsWith1000AndWritesNothing",
     125,
     CameraAnswer::Reply(command, {0}),
     false,
     0,
     1000,
     1000,
     {0xEE},
     {"SetIOTimeouts(0)"}},
    {"ReplyPayload126FillsTheBuffer",
     3,
     CameraAnswer::Reply(command, bytesUpTo(126)),
     false,
     0,
     0,
     0,
     withPayload({command, 126}, bytesUpTo(126)),
     {"Write(5)", "Read(2)", "Read(126)"}},
    {"ReplyPayload127Fails1600",
     3,
     raw(withPayload({command, 127}, bytesUpTo(127))),
     false,
     0,
     1600,
     1600,
     {command, 127},
     {"Write(5)", "Read(2)", "SetIOTimeouts(0)"}},
    {"ReplyPayload0Fails1800",
     3,
     raw({command, 0}),
     false,
     0,
     1800,
     1800,
     {command, 0},
     {"Write(5)", "Read(2)", "Read(0)", "SetIOTimeouts(0)"}},
    {"WrongEchoFails1500BeforeThePayload",
     3,
     raw({command + 1, 1, 0}),
     false,
     0,
     1500,
     1500,
     {command + 1, 1},
     {"Write(5)", "Read(2)", "SetIOTimeouts(0)"}},
    {"ShortHeader",
     3,
     raw({command}),
     false,
     0,
     1400,
     1400 + 1700,
     {command},
     {"Write(5)", "Read(2)", "SetIOTimeouts(0)"},
     true},
    {"ReplyLaterThanTheReadTimeout",
     3,
     CameraAnswer::Reply(command, {0}, 1e9), // never within the test, long past the 15000 ms time-out
     false,
     0,
     1400,
     1400 + 1700,
     {0xEE},
     {"Write(5)", "Read(2)", "SetIOTimeouts(0)"},
     true},
    {"ShortPayload",
     3,
     raw({command, 10, 1, 2, 3, 4, 5}),
     false,
     0,
     1900,
     1700 + 1700,
     {command, 10, 1, 2, 3, 4, 5},
     {"Write(5)", "Read(2)", "Read(10)", "SetIOTimeouts(0)"},
     true},
    {"ExtraBytesWithDrainAfterGive700WithTheReplyIntact",
     3,
     CameraAnswer::Reply(command, {7, 8, 9}).Then({0xAA, 0xBB}),
     true,
     0,
     700,
     700,
     {command, 3, 7, 8, 9},
     {"Write(5)", "Read(2)", "Read(3)", "GetReadWriteQueueStatus", "Read(2)", "GetReadWriteQueueStatus",
      "SetIOTimeouts(0)"}},
    {"ShortModeIsSetBeforeTheWriteAndRestoredAfterSuccess",
     3,
     CameraAnswer::Reply(command, {0}),
     false,
     1,
     0,
     0,
     {command, 1, 0},
     {"SetIOTimeouts(1)", "Write(5)", "Read(2)", "Read(1)", "SetIOTimeouts(0)"}},
    {"ExtendedModeIsRestoredAfterFailureToo",
     3,
     raw({command + 1, 1, 0}),
     false,
     2,
     1500,
     1500,
     {command + 1},
     {"SetIOTimeouts(2)", "Write(5)", "Read(2)", "SetIOTimeouts(0)"}},
};

INSTANTIATE_TEST_SUITE_P(Table, PacketTableTest,
                         ::testing::Combine(::testing::Values(Kind::Usb, Kind::Tcp),
                                            ::testing::ValuesIn(packetCases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) == Kind::Usb ? "Usb_" : "Tcp_") +
                                    std::get<1>(info.param).name;
                         });

class PacketBothTransportsTest : public ::testing::TestWithParam<Kind> {
protected:
    TemporaryHome home;
    KitTimeScale scale{0.01};
    QSI_PacketLayer layer;
    std::vector<uint8_t> reply = std::vector<uint8_t>(QSI_PacketLayer::PacketBufferSize, 0);
};

TEST_P(PacketBothTransportsTest, StaleBytesAreDrainedAndTheNextExchangeSucceeds) {
    auto rig = makeRig(GetParam());
    rig->Camera().On(command, answerWith(CameraAnswer::Reply(command, {0})));
    rig->SendUnasked({1, 2, 3});
    auto request = requestWith(2);
    EXPECT_EQ(layer.Exchange(rig->Transport(), request.data(), reply.data(), false, 0), 700);
    EXPECT_TRUE(rig->Camera().Requests().empty());
    EXPECT_EQ(layer.Exchange(rig->Transport(), request.data(), reply.data(), false, 0), 0);
    EXPECT_EQ(rig->Camera().Requests().size(), 1u);
}

TEST_P(PacketBothTransportsTest, ExtraBytesWithoutDrainAfterWaitForTheNextExchange) {
    auto rig = makeRig(GetParam());
    rig->Camera().On(command, answerWith(CameraAnswer::Reply(command, {5}).Then({0xAA, 0xBB})));
    auto request = requestWith(0);
    EXPECT_EQ(layer.Exchange(rig->Transport(), request.data(), reply.data(), false, 0), 0);
    EXPECT_EQ(reply[2], 5);
    EXPECT_EQ(layer.Exchange(rig->Transport(), request.data(), reply.data(), false, 0), 700);
    EXPECT_EQ(layer.Exchange(rig->Transport(), request.data(), reply.data(), false, 0), 0);
}

TEST_P(PacketBothTransportsTest, BlockReadsDeliverARawPixelStreamAfterItsCommand) {
    auto rig = makeRig(GetParam());
    const auto pixels = PixelPattern(3000);
    rig->Camera().On(0x44, answerWith(CameraAnswer::Reply(0x44, {0}).Then(pixels)));
    auto request = requestWith(0);
    request[0] = 0x44;
    ASSERT_EQ(layer.Exchange(rig->Transport(), request.data(), reply.data(), false, 0), 0);
    std::vector<uint8_t> image(pixels.size());
    int read = 0;
    EXPECT_EQ(layer.ReadBlock(rig->Transport(), image.data(), 2000, read), 0);
    EXPECT_EQ(read, 2000);
    EXPECT_EQ(layer.ReadBlock(rig->Transport(), image.data() + 2000, 4000, read), 0);
    EXPECT_EQ(image, pixels);
    EXPECT_EQ(layer.ReadBlock(rig->Transport(), image.data(), 0, read), 0);
    EXPECT_EQ(read, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, PacketBothTransportsTest, ::testing::Values(Kind::Usb, Kind::Tcp),
                         [](const auto &info) { return info.param == Kind::Usb ? "Usb" : "Tcp"; });

TEST(PacketTcpTest, ReplySplitIntoOneByteSegmentsReadsWhole) {
    TemporaryHome home;
    KitTimeScale scale(0.1);
    TcpRig rig;
    rig.Peer.SplitIntoBytes = true;
    rig.Peer.Camera.On(command, answerWith(CameraAnswer::Reply(command, bytesUpTo(40))));
    QSI_PacketLayer layer;
    auto request = requestWith(1);
    std::vector<uint8_t> reply(QSI_PacketLayer::PacketBufferSize, 0);
    EXPECT_EQ(layer.Exchange(rig.Tcp, request.data(), reply.data(), true, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 2, reply.begin() + 42), bytesUpTo(40));
}

TEST(PacketTcpTest, CameraThatNeverAnswersFailsTheHeaderReadAfterTheTimeout) {
    TemporaryHome home;
    KitTimeScale scale(0.01);
    KitLimitScale quick(0.01);
    TcpRig rig;
    rig.Peer.NeverAnswer = true;
    QSI_PacketLayer layer;
    auto request = requestWith(1);
    std::vector<uint8_t> reply(QSI_PacketLayer::PacketBufferSize, 0);
    const double start = LimitClockMs();
    EXPECT_EQ(layer.Exchange(rig.Tcp, request.data(), reply.data(), false, 0), 1400 + 1700);
    EXPECT_GE(LimitClockMs() - start, 15000.0);
}

struct UsbFaultCase {
    std::string name;
    std::function<void(EmulatedChip &)> arrange;
    int result;
    bool requestSent;
};

// Test names and failure messages show the case's name.
void PrintTo(const UsbFaultCase &c, std::ostream *out) {
    *out << c.name;
}

class PacketUsbFaultTest : public ::testing::TestWithParam<UsbFaultCase> {
protected:
    TemporaryHome home;
    KitTimeScale scale{0.01};
};

TEST_P(PacketUsbFaultTest, ExchangeFailsWithItsNumber) {
    UsbRig rig;
    rig.Chip->Camera.On(command, answerWith(CameraAnswer::Reply(command, {0})));
    GetParam().arrange(*rig.Chip);
    QSI_PacketLayer layer;
    auto request = requestWith(3);
    std::vector<uint8_t> reply(QSI_PacketLayer::PacketBufferSize, 0);
    EXPECT_EQ(layer.Exchange(rig.Usb, request.data(), reply.data(), false, 0), GetParam().result);
    EXPECT_EQ(rig.Emulator->CallsNamed("Write").empty(), !GetParam().requestSent);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PacketUsbFaultTest,
    ::testing::Values(
        UsbFaultCase{"FailingQueueQueryGives700", [](EmulatedChip &c) { c.QueueQueryStatus = 200; }, 700,
                     false},
        UsbFaultCase{"FailingQueueQueryWithLibraryStatus", [](EmulatedChip &c) { c.QueueQueryStatus = 4; },
                     504, false},
        UsbFaultCase{"StuckWriteQueueGives800", [](EmulatedChip &c) { c.StuckWriteQueue = 5; }, 800, false},
        UsbFaultCase{"BytesInBothQueuesGive600",
                     [](EmulatedChip &c) {
                         c.StuckWriteQueue = 5;
                         c.Send({1});
                     },
                     600, false},
        UsbFaultCase{"FailedWriteAddsItsStatus", [](EmulatedChip &c) { c.WriteStatus = 4; }, 1104, true},
        UsbFaultCase{"NothingWrittenGives1200", [](EmulatedChip &c) { c.WriteLimit = 0; }, 1200, true},
        UsbFaultCase{"ShortWriteGives1300", [](EmulatedChip &c) { c.WriteLimit = 3; }, 1300, true},
        UsbFaultCase{"UnplugMidExchangeFailsTheReplyRead",
                     [](EmulatedChip &c) {
                         c.Camera.On(command, [&c](const std::vector<uint8_t> &) {
                             c.Plugged = false;
                             return CameraAnswer::Reply(command, {0});
                         });
                     },
                     1400 + FtdiStatus::IoError, true}),
    CaseName());

TEST(PacketUsbTest, UnpluggedCameraFailsEveryCallAndLeavesTheListing) {
    TemporaryHome home;
    UsbRig rig;
    rig.Chip->Plugged = false;
    QSI_PacketLayer layer;
    auto request = requestWith(0);
    std::vector<uint8_t> reply(QSI_PacketLayer::PacketBufferSize, 0);
    EXPECT_EQ(layer.Exchange(rig.Usb, request.data(), reply.data(), false, 0), 500 + FtdiStatus::IoError);
    std::vector<CameraID> cameras;
    rig.Usb.ListDevices(cameras);
    EXPECT_TRUE(cameras.empty());
}

// A camera that answers far too late: an interrupt from another thread cuts the header read
// under way long before its 15 s time-out; while the waits stay cut no request goes out; once
// they work again, the late reply that has arrived meanwhile is purged, so the next exchange gets
// its own reply instead of failing on stale bytes.
TEST(PacketUsbTest, InterruptCutsTheReadUnderWayAndTheNextExchangeStartsOnAPurgedPipe) {
    TemporaryHome home;
    // The read's own 15 s time-out stays at real time and the reply never comes by itself, so the
    // cut a tenth of a device second after the request comes first on any machine that is not
    // hung; the late reply is made to arrive when the test needs it in.
    KitTimeScale scale(0.01);
    UsbRig rig;
    constexpr double lateMs = 1e9;
    std::atomic<int> requests{0};
    std::thread cutter;
    rig.Chip->Camera.On(command, [&](const std::vector<uint8_t> &) {
        const int n = ++requests;
        if (n == 1) // the request is out and its reply comes late: cut the wait for it
            cutter = std::thread([&] {
                QSIPlatform::SleepMs(100);
                rig.Emulator->Interrupt();
            });
        return CameraAnswer::Reply(command, {0x11, 0}, n == 1 ? lateMs : 0);
    });
    QSI_PacketLayer layer;
    auto request = requestWith(0);
    std::vector<uint8_t> reply(QSI_PacketLayer::PacketBufferSize, 0);

    const double start = LimitClockMs();
    EXPECT_EQ(layer.Exchange(rig.Usb, request.data(), reply.data(), false, 0), 1400 + FtdiStatus::IoError);
    EXPECT_LT(LimitClockMs() - start, rig.Usb.StandardReadTimeout); // the cut ended it, not the time-out
    if (cutter.joinable())
        cutter.join();

    const size_t writes = rig.Emulator->CallsNamed("Write").size();
    EXPECT_EQ(layer.Exchange(rig.Usb, request.data(), reply.data(), false, 0), QSIPacketError::Interrupted);
    EXPECT_EQ(rig.Emulator->CallsNamed("Write").size(), writes);

    rig.Emulator->Resume();
    rig.Chip->ArriveNow(); // the late reply is in
    EXPECT_EQ(layer.Exchange(rig.Usb, request.data(), reply.data(), false, 0), 0);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(reply[2], 0x11);
}

TEST(PacketUsbTest, DrainAgainstAnEndlessSenderEndsAfterItsRounds) {
    TemporaryHome home;
    KitTimeScale scale(0.001);
    UsbRig rig;
    rig.Chip->EndlessSender = true;
    QSI_PacketLayer layer;
    const double start = QSIPlatform::DeviceNowMs();
    EXPECT_EQ(layer.DrainReadQueue(rig.Usb), 700);
    EXPECT_EQ(rig.Emulator->CallsNamed("GetStatus").size(), size_t{QSI_PacketLayer::MaxDrainRounds} + 1);
    EXPECT_GE(QSIPlatform::DeviceNowMs() - start, QSI_PacketLayer::MaxDrainRounds * 100.0);
}

TEST(PacketUsbTest, StalledBlockReadEndsWith2400) {
    TemporaryHome home;
    KitTimeScale scale(0.001);
    KitLimitScale quick(0.001); // the block's give-up is the subject
    UsbRig rig;
    rig.Chip->Send(PixelPattern(10)); // 20 of the 100 bytes asked for, then nothing
    QSI_PacketLayer layer;
    std::vector<uint8_t> image(100);
    int read = -1;
    EXPECT_EQ(layer.ReadBlock(rig.Usb, image.data(), 100, read), QSIPacketError::BlockStalled);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(rig.Emulator->CallsNamed("Read").size(), 2u);
}

// The read time-out (device milliseconds) in force at each Read of the block, from the recorded
// SetTimeouts calls, and the one in force after the block read.
struct BlockReadTimeouts {
    std::vector<long long> reads;
    long long after = -1;
};
BlockReadTimeouts blockReadTimeouts(const FtdiCameraEmulator &emulator, size_t first) {
    BlockReadTimeouts t;
    const std::vector<FtdiCall> calls = emulator.CallsSoFar();
    for (size_t i = first; i < calls.size(); ++i) {
        if (calls[i].name == "SetTimeouts")
            t.after = calls[i].args.at(1);
        else if (calls[i].name == "Read")
            t.reads.push_back(t.after);
    }
    return t;
}

// A block that stops short once it has begun (a frame a row short) is given up after two short
// read time-outs, not two standard ones (a device half-minute); one that has not begun gets the
// standard time-out once more. The standard pair is in force again afterwards. Read from the
// time-outs the transport set, not from the clock.
TEST(PacketUsbTest, ABlockThatStopsShortIsGivenUpAfterShortTimeouts) {
    TemporaryHome home;
    KitTimeScale scale(0.001);
    KitLimitScale quick(0.001); // the block's give-up is the subject
    UsbRig rig;
    const long long shortMs = rig.Usb.ShortReadTimeout, standardMs = rig.Usb.StandardReadTimeout;
    ASSERT_LT(shortMs, standardMs);
    QSI_PacketLayer layer;
    std::vector<uint8_t> image(100);
    int read = -1;

    size_t first = rig.Emulator->CallsSoFar().size();
    rig.Chip->Send(PixelPattern(10)); // 20 of the 100 bytes, then nothing
    EXPECT_EQ(layer.ReadBlock(rig.Usb, image.data(), 100, read), QSIPacketError::BlockStalled);
    EXPECT_EQ(layer.blockReceived, 20);
    BlockReadTimeouts t = blockReadTimeouts(*rig.Emulator, first);
    EXPECT_EQ(t.reads, (std::vector<long long>{shortMs, shortMs}));
    EXPECT_EQ(t.after, standardMs);

    // Nothing at all: the short wait, then one standard one.
    first = rig.Emulator->CallsSoFar().size();
    EXPECT_EQ(layer.ReadBlock(rig.Usb, image.data(), 100, read), QSIPacketError::BlockStalled);
    t = blockReadTimeouts(*rig.Emulator, first);
    EXPECT_EQ(t.reads, (std::vector<long long>{shortMs, standardMs}));
    EXPECT_EQ(t.after, standardMs);

    // A whole block is read as before.
    first = rig.Emulator->CallsSoFar().size();
    rig.Chip->Send(PixelPattern(50));
    EXPECT_EQ(layer.ReadBlock(rig.Usb, image.data(), 100, read), 0);
    EXPECT_EQ(read, 100);
    EXPECT_EQ(blockReadTimeouts(*rig.Emulator, first).after, standardMs);
}

TEST(PacketUsbTest, BlockReadOfAnUnpluggedCameraAddsTheStatus) {
    TemporaryHome home;
    UsbRig rig;
    rig.Chip->Plugged = false;
    QSI_PacketLayer layer;
    uint8_t byte = 0;
    int read = 0;
    EXPECT_EQ(layer.ReadBlock(rig.Usb, &byte, 1, read), 2200 + FtdiStatus::IoError);
}

} // namespace
