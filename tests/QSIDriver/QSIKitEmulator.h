#pragma once
// The process's one QSI kit over one FTDI emulator: the bridge makes the kit once, so a test
// program hands it the emulator before anything lists QSI cameras, and each test plugs emulated
// cameras of its own into it under serial numbers new to the process.

#include "EmulatedQSICamera.h"
#include "FtdiCameraEmulator.h"
#include "QSIDriver/QSICameraHelper.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The FTDI emulator behind the process's QSI kit, and whether the kit took it (it does unless
// the kit was made before).
struct KitEmulator {
    std::shared_ptr<FtdiCameraEmulator> emulator;
    bool installed;
};
inline KitEmulator &kitEmulatorState() {
    static KitEmulator state = [] {
        auto made = std::make_shared<FtdiCameraEmulator>();
        const bool installed = QSICameraHelper::useLibrary(made);
        return KitEmulator{made, installed};
    }();
    return state;
}
inline FtdiCameraEmulator &kitEmulator() {
    return *kitEmulatorState().emulator;
}
inline bool kitOverEmulator() {
    return kitEmulatorState().installed;
}

// Emulated cameras live as long as the emulator, which may still hold their handlers.
inline std::deque<EmulatedQSICamera> &emulatedCameras() {
    static std::deque<EmulatedQSICamera> cameras;
    return cameras;
}

// Device milliseconds: the camera is exposing until `exposureMs` after the start, reading for
// `readoutMs`, then holds its frame ready.
inline std::vector<EmulatedCameraRecord::TimedState> exposureTimeline(double exposureMs,
                                                                      double readoutMs = 50) {
    return {{exposureMs, {2, 0, 0}}, {exposureMs + readoutMs, {3, 0, 0}}, {0, {7, 0, 0}}};
}

struct PluggedQSICamera {
    std::shared_ptr<EmulatedChip> chip;
    EmulatedQSICamera *camera;
    std::string serial;
};

// Plugs in a 320 x 240 QSI 683 with a 5-slot wheel, cooler and shutter, changed by `setUp`; its
// description is "QSI 683 <serial>". Unplug it with `chip->Plugged = false`.
inline PluggedQSICamera plugQSICamera(const std::function<void(EmulatedCameraRecord &)> &setUp = {}) {
    static int next = 1;
    const std::string serial = "QB" + std::to_string(100000 + next++);
    auto chip = kitEmulator().AddCamera(serial, "QSI 683 " + serial);
    EmulatedQSICamera &camera = emulatedCameras().emplace_back();
    camera.SetModelBlock(4, 5);
    camera.SetVersions("01.02.03", "06.01.08");
    camera.Record.SerialNumber = serial;
    camera.Record.Timeline = exposureTimeline(0);
    // The overscan sits at the auto-zero level, so frames arrive as the camera streams them.
    camera.Record.Overscan.assign(camera.Record.Overscan.size(), camera.Record.ZeroLevel);
    camera.Record.Columns = 320; // whole frames stream quickly
    camera.Record.Rows = 240;
    if (setUp)
        setUp(camera.Record);
    camera.Teach(chip->Camera, [raw = chip.get()] { raw->Plugged = false; });
    return {chip, &camera, serial};
}

// Command codes the camera received since request `first`.
inline std::vector<uint8_t> requestCodes(const EmulatedChip &chip, size_t first = 0) {
    std::vector<uint8_t> codes;
    const auto all = chip.Camera.Requests();
    for (size_t i = first; i < all.size(); ++i)
        codes.push_back(all[i][0]);
    return codes;
}

// The last request with this code, or empty.
inline std::vector<uint8_t> lastRequestOf(const EmulatedChip &chip, uint8_t code) {
    const auto all = chip.Camera.Requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if ((*it)[0] == code)
            return *it;
    return {};
}
