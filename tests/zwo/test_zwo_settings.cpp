// The settings file "ASIconfig.xml" under a private HOME.

#include "ZwoTestSupport.h"

#include <tinyxml.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

// A missing or unreadable file gives an empty string, because nothing can be read out of a stream
// that failed to open.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text) {
    // The private HOME starts without the .config folders, so they are created before a
    // hand-written file is put in place.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

int modeOf(const std::string &path) {
    // The struct is zeroed first, so a path that stat cannot reach reports mode 0 and the
    // permission checks fail instead of reading garbage.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// The value elements under software/<model>.
TiXmlElement *modelElement(TiXmlDocument &doc, const char *model) {
    TiXmlElement *software = doc.FirstChildElement("software");
    return software ? software->FirstChildElement(model) : nullptr;
}

std::string valueText(const std::string &file, const char *model, const char *name) {
    TiXmlDocument doc(file.c_str());
    // "<unreadable>" keeps a file that fails to parse apart from an element that is missing or
    // empty, which both give "".
    if (!doc.LoadFile())
        return "<unreadable>";
    TiXmlElement *m = modelElement(doc, model);
    TiXmlElement *v = m ? m->FirstChildElement(name) : nullptr;
    return v && v->GetText() ? v->GetText() : "";
}

std::string hex32(int32_t v) {
    char text[9];
    auto u = static_cast<uint32_t>(v);
    // Bytes are printed lowest first, so 1000 (0x3E8) becomes "e8030000" and -4 becomes
    // "fcffffff", matching how the settings file stores a 4-byte value.
    snprintf(text, sizeof text, "%02x%02x%02x%02x", u & 0xFF, u >> 8 & 0xFF, u >> 16 & 0xFF, u >> 24);
    return text;
}

std::string settingsFile(const char *model, const std::string &values) {
    // The values are wrapped in one software/<model> element after an XML declaration, the same
    // layout the first-save test finds in a file the camera wrote.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<software><") + model + ">" + values +
           "</" + model + "></software>\n";
}

} // namespace

TEST_F(ZwoKitTest, FirstSaveCreatesPrivateFolderAndFileWith35Values) {
    TestCamera camera;
    // The fixture's HOME is fresh, so this save has to create both the folder and the file.
    EXPECT_FALSE(std::filesystem::exists(configFile()));
    camera.lExpTimeUs = 1000;
    camera.SaveSetting();
    ASSERT_TRUE(std::filesystem::exists(configFile()));
    EXPECT_EQ(modeOf(home + "/.config/ZWO"), 0700);
    EXPECT_EQ(modeOf(configFile()), 0600);
    TiXmlDocument doc(configFile().c_str());
    ASSERT_TRUE(doc.LoadFile());
    ASSERT_TRUE(doc.FirstChild()->ToDeclaration());
    TiXmlElement *model = modelElement(doc, "ASI290MC");
    ASSERT_NE(model, nullptr);
    int count = 0;
    for (TiXmlElement *e = model->FirstChildElement(); e; e = e->NextSiblingElement())
        ++count;
    EXPECT_EQ(count, 34) << "35 values less the empty dark-frame path";
    // 1000 µs is stored as its four bytes, lowest first.
    EXPECT_EQ(valueText(configFile(), "ASI290MC", "Exposure"), "e8030000");
    // The type attribute here is 3, the same as the one-byte entries that later tests write by
    // hand.
    EXPECT_EQ(std::string(model->FirstChildElement("FlipRow")->Attribute("type")), "3");
}

TEST_F(ZwoKitTest, SettingsRoundTripPerModel) {
    {
        TestCamera camera;
        camera.iGain = 222;
        camera.iWBRed = 61;
        camera.bFlipColumn = true;
        camera.iAutoExpMaxSec = 12;
        camera.SaveSetting();
        TestCoolCamera cooled(true);
        cooled.iGain = 33;
        cooled.iTargetTemp = -15;
        cooled.SaveSetting();
    }
    TestCamera camera;
    EXPECT_EQ(camera.iGain, 222);
    EXPECT_EQ(camera.iWBRed, 61);
    EXPECT_TRUE(camera.bFlipColumn);
    EXPECT_EQ(camera.iAutoExpMaxSec, 12);
    TestCoolCamera cooled(true);
    EXPECT_EQ(cooled.iGain, 33) << "each model keeps its own element";
    EXPECT_EQ(cooled.iTargetTemp, -15);
}

TEST_F(ZwoKitTest, StoredValuesAreCappedAndLimitedOnLoad) {
    // Each stored value is out of range: exposure above its load cap, gain above 300, AutoExpMax
    // above 60 and a negative WB_Red; the expectations show each one pulled back to a limit.
    writeFile(configFile(),
              settingsFile("ASI290MC", "<Exposure type=\"4\">" + hex32(30000000) +
                                           "</Exposure><Gain type=\"4\">" + hex32(5000) +
                                           "</Gain><AutoExpMax type=\"4\">" + hex32(100000) +
                                           "</AutoExpMax><WB_Red type=\"4\">" + hex32(-4) + "</WB_Red>"));
    TestCamera camera;
    EXPECT_EQ(camera.lExpTimeUs, 100000u) << "a stored 30 s loads as 0.1 s";
    EXPECT_EQ(camera.iGain, 300);
    EXPECT_EQ(camera.iAutoExpMaxSec, 60);
    EXPECT_EQ(camera.iWBRed, 1);
}

TEST_F(ZwoKitTest, HandEditedFilesLoseNothingElse) {
    // Each bad entry is skipped on its own, and the well-formed entries after it still load.
    writeFile(configFile(),
              settingsFile("ASI290MC", "<Gain type=\"4\">0a000000ffffffff</Gain>" // too long for its field
                                       "<Gamma>3c000000</Gamma>"                  // no type
                                       "<Brightness type=\"4\">0a5z0000</Brightness>" // bad pair reads 0
                                       "<FlipRow type=\"3\">07</FlipRow>"             // any non-zero byte
                                       "<BMPPATH type=\"3\">" +
                                           std::string(600, '4') + "1</BMPPATH>"));
    TestCamera camera;
    EXPECT_EQ(camera.iGain, 100) << "the constructor's value stays";
    // Gamma has no type attribute, so the constructor's 50 stays.
    EXPECT_EQ(camera.iGamma, 50);
    EXPECT_EQ(camera.iBrightness, 10);
    EXPECT_TRUE(camera.bFlipRow);
    // The path has 601 hex digits: 300 whole pairs and a trailing half pair, and 300 characters
    // come back.
    EXPECT_EQ(camera.darkPath(), std::string(300, 'D')) << "a long path is held whole";
}

TEST_F(ZwoKitTest, BandwidthIsSavedUnderTheHostsKey) {
    // The stored USB2 percentage must survive a save from a USB3 host.
    writeFile(configFile(), settingsFile("ASI290MC", "<FPSPercentageUSB2 type=\"4\">" + hex32(55) +
                                                         "</FPSPercentageUSB2>"));
    auto &device = emulator.plug(kTestPid, 1, {1});
    // With the emulated host reporting USB3, the save writes the bandwidth under the USB3 key
    // only.
    emulator.with(device, [](auto &d) { d.usb3Host = 1; });
    auto camera = openDirect(device);
    camera->iBandwidthPerc = 90;
    camera->SaveSetting();
    EXPECT_EQ(valueText(configFile(), "ASI290MC", "FPSPercentageUSB3"), hex32(90));
    EXPECT_EQ(valueText(configFile(), "ASI290MC", "FPSPercentageUSB2"), hex32(55));
}

TEST_F(ZwoKitTest, FailedSaveKeepsTheOldFile) {
    TestCamera camera;
    camera.iGain = 150;
    camera.SaveSetting();
    // The file after a good save is the baseline that the failed save must leave byte for byte.
    const std::string before = readFile(configFile());
    // A folder where the temporary file would go makes the write fail.
    std::filesystem::create_directory(configFile() + ".tmp" + std::to_string(getpid()));
    camera.iGain = 151;
    camera.SaveSetting();
    EXPECT_EQ(readFile(configFile()), before);
    // The blocking folder is removed so that later saves by this process can write their temporary
    // file again.
    std::filesystem::remove(configFile() + ".tmp" + std::to_string(getpid()));
}

TEST_F(ZwoKitTest, TwoCamerasSavingFromTwoThreads) {
    TestCamera a;
    TestCoolCamera b(true);
    a.iGain = 11;
    b.iGain = 22;
    // Two models share one file; if a save dropped the other model's element, or two writes
    // interleaved, one of the checks below would fail.
    std::thread ta([&] {
        for (int i = 0; i < 30; ++i)
            a.SaveSetting();
    });
    std::thread tb([&] {
        for (int i = 0; i < 30; ++i)
            b.SaveSetting();
    });
    ta.join();
    tb.join();
    EXPECT_EQ(valueText(configFile(), "ASI290MC", "Gain"), hex32(11));
    EXPECT_EQ(valueText(configFile(), "ASI290MC-C", "Gain"), hex32(22));
}

TEST_F(ZwoKitTest, MalformedFileIsReportedAndKeptAside) {
    // The closing tags are cut off, so the file fails to parse.
    const std::string garbage = "<software><ASI290MC><Gain type=\"4\">0a000000</Gain></ASI290MC"; // cut short
    writeFile(configFile(), garbage);
    testing::internal::CaptureStderr();
    TestCamera camera;
    std::string loadMessage = testing::internal::GetCapturedStderr();
    // Loading names the bad file on stderr and leaves the constructor's gain of 100.
    EXPECT_NE(loadMessage.find(configFile()), std::string::npos) << loadMessage;
    EXPECT_EQ(camera.iGain, 100);
    testing::internal::CaptureStderr();
    // The save moves the unparseable file to ".bad" unchanged and then writes a fresh file holding
    // the current values.
    camera.SaveSetting();
    std::string saveMessage = testing::internal::GetCapturedStderr();
    EXPECT_NE(saveMessage.find(configFile() + ".bad"), std::string::npos) << saveMessage;
    EXPECT_EQ(readFile(configFile() + ".bad"), garbage);
    EXPECT_EQ(valueText(configFile(), "ASI290MC", "Gain"), hex32(100));
}

TEST_F(ZwoKitTest, DebugPrintSettingSwitchesTheKitsLogOn) {
    writeFile(configFile(), settingsFile("ASI290MC-C", "<DebugPrint type=\"3\">01</DebugPrint>"));
    // g_debugPrint is a process-wide flag, so the test needs it off at the start and turns it off
    // again before its last checks.
    ASSERT_FALSE(zwo::g_debugPrint);
    testing::internal::CaptureStdout();
    DbgPrint("Quiet", "not printed\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    TestCamera other; // a model without the switch turns nothing on
    EXPECT_FALSE(zwo::g_debugPrint);
    testing::internal::CaptureStdout();
    TestCoolCamera cooled(true);
    EXPECT_TRUE(zwo::g_debugPrint);
    // Output from loading the cooled camera is thrown away, so that only the next DbgPrint line is
    // measured.
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    DbgPrint("Tag", "%s", std::string(400, 'x').c_str());
    const std::string line = testing::internal::GetCapturedStdout();
    // Reset before the expectations, so that a failing check cannot leave logging on for later
    // tests.
    zwo::g_debugPrint = false;
    EXPECT_EQ(line.rfind("[Tag]: xxx", 0), 0u) << line;
    EXPECT_EQ(line.size(), 255u) << "a line holds 255 characters at most";
}
