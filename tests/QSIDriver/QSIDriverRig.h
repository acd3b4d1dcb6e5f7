#pragma once
// What the QSI driver tests share: the process's one QSI kit runs over one FTDI emulator for the
// whole test program (the bridge makes the kit once); each test plugs emulated cameras of its own
// into it, under fresh serial numbers, and unplugs them when it ends. The kit's files go to a
// private home folder, and the kit and the devices run at one lowered time scale.

#include "Common/QKThread.h"
#include "EmulatedQSICamera.h"
#include "FtdiCameraEmulator.h"
#include "QSIDriver/QSICamera.h"
#include "QSITestSupport.h"

#include "QBLogCapture.h"
#include "QBTestSupport.h"
#include "TimelineDelegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The FTDI emulator behind the process's QSI kit.
inline FtdiCameraEmulator &kitEmulator() {
    static const std::shared_ptr<FtdiCameraEmulator> emulator = [] {
        auto made = std::make_shared<FtdiCameraEmulator>();
        EXPECT_TRUE(QSICameraHelper::useLibrary(made)) << "the kit was made before the emulator";
        return made;
    }();
    return *emulator;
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

class QSIDriverTest : public ::testing::Test {
protected:
    static constexpr double kScale = 0.02;

    QSIDriverTest() { kitEmulator(); }

    void TearDown() override {
        for (const std::shared_ptr<QKDevice> &device : delegate.addedDevices())
            if (auto camera = std::dynamic_pointer_cast<QKCamera>(device))
                camera->disconnect();
        driver.reset();
        // Whatever a failed test left connected goes, so the next test starts unconnected.
        QSICameraHelper::close(nullptr);
        for (size_t i = 0; i < chips.size(); ++i) {
            chips[i]->Plugged = false;
            EXPECT_THAT(cameras[i]->Malformed, ::testing::IsEmpty());
        }
    }

    // Plugs in a camera (a 320 x 240 683 with a 5-slot wheel, cooler and shutter) changed by `setUp`; its
    // serial is new to the process. The camera's description is "QSI 683 <serial>".
    EmulatedQSICamera &plug(const std::function<void(EmulatedCameraRecord &)> &setUp = {}) {
        static int next = 1;
        const std::string serial = "QB" + std::to_string(100000 + next++);
        auto chip = kitEmulator().AddCamera(serial, "QSI 683 " + serial);
        EmulatedQSICamera &camera = emulatedCameras().emplace_back();
        camera.SetModelBlock(4, 5);
        camera.SetVersions("01.02.03", "06.01.08");
        camera.Record.SerialNumber = serial;
        camera.Record.Timeline = exposureTimeline(0);
        camera.Record.ZeroEnable = false; // frames arrive as the camera streams them
        camera.Record.Columns = 320;      // whole frames stream quickly
        camera.Record.Rows = 240;
        if (setUp)
            setUp(camera.Record);
        camera.Teach(chip->Camera, [raw = chip.get()] { raw->Plugged = false; });
        chips.push_back(chip);
        cameras.push_back(&camera);
        serials.push_back(serial);
        return camera;
    }

    QSICameraDriver &makeDriver() {
        driver.reset();
        driver = std::make_unique<QSICameraDriver>(&delegate);
        return *driver;
    }

    // The driver's camera listed under this serial's description.
    std::shared_ptr<QSICamera> cameraOf(size_t plugged) const {
        for (const auto &[handle, camera] : driver->devices())
            if (camera->name() == QString::fromStdString("QSI 683 " + serials.at(plugged)))
                return camera;
        return nullptr;
    }

    // Made, with camera `plugged` connected.
    std::shared_ptr<QSICamera> connected(size_t plugged = 0) {
        if (!driver)
            makeDriver();
        std::shared_ptr<QSICamera> camera = cameraOf(plugged);
        EXPECT_TRUE(camera);
        if (!camera)
            return nullptr;
        camera->connect(&delegate);
        EXPECT_TRUE(hasEvent(camera->name() + " connected 1")) << delegate.events().join('\n').toStdString();
        return camera;
    }

    bool hasEvent(const QString &event) const { return delegate.events().contains(event); }
    bool waitForEvent(const QString &event, int timeoutMs = 10000) const {
        return waitUntil([&] { return hasEvent(event); }, timeoutMs);
    }
    // Command codes camera `plugged` received since request `first`.
    std::vector<uint8_t> codes(size_t first = 0, size_t plugged = 0) const {
        std::vector<uint8_t> out;
        const auto all = chips.at(plugged)->Camera.Requests();
        for (size_t i = first; i < all.size(); ++i)
            out.push_back(all[i][0]);
        return out;
    }
    size_t requestCount(size_t plugged = 0) const { return chips.at(plugged)->Camera.Requests().size(); }
    std::vector<uint8_t> lastRequest(uint8_t code, size_t plugged = 0) const {
        const auto all = chips.at(plugged)->Camera.Requests();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if ((*it)[0] == code)
                return *it;
        return {};
    }
    EmulatedExposure lastExposure(size_t plugged = 0) const {
        return DecodeExposure(cameras.at(plugged)->LastExposure);
    }

    TemporaryHome home;
    TimeScale scale{kScale};
    KitTimeScale kitScale{kScale};
    TimelineDelegate delegate;
    LogCapture log;
    std::unique_ptr<QSICameraDriver> driver;
    std::vector<std::shared_ptr<EmulatedChip>> chips;
    std::vector<EmulatedQSICamera *> cameras;
    std::vector<std::string> serials;
};
