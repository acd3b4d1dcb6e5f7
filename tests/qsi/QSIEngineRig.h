#pragma once
// The QSI kit's public object over the FTDI emulator with one or more emulated QSI cameras
// ("QSI0001", "QSI0002" ...), in a private home folder and at a low time scale. Every request a
// camera received must have been well formed.

#include "EmulatedQSICamera.h"
#include "FtdiCameraEmulator.h"
#include "QSICameraAPI.h"
#include "QSITestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class QSIEngineRig {
public:
    explicit QSIEngineRig(int cameras = 1) {
        for (int i = 1; i <= cameras; ++i)
            AddCamera("QSI000" + std::to_string(i));
    }
    ~QSIEngineRig() {
        Api.reset();
        for (const auto &camera : Cameras)
            EXPECT_THAT(camera->Malformed, ::testing::IsEmpty());
    }

    EmulatedQSICamera &AddCamera(const std::string &serial) {
        auto chip = Emulator->AddCamera(serial, "QSI 683 " + serial);
        auto camera = std::make_unique<EmulatedQSICamera>();
        camera->SetModelBlock(4, 5); // a 683ws
        camera->SetVersions("01.02.03", "06.01.08");
        camera->Record.SerialNumber = serial;
        camera->Teach(chip->Camera, [raw = chip.get()] { raw->Plugged = false; });
        Chips.push_back(chip);
        Cameras.push_back(std::move(camera));
        return *Cameras.back();
    }
    EmulatedQSICamera &Camera(size_t i = 0) { return *Cameras.at(i); }
    EmulatedChip &Chip(size_t i = 0) { return *Chips.at(i); }

    QSICameraAPI &Make() {
        Api = std::make_unique<QSICameraAPI>(Emulator);
        return *Api;
    }
    // Made, with structured exceptions as asked, camera `serial` selected and connected.
    QSICameraAPI &Connected(const std::string &serial = "QSI0001", bool exceptions = true) {
        QSICameraAPI &api = Api ? *Api : Make();
        api.put_StructuredExceptions(exceptions);
        EXPECT_EQ(api.put_SelectCamera(serial), 0);
        EXPECT_EQ(api.put_Connected(true), 0);
        return api;
    }

    // Command codes the camera received since request `first`.
    std::vector<uint8_t> Codes(size_t first = 0, size_t camera = 0) const {
        std::vector<uint8_t> codes;
        const auto all = Chips.at(camera)->Camera.Requests();
        for (size_t i = first; i < all.size(); ++i)
            codes.push_back(all[i][0]);
        return codes;
    }
    size_t RequestCount(size_t camera = 0) const { return Chips.at(camera)->Camera.Requests().size(); }
    std::vector<std::vector<uint8_t>> RequestsSince(size_t first, size_t camera = 0) const {
        const auto all = Chips.at(camera)->Camera.Requests();
        return {all.begin() + static_cast<long>(std::min(first, all.size())), all.end()};
    }
    // The last request with this code, or empty.
    std::vector<uint8_t> LastRequest(uint8_t code, size_t camera = 0) const {
        const auto all = Chips.at(camera)->Camera.Requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if ((*it)[0] == code)
                return *it;
        return {};
    }
    std::string Settings() const { return ReadWholeFile(Home.Settings()); }

    TemporaryHome Home;
    KitTimeScale Scale{0.01};
    std::shared_ptr<FtdiCameraEmulator> Emulator = std::make_shared<FtdiCameraEmulator>();
    std::vector<std::shared_ptr<EmulatedChip>> Chips;
    std::vector<std::unique_ptr<EmulatedQSICamera>> Cameras;
    std::unique_ptr<QSICameraAPI> Api;
};

// The message of the runtime error an operation throws, or "" when it throws nothing.
template <typename Call> std::string ThrownMessage(Call call) {
    try {
        call();
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "";
}

// The text get_LastError gives.
inline std::string LastError(QSICameraAPI &api) {
    std::string text;
    api.get_LastError(text);
    return text;
}

// The copy a caller should get, worked out from the camera's side: the pattern streamed for the
// exposure, with `hot` pixels (frame positions) at the target level, moved by the AutoZero
// adjustment (target level minus the overscan level) and held to 0 .. the kit's maximum ADU.
inline std::vector<uint16_t> ExpectedCopy(const EmulatedExposure &e, int adjust, uint16_t zeroLevel = 0,
                                          const std::vector<std::pair<int, int>> &hot = {},
                                          int maximum = 64000) {
    std::vector<uint16_t> pixels;
    for (int y = 0; y < e.rows; ++y)
        for (int x = 0; x < e.columns; ++x) {
            int value = FramePixel(e, x, y);
            if (std::find(hot.begin(), hot.end(), std::make_pair(x, y)) != hot.end())
                value = zeroLevel;
            pixels.push_back(static_cast<uint16_t>(std::clamp(value + adjust, 0, maximum)));
        }
    return pixels;
}
