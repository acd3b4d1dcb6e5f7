// The command layer's pass-through operations (raw transport calls, image blocks, hot pixels,
// EEPROM bytes, version texts) and what happens when the camera goes away or answers late.

#include "QSIException.h"
#include "QSIInterfaceRig.h"

#include <chrono>
#include <thread>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests the pass-through side of the QSI_Interface command layer against the rig's emulated
// camera: raw writes and reads with their queue counts and time-outs, image blocks read with
// ReadImage, overscan after GetAutoZero, hot-pixel remapping, EEPROM bytes and version texts. The
// later tests pull the camera away in mid-command or mid-stream, or hold a reply back, and check
// which QSIPacketError range each call returns and that later calls fail without hanging. The
// fixture gives each test a new rig, and most tests start from rig.Connected(). The last suite
// checks the exact text of command log lines.
class PassThrough : public ::testing::Test {
protected:
    QSIInterfaceRig rig;

    // Starts a 1 x 1 exposure of that sub-frame and asks for the image.
    QSI_Interface &exposedAndTransferring(int columns, int rows) {
        QSI_Interface &qsi = rig.Connected();
        ExposureSettings e;
        e.ColumnsToRead = columns;
        e.RowsToRead = rows;
        // EXPECT rather than ASSERT here, since gtest's ASSERT macros need a void function and
        // this helper returns the interface.
        EXPECT_EQ(qsi.StartExposure(e), 0);
        EXPECT_EQ(qsi.TransferImage(), 0);
        return qsi;
    }

    // Waits, with a bound, until the camera's bytes have arrived.
    void waitForBytes() {
        // The wait is capped at kHangMs, so a reply that never comes ends the loop instead of
        // hanging the test; it returns as soon as Waiting() is non-zero.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
        while (rig.Chip->Waiting() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
};

TEST_F(PassThrough, RawCallsReachTheTransport) {
    QSI_Interface &qsi = rig.Connected();
    // Level 2 is switched on and then reread by the log, so the "QSIWrite finished" line checked
    // at the end gets written.
    rig.SwitchLogOn(2);
    qsi.InterfaceLog->ReadSwitch();
    const uint8_t request[] = {0x50, 0x00};
    int written = 0;
    EXPECT_EQ(qsi.QSIWrite(request, 2, written), 0);
    EXPECT_EQ(written, 2);
    // The reply arrives apart from the write, so without this wait the available count could still
    // be 0.
    waitForBytes();
    int available = 0;
    EXPECT_EQ(qsi.QSIReadDataAvailable(available), 0);
    EXPECT_EQ(available, 4);
    uint8_t reply[4] = {};
    int read = 0;
    EXPECT_EQ(qsi.QSIRead(reply, 4, read), 0);
    EXPECT_EQ(read, 4);
    // The emulator's reply to request 0x50 is four bytes and starts with the same 0x50.
    EXPECT_THAT(reply, ElementsAre(0x50, 2, 0x01, 0));

    // The pending count comes straight from the stuck write queue set here, so 7 in gives 7 out.
    rig.Chip->StuckWriteQueue = 7;
    int pending = 0;
    EXPECT_EQ(qsi.QSIWriteDataPending(pending), 0);
    EXPECT_EQ(pending, 7);

    // Only the time-outs recorded after this index are compared, which leaves out any set while
    // connecting.
    const size_t firstCall = rig.Emulator->Calls.size();
    EXPECT_EQ(qsi.QSIReadTimeout(500), 0);
    EXPECT_EQ(qsi.QSIWriteTimeout(2500), 0);
    // The emulator is expected to see two read time-outs of 1000 each, not the 500 that was asked
    // for, while the write time-out reaches it unchanged as 2500.
    EXPECT_EQ(rig.ReadTimeoutsSince(firstCall), (std::vector<long long>{1000, 1000}));
    EXPECT_EQ(rig.Emulator->WriteTimeout, 2500u);
    EXPECT_EQ(qsi.InterfaceStatus, 0);
    // The error code is written after 31 spaces of padding, so the expected text must match that
    // width exactly.
    EXPECT_THAT(rig.Log(), HasSubstr(":INT:QSIWrite finished. Error Code: " + std::string(31, ' ') + "0\n"));
}

TEST_F(PassThrough, ReadImageDeliversTheStreamInBlocks) {
    QSI_Interface &qsi = exposedAndTransferring(40, 25);
    std::vector<uint16_t> image(40 * 25);
    // One block is 5 rows of 40 pixels at 2 bytes each: 40 * 2 * 5 = 400 bytes, and five blocks
    // cover all 25 rows.
    const int blockBytes = 40 * 2 * 5;
    for (int block = 0; block < 5; ++block) {
        int read = 0;
        // Each block lands 200 pixels further on (5 rows * 40 columns), so the blocks join into
        // one image in stream order.
        EXPECT_EQ(qsi.ReadImage(image.data() + block * 200, blockBytes, read), 0);
        EXPECT_EQ(read, blockBytes);
    }
    // ASSERT stops at the first wrong pixel instead of flooding the output with up to 1000
    // failures.
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(image[static_cast<size_t>(y * 40 + x)], ImagePixel(x, y)) << x << "," << y;
    int read = -1;
    // A zero-byte read still succeeds and sets read to 0; it starts at -1 so the test can see that
    // it was written.
    EXPECT_EQ(qsi.ReadImage(image.data(), 0, read), 0);
    EXPECT_EQ(read, 0);
}

TEST_F(PassThrough, OverscanFollowsGetAutoZero) {
    QSI_Interface &qsi = rig.Connected();
    // GetAutoZero reports the pixel count, and the overscan values then follow on the image
    // stream: 3 pixels means 6 bytes read.
    rig.Camera.Record.Overscan = {1001, 1002, 1003};
    AutoZeroData data;
    ASSERT_EQ(qsi.GetAutoZero(data), 0);
    std::vector<uint16_t> overscan(data.ZeroPixelCount);
    int read = 0;
    EXPECT_EQ(qsi.ReadImage(overscan.data(), data.ZeroPixelCount * 2, read), 0);
    EXPECT_THAT(overscan, ElementsAre(1001, 1002, 1003));
}

TEST_F(PassThrough, HotPixelRemapReplacesMappedPixels) {
    QSI_Interface &qsi = exposedAndTransferring(16, 8);
    std::vector<uint16_t> image(16 * 8);
    int read = 0;
    ASSERT_EQ(qsi.ReadImage(image.data(), 16 * 8 * 2, read), 0);
    // The map is set by hand after the image is read, so remapping only touches the buffer already
    // filled.
    qsi.HotPixels.Enable = true;
    // Pixel (3, 2) falls inside the 16 x 8 frame; (5000, 1) lies far beyond it and must leave the
    // image untouched.
    qsi.HotPixels.Pixels = {{3, 2}, {5000, 1}};
    ExposureSettings e;
    e.ColumnsToRead = 16;
    e.RowsToRead = 8;
    // With no offsets set, pixel (3, 2) sits at element 2 * 16 + 3 = 35 and gets the value 1000;
    // its right-hand neighbour keeps the camera's value.
    qsi.HotPixelRemap(image.data(), 0, qsi.CachedDetails, 1000, e);
    EXPECT_EQ(image[2 * 16 + 3], 1000);
    EXPECT_EQ(image[2 * 16 + 4], ImagePixel(4, 2));
}

TEST_F(PassThrough, ReadEepromByteGives255ForARejectedAddress) {
    QSI_Interface &qsi = rig.Connected();
    // Address 568 holds 4 in the emulated EEPROM; an address the camera refuses comes back as 255,
    // not as an error.
    EXPECT_EQ(qsi.ReadEepromByte(568), 4);
    EXPECT_EQ(qsi.ReadEepromByte(0x7FFF), 255);
}

TEST_F(PassThrough, VersionTextsAreReadByteByByte) {
    QSI_Interface &qsi = rig.Connected();
    // Both buffers are filled with 'x' first, so EXPECT_STREQ can only pass if a terminator was
    // written after the eight characters.
    char hardware[9], firmware[9];
    std::fill(std::begin(hardware), std::end(hardware), 'x');
    std::fill(std::begin(firmware), std::end(firmware), 'x');
    EXPECT_EQ(qsi.GetVersionInfo(hardware, firmware), 0);
    EXPECT_STREQ(hardware, "01.02.03");
    EXPECT_STREQ(firmware, "06.01.08");
}

TEST_F(PassThrough, AnUnreadableVersionByteThrowsAndLeavesTerminatedTexts) {
    // With byte 27 gone the read of that address fails partway through the hardware text, before
    // any firmware byte is read.
    rig.Camera.Record.Eeprom.erase(27);
    QSI_Interface &qsi = rig.Connected();
    char hardware[9], firmware[9];
    std::fill(std::begin(hardware), std::end(hardware), 'x');
    std::fill(std::begin(firmware), std::end(firmware), 'x');
    // Counting requests from here shows how far the byte-by-byte reads got before the throw: four
    // requests, the last one for address 27.
    const size_t before = rig.RequestCount();
    try {
        qsi.GetVersionInfo(hardware, firmware);
        FAIL() << "no exception";
    } catch (const QSIException &e) {
        EXPECT_STREQ(e.what(), "EEPROM Read Failed");
        EXPECT_EQ(e.Code(), 0x80040416);
    }
    // Both texts stay terminated after the throw: hardware holds the part read so far and firmware
    // stays empty.
    EXPECT_STREQ(hardware, "01.");
    EXPECT_STREQ(firmware, "");
    const auto requests = rig.RequestsSince(before);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests.back(), Request(0x60, {0, 27}));
}

TEST_F(PassThrough, UnplugInTheMiddleOfACommandFailsLaterCommandsWithoutHanging) {
    QSI_Interface &qsi = rig.Connected();
    // The fault unplugs the camera while command 0x47, the one GetTemperature sends, is in
    // progress.
    rig.Camera.Faults[0x47].unplug = true;
    int cooler = 0;
    double ccd = 0, body = 0;
    uint16_t power = 0;
    const int result = qsi.GetTemperature(cooler, ccd, body, power);
    // The failure must fall in the range from QueueQuery up to, but not including, BlockRead.
    EXPECT_GE(result, QSIPacketError::QueueQuery);
    EXPECT_LT(result, QSIPacketError::BlockRead);
    uint8_t mode = 0;
    EXPECT_GE(qsi.GetAltMode1(mode), QSIPacketError::QueueQuery);
    int state = 0;
    bool shutter = false, wheel = false;
    // Once the camera is gone, GetDeviceState fails and reports the state as -1.
    EXPECT_NE(qsi.GetDeviceState(state, shutter, wheel), 0);
    EXPECT_EQ(state, -1);
}

TEST_F(PassThrough, UnplugInTheMiddleOfAnImageStream) {
    QSI_Interface &qsi = exposedAndTransferring(64, 64);
    std::vector<uint16_t> image(64 * 64);
    int read = 0;
    ASSERT_EQ(qsi.ReadImage(image.data(), 64 * 2 * 8, read), 0);
    // After the first 8 rows are read the camera is marked unplugged, so the next 8-row block is
    // read from a camera that is gone.
    rig.Chip->Plugged = false;
    const int result = qsi.ReadImage(image.data() + 64 * 8, 64 * 2 * 8, read);
    // An unplug during a block read gives a code strictly between BlockRead and BlockOverrun.
    EXPECT_GT(result, QSIPacketError::BlockRead);
    EXPECT_LT(result, QSIPacketError::BlockOverrun);
    uint8_t mode = 0;
    EXPECT_GE(qsi.GetAltMode1(mode), QSIPacketError::QueueQuery);
}

TEST_F(PassThrough, AReplyLaterThanTheTimeoutFailsAndIsDroppedAsStale) {
    // The read's time-out is the subject. The emulator counts only what arrived by it in device
    // time, however late the reading thread runs, so a reply due 5 s after it is never in time.
    KitLimitScale quick{0.01};
    QSI_Interface &qsi = rig.Connected();
    // The first reply to command 0x50 is held back by 20000 ms; with remaining set to 1, only that
    // one reply is delayed.
    rig.Camera.Faults[0x50].delayMs = 20000;
    rig.Camera.Faults[0x50].remaining = 1;
    uint8_t mode = 0x77;
    // The late reply fails the header read and mode is left at its starting 0x77.
    EXPECT_EQ(qsi.GetAltMode1(mode), QSIPacketError::HeaderRead);
    EXPECT_EQ(mode, 0x77);
    waitForBytes();
    int position = 0;
    // The late reply has arrived by now, so the next command finds it first and reports StaleRead
    // instead of taking it as its own answer.
    EXPECT_EQ(qsi.GetFilterPosition(position), QSIPacketError::StaleRead);
    // With the stale bytes dropped, the same command works again and returns mode 1.
    EXPECT_EQ(qsi.GetAltMode1(mode), 0);
    EXPECT_EQ(mode, 1);
}

} // namespace

namespace {

// Checks the exact text of several log lines at level 3, since their form, including spaces and
// line ends, is what the test pins down.
TEST(CommandLog, LinesKeepTheirExactFormats) {
    QSIInterfaceRig rig;
    QSI_Interface &qsi = rig.Connected();
    rig.SwitchLogOn(3);
    qsi.InterfaceLog->ReadSwitch();
    // The raw reply replaces what the camera sends to 0x47, so each GetTemperature attempt fails
    // and the retry lines count down from 2 to 0 before "failed".
    rig.Camera.Faults[0x47].raw = std::vector<uint8_t>{0x99, 0};
    int cooler = 0;
    double ccd = 0, body = 0;
    uint16_t power = 0;
    qsi.GetTemperature(cooler, ccd, body, power);
    // A status of 5 on command 0x59 makes StartExposureEx fail with code 5, written after the same
    // 31-space padding as the QSIWrite line.
    rig.Camera.Faults[0x59].status = 5;
    qsi.StartExposureEx(ExposureSettings{});
    uint8_t mode = 0;
    qsi.GetAltMode1(mode);
    const std::string log = rig.Log();
    EXPECT_THAT(log, HasSubstr(":INT:GetTemperature Send/Rec Packet Error 5dc, retries left: 2\n"));
    EXPECT_THAT(log, HasSubstr(":INT:GetTemperature Send/Rec Packet Error 5dc, retries left: 0\n"));
    EXPECT_THAT(log, HasSubstr(":INT:GetTemperature Send/Rec Packet Error 5dc, failed\n"));
    EXPECT_THAT(log, HasSubstr(":INT:Checking for Automatic Gain Selection\n"));
    EXPECT_THAT(log, HasSubstr(":INT:StartExposureEx started. Duration: 0, DurationUSec: 0.\n"));
    EXPECT_THAT(log, HasSubstr(":INT:StartExposureEx Light = true.\n"));
    EXPECT_THAT(log, HasSubstr(":INT:Ext Trigger Input Mode: 0\n"));
    EXPECT_THAT(log, HasSubstr(":INT:StartExposureEx failed. Error Code: " + std::string(31, ' ') + "5\n"));
    EXPECT_THAT(log, HasSubstr(":INT:GetAltMode1 completed ok. Altmode1: 1 \n"));
}

} // namespace
