// The first-generation FX2 cameras through the call interface, against the emulator's first-generation
// personality and the synthetic maker data.

#include "ZwoFirstGenPersonality.h"
#include "ZwoTestSupport.h"

#include "ImageProc.h"
#include "MakerData.h"
#include "ZwoLog.h"
#include "ZwoTime.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

struct Model {
    const char *name;
    int pid;
    bool colour;
    const char *fx2;
};
const Model kVUR120UZ{"VUR120UZ", 0x120A, false, "VUR120UZ.fx2"};
const Model kVEV120AZ{"VEV120AZ", 0x120B, true, "VEV120AZ.fx2"};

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
    // Plugs the model with the first-generation personality and lists it; returns the camera ID.
    int plugModel(const Model &m, uint8_t port = 1) {
        auto &d = emulator.plug(m.pid, 1, {port});
        states[&d] = firstgen::attach(d, 1280, 960);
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
        EXPECT_EQ(state.program, firstgen::programOf(readFile(std::string(ZWO_TEST_DATA) + "/" + m.fx2)));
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
    if (sixteen) {
        raw16.resize(n);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                raw16[static_cast<size_t>(y) * W + x] =
                    static_cast<uint16_t>(firstgen::pixel12(x0 + x, y0 + y, count) << 4);
        // The head word took the first two pixels; they are hidden with those below.
        const size_t below = static_cast<size_t>(W) * (m.colour ? 2 : 1);
        for (size_t i = 0; i < 4; ++i)
            raw16[i] = raw16[below + i];
    } else {
        raw8.resize(n);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                raw8[static_cast<size_t>(y) * W + x] = firstgen::pixel8(x0 + x, y0 + y, count);
        const size_t below = static_cast<size_t>(W) * (m.colour ? 2 : 1);
        for (size_t i = 0; i < 8; ++i)
            raw8[i] = raw8[below + i];
    }
    CImageProc proc;
    proc.SetBayerPattern(m.colour ? 2 : 0);
    if (r.bin > 1) {
        // The image processor bins one buffer seen at both depths.
        auto *frame8 = sixteen ? reinterpret_cast<unsigned char *>(raw16.data()) : raw8.data();
        if (m.colour)
            proc.BayerBin(frame8, raw16.data(), r.width, r.height, r.bin, sixteen);
        else
            proc.SoftBin(frame8, raw16.data(), r.width, r.height, r.bin, sixteen);
    }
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
        out.resize(pixels);
        proc.Debayer(raw8.data(), out.data(), r.width, r.height, 0, false, false);
        break;
    case ASI_FMT_RGB24:
        out.resize(pixels * 3);
        if (m.colour)
            proc.Debayer(raw8.data(), out.data(), r.width, r.height, 1, false, false);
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
    int code = ASIGetVideoData(id, image.data(), static_cast<long>(image.size()), 5000);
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
    return std::string(info.param.model.name) + "_" + names[info.param.format] + "_bin" +
           std::to_string(info.param.bin);
}

class FirstGenStream : public FirstGenTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(FirstGenStream, SubframesArriveAsTheSensorReadThemInSingleExposuresAndVideo) {
    const StreamCase c = GetParam();
    if (getenv("ZWO_DEBUG"))
        zwo::g_debugPrint = true;
    int id = plugModel(c.model);
    openAndInit(id);
    const Region r = c.bin == 1 ? Region{100, 60, 320, 240, 1} : Region{50, 30, 160, 120, 2};
    std::vector<uint8_t> image;
    ASSERT_EQ(bridgeExposure(id, r, c.format, 2000, image), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(c.model, r, c.format, image, plugged->frameCount));
    // The sensor window is the region's, in sensor pixels.
    auto log = emulator.requests();
    EXPECT_EQ(lastWrite(log, 0x3004), r.x * r.bin);
    EXPECT_EQ(lastWrite(log, 0x3002), r.y * r.bin + 2);
    EXPECT_EQ(lastWrite(log, 0x3008), (r.x + r.width) * r.bin - 1);
    EXPECT_EQ(lastWrite(log, 0x3006), (r.y + r.height) * r.bin + 1);

    ASSERT_EQ(bridgeVideoFrame(id, r, c.format, 2000, image), ASI_OK);
    EXPECT_TRUE(isEmulatorFrame(c.model, r, c.format, image, plugged->frameCount));
}

std::vector<StreamCase> streamCases() {
    std::vector<StreamCase> cases;
    for (const Model &m : {kVUR120UZ, kVEV120AZ})
        for (ASI_IMAGE_FORMAT f : {ASI_FMT_RAW8, ASI_FMT_RAW16, ASI_FMT_Y8, ASI_FMT_RGB24})
            for (int bin : {1, 2})
                if (m.colour || f != ASI_FMT_Y8)
                    cases.push_back({m, f, bin});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Models, FirstGenStream, ::testing::ValuesIn(streamCases()), streamCaseName);

} // namespace
