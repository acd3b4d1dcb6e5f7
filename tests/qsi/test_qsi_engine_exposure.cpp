// The QSI kit's public object against the emulated camera: camera state, cooling, exposure
// checks and the duration on the wire, readout with AutoZero and hot pixels, guiding, the mode
// byte, triggers, high-speed readout and flushing.

#include "QBTestSupport.h"
#include "QSIEngineRig.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class QSIEngineExposure : public ::testing::Test {
protected:
    QSIEngineRig rig;

    // Sets the subframe (binned pixels) and binning, starts and copies; the copy.
    std::vector<uint16_t> expose(QSICameraAPI &api, int x, int y, int width, int height, short bin = 1) {
        // Binning goes in first and must succeed; the subframe setters' results are not checked,
        // because StartExposure is what refuses a bad subframe.
        EXPECT_EQ(api.put_BinX(bin), 0);
        EXPECT_EQ(api.put_BinY(bin), 0);
        api.put_StartX(x);
        api.put_StartY(y);
        api.put_NumX(width);
        api.put_NumY(height);
        // A half-second light frame, so the copy below has an exposure to read.
        EXPECT_EQ(api.StartExposure(0.5, true), 0);
        // Sized in binned pixels and multiplied as size_t so a large subframe cannot overflow int;
        // for example, 30 × 20 gives 600 pixels.
        std::vector<uint16_t> frame(static_cast<size_t>(width) * static_cast<size_t>(height));
        EXPECT_EQ(api.get_ImageArray(frame.data()), 0);
        return frame;
    }
    // Decodes the bytes of the last exposure command the emulated camera received into fields: the
    // command, duration, size and the shutter and readout flags.
    EmulatedExposure lastExposure() { return DecodeExposure(rig.Camera().LastExposure); }
};

TEST_F(QSIEngineExposure, CameraStateBytesMapToTheReportedStates) {
    // Each pair is a raw state byte and the state the kit reports. Several bytes collapse into one
    // state: bytes 1 to 3 all report 1, and bytes 7 to 9 all report 0.
    const std::vector<std::pair<uint8_t, int>> cases = {{0, 5}, {1, 1}, {2, 1}, {3, 1}, {4, 4},
                                                        {5, 3}, {6, 2}, {7, 0}, {8, 0}, {9, 0}};
    // Each entry is one answer of the emulated camera, given in the order queued; the other two
    // fields stay 0 here.
    for (const auto &[raw, reported] : cases)
        rig.Camera().Record.States.push_back({raw, 0, 0});
    QSICameraAPI &api = rig.Make();
    rig.Camera().Record.States.erase(rig.Camera().Record.States.begin()); // the open's own answer
    rig.Connected();
    for (const auto &[raw, reported] : cases) {
        int state = -1;
        // Each call takes the next queued answer, so the loop walks the cases in the order they
        // were queued.
        ASSERT_EQ(api.get_CameraState(state), 0);
        EXPECT_EQ(state, reported) << int(raw);
    }
}

TEST_F(QSIEngineExposure, CoolingKeepsTheSetPointAndRefusesValuesOutOfRange) {
    QSICameraAPI &api = rig.Connected();
    // Both ends of the range are accepted, and -12.25 checks that fractions survive as hundredths.
    for (double point : {-100.0, 100.0, -12.25}) {
        ASSERT_EQ(api.put_SetCCDTemperature(point), 0);
        const auto request = rig.LastRequest(0x46);
        // The set point goes as a big-endian int16 of hundredths at bytes 4 and 5; for example,
        // -12.25 becomes -1225.
        EXPECT_EQ(static_cast<int16_t>(request[4] << 8 | request[5]), std::lround(point * 100)) << point;
        EXPECT_EQ(request[2], 0xFF); // the cooler stays on
    }
    for (double point : {-100.5, 100.01, std::nan(""), std::numeric_limits<double>::infinity()}) {
        const size_t before = rig.RequestCount();
        EXPECT_EQ(ThrownMessage([&] { api.put_SetCCDTemperature(point); }), "0x80040414:Invalid Set Point")
            << point;
        // A refused point sends nothing, so the request count does not move.
        EXPECT_EQ(rig.RequestCount(), before);
    }

    // Switching keeps the camera's set point.
    rig.Camera().Record.SetPoint = -1500;
    // Turning the cooler off sends the same 0x46 command with byte 2 cleared. The set point in it
    // is the camera's -1500, not the -12.25 the test sent last.
    ASSERT_EQ(api.put_CoolerOn(false), 0);
    const auto request = rig.LastRequest(0x46);
    EXPECT_EQ(request[2], 0x00);
    EXPECT_EQ(static_cast<int16_t>(request[4] << 8 | request[5]), -1500);

    rig.Camera().Record.CoolerState = 0;
    const size_t before = rig.RequestCount();
    double power = -1;
    // With the cooler reported off, the power reads 0 after exactly one 0x47 request.
    ASSERT_EQ(api.get_CoolerPower(power), 0);
    EXPECT_EQ(power, 0.0);
    EXPECT_THAT(rig.Codes(before), ElementsAre(0x47));
    rig.Camera().Record.CoolerState = 1;
    ASSERT_EQ(api.get_CoolerPower(power), 0);
    // With the cooler reported on, the power comes from the emulated camera's reply.
    EXPECT_EQ(power, 45.0);
    double t = 0;
    ASSERT_EQ(api.get_HeatSinkTemperature(t), 0);
    EXPECT_DOUBLE_EQ(t, 21.25);
}

// Start checks against a 3326 x 2504 sensor with binning up to 9 (asymmetric as the case says).
struct StartCase {
    const char *name;
    // 64-bit so that values such as int32Max can be passed, whose sums with a width pass the
    // 32-bit limit.
    int64_t x, y, width, height;
    short binX, binY;
    // Whether the emulated camera reports that it accepts unequal X and Y binning.
    bool asym;
    double seconds;
    int code; // 0: accepted
    // The message after the 12-character code prefix of LastError, such as after "0x80040414: ".
    const char *text;
};
// Lets gtest print the case's name instead of its raw bytes in test names and failures.
void PrintTo(const StartCase &c, std::ostream *out) {
    *out << c.name;
}

class QSIEngineStartChecks : public ::testing::TestWithParam<StartCase> {};

TEST_P(QSIEngineStartChecks, RefuseWhatTheCameraCannotTake) {
    const StartCase &c = GetParam();
    // Each case builds its own rig, so no camera state carries from one case to the next.
    QSIEngineRig rig;
    // Set before connecting, so the camera reports the capability from the start.
    rig.Camera().Record.AsymBin = c.asym;
    QSICameraAPI &api = rig.Connected("QSI0001", false);
    api.put_StartX(c.x);
    api.put_StartY(c.y);
    api.put_NumX(c.width);
    api.put_NumY(c.height);
    // Binning is accepted on its own; only the start checks it against the subframe.
    ASSERT_EQ(api.put_BinX(c.binX), 0);
    ASSERT_EQ(api.put_BinY(c.binY), 0);
    // A refused start must send nothing, which this count checks.
    const size_t before = rig.RequestCount();
    EXPECT_EQ(api.StartExposure(c.seconds, true), c.code);
    if (c.code != 0) {
        // Skips the 12-character code prefix and compares the text alone.
        EXPECT_EQ(LastError(api).substr(12), c.text);
        EXPECT_EQ(rig.RequestCount(), before);
        int w = 0, h = 0, bpp = 0;
        // A refused start leaves no exposure, so there is no image size to report.
        EXPECT_EQ(api.get_ImageArraySize(w, h, bpp), QSICode::NoImageAvailable);
        EXPECT_EQ(LastError(api), "0x8004040f: No Exposure Taken");
    } else {
        int w = 0, h = 0, bpp = 0;
        EXPECT_EQ(api.get_ImageArraySize(w, h, bpp), 0);
        // The size is in the binned pixels that were set, and a bpp of 2 matches uint16 pixels.
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(bpp, 2);
    }
}

// Used as a start column, so that start plus width passes the 32-bit limit.
const int64_t int32Max = std::numeric_limits<int32_t>::max();

// Bounds: 326 + 3000 = 3326 ends on the last column and passes, while 327 + 3000 is one column
// over; 5 + 2500 = 2505 rows exceeds 2504. In ProductThatWraps, 0x40000000 rows times bin 2 is
// 0x80000000, which is past int32, and the start is still refused. A zero duration passes,
// although 0.029 s is below the shortest. 1 × 2 binning passes without asymmetric support, but 2 ×
// 1 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, QSIEngineStartChecks,
    ::testing::Values(
        StartCase{"WholeSensor", 0, 0, 3326, 2504, 1, 1, false, 1.0, 0, ""},
        StartCase{"EndsAtTheLastColumn", 326, 0, 3000, 10, 1, 1, false, 1.0, 0, ""},
        StartCase{"OneColumnTooMany", 327, 0, 3000, 10, 1, 1, false, 1.0, QSICode::BadRowSize,
                  "Invalid Row Size"},
        StartCase{"OneRowTooMany", 0, 5, 10, 2500, 1, 1, false, 1.0, QSICode::BadColumnSize,
                  "Invalid Column Size"},
        StartCase{"NegativeStart", -1, 0, 3000, 10, 1, 1, false, 1.0, QSICode::BadRowSize,
                  "Invalid Row Size"},
        StartCase{"NegativeStartWithAnOversizeWidth", -3000, 0, 6000, 10, 1, 1, false, 1.0,
                  QSICode::BadRowSize, "Invalid Row Size"},
        StartCase{"NoWidth", 0, 0, 0, 10, 1, 1, false, 1.0, QSICode::BadRowSize, "Invalid Row Size"},
        StartCase{"NoHeight", 0, 0, 10, 0, 1, 1, false, 1.0, QSICode::BadColumnSize, "Invalid Column Size"},
        StartCase{"NegativeTop", 0, -2, 10, 10, 1, 1, false, 1.0, QSICode::BadColumnSize,
                  "Invalid Column Size"},
        StartCase{"SumThatWraps", int32Max, 0, 10, 10, 1, 1, false, 1.0, QSICode::BadRowSize,
                  "Invalid Row Size"},
        StartCase{"ProductThatWraps", 0, 0, 10, 0x40000000, 2, 2, false, 1.0, QSICode::BadColumnSize,
                  "Invalid Column Size"},
        StartCase{"AsymmetricRefused", 0, 0, 10, 10, 2, 1, false, 1.0, QSICode::AsymBinningNotSupported,
                  "Asymmetric Binning Not Allowed"},
        StartCase{"OneByTwoAllowed", 0, 0, 10, 10, 1, 2, false, 1.0, 0, ""},
        StartCase{"AsymmetricCamera", 0, 0, 10, 10, 3, 1, true, 1.0, 0, ""},
        StartCase{"ZeroDuration", 0, 0, 10, 10, 1, 1, false, 0.0, 0, ""},
        StartCase{"BelowTheShortest", 0, 0, 10, 10, 1, 1, false, 0.029, QSICode::BadExposure,
                  "Invalid Exposure Duration"},
        StartCase{"AboveTheLongest", 0, 0, 10, 10, 1, 1, false, 3600.5, QSICode::BadExposure,
                  "Invalid Exposure Duration"},
        StartCase{"NotANumber", 0, 0, 10, 10, 1, 1, false, std::nan(""), QSICode::BadExposure,
                  "Invalid Exposure Duration"},
        StartCase{"Infinite", 0, 0, 10, 10, 1, 1, false, std::numeric_limits<double>::infinity(),
                  QSICode::BadExposure, "Invalid Exposure Duration"}),
    CaseName());

// Seconds to hundredths and ten-thousandths on the wire.
struct DurationCase {
    const char *name;
    bool extended; // the camera has StartExposureEx
    double seconds;
    // The expected wire fields: whole hundredths of a second, and the leftover in ten-thousandths.
    int duration, rest;
};
void PrintTo(const DurationCase &c, std::ostream *out) {
    *out << c.name;
}

class QSIEngineDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(QSIEngineDuration, IsSplitAsTheCameraTakesIt) {
    const DurationCase &c = GetParam();
    QSIEngineRig rig;
    // A camera without the long form is told by its silence, which the kit waits out.
    std::optional<KitLimitScale> quick;
    if (!c.extended) {
        // Scales the kit's time limits down, so the wait for the unanswered 0x59 ends quickly; it
        // stays in force until the test ends.
        quick.emplace(0.01);
        // Marks 0x59 as unanswered, so the exposure is expected to go out as 0x43.
        rig.Camera().Record.Unknown = {0x59};
    }
    QSICameraAPI &api = rig.Connected();
    api.put_NumX(10);
    api.put_NumY(10);
    // A dark frame; the frame type plays no part in the split.
    ASSERT_EQ(api.StartExposure(c.seconds, false), 0);
    const EmulatedExposure e = DecodeExposure(rig.Camera().LastExposure);
    EXPECT_EQ(e.command, c.extended ? 0x59 : 0x43);
    EXPECT_EQ(e.duration, c.duration);
    EXPECT_EQ(e.durationUSec, c.rest);
    double last = 0;
    ASSERT_EQ(api.get_LastExposureDuration(last), 0);
    // The reported duration is the requested value, not the rounded one on the wire.
    EXPECT_EQ(last, c.seconds);
}

INSTANTIATE_TEST_SUITE_P(Cases, QSIEngineDuration,
                         ::testing::Values(DurationCase{"Remainder", true, 1.2399, 123, 99},
                                           DurationCase{"RemainderCarried", true, 1.23999, 124, 0},
                                           DurationCase{"Fraction", true, 1.234567, 123, 46},
                                           DurationCase{"ShortFormRounds", false, 1.2399, 124, 0},
                                           DurationCase{"ShortFormRoundsUp", false, 1.23999, 124, 0}),
                         CaseName());

TEST_F(QSIEngineExposure, ADarkFrameOnACameraWithoutShutterStillOpensIt) {
    rig.Camera().Record.HasShutter = false;
    QSICameraAPI &api = rig.Connected();
    api.put_NumX(10);
    api.put_NumY(10);
    ASSERT_EQ(api.StartExposure(1, false), 0);
    // Asked for as a dark frame, yet the exposure command is expected to ask for the shutter open.
    EXPECT_TRUE(lastExposure().openShutter);
    // The manual shutter call is refused, because the camera reports no shutter.
    EXPECT_EQ(ThrownMessage([&] { api.put_ManualShutterOpen(true); }), "0x80040400:No Shutter Installed");
}

// The block reads of a readout: whole rows per block where a row fits.
TEST_F(QSIEngineExposure, ReadoutReadsWholeRowsPerBlockThenTheOverscan) {
    // Pixels are 2 bytes, so 1000 columns make a 2000-byte row and a 64000-byte block carries 32
    // whole rows. 100 rows are 200000 bytes, read as 3 × 64000 + 8000; 64 rows are exactly 2 ×
    // 64000. The trailing 200-byte read in each case is the overscan.
    const struct {
        int columns, rows;
        std::vector<long long> reads;
    } cases[] = {{1000, 100, {64000, 64000, 64000, 8000, 200}}, {1000, 64, {64000, 64000, 200}}};
    QSICameraAPI &api = rig.Connected();
    for (const auto &c : cases) {
        api.put_NumX(c.columns);
        api.put_NumY(c.rows);
        ASSERT_EQ(api.StartExposure(0.5, true), 0);
        // Calls recorded from here on belong to this readout.
        const size_t first = rig.Emulator->Calls.size();
        std::vector<uint16_t> frame(static_cast<size_t>(c.columns * c.rows));
        ASSERT_EQ(api.get_ImageArray(frame.data()), 0);
        std::vector<long long> reads;
        // Reads shorter than 200 bytes are left out, keeping only the image blocks and the
        // overscan.
        for (size_t n = first; n < rig.Emulator->Calls.size(); ++n)
            if (rig.Emulator->Calls[n].name == "Read" && rig.Emulator->Calls[n].args[1] >= 200)
                reads.push_back(rig.Emulator->Calls[n].args[1]);
        EXPECT_EQ(reads, c.reads);
        // The copy must still match the decoded exposure, with adjustment 10.
        EXPECT_EQ(frame, ExpectedCopy(lastExposure(), 10));
    }
}

// Overscan pixel counts and levels: what is read and the adjustment the copy gets.
struct OverscanCase {
    const char *name;
    // The number of overscan pixels the camera gives on the second readout.
    size_t count;
    uint16_t level;
    int adjust;    // of this readout, after a first readout at level 995
    bool analysed; // the overscan of this readout was read
};
void PrintTo(const OverscanCase &c, std::ostream *out) {
    *out << c.name;
}

class QSIEngineOverscan : public ::testing::TestWithParam<OverscanCase> {};

TEST_P(QSIEngineOverscan, SetsTheAdjustmentOfTheCopy) {
    const OverscanCase &c = GetParam();
    QSIEngineRig rig;
    // A zero level of 1000 and an overscan of 995 make the first readout's adjustment 1000 − 995 =
    // 5, which the cases expect whenever the second overscan is not analysed.
    rig.Camera().Record.ZeroLevel = 1000;
    rig.Camera().Record.Overscan.assign(100, 995);
    QSICameraAPI &api = rig.Connected();
    api.put_NumX(50);
    api.put_NumY(20);
    std::vector<uint16_t> frame(1000);
    // A zero duration is accepted, so the readout follows at once.
    ASSERT_EQ(api.StartExposure(0, true), 0);
    ASSERT_EQ(api.get_ImageArray(frame.data()), 0);

    // Only the overscan changes for the second readout.
    rig.Camera().Record.Overscan.assign(c.count, c.level);
    ASSERT_EQ(api.StartExposure(0, true), 0);
    const size_t first = rig.Emulator->Calls.size();
    ASSERT_EQ(api.get_ImageArray(frame.data()), 0);
    bool read = false;
    // An analysed overscan shows as a Read of exactly count × 2 bytes. The count > 0 check keeps a
    // zero-byte read from counting for NoPixels.
    for (size_t n = first; n < rig.Emulator->Calls.size(); ++n)
        read |= rig.Emulator->Calls[n].name == "Read" &&
                rig.Emulator->Calls[n].args[1] == long(c.count * 2) && c.count > 0;
    EXPECT_EQ(read, c.analysed);
    EXPECT_EQ(frame, ExpectedCopy(DecodeExposure(rig.Camera().LastExposure), c.adjust));
    uint16_t level = 0;
    ASSERT_EQ(api.get_AutoZeroOverscanLevel(level), 0);
    // Without analysis, the level stays at 995 from the first readout.
    EXPECT_EQ(level, c.analysed ? c.level : 995);
}

// 8192 pixels at 990 are read and give 1000 − 990 = 10. 8193 pixels are not read and keep 5 from
// the first readout, as no pixels do. The saturated case expects 0xFFFF as written.
INSTANTIATE_TEST_SUITE_P(Cases, QSIEngineOverscan,
                         ::testing::Values(OverscanCase{"NoPixels", 0, 0, 5, false},
                                           OverscanCase{"AtTheLimit", 8192, 990, 10, true},
                                           OverscanCase{"OverTheLimit", 8193, 990, 5, false},
                                           OverscanCase{"Saturated", 100, 20000, 0xFFFF, true}),
                         CaseName());

// AutoZero is on but no overscan is ever analysed, so the copy has adjustment 0 and the level
// reads 0.
TEST_F(QSIEngineExposure, AutoZeroAdjustmentIsZeroBeforeAnyAnalysis) {
    rig.Camera().Record.ZeroEnable = true;
    rig.Camera().Record.Overscan.clear();
    QSICameraAPI &api = rig.Connected();
    const auto frame = expose(api, 3, 4, 30, 20);
    EXPECT_EQ(frame, ExpectedCopy(lastExposure(), 0));
    uint16_t level = 7;
    ASSERT_EQ(api.get_AutoZeroOverscanLevel(level), 0);
    EXPECT_EQ(level, 0);
}

TEST_F(QSIEngineExposure, HotPixelsOfTheStartedSubframeGetTheTargetLevel) {
    QSICameraAPI &api = rig.Connected();
    // Sensor (21, 11) is binned pixel (10, 5), frame position (0, 0) of a subframe from (10, 5);
    // (40, 30) is frame position (10, 10); (5, 5) lies outside the subframe.
    ASSERT_EQ(api.put_HotPixelMap({{21, 11}, {40, 30}, {5, 5}}), 0);
    // Mapping must be on for the listed pixels to be replaced.
    ASSERT_EQ(api.put_EnableHotPixelMapping(true), 0);
    ASSERT_EQ(api.put_BinX(2), 0);
    ASSERT_EQ(api.put_BinY(2), 0);
    api.put_StartX(10);
    api.put_StartY(5);
    // 40 × 30 binned pixels, 1200 in all, starting at binned (10, 5).
    api.put_NumX(40);
    api.put_NumY(30);
    ASSERT_EQ(api.StartExposure(0.5, true), 0);
    // Changing the subframe after the start changes neither the copy nor the remap.
    api.put_NumX(7);
    api.put_NumY(3);
    int w = 0, h = 0, bpp = 0;
    ASSERT_EQ(api.get_ImageArraySize(w, h, bpp), 0);
    // Still 40 × 30 = 1200, because the size comes from the started exposure.
    EXPECT_EQ(w * h, 1200);
    std::vector<uint16_t> frame(1200);
    ASSERT_EQ(api.get_ImageArray(frame.data()), 0);
    // Adjustment 10, with the two frame positions inside the subframe expected at 1000; (5, 5)
    // changes nothing.
    EXPECT_EQ(frame, ExpectedCopy(lastExposure(), 10, 1000, {{0, 0}, {10, 10}}));

    // A second copy sends nothing and gives the same pixels.
    const size_t before = rig.RequestCount();
    std::vector<uint16_t> again(1200);
    ASSERT_EQ(api.get_ImageArray(again.data()), 0);
    EXPECT_EQ(again, frame);
    EXPECT_EQ(rig.RequestCount(), before);
    // A double buffer gets the same values; element 1 is a pixel not on the map.
    std::vector<double> real(1200);
    ASSERT_EQ(api.get_ImageArray(real.data()), 0);
    EXPECT_EQ(real[1], frame[1]);
}

TEST_F(QSIEngineExposure, ReadinessAndWhatThereIsToCopy) {
    QSICameraAPI &api = rig.Connected("QSI0001", false);
    const size_t before = rig.RequestCount();
    bool ready = true;
    // Before any exposure, readiness is false and is found without a request to the camera.
    ASSERT_EQ(api.get_ImageReady(ready), 0);
    EXPECT_FALSE(ready);
    EXPECT_EQ(rig.RequestCount(), before);
    uint16_t pixel = 0;
    EXPECT_EQ(api.get_ImageArray(&pixel), QSICode::NoImageAvailable);
    double seconds = 0;
    std::string start;
    // Both calls report NoExposure, and the message carries code 0x8004040a.
    EXPECT_EQ(api.get_LastExposureDuration(seconds), QSICode::NoExposure);
    EXPECT_EQ(api.get_LastExposureStartTime(start), QSICode::NoExposure);
    EXPECT_EQ(LastError(api), "0x8004040a: No Exposure Taken");

    api.put_NumX(10);
    api.put_NumY(10);
    ASSERT_EQ(api.StartExposure(2.5, true), 0);
    // The start time is recorded by StartExposure.
    ASSERT_EQ(api.get_LastExposureStartTime(start), 0);
    // "YYYY-MM-DDThh:mm:ss.mmm"
    const std::string form = "dddd-dd-ddTdd:dd:dd.ddd";
    ASSERT_EQ(start.size(), form.size()) << start;
    for (size_t n = 0; n < form.size(); ++n)
        EXPECT_TRUE(form[n] == 'd' ? std::isdigit(static_cast<unsigned char>(start[n])) != 0
                                   : start[n] == form[n])
            << start;
    // Raw state 0 while waiting for the image makes readiness fail with TriggerTimeout.
    rig.Camera().Record.States = {{0, 0, 0}};
    EXPECT_EQ(api.get_ImageReady(ready), QSICode::TriggerTimeout);
    EXPECT_EQ(LastError(api), "0x80040415: Trigger Timeout");
    // Raw state 2 is not yet ready.
    rig.Camera().Record.States = {{2, 1, 0}};
    ASSERT_EQ(api.get_ImageReady(ready), 0);
    EXPECT_FALSE(ready);
    // Raw state 7 is ready.
    rig.Camera().Record.States = {{7, 0, 0}};
    ASSERT_EQ(api.get_ImageReady(ready), 0);
    EXPECT_TRUE(ready);

    // The abort drops the image but keeps the last duration, which still reads 2.5.
    ASSERT_EQ(api.AbortExposure(), 0);
    EXPECT_EQ(api.get_ImageArray(&pixel), QSICode::NoImageAvailable);
    EXPECT_EQ(LastError(api), "0x8004040f: No Image Available");
    ASSERT_EQ(api.get_LastExposureDuration(seconds), 0);
    EXPECT_EQ(seconds, 2.5);
}

// The host's own interrupt (an abort or a close cutting the waits) fails the command under way but
// says nothing of the camera: the abort that follows it is not refused as a camera error. A
// failure the camera reports still refuses the calls after it until a temperature reading.
TEST_F(QSIEngineExposure, ACommandCutByTheHostsInterruptIsNoCameraError) {
    KitLimitScale quick{0.01}; // ends with a command the camera never answers
    QSICameraAPI &api = rig.Connected("QSI0001", false);
    // A 10-second exposure keeps the camera busy while the waits are cut.
    ASSERT_EQ(api.StartExposure(10, true), 0);
    // Cuts the kit's waits, so the next command fails.
    rig.Emulator->Interrupt();
    bool on = false;
    EXPECT_NE(api.get_CoolerOn(on), 0);
    // The waits are resumed before asking, so the abort can reach the camera.
    rig.Emulator->Resume();
    bool canAbort = false;
    // Not refused by a stored failure, because the cut came from the host.
    EXPECT_EQ(api.get_CanAbortExposure(canAbort), 0) << LastError(api);
    EXPECT_TRUE(canAbort);
    EXPECT_EQ(api.AbortExposure(), 0) << LastError(api);

    rig.Camera().Record.Unknown = {0x47}; // GetTemperature: the camera does not answer it
    // This failure comes from the camera, so it is stored.
    EXPECT_NE(api.get_CoolerOn(on), 0);
    // Refused by the stored failure.
    EXPECT_NE(api.get_CanAbortExposure(canAbort), 0);
    EXPECT_THAT(LastError(api), HasSubstr("Camera Error"));
}

// Guide pulses: the relay commands and the pulse lengths sent.
TEST_F(QSIEngineExposure, GuidePulsesAreSentInTenMillisecondUnitsWithinTheirLimit) {
    // Pulses go out in 10 ms units, truncated: 1234 ms gives 123, and 9 ms gives 0. 60000 ms is
    // held to 5000. Direction 0 sets +y, 2 sets +x and 3 sets -x, while direction 1 with -20000
    // gives +2000 on y. Direction 7 gives a zero pulse. A zero pulse or a busy relay adds 0x53
    // between 0x49 and 0x48.
    const struct {
        uint32_t direction;
        int64_t milliseconds;
        bool running;
        std::vector<uint8_t> codes;
        int16_t x, y;
    } cases[] = {{0, 1234, false, {0x49, 0x48}, 0, 123},    {3, 1234, false, {0x49, 0x48}, -123, 0},
                 {2, 60000, false, {0x49, 0x48}, 5000, 0},  {1, 9, false, {0x49, 0x53, 0x48}, 0, 0},
                 {7, 500, false, {0x49, 0x53, 0x48}, 0, 0}, {1, -20000, false, {0x49, 0x48}, 0, 2000},
                 {0, 100, true, {0x49, 0x53, 0x48}, 0, 10}};
    QSICameraAPI &api = rig.Connected();
    for (const auto &c : cases) {
        // RelayDone false makes the camera report the relay still busy.
        rig.Camera().Record.RelayDone = !c.running;
        const size_t before = rig.RequestCount();
        ASSERT_EQ(api.PulseGuide(c.direction, c.milliseconds), 0);
        EXPECT_EQ(rig.Codes(before), c.codes) << c.direction << " " << c.milliseconds;
        const auto r = rig.LastRequest(0x48);
        // x and y are big-endian int16 values at bytes 2–3 and 4–5 of the 0x48 request.
        EXPECT_EQ(static_cast<int16_t>(r[2] << 8 | r[3]), c.x);
        EXPECT_EQ(static_cast<int16_t>(r[4] << 8 | r[5]), c.y);
        bool guiding = false;
        ASSERT_EQ(api.get_IsPulseGuiding(guiding), 0);
        // Guiding is reported only while the relay is not done.
        EXPECT_EQ(guiding, c.running);
    }
}

TEST_F(QSIEngineExposure, TheModeByteIsReadChangedAndWrittenBack) {
    rig.Camera().SetModelBlock(2, 6); // a 520
    QSICameraAPI &api = rig.Connected();
    // Set directly on the camera, so the next put reads 0x06.
    rig.Camera().Record.AltMode1 = 0x06;
    // Bit 0 is set in the byte read back, so 0x06 becomes 0x07 and the other bits stay.
    ASSERT_EQ(api.put_AltMode1Bit0(true), 0);
    EXPECT_EQ(rig.Camera().Record.AltMode1, 0x07);
    ASSERT_EQ(api.put_AltMode1Bit0(false), 0);
    EXPECT_EQ(rig.Camera().Record.AltMode1, 0x06);
    bool on = false;
    // On this model, the manual shutter mode reads as on.
    ASSERT_EQ(api.get_ManualShutterMode(on), 0);
    EXPECT_TRUE(on);
    // Opening and closing each write a whole byte, 0x10 then 0x20, dropping the bits set before.
    ASSERT_EQ(api.put_ManualShutterOpen(true), 0);
    EXPECT_EQ(rig.Camera().Record.AltMode1, 0x10);
    ASSERT_EQ(api.put_ManualShutterOpen(false), 0);
    EXPECT_EQ(rig.Camera().Record.AltMode1, 0x20);
    // Bit 2 is refused on this model, with the kit's message exactly as it is written.
    EXPECT_EQ(ThrownMessage([&] { api.put_AltMode1Bit2(true); }),
              "0x80040400:Feature not available on the currect camera model");
    bool gain = false;
    ASSERT_EQ(api.get_CanSetGain(gain), 0);
    EXPECT_TRUE(gain);
}

TEST_F(QSIEngineExposure, GainAndShutterPriorityFollowTheBaseModel) {
    rig.Camera().SetModelBlock(2, 4); // a 532
    QSICameraAPI &api = rig.Connected();
    bool gain = true;
    ASSERT_EQ(api.get_CanSetGain(gain), 0);
    // This base model cannot set gain, reports shutter priority 0, and accepts bit 2.
    EXPECT_FALSE(gain);
    int priority = -1;
    ASSERT_EQ(api.get_ShutterPriority(priority), 0);
    EXPECT_EQ(priority, 0);
    ASSERT_EQ(api.put_AltMode1Bit2(true), 0);
}

TEST_F(QSIEngineExposure, TriggerModesAndTheirRefusals) {
    QSICameraAPI &api = rig.Connected();
    // Mode and polarity map to the byte sent in 0x71: (4, 1) gives 5, (3, 1) gives 3 and (6, 0)
    // gives 6.
    const struct {
        int mode, polarity;
        uint8_t sent;
    } modes[] = {{4, 1, 5}, {3, 1, 3}, {6, 0, 6}};
    for (const auto &m : modes) {
        ASSERT_EQ(api.EnableTriggerMode(m.mode, m.polarity), 0);
        EXPECT_EQ(rig.LastRequest(0x71)[2], m.sent);
    }
    // Terminating sends byte 2 and cancelling sends 0, both through the same 0x71 command.
    ASSERT_EQ(api.TerminatePendingTrigger(), 0);
    EXPECT_EQ(rig.LastRequest(0x71)[2], 2);
    ASSERT_EQ(api.CancelTriggerMode(), 0);
    EXPECT_EQ(rig.LastRequest(0x71)[2], 0);

    CommandFault unsupported;
    unsupported.status = 0x80;
    // Every later 0x71 now answers with status 0x80.
    rig.Camera().Faults[0x71] = unsupported;
    // Enabling reports that the model lacks the feature, while cancel and terminate each report
    // their own failure.
    EXPECT_EQ(ThrownMessage([&] { api.EnableTriggerMode(4, 0); }), "0x80040400:Not Supported On This Model");
    EXPECT_EQ(ThrownMessage([&] { api.CancelTriggerMode(); }),
              "0x80040401:Cancel External Trigger Mode failed.");
    EXPECT_EQ(ThrownMessage([&] { api.TerminatePendingTrigger(); }),
              "0x80040401:Terminate Pending Trigger failed.");
    // Not stored: an operation that checks for a stored failure talks to the camera.
    double t = 0;
    EXPECT_EQ(api.get_HeatSinkTemperature(t), 0);
    int state = 0;

    // The shutter byte 0xFE is expected to report state 6.
    rig.Camera().Record.ShutterState = 0xFE;
    ASSERT_EQ(api.get_ShutterState(state), 0);
    EXPECT_EQ(state, 6);
}

TEST_F(QSIEngineExposure, CamerasWithoutTheOptionalCommandsRefuseThem) {
    KitLimitScale quick{0.01}; // the camera never answers the command it lacks
    // The camera offers none of the optional features.
    rig.Camera().Record.Features = {0, 0, 0, 0, 0};
    rig.Camera().Record.Unknown = {0x5B};
    QSICameraAPI &api = rig.Connected();
    // Trigger and high-speed calls are refused as unsupported.
    EXPECT_EQ(ThrownMessage([&] { api.EnableTriggerMode(4, 0); }), "0x80040400:Not Supported On This Model");
    EXPECT_EQ(ThrownMessage([&] { api.put_HSRMode(true); }), "0x80040400:Not Supported On This Model");
    uint16_t pixel = 0;
    EXPECT_EQ(ThrownMessage([&] { api.StartHSRExposure(0, &pixel); }),
              "0x80040400:Not Supported On This Model");
    double t = 0;
    // The three reads alternate: the first fails on the unanswered 0x5B, the second is refused as
    // "Camera Error", and the third fails as the first did.
    EXPECT_EQ(ThrownMessage([&] { api.get_PCBTemperature(t); }), "0x80040400:Cannot Get PCB Temperature");
    EXPECT_EQ(ThrownMessage([&] { api.get_PCBTemperature(t); }), "0x80040400:Camera Error");
    EXPECT_EQ(ThrownMessage([&] { api.get_PCBTemperature(t); }), "0x80040400:Cannot Get PCB Temperature");
}

TEST_F(QSIEngineExposure, HighSpeedExposureReadsItsStreamAndCopiesTheAdjustedFrame) {
    QSICameraAPI &api = rig.Connected();
    double t = 0;
    ASSERT_EQ(api.get_PCBTemperature(t), 0);
    // The PCB temperature comes from the emulated reply.
    EXPECT_DOUBLE_EQ(t, 30.5);
    ASSERT_EQ(api.put_HSRMode(true), 0);
    // The mode request carries 0xFF for on.
    EXPECT_THAT(rig.LastRequest(0x5E), ElementsAre(0x5E, 1, 0xFF));
    api.put_StartX(7);
    api.put_StartY(9);
    api.put_NumX(64);
    api.put_NumY(33);
    std::vector<uint16_t> frame(64 * 33);
    // 1.23999 s goes out as 124 hundredths and 0, the same carry as the extended form, and the
    // frame lands in the buffer passed.
    ASSERT_EQ(api.StartHSRExposure(1.23999, frame.data()), 0);
    const EmulatedExposure e = lastExposure();
    EXPECT_EQ(e.command, 0x5F);
    EXPECT_EQ(e.duration, 124);
    EXPECT_EQ(e.durationUSec, 0);
    // Adjustment 10, as for a normal readout.
    EXPECT_EQ(frame, ExpectedCopy(e, 10));
    std::vector<uint16_t> again(frame.size());
    // The frame is kept, so get_ImageArray returns it again.
    ASSERT_EQ(api.get_ImageArray(again.data()), 0);
    EXPECT_EQ(again, frame);

    // The camera refusing the mode fails with its code and leaves no stored failure.
    CommandFault refused;
    // Status 2 on 0x5E is a refusal.
    refused.status = 2;
    rig.Camera().Faults[0x5E] = refused;
    EXPECT_THAT(ThrownMessage([&] { api.put_HSRMode(false); }), HasSubstr(":Cannot Set HSR Mode"));
    // A following call succeeds, so the refusal was not stored.
    EXPECT_EQ(api.get_HeatSinkTemperature(t), 0);
}

TEST_F(QSIEngineExposure, FlushSendsItsOwnExposureAndWaitsForIdle) {
    QSICameraAPI &api = rig.Connected();
    // The third poll reports raw 7, so the flush polls the state three times.
    rig.Camera().Record.States = {{3, 0, 0}, {3, 0, 0}, {7, 0, 0}};
    const size_t before = rig.RequestCount();
    ASSERT_EQ(api.Flush(), 0);
    EXPECT_THAT(rig.Codes(before), ElementsAre(0x59, 0x42, 0x42, 0x42));
    // The flush's own exposure: 1 × 1 pixel, zero duration, shutter closed, fast readout.
    const EmulatedExposure e = DecodeExposure(rig.LastRequest(0x59));
    EXPECT_EQ(e.duration, 0);
    EXPECT_EQ(e.columns, 1);
    EXPECT_EQ(e.rows, 1);
    EXPECT_FALSE(e.openShutter);
    EXPECT_TRUE(e.fastReadout);
}

} // namespace
