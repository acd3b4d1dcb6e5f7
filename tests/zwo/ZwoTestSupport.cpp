/*
 * Implements the shared fixture: each test gets the process-wide private home folder with its
 * .config emptied, the kit pointed at the synthetic maker data with the time scale at 0.02 and the
 * give-up scale at 1.0, the emulator installed and the test cameras registered. Teardown releases
 * the kit.
 */
#include "ZwoTestSupport.h"

#include "MakerData.h"
#include "QBTestSupport.h"
#include "ZwoTime.h"

#include <cstdlib>
#include <filesystem>
#include <limits>

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zwo-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the writable buffer of pattern.
    m_path = mkdtemp(pattern.data());
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

bool eventually(const std::function<bool()> &pred, int timeoutMs) {
    // The deadline is fixed before the first check, so pred is evaluated at least once even with a
    // timeout of 0.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(sanitizerBound(timeoutMs));
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int frameWaitMs() {
    // A limit factor of 0.5 doubles the wait to 40000 kit milliseconds; the int cap catches a
    // factor near zero.
    const double deviceMs = sanitizerBound(20000) / zwo::limitFactor();
    return deviceMs >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(deviceMs);
}

namespace {
TempFolder &homeFolder() {
    // One folder serves the whole process and is removed at exit; SetUp only clears its .config
    // between tests.
    static TempFolder folder;
    return folder;
}
} // namespace

void ZwoKitTest::SetUp() {
    home = homeFolder().path();
    std::filesystem::remove_all(home + "/.config");
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    ASISetMakerDataFolder(ZWO_TEST_DATA);
    ASISetTimeScale(0.02);
    ASISetLimitScale(1.0);
    emulator.install();
    registerTestCameras();
}

void ZwoKitTest::TearDown() {
    ZwoCameraEmulator::releaseKit();
}

int ZwoKitTest::plugAndList(int productId, int bus, std::vector<uint8_t> ports) {
    plugged = &emulator.plug(productId, bus, std::move(ports));
    int n = ASIGetNumOfConnectedCameras();
    ASI_CAMERA_PROPERTY p{};
    // The last index of the listing is taken as the camera just plugged.
    EXPECT_EQ(ASIGetCameraProperty(&p, n - 1), ASI_OK);
    return p.CameraID;
}

void ZwoKitTest::openAndInit(int id) {
    ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
    ASSERT_EQ(ASIInitCamera(id), ASI_OK);
}
