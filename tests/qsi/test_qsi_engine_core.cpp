// The failure convention of the QSI kit's public object: codes, texts, exceptions, the stored
// command failure, and the engine's start-up settings.

#include "QBTestSupport.h"
#include "QSIEngineRig.h"
#include "QSIException.h"

#include <functional>
#include <sstream>

namespace {

using ::testing::HasSubstr;

TEST(QSIEngineFailures, AFreshObjectIsDisconnectedAndReportsTheNotConnectedFailure) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Make();
    // LastError reports a state once. A fresh object first gives "No Error", and later reads give
    // an empty text until a new failure is stored.
    EXPECT_EQ(LastError(api), "0x00000000: No Error");
    EXPECT_EQ(LastError(api), "0x00000000: ");
    bool connected = true;
    EXPECT_EQ(api.get_Connected(connected), 0);
    EXPECT_FALSE(connected);
    bool can = true;
    // The failing getter leaves its out-argument alone, so can is still true.
    EXPECT_EQ(ThrownMessage([&] { api.get_CanAbortExposure(can); }), "0x80040410:Not Connected");
    EXPECT_TRUE(can);
    // After a failure, LastError reports it once and then goes back to code 0 with an empty text.
    EXPECT_EQ(LastError(api), "0x80040410: Not Connected");
    EXPECT_EQ(LastError(api), "0x00000000: ");

    api.put_StructuredExceptions(false);
    EXPECT_EQ(api.get_CanAbortExposure(can), QSICode::NotConnected);
    EXPECT_TRUE(can);
    std::string description;
    // Description and ModelName succeed without a camera. One gives a fixed placeholder and the
    // other empties the string.
    EXPECT_EQ(api.get_Description(description), 0);
    EXPECT_EQ(description, "Camera not connected");
    std::string name = "x";
    EXPECT_EQ(api.get_ModelName(name), 0);
    EXPECT_EQ(name, "");
}

// Operations that need a camera, with the text each gives without one.
struct Unconnected {
    const char *name;
    // The operation under test, returning its code.
    std::function<int(QSICameraAPI &)> call;
    // The message expected after the code, with exactly the capitalisation given below.
    const char *text;
};
void PrintTo(const Unconnected &c, std::ostream *out) {
    *out << c.name;
}

class QSIEngineUnconnected : public ::testing::TestWithParam<Unconnected> {};

TEST_P(QSIEngineUnconnected, FailsWithItsTextAndTheNotConnectedCode) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Make();
    api.put_StructuredExceptions(false);
    // Each operation is checked both ways. The return code and LastError use ": " as the
    // separator, while the thrown text uses ":" with no space. No request reaches the camera
    // either way.
    EXPECT_EQ(GetParam().call(api), QSICode::NotConnected);
    EXPECT_EQ(LastError(api), std::string("0x80040410: ") + GetParam().text);
    api.put_StructuredExceptions(true);
    EXPECT_EQ(ThrownMessage([&] { GetParam().call(api); }), std::string("0x80040410:") + GetParam().text);
    EXPECT_EQ(rig.RequestCount(), 0u);
}

// Out-arguments the cases write into (they never are written without a camera).
struct Outs {
    bool b = false;
    double d = 0;
    int i = 0;
    uint16_t u = 0;
    std::string text;
    std::vector<int64_t> offsets;
    std::vector<Filter> filters;
    std::vector<HotPixel> hot;
} out;

// The expected texts differ in capitalisation. PowerOfTwoBinning, FocusOffset and Filters expect
// "Not connected", and the others expect "Not Connected".
INSTANTIATE_TEST_SUITE_P(
    Operations, QSIEngineUnconnected,
    ::testing::Values(
        Unconnected{"CameraState", [](QSICameraAPI &a) { return a.get_CameraState(out.i); }, "Not Connected"},
        Unconnected{"CCDTemperature", [](QSICameraAPI &a) { return a.get_CCDTemperature(out.d); },
                    "Not Connected"},
        Unconnected{"SetPoint", [](QSICameraAPI &a) { return a.put_SetCCDTemperature(-10); },
                    "Not Connected"},
        Unconnected{"StartExposure", [](QSICameraAPI &a) { return a.StartExposure(1, true); },
                    "Not Connected"},
        Unconnected{"ImageReady", [](QSICameraAPI &a) { return a.get_ImageReady(out.b); }, "Not Connected"},
        Unconnected{"ImageArray", [](QSICameraAPI &a) { return a.get_ImageArray(&out.u); }, "Not Connected"},
        Unconnected{"PulseGuide", [](QSICameraAPI &a) { return a.PulseGuide(0, 100); }, "Not Connected"},
        Unconnected{"PowerOfTwoBinning", [](QSICameraAPI &a) { return a.get_PowerOfTwoBinning(out.b); },
                    "Not connected"},
        Unconnected{"FocusOffset", [](QSICameraAPI &a) { return a.get_FocusOffset(out.offsets); },
                    "Not connected"},
        Unconnected{"Filters", [](QSICameraAPI &a) { return a.get_Filters(out.filters); }, "Not connected"},
        Unconnected{"FanMode", [](QSICameraAPI &a) { return a.get_FanMode(out.i); }, "Not Connected"},
        Unconnected{"Position", [](QSICameraAPI &a) { return a.put_Position(0); }, "Not Connected"},
        Unconnected{"ModelNumber", [](QSICameraAPI &a) { return a.get_ModelNumber(out.text); },
                    "Not Connected"},
        Unconnected{"HotPixelMap", [](QSICameraAPI &a) { return a.put_HotPixelMap(out.hot); },
                    "Not Connected"},
        Unconnected{"RawRead", [](QSICameraAPI &a) { return a.QSIReadDataAvailable(out.i); },
                    "Not Connected"},
        Unconnected{"Flush", [](QSICameraAPI &a) { return a.Flush(); }, "Not Connected"},
        Unconnected{"ShutterState", [](QSICameraAPI &a) { return a.get_ShutterState(out.i); },
                    "Not Connected"}),
    CaseName());

TEST(QSIEngineFailures, ObsoleteAndUnsupportedOperationsFailConnectedOrNot) {
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Make();
    int value = 7;
    // These calls throw with code 0x80040400 even without a camera, and value stays 7 because
    // nothing is written.
    EXPECT_EQ(ThrownMessage([&] { api.get_LegacyFlushSetting(value); }),
              "0x80040400:No longer support.  Use PreExposureFlush");
    EXPECT_EQ(ThrownMessage([&] { api.put_LegacyShutterSetting(1); }),
              "0x80040400:No longer support.  Use ShutterPriority");
    EXPECT_EQ(ThrownMessage([&] { api.StopExposure(); }), "0x80040400:Not Supported");
    EXPECT_EQ(value, 7);
    // Binning is checked against the camera's largest, 1 before any connect.
    EXPECT_EQ(ThrownMessage([&] { api.put_BinX(0); }), "0x80040409:Invalid Bin Size");
    // The rejected bin size leaves binning at its start value of 1.
    short bin = 0;
    api.get_BinX(bin);
    EXPECT_EQ(bin, 1);
}

TEST(QSIEngineFailures, AFailedCommandIsReportedAsCameraErrorUntilTheTemperatureReadingClearsIt) {
    // Scales the kit's waits down to 0.01 of their length, so the three unanswered tries of the
    // reading finish quickly.
    KitLimitScale quick{0.01}; // the failures are commands the camera never answers
    QSIEngineRig rig;
    QSICameraAPI &api = rig.Connected();
    // The camera stays silent for every try of the reading (three, with pauses between).
    CommandFault fault;
    fault.silentFirst = 3;
    fault.remaining = 3;
    rig.Camera().Faults[0x47] = fault;
    const std::string failed = ThrownMessage([&] {
        double t = 0;
        api.get_HeatSinkTemperature(t);
    });
    EXPECT_THAT(failed, HasSubstr(":Cannot Get Ambient Temperature"));
    // Keeps the hex code with its colon, so the later messages can be compared as that prefix
    // followed by "Camera Error".
    const std::string code = failed.substr(0, failed.find(':') + 1);
    // The last three requests are all the failed reading, one for each try.
    EXPECT_EQ(rig.Codes(rig.RequestCount() - 3), std::vector<uint8_t>(3, 0x47));

    const size_t before = rig.RequestCount();
    // Until it is cleared, the stored failure replaces CameraState's own result, and the first
    // CCDTemperature call reports it once more. None of these calls sends a request.
    for (int n = 0; n < 2; ++n)
        EXPECT_EQ(ThrownMessage([&] {
                      int state = 0;
                      api.get_CameraState(state);
                  }),
                  code + "Camera Error");
    EXPECT_EQ(ThrownMessage([&] {
                  double t = 0;
                  api.get_CCDTemperature(t);
              }),
              code + "Camera Error");
    EXPECT_EQ(rig.RequestCount(), before);
    double t = 0;
    // Once cleared, the temperature is read from the camera again and gives -10.5, and CameraState
    // succeeds.
    EXPECT_EQ(api.get_CCDTemperature(t), 0);
    EXPECT_DOUBLE_EQ(t, -10.5);
    int state = -1;
    EXPECT_EQ(api.get_CameraState(state), 0);
}

TEST(QSIEngineFailures, ExceptionTextNamesTheCodesText) {
    // The codes are held as int64_t and cast to uint32_t, so values above INT_MAX such as
    // 0x80040416 fit.
    const struct {
        int64_t code;
        const char *text;
    } cases[] = {{0x80040416u, "EEPROM Read Failed: EEPROM read error"},
                 {0, "EEPROM Read Failed: OK"},
                 {1, "EEPROM Read Failed: unspecified error"},
                 {0x80040410u, "EEPROM Read Failed: not connected"}};
    for (const auto &c : cases) {
        std::ostringstream out;
        out << QSIException("EEPROM Read Failed", static_cast<uint32_t>(c.code));
        EXPECT_EQ(out.str(), c.text);
    }
}

// "MaxPixelsPerBlock" as the readout sees it: the bytes of each block read of a 1500 x 2 frame.
TEST(QSIEngineFailures, PixelsPerBlockSettingHasALowerLimitOnly) {
    // A 1500 x 2 frame is 3000 pixels, or 6000 bytes. A missing key gives one 6000-byte read, and
    // 2000 gives two 3000-byte reads. Both 500 and -3 give three 2000-byte reads, that is
    // 1000-pixel blocks.
    const struct {
        const char *stored;
        std::vector<long long> reads;
    } cases[] = {
        {"500", {2000, 2000, 2000}}, {"-3", {2000, 2000, 2000}}, {nullptr, {6000}}, {"2000", {3000, 3000}}};
    for (const auto &c : cases) {
        QSIEngineRig rig;
        if (c.stored)
            WriteWholeFile(rig.Home.Settings(),
                           std::string("[SOFTWARE/QSI/API/]\nMaxPixelsPerBlock=") + c.stored + "\n");
        rig.Camera().Record.ZeroEnable = false;
        QSICameraAPI &api = rig.Connected();
        api.put_NumX(1500);
        api.put_NumY(2);
        ASSERT_EQ(api.StartExposure(0, true), 0);
        const size_t first = rig.Emulator->Calls.size();
        std::vector<uint16_t> frame(3000);
        ASSERT_EQ(api.get_ImageArray(frame.data()), 0);
        std::vector<long long> reads;
        // Only Read calls of at least 1000 bytes are counted, taking args[1] as the size, so
        // smaller reads in the readout stay out of the list.
        for (size_t n = first; n < rig.Emulator->Calls.size(); ++n)
            if (rig.Emulator->Calls[n].name == "Read" && rig.Emulator->Calls[n].args[1] >= 1000)
                reads.push_back(rig.Emulator->Calls[n].args[1]);
        EXPECT_EQ(reads, c.reads) << (c.stored ? c.stored : "missing");
    }
}

} // namespace
