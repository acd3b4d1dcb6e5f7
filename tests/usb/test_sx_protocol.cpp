// The Starlight Xpress protocol against the emulated camera: the bytes of every command, the
// decoding of the parameters and the cooler words, the frames of each readout path compared with
// the camera's pixel pattern, and the refusals and failures (silent camera, empty or absurd
// sensor, stalled or withheld pixels, frames outside the sensor, an unplugged camera).

#include "QBTestSupport.h"
#include "SXCameraEmulator.h"
#include "SXDriver/SXProtocol.h"
#include "image/FITSImage.h"
#include "image/FITSPlanePool.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;

// The device object's side of the protocol, recording what it is told.
struct Callbacks : SXCameraCallbacks {
    // Stores every decoded field and counts the calls, so a test can check that `sxOpen` reported
    // the parameters exactly once (`params == 1`), or not at all when it refused the camera
    // (`params == 0`).
    void paramsWidthHeightBitsPerPixelPixelWidthPixelHeightColorMatrixGuiderPortCoolerShutter(
        int m, int w, int h, int b, double pw, double ph, int cm, bool g, bool c, bool s) override {
        model = m, width = w, height = h, bits = b, pixelWidth = pw, pixelHeight = ph, colorMatrix = cm;
        guider = g, cooler = c, shutter = s;
        ++params;
    }
    // Appends in arrival order, so both the count and the order of reports are checked; a 1.5 s
    // short read, for example, leaves {1.5, 0}.
    void remaining(double seconds) override { remainingTimes.push_back(seconds); }
    // Holding the `shared_ptr` keeps the frame's plane alive, so the frame pool can get the plane
    // back only after `images` is cleared.
    void image(const std::shared_ptr<FITSImage> &frame) override { images.push_back(frame); }
    // Overwritten on each answer: only the last cooler answer can be checked.
    void coolerTemperature(bool on, double t) override {
        coolerState = on;
        temperature = t;
    }

    // Everything starts at zero or false, so a value a test reads was either set by a callback or
    // never reported.
    int model = 0, width = 0, height = 0, bits = 0, colorMatrix = 0, params = 0;
    double pixelWidth = 0, pixelHeight = 0, temperature = 0;
    bool guider = false, cooler = false, shutter = false, coolerState = false;
    std::vector<double> remainingTimes;
    std::vector<std::shared_ptr<FITSImage>> images;
};

// One emulated camera with a device record opened on it.
struct Bench {
    // Each bench has its own emulator, with a device record built on it and the emulator's
    // identity; nothing is open until `open()`.
    explicit Bench(SXSensor sensor = {}) : camera(std::make_shared<SXCameraEmulator>(sensor)) {
        record = std::make_shared<USBDeviceRecord>(camera, camera->identity());
    }
    // Drops the open's own traffic (the model and parameter requests) whether or not it succeeded,
    // so `wire()` afterwards holds only what the code under test wrote.
    bool open() {
        const bool ok = sxOpen(*record, &callbacks);
        camera->takeTransfers();
        return ok;
    }
    // The blocks written since the last call.
    std::vector<Bytes> wire() {
        // `takeTransfers` drains the emulator's log, so consecutive calls never return the same
        // block twice.
        std::vector<Bytes> blocks;
        for (const auto &t : camera->takeTransfers())
            blocks.push_back(t.data);
        return blocks;
    }
    // Copies width × height gray values of frame `i`; `at` throws if no such frame arrived. The
    // product is taken in 64 bits.
    std::vector<uint16_t> pixels(size_t i = 0) const {
        const auto &frame = callbacks.images.at(i);
        const int64_t n = int64_t(frame->pixelsWide()) * frame->pixelsHigh();
        return std::vector<uint16_t>(frame->gray(), frame->gray() + n);
    }

    std::shared_ptr<SXCameraEmulator> camera;
    USBHandle record;
    Callbacks callbacks;
};

// Without a shutter, abort and the no-wipe clear send nothing, and a read has no close-shutter
// block before it.
SXSensor noShutter() {
    SXSensor s;
    s.shutter = false;
    return s;
}

// The open test shows 520 field rows reported as 1040, so tests address the full 1040 rows, and
// each field read halves them: y 10 and height 20 become y 5 and height 10 per field.
SXSensor interlacedSensor() {
    SXSensor s;
    s.model = 0x45; // bit 6: interlaced
    s.width = 16;
    s.height = 520; // 1040 rows in all
    return s;
}

// 1100 columns fit a 1001-wide read at binning 2, which is cut to 1000. Having no shutter keeps
// the close-shutter block out of the expected wire.
SXSensor wideSensor() {
    SXSensor s;
    s.width = 1100;
    s.height = 20;
    s.shutter = false;
    return s;
}

// Gives brace lists the `Bytes` type, so table entries compare directly with `wire()`.
Bytes cmd(std::initializer_list<uint8_t> bytes) {
    return Bytes(bytes);
}

// A read block: the 8 command bytes, then x, y, width, height, the binnings, and the delay.
Bytes readBlock(uint8_t command, uint8_t flags, int x, int y, int w, int h, int xb, int yb, int ms = -1) {
    // The eight command bytes are fixed apart from the command and the flags; the parameter bytes
    // follow.
    Bytes b = {0x40, command, flags, 0, 0, 0, 10, 0};
    // Each value goes out little-endian, low byte first: x = 1000 gives 0xE8, 0x03.
    for (const int v : {x, y, w, h}) {
        b.push_back(uint8_t(v & 0xff));
        b.push_back(uint8_t(v >> 8));
    }
    b.push_back(uint8_t(xb));
    b.push_back(uint8_t(yb));
    // Only the delayed read (0x02) carries the 32-bit little-endian delay. The default of -1
    // leaves it off for the plain read (0x03). For example, 1500 ms gives DC 05 00 00.
    if (ms >= 0)
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(ms >> (8 * i)));
    return b;
}

// The same shutter command (0x20), with 0x40 in byte 3 to open and 0x80 to close; a light exposure
// begins with the first, and any read on a shuttered camera with the second.
const Bytes kOpenShutter = {0x40, 0x20, 0x00, 0x40, 0, 0, 0, 0};
const Bytes kCloseShutter = {0x40, 0x20, 0x00, 0x80, 0, 0, 0, 0};

// Describes one command case: the sensor sets up the emulator, the action runs on the opened
// record, and `wire` lists the blocks expected, in order.
struct CommandCase {
    std::string name;
    SXSensor sensor;
    std::function<bool(USBDeviceRecord &)> action;
    std::vector<Bytes> wire;
};

// Names the case in test output by its `name`, since the `std::function` and byte lists have no
// useful printed form.
void PrintTo(const CommandCase &c, std::ostream *os) {
    *os << c.name;
}

class SXCommands : public ::testing::TestWithParam<CommandCase> {};

// Every case gets a fresh bench, and its action must succeed even when the expected wire is empty;
// comparing the whole vector also catches extra or reordered blocks.
TEST_P(SXCommands, WriteTheseBytes) {
    TimeScale fast(0.01);
    const CommandCase &c = GetParam();
    Bench bench(c.sensor);
    ASSERT_TRUE(bench.open());
    EXPECT_TRUE(c.action(*bench.record));
    EXPECT_EQ(bench.wire(), c.wire);
}

// Worked cases: a delay is rounded to whole milliseconds, so 0.0004 s becomes 0 ms and the plain
// read, while 0.0006 s becomes a 1 ms delayed read. The cooler bytes are the word low byte first
// and then the on flag: -10.05 °C gives 2629 = 0x0A45, and 20 °C gives 2930 = 0x0B72. An
// interlaced read uses flags 6 and then 5, one field each, and only the first field carries the
// delay. Binned interlaced exposures clear once, with 0x03, as unbinned non-interlaced ones do.
INSTANTIATE_TEST_SUITE_P(
    Table, SXCommands,
    ::testing::Values(
        CommandCase{"Reset",
                    {},
                    [](USBDeviceRecord &r) { return sxReset(r); },
                    {cmd({0x40, 0x06, 0, 0, 0, 0, 0, 0})}},
        CommandCase{"StartLightOpensTheShutterThenClears",
                    {},
                    [](USBDeviceRecord &r) { return sxStartExposure(r, false, 1); },
                    {kOpenShutter, cmd({0x40, 0x01, 0x03, 0, 0, 0, 0, 0})}},
        CommandCase{"StartDarkOnlyClears",
                    {},
                    [](USBDeviceRecord &r) { return sxStartExposure(r, true, 1); },
                    {cmd({0x40, 0x01, 0x03, 0, 0, 0, 0, 0})}},
        CommandCase{
            "StartInterlacedClearsOneFieldThenTheOther",
            interlacedSensor(),
            [](USBDeviceRecord &r) { return sxStartExposure(r, false, 1); },
            {kOpenShutter, cmd({0x40, 0x01, 0x0A, 0, 0, 0, 0, 0}), cmd({0x40, 0x01, 0x09, 0, 0, 0, 0, 0})}},
        CommandCase{"StartInterlacedBinnedClearsOnce",
                    interlacedSensor(),
                    [](USBDeviceRecord &r) { return sxStartExposure(r, true, 2); },
                    {cmd({0x40, 0x01, 0x03, 0, 0, 0, 0, 0})}},
        CommandCase{"ClearWithoutWipe",
                    {},
                    [](USBDeviceRecord &r) { return sxClearPixelsNoWipe(r); },
                    {cmd({0x40, 0x01, 0x08, 0, 0, 0, 0, 0})}},
        CommandCase{"ClearWithoutWipeNeedsAShutter",
                    noShutter(),
                    [](USBDeviceRecord &r) { return sxClearPixelsNoWipe(r); },
                    {}},
        CommandCase{"AbortClosesTheShutter",
                    {},
                    [](USBDeviceRecord &r) { return sxAbortExposure(r); },
                    {kCloseShutter}},
        CommandCase{"AbortWithoutShutterSendsNothing",
                    noShutter(),
                    [](USBDeviceRecord &r) { return sxAbortExposure(r); },
                    {}},
        CommandCase{"CoolerOnAtMinus10_05Sends2629",
                    {},
                    [](USBDeviceRecord &r) { return sxSetCooler(r, true, -10.05); },
                    {cmd({0x40, 0x1E, 0x45, 0x0A, 0x01, 0, 0, 0})}},
        CommandCase{"CoolerOffAt20Sends2930",
                    {},
                    [](USBDeviceRecord &r) { return sxSetCooler(r, false, 20); },
                    {cmd({0x40, 0x1E, 0x72, 0x0B, 0x00, 0, 0, 0})}},
        CommandCase{"ReadOf0_0004sIsThePlainRead",
                    {},
                    [](USBDeviceRecord &r) { return sxReadPixels(r, 2, 3, 10, 8, 1, 0.0004, 1); },
                    {kCloseShutter, readBlock(0x03, 3, 2, 3, 10, 8, 1, 1)}},
        CommandCase{"ReadOf0_0006sIsTheDelayedReadOf1ms",
                    {},
                    [](USBDeviceRecord &r) { return sxReadPixels(r, 0, 0, 10, 8, 1, 0.0006, 1); },
                    {kCloseShutter, readBlock(0x02, 3, 0, 0, 10, 8, 1, 1, 1)}},
        CommandCase{"ReadOf1_5sCarries1500ms",
                    noShutter(),
                    [](USBDeviceRecord &r) { return sxReadPixels(r, 0, 0, 8, 8, 2, 1.5, 2); },
                    {readBlock(0x02, 3, 0, 0, 8, 8, 2, 2, 1500)}},
        CommandCase{"Width1001AtBinning2Reads1000",
                    wideSensor(),
                    [](USBDeviceRecord &r) { return sxReadPixels(r, 0, 0, 1001, 4, 2, 0, 2); },
                    {readBlock(0x03, 3, 0, 0, 1000, 4, 2, 2)}},
        CommandCase{"InterlacedBinnedHeight1003ReadsHalfRowsAtHalfBinning",
                    interlacedSensor(),
                    [](USBDeviceRecord &r) { return sxReadPixels(r, 0, 0, 16, 1003, 1, 0, 2); },
                    {kCloseShutter, readBlock(0x03, 3, 0, 0, 16, 500, 1, 1)}},
        CommandCase{
            "InterlacedReadsTheTwoFieldsInTurn",
            interlacedSensor(),
            [](USBDeviceRecord &r) { return sxReadPixels(r, 0, 10, 16, 20, 1, 0, 1); },
            {kCloseShutter, readBlock(0x03, 6, 0, 5, 16, 10, 1, 1), readBlock(0x03, 5, 0, 5, 16, 10, 1, 1)}},
        CommandCase{"InterlacedDelayedFirstFieldOnly",
                    interlacedSensor(),
                    [](USBDeviceRecord &r) { return sxReadPixels(r, 0, 0, 16, 4, 1, 0.25, 1); },
                    {kCloseShutter, readBlock(0x02, 6, 0, 0, 16, 2, 1, 1, 250),
                     readBlock(0x03, 5, 0, 0, 16, 2, 1, 1)}}),
    CaseName());

// The sensor's pixel sizes are in 1/256 µm: 1920 / 256 = 7.5 and 2304 / 256 = 9. Interlacing
// doubles the 520 field rows to 1040 and halves the reported pixel height to 4.5.
TEST(SXProtocol, OpenAsksForModelAndParametersAndDecodesThem) {
    SXSensor s = interlacedSensor();
    s.pixelWidth = 1920;  // 7.5 um
    s.pixelHeight = 2304; // 9 um, halved for the field rows
    s.colorMatrix = 0x0fff;
    s.bitsPerPixel = 16;
    s.guiderPort = true;
    s.shutter = false;
    auto camera = std::make_shared<SXCameraEmulator>(s);
    auto record = std::make_shared<USBDeviceRecord>(camera, camera->identity());
    Callbacks callbacks;
    ASSERT_TRUE(sxOpen(*record, &callbacks));
    std::vector<Bytes> wire;
    for (const auto &t : camera->transfers())
        wire.push_back(t.data);
    // Two vendor-IN requests: the model (0x0E, 2 bytes) and the parameters (0x08, 17 bytes), with
    // the length in bytes 6–7 as in a USB setup packet.
    EXPECT_EQ(wire, (std::vector<Bytes>{cmd({0xC0, 0x0E, 0, 0, 0, 0, 0x02, 0}),
                                        cmd({0xC0, 0x08, 0, 0, 0, 0, 0x11, 0})}));
    EXPECT_EQ(callbacks.params, 1);
    EXPECT_EQ(callbacks.model, 0x45);
    EXPECT_EQ(callbacks.width, 16);
    EXPECT_EQ(callbacks.height, 1040);
    EXPECT_DOUBLE_EQ(callbacks.pixelWidth, 7.5);
    EXPECT_DOUBLE_EQ(callbacks.pixelHeight, 4.5);
    EXPECT_EQ(callbacks.colorMatrix, 0x0fff);
    EXPECT_EQ(callbacks.bits, 16);
    EXPECT_TRUE(callbacks.guider);
    EXPECT_TRUE(callbacks.cooler);
    EXPECT_FALSE(callbacks.shutter);
}

// The table ends at the first row whose `vendorID` is 0. Product 0x4220 is found under vendor
// 0x4444 but not under 0x1278, so a lookup needs both IDs to match; an unmatched pair gives null.
TEST(SXProtocol, ModelTableNamesEveryListedProduct) {
    int rows = 0;
    for (const USBModelEntry *row = sxModels; row->vendorID != 0; ++row)
        ++rows;
    EXPECT_EQ(rows, 35);
    struct {
        uint16_t vendor, product;
        const char *model;
    } looks[] = {{0x4444, 0x4220, "SX-USB Camera"}, {0x1278, 0x0119, "SXVR-H9"},
                 {0x1278, 0x0100, "SXVR-H9"},       {0x1278, 0x0300, "SXVR-H9C"},
                 {0x1278, 0x0507, "SX LodeStar"},   {0x1278, 0x0200, "SXMX Camera"},
                 {0x1278, 0x4220, nullptr},         {0x4444, 0x0105, nullptr}};
    for (const auto &l : looks) {
        const USBModelEntry *row = usbFindModel(sxModels, l.vendor, l.product);
        EXPECT_STREQ(row ? row->model : nullptr, l.model) << l.product;
    }
}

TEST(SXProtocol, InterlaceRuleAndCoolerWords) {
    struct {
        int model;
        bool interlaced;
    } models[] = {{0x84, true},  {0x45, true},  {0x05, false}, {0x16, false},
                  {0x56, false}, {0x59, false}, {0x5F, true}};
    for (const auto &m : models)
        EXPECT_EQ(sxIsInterlaced(m.model), m.interlaced) << m.model;
    struct {
        double celsius;
        uint16_t word;
    } set[] = {{-10.05, 2629}, {0, 2730}, {-10, 2630}, {25.5, 2985}, {-400, 0}, {1e9, 65535}};
    for (const auto &c : set)
        EXPECT_EQ(sxCoolerWord(c.celsius), c.word) << c.celsius;
    EXPECT_DOUBLE_EQ(sxCoolerTemperature(2630), -10.0);
    EXPECT_DOUBLE_EQ(sxCoolerTemperature(2730), 0.0);
}

// The callback carries the camera's answer, not the request: switched off with a -10 set point, it
// reports off at 20 °C.
TEST(SXProtocol, CoolerAnswerReportsStateAndTemperature) {
    Bench bench;
    ASSERT_TRUE(bench.open());
    ASSERT_TRUE(sxSetCooler(*bench.record, true, -10));
    EXPECT_TRUE(bench.callbacks.coolerState);
    EXPECT_DOUBLE_EQ(bench.callbacks.temperature, -10.0);
    ASSERT_TRUE(sxSetCooler(*bench.record, false, -10));
    EXPECT_FALSE(bench.callbacks.coolerState);
    EXPECT_DOUBLE_EQ(bench.callbacks.temperature, 20.0);
}

// Each case is one readout of the sensor's pattern, with the frame in unbinned camera coordinates
// and the exposure choosing the plain or the delayed read.
struct FrameCase {
    std::string name;
    SXSensor sensor;
    int x, y, width, height, xBinning, yBinning;
    double exposure;
    // The camera rows of the frame the host should get (an interlaced binned read starts at
    // field row y / y binning).
    int expectedY;
};

void PrintTo(const FrameCase &c, std::ostream *os) {
    *os << c.name;
}

class SXFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SXFrames, MatchTheCamerasPattern) {
    TimeScale fast(0.01);
    const FrameCase &c = GetParam();
    Bench bench(c.sensor);
    ASSERT_TRUE(bench.open());
    // Emptying the pool first means `keptCount` afterwards counts only the plane of this readout's
    // frame.
    FITSPlanePool::clear();
    ASSERT_TRUE(sxReadPixels(*bench.record, c.x, c.y, c.width, c.height, c.xBinning, c.exposure, c.yBinning));
    ASSERT_EQ(bench.callbacks.images.size(), 1u);
    const auto &frame = bench.callbacks.images[0];
    EXPECT_EQ(frame->pixelsWide(), c.width / c.xBinning);
    // Integer division: these sizes are the binned frame, so every case uses sizes divisible by
    // its binning.
    EXPECT_EQ(frame->pixelsHigh(), c.height / c.yBinning);
    EXPECT_EQ(bench.pixels(),
              bench.camera->expected(c.x, c.expectedY, c.width, c.height, c.xBinning, c.yBinning));
    // The frame's plane came from the frame pool: let go, it is kept for the next frame (the pool
    // keeps only planes it handed out; an interlaced camera's fields are not among them).
    bench.callbacks.images.clear();
    EXPECT_EQ(FITSPlanePool::keptCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SXFrames,
    ::testing::Values(FrameCase{"WholeFrame", {}, 0, 0, 64, 48, 1, 1, 0, 0},
                      FrameCase{"Binned2", {}, 0, 0, 64, 48, 2, 2, 0, 0},
                      FrameCase{"Binned4Subframe", {}, 8, 4, 32, 40, 4, 4, 0, 4},
                      FrameCase{"DelayedRead", {}, 3, 5, 20, 10, 1, 1, 0.05, 5},
                      FrameCase{"InterlacedFieldsInterleaved", interlacedSensor(), 0, 0, 16, 40, 1, 1, 0, 0},
                      FrameCase{"InterlacedFieldsFromRow10", interlacedSensor(), 2, 10, 12, 20, 1, 1, 0.02,
                                10},
                      FrameCase{"InterlacedBinned2", interlacedSensor(), 0, 0, 16, 40, 2, 2, 0, 0}),
    CaseName());

// A read on the delayed path reports its full exposure and then 0 (1.5 s gives {1.5, 0}).
TEST(SXProtocol, ShortReadoutReportsRemainingTimes) {
    TimeScale fast(0.01);
    Bench plain;
    ASSERT_TRUE(plain.open());
    ASSERT_TRUE(sxReadPixels(*plain.record, 0, 0, 8, 8, 1, 1.5, 1));
    EXPECT_EQ(plain.callbacks.remainingTimes, (std::vector<double>{1.5, 0}));
    // The binned interlaced path sends no 0.
    Bench interlaced(interlacedSensor());
    ASSERT_TRUE(interlaced.open());
    ASSERT_TRUE(sxReadPixels(*interlaced.record, 0, 0, 16, 8, 2, 0, 2));
    EXPECT_EQ(interlaced.callbacks.remainingTimes, (std::vector<double>{0}));
}

// Each of the three resets leads to a request that is never answered, and then open gives up
// without reporting parameters.
TEST(SXProtocol, OpenFailsOnASilentCameraAfterThreeResets) {
    TimeScale fast(0.001);
    // The camera never answers: each transfer's time-out is certain, and lowered with the rest.
    LimitScale quick(0.001);
    Bench bench;
    bench.camera->silent = true;
    EXPECT_FALSE(sxOpen(*bench.record, &bench.callbacks));
    int resets = 0;
    for (const auto &t : bench.camera->transfers())
        resets += t.data.size() >= 2 && t.data[1] == 0x06;
    EXPECT_EQ(resets, 3);
    EXPECT_EQ(bench.callbacks.params, 0);
}

// Covers a zero side, a zero area, and sizes too large either in one side (60000) or in area
// (16000 × 16000). Each is refused before any parameters reach the callbacks.
TEST(SXProtocol, OpenRefusesAnEmptyOrAbsurdSensor) {
    TimeScale fast(0.001);
    for (const auto &[width, height] :
         {std::pair{0, 0}, std::pair{64, 0}, std::pair{60000, 48}, std::pair{16000, 16000}}) {
        SXSensor s;
        s.width = width;
        s.height = height;
        Bench bench(s);
        EXPECT_FALSE(sxOpen(*bench.record, &bench.callbacks)) << width << "x" << height;
        EXPECT_EQ(bench.callbacks.params, 0);
        // Nothing can be read from the refused sensor.
        EXPECT_FALSE(sxReadPixels(*bench.record, 0, 0, 8, 8, 1, 0, 1));
    }
}

// Each of these fails before anything is written. Examples: x 60 + width 8 goes past 64 columns; y
// 40 + height 16 goes past 48 rows; 1 × 1 at binning 2 leaves no binned pixel; a zero binning; and
// an empty frame.
TEST(SXProtocol, FramesOutsideTheSensorAreNotRead) {
    Bench bench;
    ASSERT_TRUE(bench.open());
    struct {
        int x, y, w, h, xb, yb;
    } bad[] = {{-1, 0, 8, 8, 1, 1}, {0, -5, 8, 8, 1, 1}, {60, 0, 8, 8, 1, 1}, {0, 40, 8, 16, 1, 1},
               {0, 0, 1, 1, 2, 2},  {0, 0, 8, 8, 0, 1},  {0, 0, 8, 8, 1, 0},  {0, 0, 0, 0, 1, 1}};
    for (const auto &f : bad)
        EXPECT_FALSE(sxReadPixels(*bench.record, f.x, f.y, f.w, f.h, f.xb, 0, f.yb)) << f.x << "," << f.y;
    EXPECT_TRUE(bench.wire().empty());
    EXPECT_TRUE(bench.callbacks.images.empty());
}

// Each failed readout clears the halt on the pipe exactly once, which is why the count goes from 1
// to 2 and why a later readout still succeeds.
TEST(SXProtocol, StalledOrMissingPixelsFailAndClearThePipe) {
    TimeScale fast(0.001);
    // Withheld pixels never come, so their read's time-out is certain; every answer the readouts
    // do get is queued when its command is written, on the clock the time-out runs on, before the
    // read that waits for it starts: a lowered time-out cannot run out before it.
    LimitScale quick(0.001);
    Bench bench(noShutter());
    ASSERT_TRUE(bench.open());
    bench.camera->stallReads = 1;
    EXPECT_FALSE(sxReadPixels(*bench.record, 0, 0, 8, 8, 1, 0, 1));
    EXPECT_EQ(bench.camera->clearedHalts(), 1);
    bench.camera->withholdPixels = true;
    EXPECT_FALSE(sxReadPixels(*bench.record, 0, 0, 8, 8, 1, 0, 1));
    EXPECT_EQ(bench.camera->clearedHalts(), 2);
    EXPECT_TRUE(bench.callbacks.images.empty());
    // The next readout works.
    bench.camera->withholdPixels = false;
    EXPECT_TRUE(sxReadPixels(*bench.record, 0, 0, 8, 8, 1, 0, 1));
}

TEST(SXProtocol, AFailedSecondFieldFailsTheReadoutWithoutAFrame) {
    TimeScale fast(0.001);
    // The second field never comes, so its read's time-out is certain; the first field is queued
    // when its command is written, before its read starts (see above).
    LimitScale quick(0.001);
    Bench bench(interlacedSensor());
    ASSERT_TRUE(bench.open());
    bench.camera->pixelReadouts = 1; // the first field only
    // Both field commands were written (`readouts` is 2), but with the second field missing no
    // partial frame is delivered.
    EXPECT_FALSE(sxReadPixels(*bench.record, 0, 0, 16, 8, 1, 0, 1));
    EXPECT_EQ(bench.camera->readouts(), 2);
    EXPECT_TRUE(bench.callbacks.images.empty());
    // With -1 the emulator sends both fields again, and the interleaved frame matches the pattern.
    bench.camera->pixelReadouts = -1;
    EXPECT_TRUE(sxReadPixels(*bench.record, 0, 0, 16, 8, 1, 0, 1));
    EXPECT_EQ(bench.pixels(), bench.camera->expected(0, 0, 16, 8, 1, 1));
}

// A record marked gone and one that was closed both refuse every exchange without writing any
// block.
TEST(SXProtocol, ExchangesOnAGoneOrClosedCameraFailWithoutTraffic) {
    Bench bench;
    ASSERT_TRUE(bench.open());
    bench.record->gone = true;
    EXPECT_FALSE(sxStartExposure(*bench.record, false, 1));
    EXPECT_FALSE(sxReadPixels(*bench.record, 0, 0, 8, 8, 1, 0, 1));
    EXPECT_FALSE(sxSetCooler(*bench.record, true, 0));
    EXPECT_TRUE(bench.wire().empty());

    Bench closed;
    ASSERT_TRUE(closed.open());
    sxClose(*closed.record);
    EXPECT_FALSE(closed.camera->isOpen());
    EXPECT_FALSE(sxStartExposure(*closed.record, false, 1));
    EXPECT_FALSE(sxReadPixels(*closed.record, 0, 0, 8, 8, 1, 0, 1));
    EXPECT_TRUE(closed.wire().empty());
}

} // namespace
