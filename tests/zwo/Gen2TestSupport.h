#pragma once
// Fixture of the second-generation model tests: the kit's fixture with the kit's own model classes
// (not the test camera) answering their product IDs, each plugged camera given the second-generation
// personality, and the steps of the ASI camera bridge (single exposure and one video frame).

#include "ZwoGen2Personality.h"
#include "ZwoTestSupport.h"

#include "CameraRegistry.h"
#include "ZwoReferencePixels.h"
#include "models/SensorTable.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The request-log form ("S3003=01") of a table's writes, its pauses left out.
inline std::vector<std::string> tableWrites(const std::vector<zwo::SensorReg> &table) {
    std::vector<std::string> out;
    char text[16];
    for (const zwo::SensorReg &e : table)
        if (e.reg != zwo::kSensorPause) {
            snprintf(text, sizeof text, "S%04X=%02X", e.reg, e.value & 0xFF);
            out.push_back(text);
        }
    return out;
}

struct Gen2ModelCase {
    const char *name;
    int productId;
    int width, height;
    bool colour;
    bool hardwareBin; // offers sensor binning at bin 2
    int firmware = 0; // the version reply; 0 for the emulator's (a newer firmware)
    bool rebuildsFirstRow = false;
    int bayer = 0;
    int firstRowSource = 2; // the row copied over the first
};
inline std::string caseName(const Gen2ModelCase &c) {
    return c.name;
}

// A frame case: a model, a format code and a bin, binned by the sensor or in software.
struct Gen2FrameCase {
    Gen2ModelCase model;
    int format;
    int bin;
    bool sensorBin;
};
inline std::string gen2FrameCaseName(const testing::TestParamInfo<Gen2FrameCase> &info) {
    static const char *formats[] = {"Raw8", "Rgb24", "Raw16", "Y8"};
    const Gen2FrameCase &c = info.param;
    return std::string(c.model.name) + "_" + formats[c.format] + "_Bin" + std::to_string(c.bin) +
           (c.sensorBin ? "Sensor" : "");
}
inline void PrintTo(const Gen2FrameCase &c, std::ostream *out) {
    *out << gen2FrameCaseName(testing::TestParamInfo<Gen2FrameCase>(c, 0));
}

class ZwoGen2Test : public ZwoKitTest {
protected:
    void SetUp() override {
        ZwoKitTest::SetUp();
        zwo::registerBuiltInCameraClasses();
    }

    // Plugs, lists, opens and initialises a camera of `productId` with the personality.
    int openModel(int productId, bool usb3Host = true, int firmware = 0) {
        auto &device = emulator.plug(productId, 1, {static_cast<uint8_t>(++m_port)});
        plugged = &device;
        setUp(device, usb3Host, firmware);
        int n = ASIGetNumOfConnectedCameras();
        ASI_CAMERA_PROPERTY p{};
        EXPECT_EQ(ASIGetCameraProperty(&p, n - 1), ASI_OK);
        EXPECT_EQ(ASIOpenCamera(p.CameraID), ASI_OK);
        EXPECT_EQ(ASIInitCamera(p.CameraID), ASI_OK);
        return p.CameraID;
    }

    // The personality of the model on `device`: usb3Host and the firmware version reply set.
    virtual void setUp(ZwoCameraEmulator::Device &device, bool usb3Host, int firmware) {
        emulator.with(device, [&](auto &d) {
            d.usb3Host = usb3Host ? 1 : 0;
            if (firmware)
                d.firmwareReply[1] = static_cast<uint8_t>(firmware);
        });
        Gen2Options options;
        if ((device.productId & 0xFFF0) == 0x1740) {
            options.standbyReg = 0x0200;
            options.olderRav174 = firmware != 0 && firmware < 18;
        }
        options.vud136 = device.productId == 0x136A;
        options.largeCool =
            device.productId == 0x071A || device.productId == 0x128A || device.productId == 0x094A;
        personality = Gen2Personality::attach(emulator, device, options);
    }

    // Plugs the only camera, of `productId`, with the personality (`firmware` as in setUp), opens it and
    // runs the kit's start-up. Returns the start-up's writes from its first sensor write on: the flash
    // and version reads come first.
    std::vector<std::string> startUpWrites(int productId, int firmware = 0) {
        auto &device = emulator.plug(productId, 1, {1});
        plugged = &device;
        setUp(device, true, firmware);
        ASI_CAMERA_PROPERTY p{};
        EXPECT_EQ(ASIGetNumOfConnectedCameras(), 1);
        EXPECT_EQ(ASIGetCameraProperty(&p, 0), ASI_OK);
        EXPECT_EQ(ASIOpenCamera(p.CameraID), ASI_OK);
        emulator.clearRequests();
        EXPECT_EQ(ASIInitCamera(p.CameraID), ASI_OK);
        auto got = writes();
        got.erase(got.begin(), std::find_if(got.begin(), got.end(), [](auto &w) { return w[0] == 'S'; }));
        return got;
    }
    // Device time between the first two sensor writes of the log: a table's pause at its second entry.
    uint64_t firstSensorWriteGapMs() {
        std::vector<uint64_t> times;
        for (const auto &r : emulator.requests())
            if (r.request == 0xB6)
                times.push_back(r.deviceTimeMs);
        return times.size() < 2 ? 0 : times[1] - times[0];
    }

    // Polls the exposure state until the exposure ends; `sawFailure` tells whether it ever read failed.
    int awaitExposure(int id, bool *sawFailure = nullptr) {
        int state = EXP_WORKING;
        eventually([&] {
            ASIGetExpStatus(id, &state);
            if (sawFailure)
                *sawFailure |= state == EXP_FAILED;
            return state == EXP_SUCCESS || state == EXP_FAILED;
        });
        return state;
    }

    uint16_t camReg(uint16_t reg) {
        uint16_t v = 0;
        emulator.with(*plugged, [&](auto &d) { v = d.camRegs[reg]; });
        return v;
    }
    uint8_t cmos(uint16_t reg) {
        uint8_t v = 0;
        emulator.with(*plugged, [&](auto &d) { v = d.cmos8[reg]; });
        return v;
    }
    unsigned camReg16(uint16_t low) { return camReg(low) | camReg(low + 1) << 8; }
    unsigned camReg24(uint16_t low) { return camReg16(low) | camReg(low + 2) << 16; }
    unsigned cmos24(uint16_t low) { return cmos(low) | cmos(low + 1) << 8 | cmos(low + 2) << 16; }
    // Whether `image` is one of the frames the emulator sent after the count `before`. A single
    // exposure takes the first good frame after it starts, which on a loaded machine need not be
    // the first one sent. The camera's count is 16 bits and wraps: on a loaded machine a faulty
    // camera's refused frames run into the tens of thousands within one test, so the frames are
    // counted from `before` modulo 2^16, newest first (the frame delivered is most often recent).
    bool isFrameSince(const std::vector<unsigned char> &image, uint16_t before,
                      const std::function<std::vector<unsigned char>(uint16_t)> &frame) {
        const uint16_t last = frameCount();
        for (uint16_t back = 0, sent = uint16_t(last - before); back < sent; ++back) {
            if (image == frame(uint16_t(last - back)))
                return true;
        }
        return false;
    }

    // A single exposure of a 320 x 240 subframe and one video frame, both equal to the emulator's
    // pattern for the case (the camera `id` set to the case's sensor binning already).
    void expectPatternFrames(int id, const Gen2FrameCase &c) {
        const int width = 320, height = 240;
        std::vector<unsigned char> image;
        const uint16_t before = frameCount();
        ASSERT_EQ(bridgeExposure(id, 5000, width, height, c.bin, c.format, 40, 20, image), EXP_SUCCESS);
        EXPECT_TRUE(isFrameSince(image, before, [&](uint16_t n) {
            return expected(c.model, width, height, c.bin, c.format, n, c.sensorBin);
        }));
        EXPECT_EQ(camReg16(4), static_cast<unsigned>(c.sensorBin ? width : width * c.bin))
            << "frame width sent";
        EXPECT_EQ(camReg16(8), static_cast<unsigned>(c.sensorBin ? height : height * c.bin)) << "rows sent";

        expectVideoFrameOfPattern(id, width, height, c.format, before, [&](uint16_t count) {
            return expected(c.model, width, height, c.bin, c.format, count, c.sensorBin);
        });
    }

    // One video frame, as the bridge takes it, equal to `patternOf(count)` for one of the frames the
    // emulator sent after the two that follow `before`.
    template <typename PatternOf>
    void expectVideoFrameOfPattern(int id, int width, int height, int format, uint16_t before,
                                   PatternOf patternOf) {
        ASSERT_EQ(ASIStartVideoCapture(id), ASI_OK);
        std::vector<unsigned char> video(bytesOf(width, height, format));
        ASSERT_EQ(ASIGetVideoData(id, video.data(), static_cast<long>(video.size()), frameWaitMs()), ASI_OK);
        const uint16_t last = frameCount();
        ASSERT_EQ(ASIStopVideoCapture(id), ASI_OK);
        bool matched = false;
        for (uint16_t after = 2, sent = uint16_t(last - before); after <= sent && !matched; ++after)
            matched = video == patternOf(uint16_t(before + after));
        EXPECT_TRUE(matched) << "a video frame of the pattern";
    }

    int deviceResets() {
        int n = 0;
        emulator.with(*plugged, [&](auto &d) { n = d.resets; });
        return n;
    }

    uint16_t frameCount() {
        uint16_t v = 0;
        emulator.with(*plugged, [&](auto &d) { v = d.frameCount; });
        return v;
    }

    // The bridge's single exposure: stop, exposure, format, start position, start, poll, read.
    // Returns the final exposure state; the image is in `image` on success.
    int bridgeExposure(int id, long us, int width, int height, int bin, int format, int x, int y,
                       std::vector<unsigned char> &image) {
        EXPECT_EQ(ASIStopExposure(id), ASI_OK);
        EXPECT_EQ(ASISetControlValue(id, ASI_EXPOSURE, us, ASI_FALSE), ASI_OK);
        EXPECT_EQ(ASISetROIFormat(id, width, height, bin, format), ASI_OK);
        EXPECT_EQ(ASISetStartPos(id, x, y), ASI_OK);
        EXPECT_EQ(ASIStartExposure(id, ASI_FALSE), ASI_OK);
        const int state = awaitExposure(id);
        if (state == EXP_SUCCESS) {
            image.assign(bytesOf(width, height, format), 0);
            EXPECT_EQ(ASIGetDataAfterExp(id, image.data(), static_cast<long>(image.size())), ASI_OK);
        }
        return state;
    }

    // Makes every read of the plugged camera come back empty until the kit resets the device, then lets
    // frames flow again; false when no reset came.
    bool resetAfterEmptyReads() {
        emulator.with(*plugged, [](auto &d) { d.emptyFrames = true; });
        const bool reset = eventually([&] {
            int resets = 0;
            emulator.with(*plugged, [&](auto &d) { resets = d.resets; });
            return resets > 0;
        });
        emulator.with(*plugged, [](auto &d) { d.emptyFrames = false; });
        return reset;
    }

    // Shortens every frame of the plugged camera until the automatic bandwidth of camera `id` falls below
    // `before`; returns how far it fell (0 when it did not).
    long bandwidthDropOnShortFrames(int id, long before) {
        emulator.with(*plugged, [](auto &d) { d.frameShortBy = 100; });
        long now = before;
        ASI_BOOL isAuto;
        eventually([&] {
            ASIGetControlValue(id, ASI_BANDWIDTH, &now, &isAuto);
            return now < before;
        });
        emulator.with(*plugged, [](auto &d) { d.frameShortBy = 0; });
        return before - now;
    }

    static size_t bytesOf(int width, int height, int format) {
        static const int perPixel[4] = {1, 3, 2, 1};
        return static_cast<size_t>(width) * height * perPixel[format];
    }

    // What GetImage makes of the emulator's frame `count`: marker words replaced from a row (mono) or
    // two rows (colour) further in, software bin, then the format.
    // The sensor sends width x softBin by height x softBin pixels, binned by softBin in software (0: by
    // `bin`, or not at all when the sensor bins).
    static std::vector<unsigned char> expected(const Gen2ModelCase &c, int width, int height, int bin,
                                               int format, uint16_t count, bool sensorBin = false,
                                               int softBin = 0) {
        if (softBin == 0)
            softBin = sensorBin ? 1 : bin;
        const int cols = width * softBin, rows = height * softBin;
        const bool is16 = format == ASI_FMT_RAW16;
        std::vector<uint8_t> f = ZwoCameraEmulator::frame(cols, rows, is16 ? 2 : 1, count);
        const size_t lineBytes = static_cast<size_t>(cols) * (is16 ? 2 : 1);
        if (c.rebuildsFirstRow)
            std::copy_n(f.begin() + c.firstRowSource * static_cast<long>(lineBytes), lineBytes, f.begin());
        const size_t rowBytes = static_cast<size_t>(cols) * (is16 ? 2 : 1) * (c.colour ? 2 : 1);
        std::copy_n(f.begin() + static_cast<long>(rowBytes), 4, f.begin());
        std::copy_n(f.end() - 4 - static_cast<long>(rowBytes), 4, f.end() - 4);
        // Colour models keep the mosaic when they bin.
        if (softBin > 1) {
            if (is16) {
                std::vector<uint16_t> words(f.size() / 2);
                std::memcpy(words.data(), f.data(), words.size() * 2);
                words = c.colour ? zworef::bayerBin(words, width, height, softBin)
                                 : zworef::softBin(words, width, height, softBin);
                std::memcpy(f.data(), words.data(), words.size() * 2);
            } else {
                const std::vector<uint8_t> binned = c.colour ? zworef::bayerBin(f, width, height, softBin)
                                                             : zworef::softBin(f, width, height, softBin);
                std::copy(binned.begin(), binned.end(), f.begin());
            }
        }
        if (format == ASI_FMT_RGB24 || format == ASI_FMT_Y8)
            return zworef::debayer(f, width, height, c.bayer, format == ASI_FMT_RGB24);
        std::vector<unsigned char> out(bytesOf(width, height, format));
        std::copy_n(f.begin(), out.size(), out.begin());
        return out;
    }

    // The writes of the request log from `from` on, one string each: "S3003=01" a sensor register,
    // "R01DC=0024" a 16-bit sensor register, "C12=85" a camera register (hexadecimal value), "V" and the
    // code a vendor command; reads are left out.
    std::vector<std::string> writes(size_t from = 0) {
        std::vector<std::string> out;
        auto log = emulator.requests();
        char text[32];
        for (size_t i = from; i < log.size(); ++i) {
            const auto &r = log[i];
            if (r.requestType & 0x80)
                continue;
            if (r.request == 0xB6)
                snprintf(text, sizeof text, "S%04X=%02X", r.value, r.index);
            else if (r.request == 0xA6)
                snprintf(text, sizeof text, "R%03X=%04X", r.value, r.index);
            else if (r.request == 0xBD)
                snprintf(text, sizeof text, "C%d=%X", r.value, r.index);
            else
                snprintf(text, sizeof text, "V%02X", r.request);
            out.push_back(text);
        }
        return out;
    }
    size_t logSize() { return emulator.requests().size(); }
    // Whether the log holds `write` (as writes() spells it) from `from` on: a wait for a write reads
    // what happened, where the register itself may have moved on already (an exposure's trigger,
    // "C11=1", is cleared again when a short exposure ends).
    bool wroteSince(size_t from, const std::string &write) {
        const std::vector<std::string> all = writes(from);
        return std::find(all.begin(), all.end(), write) != all.end();
    }

    std::shared_ptr<Gen2Personality> personality;

private:
    int m_port = 0;
};

// The ASI290 and ZOD178MM sensors' start-up tables in full, entry by entry as their makers give
// them: register=value in hexadecimal, "pause" for the 20 ms pause after the first entry.
inline const char *const kAsi290StartUpText =
    "3003=01 pause 300E=00 300F=00 3010=21 3012=64 3016=09 305C=18 305E=20 315E=1A 3164=1A 3070=02 "
    "3071=11 309B=10 30A2=02 30A6=20 30A8=20 30AA=20 30AC=20 30B0=43 3119=9E 311C=1E 311E=08 3128=05 "
    "313D=83 3150=03 317E=00 32B8=50 32B9=10 32BA=00 32BB=04 32C8=50 32C9=10 32CA=00 32CB=04 332C=D3 "
    "332D=10 332E=0D 3358=06 3359=E1 335A=11 3360=1E 3361=61 3362=10 33B0=50 33B2=1A 33B3=04";
inline const char *const kZod178MMStartUpText =
    "3009=01 pause 310C=01 33BE=21 33BF=21 33C0=2C 33C1=2C 33C2=21 33C3=2C 33C4=20 33C5=00 311C=1E "
    "311D=15 311E=72 311F=00 3120=5C 3121=00 3122=72 3123=00 3124=C7 3125=01 312D=00 312E=01 312F=15 "
    "3131=10 3132=00 3133=72 3134=00 3137=38 3138=00 3139=00 313A=00 313D=00 3140=00 3220=89 3221=00 "
    "3222=54 3223=00 3226=8D 3227=00 32A9=14 32AA=00 32B3=0A 32B4=00 33D6=10 33D7=0F 33D8=0E 33D9=0C "
    "33DA=06 3011=00 301B=00 3037=08 3038=00 3039=00 30AD=49 30AF=54 30B0=33 30B3=0A 30C4=30 3103=03 "
    "3104=08 3107=10 310F=01 32E5=06 32E6=00 32E7=1F 32E8=00 32E9=00 32EA=00 32EB=00 32EC=00 32EE=00 "
    "32F2=02 32F4=00 32F5=00 32F6=00 32F7=00 32F8=00 32FC=02 3310=11 3338=81 333D=00 3362=00 336B=02 "
    "336E=11 33B4=FE 33B5=06 33B9=00 3018=00";

// A start-up table written as above, as the kit's table entries.
inline std::vector<zwo::SensorReg> sensorTableFromText(const char *text) {
    std::vector<zwo::SensorReg> table;
    std::istringstream in(text);
    for (std::string entry; in >> entry;) {
        if (entry == "pause") {
            table.push_back({zwo::kSensorPause, 20});
            continue;
        }
        const size_t equals = entry.find('=');
        table.push_back({static_cast<uint16_t>(std::stoul(entry.substr(0, equals), nullptr, 16)),
                         static_cast<uint16_t>(std::stoul(entry.substr(equals + 1), nullptr, 16))});
    }
    return table;
}
