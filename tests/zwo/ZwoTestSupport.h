#pragma once
// Shared fixture of the kit's tests: the camera emulator installed at the USB seam, the kit's time
// scale lowered, HOME and XDG_CONFIG_HOME pointed at a private folder, the synthetic maker data in
// place and the test camera classes registered. Every camera is closed and the listing emptied after
// each test.

#include "QBTestSupport.h"
#include "ZWOCameraKit.h"
#include "ZwoCameraEmulator.h"
#include "ZwoTestCamera.h"
#include "ZwoTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class ZwoKitTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a test camera and lists; returns its camera ID.
    int plugAndList(int productId = kTestPid, int bus = 1, std::vector<uint8_t> ports = {1});
    // Lists, opens and initialises camera `id`.
    void openAndInit(int id);

    // A test camera object opened straight on `device`, outside the call interface.
    template <typename Camera = TestCamera>
    std::unique_ptr<Camera> openDirect(ZwoCameraEmulator::Device &device) {
        std::unique_ptr<Camera> camera;
        if constexpr (std::is_base_of_v<CCameraCool, Camera>)
            camera = std::make_unique<Camera>(true);
        else
            camera = std::make_unique<Camera>();
        camera->setPathName(ZwoCameraEmulator::pathName(device));
        EXPECT_TRUE(camera->OpenCamera(1));
        emulator.clearRequests();
        return camera;
    }

    std::string configFile() const { return home + "/.config/ZWO/ASIconfig.xml"; }

    ZwoCameraEmulator emulator;
    ZwoCameraEmulator::Device *plugged = nullptr; // the device plugAndList plugged last
    std::string home;
};

// Polls `pred` every millisecond of real time until it holds or `timeoutMs` pass (five times
// that in a sanitizer build). The default is a ceiling only a hang reaches.
bool eventually(const std::function<bool()> &pred, int timeoutMs = kHangMs);

// A wait for a video frame that does come, in the kit's milliseconds: twenty seconds of real time
// (five times that in a sanitizer build) at the give-up scale in force. The kit gives a frame wait
// up at that scale, so a test that lowers it (KitLimitScale) keeps the ceiling where only a hang
// reaches it.
int frameWaitMs();

// Lowers the kit's give-up scale (zwo::setLimitScale) for one scope, for a test whose subject is a
// give-up of the kit (a frame or a transfer that never comes); the scope's end restores the scale before.
// Without it the kit's give-up bounds stay at real time whatever the device time scale, so a busy
// machine cannot make them run out before a camera that does answer.
using KitLimitScale = ScopedScale<zwo::limitScale, zwo::setLimitScale>;

// A private temporary folder, removed with everything in it when the object goes away.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};
