#pragma once
// Shared fixture of the kit's tests: the camera emulator installed at the USB seam, the kit's time
// scale lowered, HOME and XDG_CONFIG_HOME pointed at a private folder, the synthetic maker data in
// place and the test camera classes registered. Every camera is closed and the listing emptied after
// each test.

#include "QBTestSupport.h"
#include "ZWOCameraKit.h"
#include "ZwoCameraEmulator.h"
#include "ZwoTestCamera.h"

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

// A wait for a video frame that does come, in the kit's device milliseconds: twenty seconds of
// real time (five times that in a sanitizer build) at the time scale in force. A wait written in
// device time shrinks with the scale: 30 s at the tests' scale is 0.6 s, which two busy processors
// running four test programs can spend before the kit's worker gets a frame through.
int frameWaitMs();

// A private temporary folder, removed with everything in it when the object goes away.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};
