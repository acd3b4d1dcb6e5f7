// The first-generation FX2 cameras through the call interface, against the emulator's first-generation
// personality and the synthetic maker data.

#include "ZwoFirstGenPersonality.h"
#include "ZwoPythonPersonality.h"
#include "ZwoReferencePixels.h"
#include "ZwoTestSupport.h"
#include "models/CameraS034.h"

#include "MakerData.h"
#include "ZwoTime.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

namespace {

// Where the kit finds the pixels that hide the head word: 8 bytes one row (mono) or two rows (colour)
// below, or 4 bytes four sensor rows of bytes further (4 x Ws).
// The USB3 DER120 models hide the tail word too, with the pixels the same rows higher.
// The Python-sensor models clear the second-generation markers and hide them the same way.
enum class Hide { RowsBelow, FourWidths, HeadAndTail, Markers };

struct Model {
    const char *name;
    int pid;
    bool colour;
    int maxWidth, maxHeight;
    FirstGenWindow window;
    FirstGenPacking packing;
    Hide hide;
    int maxBin; // the bins the camera lists
    int bayer;
    int wbRed, wbBlue; // software white balance the colour output applies (50, 50: none)
};
const Model kVUR120UZ{
    "VUR120UZ",      0x120A, false, 1280, 960, FirstGenWindow::Aptina, FirstGenPacking::High12,
    Hide::RowsBelow, 2,      0,     50,   50};
const Model kVEV120AZ{
    "VEV120AZ",      0x120B, true, 1280, 960, FirstGenWindow::Aptina, FirstGenPacking::High12,
    Hide::RowsBelow, 2,      2,    50,   50};
const Model kVIR120OZ{
    "VIR120OZ-I",      0x120E, true, 1280, 960, FirstGenWindow::Aptina, FirstGenPacking::High12,
    Hide::HeadAndTail, 2,      2,    50,   50};
const Model kDAV120ER{
    "DAV120ER-A",      0x120D, false, 1280, 960, FirstGenWindow::Aptina, FirstGenPacking::High12,
    Hide::HeadAndTail, 2,      2,     50,   50};
const Model kZAR034IR{
    "ZAR034IR",      0x034B, true, 728, 512, FirstGenWindow::Aptina034, FirstGenPacking::High12,
    Hide::RowsBelow, 2,      2,    50,  50};
const Model kRUZ130OV{
    "RUZ130OV",      0x130A, false, 1280, 1024, FirstGenWindow::Ruz, FirstGenPacking::WordBE,
    Hide::RowsBelow, 2,      0,     50,   50};
const Model kZED031OD{"ZED031OD",    0x031A, true, 640, 480, FirstGenWindow::Aptina, FirstGenPacking::WordLE,
                      Hide::Markers, 1,      0,    50,  50};
const Model kZEV031UZ{"ZEV031UZ",    0x031B, false, 640, 480, FirstGenWindow::Aptina, FirstGenPacking::WordLE,
                      Hide::Markers, 1,      0,     50,  50};
const Model kRUD035AD{"RUD035AD",           0x035A,           false, 752, 480, FirstGenWindow::Micron,
                      FirstGenPacking::Ten, Hide::FourWidths, 1,     1,   50,  50};
const Model kROD035UZ{
    "ROD035UZ",       0x035B, true, 752, 480, FirstGenWindow::Micron, FirstGenPacking::WordLE,
    Hide::FourWidths, 1,      1,    45,  70};
const Model kVOD030EZ{
    "VOD030EZ",       0x030A, true, 640, 480, FirstGenWindow::Micron, FirstGenPacking::WordLE,
    Hide::FourWidths, 1,      1,    45,  70};

std::vector<uint8_t> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sensor register writes (request 0xA6) of a request log, in order.
std::vector<std::pair<uint16_t, uint16_t>> sensorWrites(const std::vector<ZwoCameraEmulator::Request> &log) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const auto &r : log)
        if (r.request == 0xA6)
            out.emplace_back(r.value, r.index);
    return out;
}

// The last value written to `reg`, or -1.
int lastWrite(const std::vector<ZwoCameraEmulator::Request> &log, uint16_t reg) {
    int v = -1;
    for (const auto &r : log)
        if (r.request == 0xA6 && r.value == reg)
            v = r.index;
    return v;
}

class FirstGenTest : public ZwoKitTest {
protected:
    // Plugs the model with its personality and lists it; returns the camera ID.
    int plugModel(const Model &m, uint8_t port = 1) {
        auto &d = emulator.plug(m.pid, 1, {port});
        if (m.hide == Hide::Markers) {
            python031::attach(d);
            plugged = &d;
            return idOf(d);
        }
        states[&d] = m.hide == Hide::HeadAndTail
                         ? firstgen::attachUsb3(d)
                         : firstgen::attach(d, m.maxWidth, m.maxHeight, m.window, m.packing);
        plugged = &d;
        return idOf(d);
    }
    // The camera ID of a device just plugged: it lists last.
    int idOf(ZwoCameraEmulator::Device &) {
        int n = ASIGetNumOfConnectedCameras();
        ASI_CAMERA_PROPERTY p{};
        if (n > 0 && ASIGetCameraProperty(&p, n - 1) == ASI_OK)
            return p.CameraID;
        ADD_FAILURE() << "camera not listed";
        return -1;
    }
    std::map<ZwoCameraEmulator::Device *, std::shared_ptr<FirstGenState>> states;
};

TEST_F(FirstGenTest, OpenLoadsTheFirmwareAndReopensTheReenumeratedCameraByItsPath) {
    uint8_t port = 1;
    for (const Model &m : {kVUR120UZ, kVEV120AZ}) {
        SCOPED_TRACE(m.name);
        int id = plugModel(m, port++);
        auto &state = *states[plugged];
        emulator.clearRequests();
        const int loadsBefore = state.programLoads, opensBefore = plugged->opens,
                  resetsBefore = plugged->resets;
        ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
        EXPECT_EQ(state.programLoads, loadsBefore + 1);
        EXPECT_FALSE(state.recordOutsideHold);
        EXPECT_EQ(state.program,
                  firstgen::programOf(readFile(std::string(ZWO_TEST_DATA) + "/" + m.name + ".fx2")));
        auto log = emulator.requests();
        ASSERT_GE(log.size(), 8u);
        // Version read, CPU held, five records, CPU released.
        EXPECT_EQ(log[0].request, 0xAD);
        EXPECT_EQ(log[1].value, 0xE600);
        EXPECT_EQ(log[1].data, std::vector<uint8_t>{1});
        for (int r = 0; r < 5; ++r)
            EXPECT_EQ(log[2 + r].value, r * 1023);
        EXPECT_EQ(log[7].value, 0xE600);
        EXPECT_EQ(log[7].data, std::vector<uint8_t>{0});
        EXPECT_EQ(plugged->resets, resetsBefore + 1);
        EXPECT_EQ(plugged->opens, opensBefore + 2); // the load, then the reopen
        ASICloseCamera(id);
    }
}

// ---- Frames through the call interface, in the camera bridge's order ----

struct Region {
    int x, y, width, height, bin; // binned, as the bridge passes them
};

// The frame the camera should deliver for frame `count` of the emulator: the sensor pattern of the
// window, the head word hidden with the row (mono) or two rows (colour) below, 12-bit pixels unpacked,
// then the kit's binning and output.
std::vector<uint8_t> expectedImage(const Model &m, const Region &r, ASI_IMAGE_FORMAT format, int count) {
    const int W = r.width * r.bin, H = r.height * r.bin;
    const int x0 = r.x * r.bin, y0 = r.y * r.bin;
    const bool sixteen = format == ASI_FMT_RAW16;
    std::vector<uint8_t> raw8;
    std::vector<uint16_t> raw16;
    const size_t n = static_cast<size_t>(W) * H;
    // The pixels that hide the head word (and a tail word), in elements of the frame's depth.
    auto hide = [&](auto &raw) {
        const size_t depth = sizeof(raw[0]);
        const size_t rows = static_cast<size_t>(W) * (m.colour ? 2 : 1);
        if (m.hide == Hide::RowsBelow) {
            for (size_t i = 0; i < 8 / depth; ++i)
                raw[i] = raw[rows + i];
        } else if (m.hide == Hide::HeadAndTail || m.hide == Hide::Markers) {
            for (size_t i = 0; i < 4 / depth; ++i) {
                raw[i] = raw[rows + i];
                raw[n - 4 / depth + i] = raw[n - 4 / depth + i - rows];
            }
        } else {
            for (size_t i = 0; i < 4 / depth; ++i)
                raw[i] = raw[4 * static_cast<size_t>(W) / depth + i];
        }
    };
    if (sixteen) {
        raw16.resize(n);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                raw16[static_cast<size_t>(y) * W + x] =
                    static_cast<uint16_t>(firstgen::pixel12(x0 + x, y0 + y, count) << 4);
        if (m.packing == FirstGenPacking::Ten)
            for (uint16_t &v : raw16)
                v = static_cast<uint16_t>((v >> 4) & 0x3FF);
        hide(raw16);
    } else {
        raw8.resize(n);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                raw8[static_cast<size_t>(y) * W + x] = firstgen::pixel8(x0 + x, y0 + y, count);
        hide(raw8);
    }
    // Colour models keep the mosaic when they bin; their white balance is done in software.
    if (r.bin > 1) {
        if (sixteen)
            raw16 = m.colour ? zworef::bayerBin(raw16, r.width, r.height, r.bin)
                             : zworef::softBin(raw16, r.width, r.height, r.bin);
        else
            raw8 = m.colour ? zworef::bayerBin(raw8, r.width, r.height, r.bin)
                            : zworef::softBin(raw8, r.width, r.height, r.bin);
    }
    const int red = m.colour ? m.wbRed : 50, blue = m.colour ? m.wbBlue : 50;
    const size_t pixels = static_cast<size_t>(r.width) * r.height;
    std::vector<uint8_t> out;
    switch (format) {
    case ASI_FMT_RAW16:
        out.resize(pixels * 2);
        memcpy(out.data(), raw16.data(), out.size());
        break;
    case ASI_FMT_RAW8:
        out.assign(raw8.begin(), raw8.begin() + static_cast<long>(pixels));
        break;
    case ASI_FMT_Y8:
        out = zworef::debayer(raw8, r.width, r.height, m.bayer, false, false, false, red, blue);
        break;
    case ASI_FMT_RGB24:
        out.resize(pixels * 3);
        if (m.colour)
            out = zworef::debayer(raw8, r.width, r.height, m.bayer, true, false, false, red, blue);
        else
            for (size_t i = 0; i < pixels; ++i)
                out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = raw8[i];
        break;
    default:
        break;
    }
    return out;
}

size_t pixelBytes(ASI_IMAGE_FORMAT f) {
    return f == ASI_FMT_RGB24 ? 3 : f == ASI_FMT_RAW16 ? 2 : 1;
}

// The bridge's exposure: exposure, region and format, start position, start, poll, read.
int bridgeExposure(int id, const Region &r, ASI_IMAGE_FORMAT format, long microseconds,
                   std::vector<uint8_t> &image) {
    ASIStopExposure(id);
    if (int code = ASISetControlValue(id, ASI_EXPOSURE, microseconds, ASI_FALSE))
        return code;
    if (int code = ASISetROIFormat(id, r.width, r.height, r.bin, format))
        return code;
    if (int code = ASISetStartPos(id, r.x, r.y))
        return code;
    if (int code = ASIStartExposure(id, ASI_FALSE))
        return code;
    int status = EXP_WORKING;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status == EXP_WORKING && std::chrono::steady_clock::now() < end) {
        if (int code = ASIGetExpStatus(id, &status))
            return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status != EXP_SUCCESS)
        return -100 - status;
    image.assign(static_cast<size_t>(r.width) * r.height * pixelBytes(format), 0);
    return ASIGetDataAfterExp(id, image.data(), static_cast<long>(image.size()));
}

// The bridge's single frame through continuous capture.
int bridgeVideoFrame(int id, const Region &r, ASI_IMAGE_FORMAT format, long microseconds,
                     std::vector<uint8_t> &image) {
    ASIStopExposure(id);
    if (int code = ASISetControlValue(id, ASI_EXPOSURE, microseconds, ASI_FALSE))
        return code;
    if (int code = ASISetROIFormat(id, r.width, r.height, r.bin, format))
        return code;
    if (int code = ASISetStartPos(id, r.x, r.y))
        return code;
    if (int code = ASIStartVideoCapture(id))
        return code;
    image.assign(static_cast<size_t>(r.width) * r.height * pixelBytes(format), 0);
    int code = ASIGetVideoData(id, image.data(), static_cast<long>(image.size()), frameWaitMs());
    ASIStopVideoCapture(id);
    return code;
}

// Whether `image` is the expected image of any frame the device has sent.
::testing::AssertionResult isEmulatorFrame(const Model &m, const Region &r, ASI_IMAGE_FORMAT f,
                                           const std::vector<uint8_t> &image, int framesSent) {
    for (int count = framesSent; count >= 1; --count)
        if (expectedImage(m, r, f, count) == image)
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the image is none of the " << framesSent << " frames sent";
}

struct StreamCase {
    Model model;
    ASI_IMAGE_FORMAT format;
    int bin;
};

std::string streamCaseName(const ::testing::TestParamInfo<StreamCase> &info) {
    static const char *names[] = {"RAW8", "RGB24", "RAW16", "Y8"}; // by format number
    std::string model = info.param.model.name;
    std::replace(model.begin(), model.end(), '-', '_');
    return model + "_" + names[info.param.format] + "_bin" + std::to_string(info.param.bin);
}
void PrintTo(const StreamCase &c, std::ostream *out) {
    *out << streamCaseName(testing::TestParamInfo<StreamCase>(c, 0));
}

class FirstGenStream : public FirstGenTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(FirstGenStream, SubframesArriveAsTheSensorReadThemInSingleExposuresAndVideo) {
    const StreamCase c = GetParam();
    int id = plugModel(c.model);
    openAndInit(id);
    const Region r = c.bin == 1 ? Region{96, 60, 320, 240, 1} : Region{48, 30, 160, 120, 2};
    const bool aptina = c.model.window == FirstGenWindow::Aptina;
    std::vector<uint8_t> image;
    ASSERT_EQ(bridgeExposure(id, r, c.format, 2000, image), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(c.model, r, c.format, image, plugged->frameCount));
    // The sensor window is the region's, in sensor pixels.
    auto log = emulator.requests();
    if (c.model.hide == Hide::Markers) {
        EXPECT_EQ(lastWrite(log, 257), r.y * r.bin);
    } else if (c.model.window == FirstGenWindow::Ruz) {
        EXPECT_EQ(lastWrite(log, 0x02), r.x * r.bin + 20);
        EXPECT_EQ(lastWrite(log, 0x01), r.y * r.bin + 12);
    } else if (c.model.window == FirstGenWindow::Aptina034) {
        EXPECT_EQ(lastWrite(log, 0x3004), r.x * r.bin);
        EXPECT_EQ(lastWrite(log, 0x3002), r.y * r.bin);
    } else if (aptina) {
        EXPECT_EQ(lastWrite(log, 0x3004), r.x * r.bin);
        EXPECT_EQ(lastWrite(log, 0x3002), r.y * r.bin + 2);
        EXPECT_EQ(lastWrite(log, 0x3008), (r.x + r.width) * r.bin - 1);
        EXPECT_EQ(lastWrite(log, 0x3006), (r.y + r.height) * r.bin + 1);
    } else {
        EXPECT_EQ(lastWrite(log, 0x02), r.y * r.bin + 4);
        EXPECT_EQ(lastWrite(log, 0x01), c.model.maxWidth + 1 - r.x * r.bin - r.width);
    }

    ASSERT_EQ(bridgeVideoFrame(id, r, c.format, 2000, image), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(c.model, r, c.format, image, plugged->frameCount));
}

std::vector<StreamCase> streamCases() {
    std::vector<StreamCase> cases;
    for (const Model &m : {kVUR120UZ, kVEV120AZ, kRUZ130OV, kZAR034IR, kZED031OD, kZEV031UZ, kVIR120OZ,
                           kDAV120ER, kRUD035AD, kROD035UZ, kVOD030EZ})
        for (ASI_IMAGE_FORMAT f : {ASI_FMT_RAW8, ASI_FMT_RAW16, ASI_FMT_Y8, ASI_FMT_RGB24})
            for (int bin = 1; bin <= m.maxBin; ++bin)
                if (m.colour || f != ASI_FMT_Y8)
                    cases.push_back({m, f, bin});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Models, FirstGenStream, ::testing::ValuesIn(streamCases()), streamCaseName);

// Frames of the wrong length: a frame a row too long, a row short, or stray bytes after a reply is
// never delivered from a single exposure as a frame (shifted by the surplus of the one before), the
// refusal says in words how many bytes, and the first exposure once the camera is honest holds the
// pattern. The first-generation models read synchronously (the USB3 DER120 ones in transfer sets),
// the Python-sensor ones in transfer sets. A camera that sends only parts of frames is given up
// after about a second of them (as many frames as fit in a second of exposures), not tried for ever.
enum class LengthFault { RowTooMany, RowTooFew, JunkAfterReply };
const char *const kLengthFaultNames[] = {"RowTooMany", "RowTooFew", "JunkAfterReply"};

struct FrameLengthCase {
    Model model;
    LengthFault fault;
};
void PrintTo(const FrameLengthCase &c, std::ostream *out) {
    *out << c.model.name << ", " << kLengthFaultNames[int(c.fault)];
}
std::string frameLengthCaseName(const ::testing::TestParamInfo<FrameLengthCase> &info) {
    std::string name = std::string(info.param.model.name) + "_" + kLengthFaultNames[int(info.param.fault)];
    std::replace_if(
        name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return name;
}

class FirstGenFrameLengths : public FirstGenTest, public ::testing::WithParamInterface<FrameLengthCase> {
protected:
    void setFault(LengthFault fault, bool on) {
        emulator.with(*plugged, [&](auto &d) {
            d.extraRows = !on                                ? 0
                          : fault == LengthFault::RowTooMany ? 1
                          : fault == LengthFault::RowTooFew  ? -1
                                                             : 0;
            d.junkAfterNextReply = on && fault == LengthFault::JunkAfterReply ? 7 : 0;
        });
    }
    int framesSent() {
        int count = 0;
        emulator.with(*plugged, [&](auto &d) { count = d.frameCount; });
        return count;
    }
    // The bytes of one row of the frames the camera sends, as its personality lays them out.
    size_t rowBytes() {
        size_t bytes = 0;
        emulator.with(*plugged, [&](auto &d) { bytes = d.frameRowBytes; });
        return bytes;
    }
};

TEST_P(FirstGenFrameLengths, NoSingleExposureIsDeliveredWrongAndTheNextHonestOneIsRight) {
    const FrameLengthCase &c = GetParam();
    const int id = plugModel(c.model);
    openAndInit(id);
    const Region r{96, 60, 320, 240, 1};
    std::vector<uint8_t> image;
    ASSERT_EQ(bridgeExposure(id, r, ASI_FMT_RAW8, 2000, image), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(c.model, r, ASI_FMT_RAW8, image, framesSent()));

    // Two exposures of the faulty camera: what the first left behind would shift the second.
    constexpr long kExposureUs = 2000;
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        setFault(c.fault, true);
        image.clear();
        const int sentBefore = framesSent();
        const int code = bridgeExposure(id, r, ASI_FMT_RAW8, kExposureUs, image);
        if (code == ASI_OK) {
            EXPECT_EQ(c.fault, LengthFault::JunkAfterReply) << "a frame of the wrong length was delivered";
            EXPECT_TRUE(isEmulatorFrame(c.model, r, ASI_FMT_RAW8, image, framesSent()));
        } else if (c.fault != LengthFault::JunkAfterReply) {
            EXPECT_EQ(code, -100 - EXP_FAILED);
            char text[256] = {};
            ASSERT_EQ(ASIGetFrameFaultText(id, text, int(sizeof text)), ASI_OK);
            EXPECT_EQ(std::string(text), "the camera sent " + std::to_string(rowBytes()) + " bytes " +
                                             (c.fault == LengthFault::RowTooMany ? "more" : "fewer") +
                                             " than the frame");
            // Refused within about a second of exposures, one more frame allowed for the one in
            // flight. Counted where each read takes one frame: a transfer set also takes the start
            // of the frame after a short one.
            const bool setsOfTransfers = c.model.hide == Hide::HeadAndTail || c.model.hide == Hide::Markers;
            if (!setsOfTransfers) {
                EXPECT_LE(double(framesSent() - sentBefore - 1) * kExposureUs, 1e6);
            }
        }
    }

    // Honest again: the frame is the sensor's, not the remains of the faulty ones.
    setFault(c.fault, false);
    ASSERT_EQ(bridgeExposure(id, r, ASI_FMT_RAW8, 2000, image), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(c.model, r, ASI_FMT_RAW8, image, framesSent()));
}

std::vector<FrameLengthCase> frameLengthCases() {
    std::vector<FrameLengthCase> cases;
    for (const Model &m : {kVUR120UZ, kVIR120OZ, kZEV031UZ, kZAR034IR, kRUZ130OV, kROD035UZ, kVOD030EZ})
        for (const LengthFault fault :
             {LengthFault::RowTooMany, LengthFault::RowTooFew, LengthFault::JunkAfterReply})
            cases.push_back({m, fault});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Models, FirstGenFrameLengths, ::testing::ValuesIn(frameLengthCases()),
                         frameLengthCaseName);

// ---- Register sequences and worked examples ----

using Write = std::pair<uint16_t, uint16_t>;

TEST_F(FirstGenTest, InitCameraStopsOutputLoadsTheSensorTableThenSetsClockBandwidthGainAndExposure) {
    int id = plugModel(kVUR120UZ);
    ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
    emulator.clearRequests();
    ASSERT_EQ(ASIInitCamera(id), ASI_OK);
    auto log = emulator.requests();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].request, 0xA4); // 48 MHz
    EXPECT_EQ(log[1].request, 0xAB); // 8-bit pixels
    EXPECT_EQ(log[2].request, 0xAA); // output stopped
    // The table, pauses left out, in its order.
    std::vector<uint8_t> file = readFile(std::string(ZWO_TEST_DATA) + "/DER120.regs");
    std::vector<Write> table;
    for (size_t i = 0; i + 4 <= file.size(); i += 4) {
        Write w{static_cast<uint16_t>(file[i] | file[i + 1] << 8),
                static_cast<uint16_t>(file[i + 2] | file[i + 3] << 8)};
        if (w.first != 0xFFFF)
            table.push_back(w);
    }
    ASSERT_EQ(table.size(), 116u);
    std::vector<Write> written;
    for (size_t i = 3; i < 3 + table.size() && i < log.size(); ++i)
        written.emplace_back(log[i].value, log[i].index);
    EXPECT_EQ(written, table);
    // Then: temperature calibration and reading, offset, the ROI clock of 50 MHz in high-speed mode,
    // the line length for 80 % bandwidth (1854), 33000 us as 889 lines, gain 50.
    struct Req {
        uint8_t request;
        uint16_t value, index;
        bool operator==(const Req &o) const {
            return request == o.request && value == o.value && index == o.index;
        }
    };
    const std::vector<Req> tail = {{0xA7, 0x30C8, 0},      {0xA7, 0x30B2, 0},      {0xA6, 0x301E, 0},
                                   {0xA6, 0x3012, 999},    {0xA6, 0x301A, 0x10DA}, {0xA6, 0x302C, 1},
                                   {0xA6, 0x302A, 8},      {0xA6, 0x302E, 3},      {0xA6, 0x3030, 25},
                                   {0xA6, 0x301A, 0x10DC}, {0xA6, 0x300C, 1854},   {0xA6, 0x3012, 889},
                                   {0xA6, 0x3012, 889},    {0xA6, 0x300C, 1854},   {0xA6, 0x3012, 889},
                                   {0xA6, 0x30B0, 0x1330}, {0xA6, 0x305E, 36},     {0xA6, 0x3012, 889}};
    std::vector<Req> got;
    for (size_t i = 3 + table.size(); i < log.size() && got.size() < tail.size(); ++i)
        got.push_back({log[i].request, log[i].value, log[i].index});
    EXPECT_EQ(got, tail);
}

TEST_F(FirstGenTest, WorkedTimingExamplesWriteTheSensorValuesGiven) {
    int id = plugModel(kVUR120UZ);
    openAndInit(id);
    // Full frame, bin 1, 8-bit, high-speed, 80 %: 50 MHz, line length 1854; 10000 us is 269 lines.
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 10000, ASI_FALSE), ASI_OK);
    auto log = emulator.requests();
    EXPECT_EQ(lastWrite(log, 0x3012), 269);
    // A 700-pixel-wide ROI runs at 80 MHz in high-speed mode, at half that without it, and at 40 in 16-bit.
    struct ClockCase {
        ASI_IMAGE_FORMAT format;
        bool highSpeed;
        int r3030, r302E;
    };
    for (const ClockCase c :
         {ClockCase{ASI_FMT_RAW8, true, 80, 6}, ClockCase{ASI_FMT_RAW8, false, 80, 12},
          ClockCase{ASI_FMT_RAW16, true, 40, 3}, ClockCase{ASI_FMT_RAW16, false, 40, 6}}) {
        ASSERT_EQ(ASISetControlValue(id, ASI_HIGH_SPEED_MODE, c.highSpeed, ASI_FALSE), ASI_OK);
        emulator.clearRequests();
        ASSERT_EQ(ASISetROIFormat(id, 700, 512, 1, c.format), ASI_OK);
        log = emulator.requests();
        EXPECT_EQ(lastWrite(log, 0x3030), c.r3030);
        EXPECT_EQ(lastWrite(log, 0x302E), c.r302E);
    }
    // Sizes whose pixel count is not a multiple of 1024 are refused.
    EXPECT_EQ(ASISetROIFormat(id, 1000, 500, 1, ASI_FMT_RAW8), ASI_ERR_SIZE);
    EXPECT_EQ(ASISetROIFormat(id, 640, 480, 2, ASI_FMT_RAW8), ASI_OK);
    // Above 100000 us the clock drops to 24 MHz; at 100000 us the ROI clock returns.
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 100001, ASI_FALSE), ASI_OK);
    log = emulator.requests();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto &q) { return q.request == 0xA3; }));
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 100000, ASI_FALSE), ASI_OK);
    log = emulator.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().request, 0xA4);
    // Above 4 s exposures are timed by the host: 0x2FFF lines.
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 4000001, ASI_FALSE), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x3012), 0x2FFF);
    // Bandwidth requests below 40 become 40.
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 10000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 30, ASI_FALSE), ASI_OK);
    long value = 0;
    ASI_BOOL isAuto = ASI_FALSE;
    ASSERT_EQ(ASIGetControlValue(id, ASI_BANDWIDTH, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 40);
}

TEST_F(FirstGenTest, GainTablesOfTheMonoAndColourModels) {
    struct GainCase {
        Model model;
        int gain;
        uint16_t reg;
        int value;
        int range; // 0x30B0
    };
    uint8_t port = 1;
    for (const GainCase &c :
         {GainCase{kVUR120UZ, 64, 0x305E, 64, 0x1330}, GainCase{kVUR120UZ, 100, 0x305E, 248, 0x1330},
          GainCase{kVUR120UZ, 10, 0x305E, 52, 0x1300}, GainCase{kVEV120AZ, 64, 0x3056, 64, 0x1330},
          GainCase{kVEV120AZ, 100, 0x305C, 136, 0x1330}, GainCase{kVEV120AZ, 20, 0x3056, 40, 0x1310}}) {
        SCOPED_TRACE(std::string(c.model.name) + " gain " + std::to_string(c.gain));
        int id = plugModel(c.model, port++);
        openAndInit(id);
        emulator.clearRequests();
        ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, c.gain, ASI_FALSE), ASI_OK);
        auto log = emulator.requests();
        EXPECT_EQ(lastWrite(log, c.reg), c.value);
        EXPECT_EQ(lastWrite(log, 0x30B0), c.range);
        if (c.model.colour) { // red and blue follow the green gain: WB x G / 55
            EXPECT_EQ(lastWrite(log, 0x305A), 52 * c.value / 55);
        }
        ASICloseCamera(id);
    }
}

TEST_F(FirstGenTest, LongExposureIsTimedByTheHostBetweenTheStartAndStopCommands) {
    int id = plugModel(kVEV120AZ);
    openAndInit(id);
    // A small ROI keeps the shortest line length, 1390: 0x2FFF lines read in 711 ms at 24 MHz, so a 10 s
    // exposure waits 18 x 500 ms and then 389 ms.
    const Region r{480, 360, 320, 240, 1};
    // A slower scale keeps scheduling delays small against the wait measured, also in a sanitizer
    // build on a busy machine: each of the wait's 19 sleeps may overrun by a scheduling delay, which
    // at 0.2 added up to 9 s of device time on two loaded processors.
    ASISetTimeScale(0.5);
    emulator.clearRequests();
    ASSERT_EQ(ASISetROIFormat(id, r.width, r.height, r.bin, ASI_FMT_RAW8), ASI_OK);
    std::vector<uint8_t> image;
    ASSERT_EQ(bridgeExposure(id, r, ASI_FMT_RAW8, 10000000, image), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(kVEV120AZ, r, ASI_FMT_RAW8, image, plugged->frameCount));
    auto log = emulator.requests();
    EXPECT_EQ(lastWrite(log, 0x300C), 1390);
    uint64_t start = 0, stop = 0;
    for (const auto &q : log) {
        if (q.request == 0xAE)
            start = q.deviceTimeMs;
        if (q.request == 0xAF && start && !stop && q.deviceTimeMs >= start)
            stop = q.deviceTimeMs;
    }
    ASSERT_NE(start, 0u);
    ASSERT_NE(stop, 0u);
    EXPECT_GE(stop - start, 9389u - 60);
    // Below twice the wait (18,778 ms), with room for 200 ms of real delay on each of its sleeps.
    EXPECT_LT(stop - start, 9389u + 8000) << "not the whole exposure waited twice";
}

// ---- Faults ----

class FirstGenMakerDataTest : public FirstGenTest {
protected:
    void SetUp() override {
        FirstGenTest::SetUp();
        for (const auto &e : std::filesystem::directory_iterator(ZWO_TEST_DATA))
            std::filesystem::copy(e.path(), folder.path() + "/" + e.path().filename().string());
        ASISetMakerDataFolder(folder.path().c_str());
    }
    void damage(const std::string &file, const std::function<void(std::vector<uint8_t> &)> &change) {
        const std::string path = folder.path() + "/" + file;
        std::vector<uint8_t> bytes = readFile(path);
        change(bytes);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
    }
    std::string errorText(int id) {
        char text[512] = {};
        ASIGetLastErrorText(id, text, sizeof text);
        return text;
    }
    TempFolder folder;
};

struct DamageCase {
    const char *what;
    const char *file;
    std::function<void(std::vector<uint8_t> &)> change;
};

TEST_F(FirstGenMakerDataTest, AMissingOrMalformedMakerFileIsNamedAndNothingIsSent) {
    const std::vector<DamageCase> cases = {
        {"missing image", "VUR120UZ.fx2", nullptr},
        {"short image", "VUR120UZ.fx2", [](std::vector<uint8_t> &b) { b.resize(b.size() - 1); }},
        {"record elsewhere", "VUR120UZ.fx2", [](std::vector<uint8_t> &b) { b[8 + 4 + 1023 + 3] ^= 1; }},
        {"wrong header", "VUR120UZ.fx2", [](std::vector<uint8_t> &b) { b[0] = 0xC0; }},
        {"no end record", "VUR120UZ.fx2", [](std::vector<uint8_t> &b) { b[b.size() - 5] = 0; }},
        {"missing table", "DER120.regs", nullptr},
        {"table too short", "DER120.regs", [](std::vector<uint8_t> &b) { b.resize(b.size() - 4); }},
        {"pause moved", "DER120.regs",
         [](std::vector<uint8_t> &b) { std::swap_ranges(b.begin() + 4, b.begin() + 8, b.begin() + 8); }},
        {"clock row changed", "DER120.regs", [](std::vector<uint8_t> &b) { b[4 * 112 + 2] = 26; }},
    };
    uint8_t port = 1;
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string original = folder.path() + "/" + c.file;
        std::vector<uint8_t> keep = readFile(original);
        if (c.change)
            damage(c.file, c.change);
        else
            std::filesystem::remove(original);
        int id = plugModel(kVUR120UZ, port++);
        emulator.clearRequests();
        const bool image = std::string(c.file).find(".fx2") != std::string::npos;
        std::string message;
        if (image) {
            // The camera object goes with the failed open; the message is on standard error.
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(ASIOpenCamera(id), ASI_ERR_OPEN_FAILED);
            message = ::testing::internal::GetCapturedStderr();
        } else {
            ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
            emulator.clearRequests();
            EXPECT_EQ(ASIInitCamera(id), ASI_ERR_GENERAL);
            message = errorText(id);
        }
        EXPECT_TRUE(emulator.requests().empty());
        EXPECT_NE(message.find(c.file), std::string::npos) << message;
        ASICloseCamera(id);
        std::ofstream(original, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(keep.data()), static_cast<long>(keep.size()));
    }
}

TEST_F(FirstGenTest, BadFramesFailASingleExposureAndNeverReachTheCaller) {
    int id = plugModel(kVEV120AZ);
    openAndInit(id);
    const Region full{0, 0, 1280, 960, 1};
    std::vector<uint8_t> image;
    struct FaultCase {
        const char *what;
        std::function<void(ZwoCameraEmulator::Device &)> set;
    };
    auto &state = *states[plugged];
    for (const FaultCase &f : {FaultCase{"bad head word", [&](auto &) { state.headWord = 0x12345678; }},
                               FaultCase{"short frames", [](auto &d) { d.frameShortBy = 100; }},
                               FaultCase{"empty reads", [](auto &d) { d.emptyFrames = true; }}}) {
        SCOPED_TRACE(f.what);
        emulator.with(*plugged, f.set);
        // Retried until bad frames x exposure pass 1 s.
        EXPECT_EQ(bridgeExposure(id, full, ASI_FMT_RAW8, 60000, image), -100 - EXP_FAILED);
        image.resize(1280 * 960);
        ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
        {
            // No whole frame ever comes: the wait's give-up is what is read, on the device clock.
            KitLimitScale quick(zwo::timeScale());
            EXPECT_EQ(ASIGetVideoData(id, image.data(), static_cast<long>(image.size()), 300),
                      ASI_ERR_TIMEOUT);
        }
        ASIStopVideoCapture(id);
        emulator.with(*plugged, [&](ZwoCameraEmulator::Device &d) {
            state.headWord = 0xBB00AA11;
            d.frameShortBy = 0;
            d.emptyFrames = false;
        });
    }
    // And the camera delivers again once the frames are whole.
    EXPECT_EQ(bridgeExposure(id, full, ASI_FMT_RAW8, 60000, image), ASI_OK);
}

TEST_F(FirstGenTest, ShortFrameBurstsLowerTheBandwidthByFourAndEmptyReadsResetTheDevice) {
    int id = plugModel(kVUR120UZ);
    openAndInit(id);
    // The lowering happens only within 20 s of the run's start and 5 s of the last burst: a slow scale
    // keeps a slow machine inside those windows.
    ASISetTimeScale(0.5);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 10000, ASI_FALSE), ASI_OK);
    emulator.with(*plugged, [](ZwoCameraEmulator::Device &d) { d.frameShortBy = 100; });
    emulator.clearRequests();
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    // Full frame 8-bit at 50 MHz: 76 % gives a line length of 1952.
    EXPECT_TRUE(eventually([&] { return lastWrite(emulator.requests(), 0x300C) >= 1952; }));
    ASIStopVideoCapture(id);
    auto log = emulator.requests();
    std::vector<int> lengths;
    for (const auto &q : log)
        if (q.request == 0xA6 && q.value == 0x300C)
            lengths.push_back(q.index);
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(lengths.front(), 1952);
    long value = 0;
    ASI_BOOL isAuto = ASI_FALSE;
    ASIGetControlValue(id, ASI_BANDWIDTH, &value, &isAuto);
    EXPECT_LE(value, 76);

    // Nothing at all: the fourth empty read raises the line length by 30, the 52nd resets the device.
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 80, ASI_FALSE), ASI_OK);
    emulator.with(*plugged, [](ZwoCameraEmulator::Device &d) {
        d.frameShortBy = 0;
        d.emptyFrames = true;
    });
    const int resets = plugged->resets;
    emulator.clearRequests();
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    EXPECT_TRUE(eventually([&] {
        int n = 0;
        emulator.with(*plugged, [&](ZwoCameraEmulator::Device &d) { n = d.resets; });
        return n > resets;
    }));
    ASIStopVideoCapture(id);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x300C), 1854 + 30);
}

TEST_F(FirstGenTest, AGeometryChangeDuringASingleExposureRestartsItAsASingleExposure) {
    int id = plugModel(kVUR120UZ);
    openAndInit(id);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 5000000, ASI_FALSE), ASI_OK);
    // The camera holds its frame until the geometry has changed, so the change lands inside the
    // exposure however late a busy machine lets it come.
    emulator.with(*plugged, [](auto &d) { d.frameGate = true; });
    ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
    EXPECT_TRUE(eventually([&] {
        for (const auto &q : emulator.requests())
            if (q.request == 0xAE)
                return true;
        return false;
    }));
    const Region r{0, 0, 640, 480, 2};
    ASSERT_EQ(ASISetROIFormat(id, r.width, r.height, r.bin, ASI_FMT_RAW16), ASI_OK);
    emulator.openFrameGate(*plugged);
    int status = EXP_WORKING;
    EXPECT_TRUE(eventually([&] { return ASIGetExpStatus(id, &status) == ASI_OK && status != EXP_WORKING; }));
    EXPECT_EQ(status, EXP_SUCCESS);
    std::vector<uint8_t> image(static_cast<size_t>(r.width) * r.height * 2);
    ASSERT_EQ(ASIGetDataAfterExp(id, image.data(), static_cast<long>(image.size())), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(kVUR120UZ, r, ASI_FMT_RAW16, image, plugged->frameCount));
    // No video followed: the camera sends no more frames and takes a new exposure.
    const int frames = plugged->frameCount;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(plugged->frameCount, frames);
    EXPECT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
    ASIStopExposure(id);
}

TEST_F(FirstGenTest, TwoCamerasOfOneModelEachReopenTheirOwnDeviceAfterTheFirmwareLoad) {
    auto &a = emulator.plug(0x120A, 1, {1});
    auto &b = emulator.plug(0x120A, 1, {2});
    states[&a] = firstgen::attach(a, 1280, 960);
    states[&b] = firstgen::attach(b, 1280, 960);
    ASSERT_EQ(ASIGetNumOfConnectedCameras(), 2);
    int ids[2];
    for (int i = 0; i < 2; ++i) {
        ASI_CAMERA_PROPERTY p{};
        ASSERT_EQ(ASIGetCameraProperty(&p, i), ASI_OK);
        ids[i] = p.CameraID;
    }
    std::set<int> served;
    for (int id : ids) {
        emulator.clearRequests();
        ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
        ASSERT_EQ(ASIInitCamera(id), ASI_OK);
        // The load, and everything after the reopen, reached one device.
        std::set<int> devices;
        for (const auto &q : emulator.requests())
            devices.insert(q.device);
        EXPECT_EQ(devices.size(), 1u);
        served.insert(*devices.begin());
        std::vector<uint8_t> image;
        const Region r{0, 0, 320, 240, 1};
        ASSERT_EQ(bridgeExposure(id, r, ASI_FMT_RAW8, 1000, image), ASI_OK);
    }
    EXPECT_EQ(served, (std::set<int>{a.serial, b.serial}));
    EXPECT_GE(a.frameCount, 1);
    EXPECT_GE(b.frameCount, 1);
}

TEST_F(FirstGenTest, AFailedFirmwareLoadFailsTheOpenAndTellsWhy) {
    int id = plugModel(kVUR120UZ, 1);
    auto &device = *plugged;
    emulator.with(device, [](auto &d) { d.failRequests.insert(0xA0); });
    EXPECT_EQ(ASIOpenCamera(id), ASI_ERR_OPEN_FAILED);
    char text[256] = {};
    ASSERT_EQ(ASIGetLastErrorText(id, text, int(sizeof text)), ASI_OK);
    EXPECT_NE(std::string(text).find("firmware"), std::string::npos) << text;
    int state = 0;
    EXPECT_EQ(ASIGetExpStatus(id, &state), ASI_ERR_NOT_OPEN);
    // With the load working again the camera opens, and the old reason is gone.
    emulator.with(device, [](auto &d) { d.failRequests.clear(); });
    ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
    ASSERT_EQ(ASIGetLastErrorText(id, text, int(sizeof text)), ASI_OK);
    EXPECT_STREQ(text, "");
    ASICloseCamera(id);
}

TEST_F(FirstGenTest, CallsOnOtherCamerasGoOnWhileAFirstGenerationCameraLoadsItsFirmware) {
    auto &other = emulator.plug(kTestPid, 1, {9});
    (void)other;
    int id = plugModel(kVUR120UZ, 1);
    auto &device = *plugged;
    int otherId = -1;
    for (int i = 0; i < ASIGetNumOfConnectedCameras(); ++i) {
        ASI_CAMERA_PROPERTY p{};
        if (ASIGetCameraProperty(&p, i) == ASI_OK && p.CameraID != id)
            otherId = p.CameraID;
    }
    ASSERT_GE(otherId, 0);
    ASSERT_EQ(ASIOpenCamera(otherId), ASI_OK);
    // When the loaded program is started, another camera's call must not wait for this open.
    // The probe outlives the open: one still waiting for the table is joined after the open ended.
    // Shared with the handler, which stays installed after this test's body.
    struct Probe {
        std::atomic<int> answered{-1};
        std::future<int> call;
    };
    auto probe = std::make_shared<Probe>();
    emulator.with(device, [&](auto &d) {
        auto personality = d.requestHandler;
        d.requestHandler = [personality, otherId, probe](ZwoCameraEmulator::Device &dev, uint8_t type,
                                                         uint8_t request, uint16_t value, uint16_t index,
                                                         unsigned char *data, uint16_t length) {
            if (request == 0xA0 && value == 0xE600 && length == 1 && data[0] == 0 && probe->answered < 0) {
                probe->call = std::async(std::launch::async, [otherId] {
                    int controls = 0;
                    return ASIGetNumOfControls(otherId, &controls);
                });
                probe->answered =
                    probe->call.wait_for(std::chrono::seconds(3)) == std::future_status::ready ? 1 : 0;
            }
            return personality(dev, type, request, value, index, data, length);
        };
    });
    ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
    EXPECT_EQ(probe->answered.load(), 1) << "the other camera's call waited for the open";
    if (probe->call.valid()) {
        EXPECT_EQ(probe->call.get(), ASI_OK);
    }
    ASICloseCamera(id);
    ASICloseCamera(otherId);
}

// ---- The 752 x 480 models ----

TEST_F(FirstGenTest, S035InitAndRowTimingFollowTheRowModel) {
    int id = plugModel(kRUD035AD);
    ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
    emulator.clearRequests();
    ASSERT_EQ(ASIInitCamera(id), ASI_OK);
    auto log = emulator.requests();
    // Set-up writes, the version read, gain 50 (index 30: 0x35 = 0x3A), 33000 us at 30 MHz as
    // (990000 - 4) / 813 = 1217 rows; the clock of 30 sends no clock command.
    std::vector<std::tuple<int, int, int>> got;
    for (const auto &q : log)
        got.emplace_back(q.request, q.value, q.index);
    const std::vector<std::tuple<int, int, int>> head = {
        {0xA6, 0xAF, 0},     {0xA6, 0x9A, 752}, {0xA6, 0xA0, 480},  {0xA6, 0x2C, 0},
        {0xA6, 0x0D, 0x320}, {0xAD, 0, 0},      {0xA6, 0x35, 0x3A}, {0xA6, 0x0B, 1217}};
    ASSERT_GE(got.size(), head.size());
    got.resize(head.size());
    EXPECT_EQ(got, head);
    // 752 x 480, bin 1, clock 30: L = 813; 10000 us is 368 rows.
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 10000, ASI_FALSE), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x0B), 368);
    // 888012 us is the last exposure of 0x7FFF rows; 888013 us is timed by the host and writes nothing.
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 888012, ASI_FALSE), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x0B), 0x7FFF);
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 888013, ASI_FALSE), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x0B), -1);
    // A 320 x 240 window has a blanking of 340 (L = 660); the VOD030EZ's full width one of 94.
    emulator.clearRequests();
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x05), 340);
    int vod = plugModel(kVOD030EZ, 2);
    openAndInit(vod);
    emulator.clearRequests();
    ASSERT_EQ(ASISetROIFormat(vod, 640, 480, 1, ASI_FMT_RAW8), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x05), 94);
}

TEST_F(FirstGenTest, S035GainStepsBetweenTheLowerAndUpperRegister) {
    int id = plugModel(kROD035UZ);
    openAndInit(id);
    struct Step {
        int gain;
        std::vector<std::pair<uint16_t, uint16_t>> writes;
    };
    // From gain 50 (index 30).
    const std::vector<Step> steps = {
        {0, {{0x35, 0x10}}},                 // below the range: index 1
        {80, {{0x35, 0x6F}}},                // index 48
        {81, {{0x35, 0x6F}, {0x80, 0x4F4}}}, // index 49 after a lower one: 0x35 first
        {10, {{0x35, 0x15}}},                // back from 49 to 6: 0x80 stays
        {81, {{0x35, 0x6F}, {0x80, 0x4F4}}}, // up from index 6: 0x35 first
        {100, {{0x80, 0x4FF}}},              // index 60
        {40, {{0x80, 0x4F4}, {0x35, 0x2E}}}, // down from 60 to 24: 0x80 back first
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.gain);
        emulator.clearRequests();
        ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, step.gain, ASI_FALSE), ASI_OK);
        EXPECT_EQ(sensorWrites(emulator.requests()), step.writes);
    }
}

TEST_F(FirstGenTest, S035LongExposureRunsBetweenTheStartAndStopCommandsAndLeavesTheModeAfterItsFrame) {
    int id = plugModel(kRUD035AD);
    openAndInit(id);
    const Region r{0, 0, 752, 480, 1};
    std::vector<uint8_t> image;
    emulator.clearRequests();
    ASSERT_EQ(bridgeExposure(id, r, ASI_FMT_RAW8, 12000000, image), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(kRUD035AD, r, ASI_FMT_RAW8, image, plugged->frameCount));
    auto log = emulator.requests();
    EXPECT_EQ(lastWrite(log, 0x0B), 0x6000);
    uint64_t start = 0, stop = 0;
    for (const auto &q : log) {
        if (q.request == 0xAE)
            start = q.deviceTimeMs;
        else if (q.request == 0xAF && start && !stop)
            stop = q.deviceTimeMs;
    }
    // 24 steps of 500 ms.
    EXPECT_GE(stop - start, 12000u - 60);
    // A short exposure after it leaves the mode after the next long frame and writes its rows then.
    emulator.clearRequests();
    ASSERT_EQ(bridgeExposure(id, r, ASI_FMT_RAW8, 10000, image), ASI_OK);
    log = emulator.requests();
    EXPECT_EQ(lastWrite(log, 0x0B), 368);
    emulator.clearRequests();
    ASSERT_EQ(bridgeExposure(id, r, ASI_FMT_RAW8, 10000, image), ASI_OK);
    for (const auto &q : emulator.requests())
        EXPECT_NE(q.request, 0xAE);
}

TEST_F(FirstGenTest, S035AutomaticStepsRunBesideVideoAndLeaveTinyRegionsAlone) {
    int id = plugModel(kROD035UZ);
    openAndInit(id);
    // The steps may lengthen the exposure; a 1 s limit keeps frames coming within the reads' wait.
    ASSERT_EQ(ASISetControlValue(id, ASI_AUTO_EXP_MAX_EXP, 1, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_WB_R, 45, ASI_TRUE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 2000, ASI_TRUE), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 50, ASI_TRUE), ASI_OK);
    std::vector<uint8_t> image(752 * 480 * 3);
    for (const Region r : {Region{0, 0, 752, 480, 1}, Region{0, 0, 12, 8, 1}}) {
        ASSERT_EQ(ASISetROIFormat(id, r.width, r.height, r.bin, ASI_FMT_RGB24), ASI_OK);
        ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
        // Frames keep coming while the steps change exposure, gain and white balance.
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(ASIGetVideoData(id, image.data(), r.width * r.height * 3, frameWaitMs()), ASI_OK);
        ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
    }
    ASICloseCamera(id);
}

// ---- The USB3 DER120 models ----

TEST_F(FirstGenTest, S120SClockFollowsTheOverClockAndTheBandwidthTheFullScaleRate) {
    int id = plugModel(kVIR120OZ);
    openAndInit(id);
    // USB3 host, clock 83, full frame 8-bit: 60 frames a second at the shortest line, G = 73; 100 % is a
    // line length of 1417, and 10000 us then 585 lines.
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 100, ASI_FALSE), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x300C), 1417);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 10000, ASI_FALSE), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x3012), 585);
    struct OverClock {
        bool highSpeed;
        int percent, clock;
    };
    for (const OverClock c : {OverClock{true, 30, 107}, OverClock{false, 30, 53}, OverClock{true, 0, 83}}) {
        ASSERT_EQ(ASISetControlValue(id, ASI_HIGH_SPEED_MODE, c.highSpeed, ASI_FALSE), ASI_OK);
        emulator.clearRequests();
        ASSERT_EQ(ASISetControlValue(id, ASI_OVERCLK, c.percent, ASI_FALSE), ASI_OK);
        EXPECT_EQ(lastWrite(emulator.requests(), 0x3030), c.clock);
    }
    // From 100000 us the clock is 24 MHz and the over-clock is refused.
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 100000, ASI_FALSE), ASI_OK);
    EXPECT_NE(ASISetControlValue(id, ASI_OVERCLK, 10, ASI_FALSE), ASI_OK);
    // Above 4 s: 0x1FFF lines.
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 4000001, ASI_FALSE), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x3012), 0x1FFF);
    // Width x bin a multiple of 8 and height x bin even; no 1024 rule.
    struct Size {
        int width, height, bin, code;
    };
    for (const Size z :
         {Size{1000, 500, 1, ASI_OK}, Size{1282, 960, 1, ASI_ERR_SIZE}, Size{644, 480, 2, ASI_ERR_SIZE},
          Size{644, 480, 1, ASI_ERR_SIZE}, Size{640, 481, 1, ASI_ERR_SIZE}})
        EXPECT_EQ(ASISetROIFormat(id, z.width, z.height, z.bin, ASI_FMT_RAW8), z.code)
            << z.width << "x" << z.height;
}

TEST_F(FirstGenTest, S120SOnAUsb2HostTakesTheFixedFullScaleRate) {
    auto &d = emulator.plug(0x120D, 1, {1});
    states[&d] = firstgen::attachUsb3(d);
    d.usb3Host = 0;
    plugged = &d;
    int id = idOf(d);
    openAndInit(id);
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 100, ASI_FALSE), ASI_OK);
    // (1280 x 960 x 83 x 100 / 43 / 100 + 358) / 986
    EXPECT_EQ(lastWrite(emulator.requests(), 0x300C), 2405);
}

TEST_F(FirstGenTest, S120SFramesComeInMebibytePiecesAndNeedBothMarkerWords) {
    int id = plugModel(kDAV120ER);
    openAndInit(id);
    auto &state = *states[plugged];
    const Region full{0, 0, 1280, 960, 1};
    emulator.clearRequests();
    std::vector<uint8_t> image;
    ASSERT_EQ(bridgeExposure(id, full, ASI_FMT_RAW16, 2000, image), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(kDAV120ER, full, ASI_FMT_RAW16, image, plugged->frameCount));
    // 2457600 bytes: frame blocks of 48 KiB, and three transfers.
    EXPECT_EQ(state.frameBlocks, 50);
    const std::vector<int> pieces = emulator.submissions();
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(std::vector<int>(pieces.begin(), pieces.begin() + 3),
              (std::vector<int>{1048576, 1048576, 360448}));
    // A frame with the head word but a wrong tail word is dropped.
    emulator.with(*plugged, [&](ZwoCameraEmulator::Device &) { state.tailWord = 0x11AA00BC; });
    EXPECT_EQ(bridgeExposure(id, full, ASI_FMT_RAW8, 60000, image), -100 - EXP_FAILED);
    image.resize(1280 * 960);
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    {
        // No frame with both words ever comes: the wait's give-up is what is read.
        KitLimitScale quick(zwo::timeScale());
        EXPECT_EQ(ASIGetVideoData(id, image.data(), static_cast<long>(image.size()), 300), ASI_ERR_TIMEOUT);
    }
    ASIStopVideoCapture(id);
    emulator.with(*plugged, [&](ZwoCameraEmulator::Device &) { state.tailWord = 0x11AA00BB; });
    // Long exposures are read at once after the stop command.
    const Region r{100, 100, 640, 480, 1};
    emulator.clearRequests();
    ASSERT_EQ(bridgeExposure(id, r, ASI_FMT_RAW8, 5000000, image), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(kDAV120ER, r, ASI_FMT_RAW8, image, plugged->frameCount));
    auto log = emulator.requests();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto &q) { return q.request == 0xAE; }));
    EXPECT_EQ(lastWrite(log, 0x3012), 0x1FFF);
}

// ---- The ZAR034IR ----

TEST_F(FirstGenTest, S034LoadsFirmwareOnlyWhenTheEndpointReports1024BytePackets) {
    for (int packet : {512, 1024}) {
        SCOPED_TRACE(packet);
        auto &d = emulator.plug(0x034B, 1, {static_cast<uint8_t>(packet / 512)});
        states[&d] = firstgen::attach(d, 728, 512, FirstGenWindow::Aptina034);
        d.maxPacketSize = packet;
        int id = idOf(d);
        const int loads = states[&d]->programLoads, opens = d.opens;
        ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
        EXPECT_EQ(states[&d]->programLoads - loads, packet == 1024 ? 1 : 0);
        EXPECT_EQ(d.opens - opens, packet == 1024 ? 2 : 1);
        ASICloseCamera(id);
    }
}

TEST_F(FirstGenTest, S034InitRunsTheTableByEntryKindAndBringsTheSensorToItsState) {
    int id = plugModel(kZAR034IR);
    ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
    emulator.clearRequests();
    ASSERT_EQ(ASIInitCamera(id), ASI_OK);
    auto log = emulator.requests();
    // Byte writes are entries 15, 23, 27, 32 and 34 to 38.
    std::vector<uint8_t> file = readFile(std::string(ZWO_TEST_DATA) + "/ZAR034IR.regs");
    std::vector<uint16_t> byteRegs;
    for (int i : {15, 23, 27, 32, 34, 35, 36, 37, 38})
        byteRegs.push_back(static_cast<uint16_t>(file[4 * i] | file[4 * i + 1] << 8));
    std::vector<uint16_t> written8;
    for (const auto &q : log)
        if (q.request == 0xB6)
            written8.push_back(q.value);
    EXPECT_EQ(written8, byteRegs);
    // The table's two commands, then the state change: parameter 0x28, command 0x8100, then 0x8101.
    EXPECT_EQ(states[plugged]->commands, (std::vector<uint16_t>{0x8101, 0x8606, 0x8100, 0x8101}));
    // Full frame, 8-bit, 48 MHz, 80 %: line length 1164 (0x300C = 582), 33000 us as 1360 lines.
    EXPECT_EQ(lastWrite(log, 0x300C), 582);
    EXPECT_EQ(lastWrite(log, 0x3012), 1360);
    EXPECT_EQ(lastWrite(log, 0x3040), 0x41);
}

TEST(ZAR034IRGain, GainToRegCodesTheTotalGainByRange) {
    struct Case {
        float gain;
        uint16_t code;
    };
    for (const Case c : {Case{1, 0x101F}, Case{2, 0x103F}, Case{128, 0x80FF}, Case{0.5f, 0x101F},
                         Case{3, 0x202F}, Case{40, 0x40E7}})
        EXPECT_EQ(CCameraS034MC::GainToReg(c.gain), c.code) << c.gain;
    EXPECT_FLOAT_EQ(CCameraS034MC::TotalGain(0), 1);
    EXPECT_FLOAT_EQ(CCameraS034MC::TotalGain(50), 9);
    EXPECT_FLOAT_EQ(CCameraS034MC::TotalGain(100), 64);
}

TEST_F(FirstGenTest, S034SlowClockFromSixHundredMillisecondsAndGainWrittenByTheControlThread) {
    int id = plugModel(kZAR034IR);
    openAndInit(id);
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 600000, ASI_FALSE), ASI_OK);
    auto log = emulator.requests();
    EXPECT_EQ(lastWrite(log, 0x300C), 0xFFF);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto &q) { return q.request == 0xA3; }));
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 599999, ASI_FALSE), ASI_OK);
    log = emulator.requests();
    EXPECT_EQ(lastWrite(log, 0x300C), 1164);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto &q) { return q.request == 0xA4; }));
    // Bandwidth below 50 is 50; auto is not kept.
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 10000, ASI_FALSE), ASI_OK);
    // While video runs a gain change is only stored; the control thread writes it. The log says
    // which thread wrote it: the control thread may well have done so before the test looks.
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 64, ASI_FALSE), ASI_OK);
    // Total gain 16: 16 x 3.9375 = 63 in the 0x2080 range.
    EXPECT_TRUE(eventually([&] { return lastWrite(emulator.requests(), 0x3056) == (63 | 0x2080); }));
    for (const auto &q : emulator.requests())
        if (q.request == 0xA6 && q.value == 0x3056)
            EXPECT_NE(q.thread, std::this_thread::get_id()) << "the call wrote the gain itself";
    ASIStopVideoCapture(id);
}

// ---- The RUZ130OV ----

TEST_F(FirstGenTest, S130GainTableClockChoiceAndLongExposures) {
    int id = plugModel(kRUZ130OV);
    openAndInit(id);
    // Full frame at 48 MHz: frame time 33528 us; 33000 us is 1039 lines.
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 33000, ASI_FALSE), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x09), 1039);
    struct GainCase {
        ASI_IMAGE_FORMAT format;
        int gain, code;
    };
    for (const GainCase &c : {GainCase{ASI_FMT_RAW8, 100, 615}, GainCase{ASI_FMT_RAW8, 0, 10},
                              GainCase{ASI_FMT_RAW16, 100, 605}}) {
        ASSERT_EQ(ASISetROIFormat(id, 1280, 1024, 1, c.format), ASI_OK);
        emulator.clearRequests();
        ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, c.gain, ASI_FALSE), ASI_OK);
        EXPECT_EQ(lastWrite(emulator.requests(), 0x35), c.code);
    }
    // 16-bit output ran at 24 MHz; back in 8-bit output the clock stays there: 33000 us is 519 lines.
    emulator.clearRequests();
    ASSERT_EQ(ASISetROIFormat(id, 1280, 1024, 1, ASI_FMT_RAW8), ASI_OK);
    auto log = emulator.requests();
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const auto &q) { return q.request == 0xA4; }));
    EXPECT_EQ(lastWrite(log, 0x09), (24 * 33000 + 180) / 1524);
    // The bandwidth control chooses the clock: 2 is 48 MHz, 1 is 24; other values are refused.
    EXPECT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 2, ASI_FALSE), ASI_OK);
    // Above 10 s the exposure is timed by the host: 0x09 = 0x3000 for the frame.
    const Region r{0, 0, 640, 512, 2};
    std::vector<uint8_t> image;
    emulator.clearRequests();
    ASSERT_EQ(bridgeExposure(id, r, ASI_FMT_RAW8, 10000001, image), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(kRUZ130OV, r, ASI_FMT_RAW8, image, plugged->frameCount));
    log = emulator.requests();
    EXPECT_EQ(lastWrite(log, 0x1E), 0x8100);
    bool longFrame = false;
    for (const auto &q : log)
        longFrame |= q.request == 0xA6 && q.value == 0x09 && q.index == 0x3000;
    EXPECT_TRUE(longFrame);
}

TEST_F(FirstGenTest, S130BlackLevelCalibrationEndsInTheLargerOffsets) {
    int id = plugModel(kRUZ130OV);
    openAndInit(id);
    emulator.with(*plugged, [](ZwoCameraEmulator::Device &d) {
        d.cmos16[0x60] = 5;
        d.cmos16[0x61] = 9;
        d.cmos16[0x63] = 0xFFFD; // -3
        d.cmos16[0x64] = 2;
    });
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 30, ASI_FALSE), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 0x62), 0x1498);
    ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, 50000, ASI_FALSE), ASI_OK);
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    EXPECT_TRUE(eventually([&] { return lastWrite(emulator.requests(), 0x62) == 0x0499; }));
    ASIStopVideoCapture(id);
    auto log = emulator.requests();
    EXPECT_EQ(lastWrite(log, 0x60), 9);
    EXPECT_EQ(lastWrite(log, 0x61), 9);
    EXPECT_EQ(lastWrite(log, 0x63), 2);
    EXPECT_EQ(lastWrite(log, 0x64), 2);
}

// ---- The Python-sensor models ----

std::vector<uint16_t> readWords(const std::string &file) {
    std::vector<uint8_t> b = readFile(std::string(ZWO_TEST_DATA) + "/" + file);
    std::vector<uint16_t> words;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        words.push_back(static_cast<uint16_t>(b[i] | b[i + 1] << 8));
    return words;
}

TEST_F(FirstGenTest, PythonInitPowersUpAndUploadsTheTimingProgramOfItsMode) {
    int id = plugModel(kZED031OD);
    ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
    emulator.clearRequests();
    ASSERT_EQ(ASIInitCamera(id), ASI_OK);
    auto log = emulator.requests();
    // The resets are held first (after the camera version reads).
    std::vector<Write> writes = sensorWrites(log);
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(std::vector<Write>(writes.begin(), writes.begin() + 3),
              (std::vector<Write>{{8, 0x0099}, {9, 0x0009}, {10, 0x0999}}));
    // The normal program's words, in order, at 384 onwards, with the start fields between them.
    const std::vector<uint16_t> normal = readWords("VEV031-normal.words");
    std::vector<uint16_t> uploaded;
    for (const Write &w : writes)
        if (w.first >= 384 && w.first < 384 + 91 && uploaded.size() < normal.size()) {
            EXPECT_EQ(w.first, 384 + uploaded.size());
            uploaded.push_back(w.second);
        }
    EXPECT_EQ(uploaded, normal);
    int startFields = 0;
    emulator.with(*plugged, [&](ZwoCameraEmulator::Device &d) {
        EXPECT_EQ(d.cmos16[216] & 0x7F, 0);
        EXPECT_EQ(d.cmos16[219] & 0x7F, 32);
        EXPECT_EQ(d.cmos16[220] & 0x7F, 40);
        EXPECT_EQ((d.cmos16[220] >> 8) & 0x7F, 57);
        EXPECT_EQ(d.cmos16[221] & 0x7F, 74);
        EXPECT_EQ(d.cmos16[222] & 0x7F, 74);
        EXPECT_EQ(d.cmos16[199], 72);
        startFields = 1;
    });
    EXPECT_EQ(startFields, 1);
    // Camera register 0: 0, then 16, and the sensor runs after the mode's program (1).
    std::vector<int> reg0;
    for (const auto &q : log)
        if (q.request == 0xBD && q.value == 0)
            reg0.push_back(q.index);
    ASSERT_GE(reg0.size(), 2u);
    EXPECT_EQ(reg0[0], 0);
    EXPECT_EQ(reg0[1], 16);
    EXPECT_EQ(reg0.back(), 1);
}

TEST_F(FirstGenTest, PythonWorkedValuesOfFrameLengthWindowGainAndExposure) {
    int id = plugModel(kZED031OD);
    openAndInit(id);
    // Full frame, normal speed, USB 3: frame time 1622 us, 616.52 frames a second; 100 % is 1572, 80 % 1977,
    // and requests below 40 % count as 40.
    struct Bandwidth {
        int percent, value;
    };
    for (const Bandwidth b : {Bandwidth{100, 1572}, Bandwidth{80, 1977}, Bandwidth{30, 4005}}) {
        emulator.clearRequests();
        ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, b.percent, ASI_FALSE), ASI_OK);
        EXPECT_EQ(lastWrite(emulator.requests(), 200), b.value) << b.percent;
    }
    // A 320 x 240 window at (100, 51) starts at (96, 50).
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 1, ASI_FMT_RAW8), ASI_OK);
    emulator.clearRequests();
    ASSERT_EQ(ASISetStartPos(id, 100, 51), ASI_OK);
    auto log = emulator.requests();
    EXPECT_EQ(lastWrite(log, 256), 0x350C);
    EXPECT_EQ(lastWrite(log, 257), 50);
    EXPECT_EQ(lastWrite(log, 258), 289);
    EXPECT_EQ(ASISetROIFormat(id, 322, 240, 1, ASI_FMT_RAW8), ASI_ERR_SIZE);
    // Gain stages at normal speed.
    struct Gain {
        int gain, stage, value;
    };
    for (const Gain g : {Gain{15, 0x1E3, 248}, Gain{16, 0x1E1, 128}, Gain{100, 0x1E1, 800}}) {
        emulator.clearRequests();
        ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, g.gain, ASI_FALSE), ASI_OK);
        log = emulator.requests();
        EXPECT_EQ(lastWrite(log, 204), g.stage);
        EXPECT_EQ(lastWrite(log, 205), g.value);
    }
    // The exposure register counts microseconds, 16 to 64000.
    for (const auto &[asked, written] : {std::pair{5L, 16}, std::pair{100000L, 64000}}) {
        emulator.clearRequests();
        ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, asked, ASI_FALSE), ASI_OK);
        EXPECT_EQ(lastWrite(emulator.requests(), 201), written);
    }
}

TEST_F(FirstGenTest, PythonOnAUsb2HostCapsTheFrameRateAndKeepsItsSpeedMode) {
    auto &d = emulator.plug(0x031B, 1, {1});
    python031::attach(d);
    d.usb3Host = 0;
    plugged = &d;
    int id = idOf(d);
    openAndInit(id);
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_BANDWIDTH, 80, ASI_FALSE), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 200), 9141);
    // High speed is refused on a USB 2 host and not stored: gain stages stay those of normal speed.
    EXPECT_NE(ASISetControlValue(id, ASI_HIGH_SPEED_MODE, 1, ASI_FALSE), ASI_OK);
    long value = -1;
    ASI_BOOL isAuto = ASI_FALSE;
    ASSERT_EQ(ASIGetControlValue(id, ASI_HIGH_SPEED_MODE, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 0);
    emulator.clearRequests();
    ASSERT_EQ(ASISetControlValue(id, ASI_GAIN, 16, ASI_FALSE), ASI_OK);
    EXPECT_EQ(lastWrite(emulator.requests(), 204), 0x1E1);
}

TEST_F(FirstGenTest, PythonHardwareBinJudgesAlignmentByTheNewBinning) {
    int id = plugModel(kZEV031UZ);
    openAndInit(id);
    // 324 x 240 at bin 2 reads 648 sensor columns: too wide either way. 316 x 240 at bin 2 is aligned
    // in software (632 columns) but not for the sensor's binning (316 is no multiple of 8).
    ASSERT_EQ(ASISetROIFormat(id, 316, 240, 2, ASI_FMT_RAW8), ASI_OK);
    EXPECT_NE(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    long value = -1;
    ASI_BOOL isAuto = ASI_FALSE;
    ASSERT_EQ(ASIGetControlValue(id, ASI_HARDWARE_BIN, &value, &isAuto), ASI_OK);
    EXPECT_EQ(value, 0);
    // 320 x 240 fits the sensor's binning; the read-out is then 320 x 240.
    ASSERT_EQ(ASISetROIFormat(id, 320, 240, 2, ASI_FMT_RAW8), ASI_OK);
    ASSERT_EQ(ASISetControlValue(id, ASI_HARDWARE_BIN, 1, ASI_FALSE), ASI_OK);
    emulator.with(*plugged, [](ZwoCameraEmulator::Device &d) {
        EXPECT_EQ(d.camRegs[4] | d.camRegs[5] << 8, 320);
        EXPECT_EQ(d.camRegs[8] | d.camRegs[9] << 8, 240);
        EXPECT_EQ(d.camRegs[2], 2);
    });
    std::vector<uint8_t> image(320 * 240);
    ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
    EXPECT_EQ(ASIGetVideoData(id, image.data(), static_cast<long>(image.size()), frameWaitMs()), ASI_OK);
    ASIStopVideoCapture(id);
}

TEST_F(FirstGenMakerDataTest, PythonTimingProgramsAreCheckedBeforeAnythingIsSent) {
    const std::vector<DamageCase> cases = {
        {"missing normal program", "VEV031-normal.words", nullptr},
        {"high-speed program too short", "VEV031-highspeed.words",
         [](std::vector<uint8_t> &b) { b.resize(b.size() - 2); }},
        {"sample word changed", "VEV031-normal.words", [](std::vector<uint8_t> &b) { b[2 * 41] ^= 1; }},
        {"common words differ", "VEV031-highspeed.words", [](std::vector<uint8_t> &b) { b[2 * 20] ^= 1; }},
    };
    uint8_t port = 1;
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string original = folder.path() + "/" + c.file;
        std::vector<uint8_t> keep = readFile(original);
        if (c.change)
            damage(c.file, c.change);
        else
            std::filesystem::remove(original);
        int id = plugModel(kZED031OD, port++);
        ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
        emulator.clearRequests();
        EXPECT_EQ(ASIInitCamera(id), ASI_ERR_GENERAL);
        EXPECT_TRUE(emulator.requests().empty());
        const std::string message = errorText(id);
        EXPECT_NE(message.find("VEV031-"), std::string::npos) << message;
        ASICloseCamera(id);
        std::ofstream(original, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(keep.data()), static_cast<long>(keep.size()));
    }
}

// ---- Restarts keep the mode of the run ----

TEST_F(FirstGenTest, EveryModelRestartsASingleExposureAsASingleExposureAfterAGeometryChange) {
    struct Case {
        Model model;
        long exposure;
        Region region;
    };
    uint8_t port = 1;
    for (const Case &c :
         {Case{kVEV120AZ, 2000000, {0, 0, 640, 480, 2}}, Case{kRUZ130OV, 2000000, {0, 0, 640, 512, 2}},
          Case{kZAR034IR, 700000, {0, 0, 364, 256, 2}}, Case{kDAV120ER, 2000000, {0, 0, 640, 480, 2}},
          Case{kROD035UZ, 2000000, {0, 0, 376, 240, 1}}, Case{kZEV031UZ, 60000, {0, 0, 320, 240, 1}}}) {
        SCOPED_TRACE(c.model.name);
        int id = plugModel(c.model, port++);
        openAndInit(id);
        ASSERT_EQ(ASISetControlValue(id, ASI_EXPOSURE, c.exposure, ASI_FALSE), ASI_OK);
        // The camera holds its frame until the geometry has changed, so the change comes during the
        // exposure however late a busy machine lets it come.
        emulator.with(*plugged, [](auto &d) { d.frameGate = true; });
        ASSERT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
        ASSERT_EQ(ASISetROIFormat(id, c.region.width, c.region.height, c.region.bin, ASI_FMT_RAW8), ASI_OK);
        emulator.openFrameGate(*plugged);
        int status = EXP_WORKING;
        EXPECT_TRUE(
            eventually([&] { return ASIGetExpStatus(id, &status) == ASI_OK && status != EXP_WORKING; }));
        ASSERT_EQ(status, EXP_SUCCESS);
        std::vector<uint8_t> image(static_cast<size_t>(c.region.width) * c.region.height);
        ASSERT_EQ(ASIGetDataAfterExp(id, image.data(), static_cast<long>(image.size())), ASI_OK);
        // Centred by the new format: the expected window starts where the kit put it.
        int x = 0, y = 0;
        ASIGetStartPos(id, &x, &y);
        const Region at{x, y, c.region.width, c.region.height, c.region.bin};
        EXPECT_TRUE(isEmulatorFrame(c.model, at, ASI_FMT_RAW8, image, plugged->frameCount));
        // No video followed: no more frames.
        const int frames = plugged->frameCount;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(plugged->frameCount, frames);
        ASICloseCamera(id);
    }
}

TEST_F(FirstGenMakerDataTest, TheRUZ130OVAndZAR034IRFilesAreCheckedBeforeAnythingIsSent) {
    struct Case {
        const char *what;
        Model model;
        const char *file;
        std::function<void(std::vector<uint8_t> &)> change;
        bool atOpen;
        int packet = 1024;
    };
    const std::vector<Case> cases = {
        {"missing RUZ130OV image", kRUZ130OV, "RUZ130OV.fx2", nullptr, true},
        {"missing image not needed with 512-byte packets", kRUZ130OV, "RUZ130OV.fx2", nullptr, true, 512},
        {"ZAR034IR image of another size", kZAR034IR, "ZAR034IR.fx2",
         [](std::vector<uint8_t> &b) { b.push_back(0); }, true},
        {"missing ZAR034IR table", kZAR034IR, "ZAR034IR.regs", nullptr, false},
        {"ZAR034IR command moved", kZAR034IR, "ZAR034IR.regs",
         [](std::vector<uint8_t> &b) {
             std::swap_ranges(b.begin() + 4 * 25, b.begin() + 4 * 26, b.begin() + 4 * 26);
         },
         false},
        {"ZAR034IR frame row changed", kZAR034IR, "ZAR034IR.regs",
         [](std::vector<uint8_t> &b) {
             for (size_t i = 0; i + 4 <= b.size(); i += 4)
                 if (b[i] == 0x06 && b[i + 1] == 0xC8)
                     b[i + 2] ^= 1;
         },
         false},
    };
    uint8_t port = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string original = folder.path() + "/" + c.file;
        std::vector<uint8_t> keep = readFile(original);
        if (c.change)
            damage(c.file, c.change);
        else
            std::filesystem::remove(original);
        int id = plugModel(c.model, port++);
        // The image is needed only by a camera that reports 1024-byte packets.
        emulator.with(*plugged, [&](ZwoCameraEmulator::Device &d) { d.maxPacketSize = c.packet; });
        emulator.clearRequests();
        std::string message;
        if (c.packet != 1024) {
            EXPECT_EQ(ASIOpenCamera(id), ASI_OK);
            EXPECT_EQ(states[plugged]->programLoads, 0);
            ASICloseCamera(id);
        } else if (c.atOpen) {
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(ASIOpenCamera(id), ASI_ERR_OPEN_FAILED);
            message = ::testing::internal::GetCapturedStderr();
        } else {
            ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
            emulator.clearRequests();
            EXPECT_EQ(ASIInitCamera(id), ASI_ERR_GENERAL);
            message = errorText(id);
        }
        if (c.packet == 1024) {
            EXPECT_TRUE(emulator.requests().empty());
            EXPECT_NE(message.find(c.file), std::string::npos) << message;
        }
        ASICloseCamera(id);
        std::ofstream(original, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(keep.data()), static_cast<long>(keep.size()));
    }
}

} // namespace
