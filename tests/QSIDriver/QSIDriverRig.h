#pragma once
// What the QSI driver tests share: the kit over its emulator (QSIKitEmulator.h) with the cameras
// one test plugged in, unplugged when it ends; the kit's files in a private home folder; the kit
// and the devices at one lowered time scale.

#include "Common/QKThread.h"
#include "DriverAPI/QKDeviceLane.h"
#include "QSIDriver/QSICamera.h"
#include "QSIKitEmulator.h"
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

class QSIDriverTest : public ::testing::Test {
protected:
    static constexpr double kScale = 0.02;

    void SetUp() override { ASSERT_TRUE(kitOverEmulator()) << "the kit was made before the emulator"; }

    void TearDown() override {
        for (const std::shared_ptr<QKDevice> &device : delegate.addedDevices())
            if (auto camera = std::dynamic_pointer_cast<QKCamera>(device))
                camera->disconnect();
        // A disconnect returns at once and closes the camera on its lane: the test ends only once
        // that close has run, or it races the kit's and the emulator's teardown (and, after the
        // last test, the process's exit: a heap corrupted there was seen beside a full test run).
        EXPECT_TRUE(QKDeviceLane::waitAllIdle(kHangMs / 1000.0));
        driver.reset();
        // Whatever a failed test left connected goes, so the next test starts unconnected.
        QSICameraHelper::close(nullptr);
        for (size_t i = 0; i < chips.size(); ++i) {
            chips[i]->Plugged = false;
            EXPECT_THAT(cameras[i]->Malformed, ::testing::IsEmpty());
        }
    }

    // Plugs in a camera (plugQSICamera) for this test; it is unplugged when the test ends.
    EmulatedQSICamera &plug(const std::function<void(EmulatedCameraRecord &)> &setUp = {}) {
        PluggedQSICamera plugged = plugQSICamera(setUp);
        chips.push_back(plugged.chip);
        cameras.push_back(plugged.camera);
        serials.push_back(plugged.serial);
        return *plugged.camera;
    }

    // Made, with its listing ended (it runs off the main thread).
    QSICameraDriver &makeDriver() {
        driver.reset();
        driver = std::make_unique<QSICameraDriver>(&delegate);
        EXPECT_TRUE(waitUntil([&] { return driver->listed(); }));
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
        camera->connect(&delegate); // returns at once; the open runs on the camera's lane
        EXPECT_TRUE(waitForEvent(camera->name() + " connected 1"))
            << delegate.events().join('\n').toStdString();
        return camera;
    }

    bool hasEvent(const QString &event) const { return delegate.events().contains(event); }
    bool waitForEvent(const QString &event, int timeoutMs = kHangMs) const {
        return waitUntil([&] { return hasEvent(event); }, timeoutMs);
    }
    std::vector<uint8_t> codes(size_t first = 0, size_t plugged = 0) const {
        return requestCodes(*chips.at(plugged), first);
    }
    size_t requestCount(size_t plugged = 0) const { return chips.at(plugged)->Camera.Requests().size(); }
    std::vector<uint8_t> lastRequest(uint8_t code, size_t plugged = 0) const {
        return lastRequestOf(*chips.at(plugged), code);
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
