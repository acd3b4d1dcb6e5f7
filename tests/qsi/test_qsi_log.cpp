// The kit's log: switch files, the shape of a line, hex dumps, and the packet layer's lines.

#include "QBTestSupport.h"
#include "QSILog.h"
#include "QSITransportRigs.h"
#include "QSI_PacketLayer.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace {

// Each test gets a fresh temporary home, and the log file is read back from it, so no test sees
// another test's lines.
class QSILogTest : public ::testing::Test {
protected:
    std::string logText() const { return ReadWholeFile(home.File("QSIINTERFACELOG.TXT")); }
    // Cuts each line after its first ":T:", so it fits only logs made with the tag "T"; a line
    // ending ":T:level 1" gives "level 1".
    std::vector<std::string> messages() const {
        // what follows "<tag>:" on each line
        std::vector<std::string> found;
        std::istringstream in(logText());
        for (std::string line; std::getline(in, line);)
            found.push_back(line.substr(line.find(":T:") + 3));
        return found;
    }
    TemporaryHome home;
};

// One switch-file setup: what ".LOGTEST" holds, the enabled and open state expected after
// ReadSwitch, and the messages expected from logging at levels 1, 2, 3 and 6.
struct SwitchCase {
    std::string name;
    std::optional<std::string> contents; // none: no switch file
    bool enabled;
    bool fileOpen;
    std::vector<std::string> written; // of lines logged at levels 1, 2, 3 and 6
};

// Test names and failure messages show the case's name.
void PrintTo(const SwitchCase &c, std::ostream *out) {
    *out << c.name;
}

class QSILogSwitchTest : public QSILogTest, public ::testing::WithParamInterface<SwitchCase> {};

// The switch's number is the level, and a call is written only when its level is at or below it:
// "2\n" lets through levels 1 and 2, "6" all four, while "0" and "verbose" leave the log off with
// no file open.
TEST_P(QSILogSwitchTest, LevelDecidesWhichLinesAreWritten) {
    const SwitchCase &c = GetParam();
    if (c.contents)
        WriteWholeFile(home.File(".LOGTEST"), *c.contents);
    // The arguments are the log file's name, the switch name looked up as ".LOGTEST" in the home,
    // and the tag each line carries.
    QSILog log("QSIINTERFACELOG.TXT", "LOGTEST", "T");
    log.ReadSwitch();
    EXPECT_EQ(log.IsEnabled(), c.enabled);
    EXPECT_EQ(log.IsOpen(), c.fileOpen);
    for (int level : {1, 2, 3, 6})
        log.Log(level, "level %d", level);
    log.Close();
    EXPECT_EQ(messages(), c.written);
}

// CaseName() names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Switches, QSILogSwitchTest,
    ::testing::Values(SwitchCase{"Two", "2\n", true, true, {"level 1", "level 2"}},
                      SwitchCase{"One", "1", true, true, {"level 1"}},
                      SwitchCase{"Six", "6", true, true, {"level 1", "level 2", "level 3", "level 6"}},
                      SwitchCase{"Zero", "0", false, false, {}},
                      SwitchCase{"NoNumber", "verbose", false, false, {}},
                      SwitchCase{"Missing", std::nullopt, false, false, {}}),
    CaseName());

// With the switch gone, the log turns off but keeps level 3 and its open file; only a switch of
// "0" closes the file and sets the level to 0.
TEST_F(QSILogTest, ZeroClosesAnOpenFileAndAMissingSwitchKeepsTheLevel) {
    WriteWholeFile(home.File(".LOGTEST"), "3");
    QSILog log("QSIINTERFACELOG.TXT", "LOGTEST", "T");
    log.ReadSwitch();
    ASSERT_TRUE(log.IsOpen());
    std::filesystem::remove(home.File(".LOGTEST"));
    log.ReadSwitch();
    EXPECT_FALSE(log.IsEnabled());
    EXPECT_EQ(log.GetLevel(), 3);
    EXPECT_TRUE(log.IsOpen()); // a missing switch leaves an open file open
    WriteWholeFile(home.File(".LOGTEST"), "0");
    log.ReadSwitch();
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(log.GetLevel(), 0);
}

// Each line is the UTC time, then "delta usec:" with a twelve-digit zero-padded delta, the process
// id after "Thread:", the tag between colons, then the message. %n records where the message
// starts, and sscanf counts only the eight converted fields.
TEST_F(QSILogTest, LineCarriesUtcTimeDeltaProcessAndTag) {
    WriteWholeFile(home.File(".LOGTEST"), "2");
    QSILog log("QSIINTERFACELOG.TXT", "LOGTEST", "USB");
    log.ReadSwitch();
    log.Log(2, "Read buffer size: %d bytes", 2);
    log.Log(2, "second");
    std::istringstream in(logText());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    for (size_t i = 0; i < lines.size(); ++i) {
        int year, month, day, hour, minute, second, consumed = 0;
        long long delta = -1;
        unsigned process = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(),
                              "%4d-%2d-%2dT%2d:%2d:%2d.000: delta usec: %12lld: Thread: %8u :USB:%n", &year,
                              &month, &day, &hour, &minute, &second, &delta, &process, &consumed),
                  8)
            << lines[i];
        EXPECT_EQ(lines[i].find("delta usec: "), 25u); // "YYYY-MM-DDThh:mm:ss.000: " before it
        // 37 is the 25 time characters plus "delta usec: "; the next 14 are the zero-padded delta
        // and ": ", so a delta of 1234 gives "000000001234: ".
        EXPECT_EQ(lines[i].substr(37, 14), "000000000000"s.substr(0, 12 - std::to_string(delta).size()) +
                                               std::to_string(delta) + ": ");
        EXPECT_EQ(process, static_cast<unsigned>(getpid()));
        EXPECT_GE(delta, 0);
        EXPECT_EQ(lines[i].substr(static_cast<size_t>(consumed)),
                  i == 0 ? "Read buffer size: 2 bytes" : "second");
    }
}

// Bytes go out as lower-case hex, each followed by a space, sixteen per line: 20 bytes from 0xA0
// give one full line and a line of four.
TEST_F(QSILogTest, DumpsSixteenLowerCaseBytesPerLine) {
    WriteWholeFile(home.File(".LOGTEST"), "2");
    QSILog log("QSIINTERFACELOG.TXT", "LOGTEST", "T");
    log.ReadSwitch();
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i + 0xA0);
    log.HexDump(2, bytes.data(), 20, 20, 256);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af ", "b0 b1 b2 b3 "}));
    // A third argument of 0 writes nothing, and a 300 with a 256 in the fourth writes 256 bytes as
    // 16 lines; a level-3 dump under switch 2 writes nothing.
    log.HexDump(2, bytes.data(), 300, 0, 256);
    EXPECT_EQ(messages().size(), 2u);
    log.HexDump(2, bytes.data(), 300, 300, 256);
    EXPECT_EQ(messages().size(), 2u + 16u);
    log.HexDump(3, bytes.data(), 300, 300, 256);
    EXPECT_EQ(messages().size(), 2u + 16u);
}

// The home path grows by 200-character folders until the log file's path would exceed
// MaxPathLength. The switch file is present, so only the path's length keeps the log off and the
// file uncreated.
TEST_F(QSILogTest, HomePathBeyondTheLimitLeavesTheLogDisabled) {
    std::string folder = home.Path();
    while (folder.size() + std::string("/QSIINTERFACELOG.TXT").size() <= QSIPlatform::MaxPathLength)
        folder += "/" + std::string(200, 'l');
    std::filesystem::create_directories(folder);
    WriteWholeFile(folder + "/.LOGTEST", "2");
    QSIPlatform::SetHomeOverride(folder);
    QSILog log("QSIINTERFACELOG.TXT", "LOGTEST", "T");
    log.ReadSwitch();
    log.Log(1, "nothing");
    EXPECT_FALSE(log.IsEnabled());
    EXPECT_FALSE(std::filesystem::exists(folder + "/QSIINTERFACELOG.TXT"));
}

// Both layers read ".LOGUSBTOFILE" and write to the same file, tagged PACKET and USB. The packet
// layer's switch is read before the exchange, but the transport's only at its Close, so the
// exchange's USB write is absent while the listing after the close is logged.
TEST_F(QSILogTest, PacketLayerAndUsbTransportLogOnceTheirSwitchIsRead) {
    WriteWholeFile(home.File(".LOGUSBTOFILE"), "2");
    KitTimeScale scale(0.01);
    UsbRig rig;
    // The camera answers 0x41 with the single payload byte 9, so the logged reply is "41 01 09".
    rig.Chip->Camera.On(0x41, [](const std::vector<uint8_t> &) { return CameraAnswer::Reply(0x41, {9}); });
    QSI_PacketLayer layer;
    layer.ReadLogSwitch();
    // Command 0x41 with a one-byte payload 0x77: three bytes in all.
    uint8_t request[QSI_PacketLayer::PacketBufferSize] = {0x41, 1, 0x77};
    uint8_t reply[QSI_PacketLayer::PacketBufferSize] = {};
    ASSERT_EQ(layer.Exchange(rig.Usb, request, reply, false, 0), 0);
    rig.Usb.Close(); // the USB transport reads its switch here
    std::vector<CameraID> cameras;
    rig.Usb.ListDevices(cameras);
    const std::string text = logText();
    for (const char *expected :
         {":PACKET:***Send Request Packet*** 3 bytes total length. Packet Data Follows:\n",
          ":PACKET:41 01 77 \n",
          ":PACKET:***Read Request Packet Response*** 3 bytes total length. Packet Data Follows:\n",
          ":PACKET:41 01 09 \n", ":USB:List All Devices Started\n",
          ":USB:USB ListDevices GetDeviceInfoList found QSI device at index: 0, Serial Number: Q1A, "
          "Description: QSI "
          "683 A\n",
          ":USB:List All Devices done 0\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    EXPECT_EQ(text.find(":USB:Write 3 bytes"), std::string::npos); // before the close the USB log was off
}

} // namespace
