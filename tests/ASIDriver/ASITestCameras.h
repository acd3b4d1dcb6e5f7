#pragma once
// The kit's test camera classes as the ASI camera tests plug them: the colour test camera
// ("ZWO ASI290MC", 64 x 48, no cooler) and a cooled monochrome one ("ZWO ASI290MM-Cool",
// 1280 x 960), each answering its product ID on the emulated bus; and reading a control back.

#include "Common/QKUserDefaults.h"
#include "ZWOCameraKit.h"
#include "ZwoTestCamera.h"

#include <gtest/gtest.h>

constexpr int kColourPid = kTestPid;
constexpr int kMonoCoolPid = kTestCooledPid;
constexpr int kMonoWidth = 1280;
constexpr int kMonoHeight = 960;

class MonoCoolTestCamera : public TestCoolCamera {
public:
    MonoCoolTestCamera() : TestCoolCamera(true) {
        szModelName = "ZWO ASI290MM-Cool";
        szShortName = "ASI290MM-C";
        bColor = false;
        iMaxWidth = iImgWidth = kMonoWidth;
        iMaxHeight = iImgHeight = kMonoHeight;
    }
};

inline void registerASITestCameras() {
    zwo::registerCameraClass(kColourPid, [] { return new TestCamera(); });
    zwo::registerCameraClass(kMonoCoolPid, [] { return new MonoCoolTestCamera(); });
}

// What every ASI bridge test sets up before its kit starts: the maker's data folder the bridge
// passes to the kit at each listing and open, and the test camera classes.
inline void prepareASIBridgeTest() {
    standardDefaults().setObjectForKey(QStringLiteral(ZWO_TEST_DATA), QStringLiteral("zwoMakerDataFolder"));
    registerASITestCameras();
}

// A control's value as the kit reports it.
inline long kitValue(int id, int control) {
    long value = 0;
    ASI_BOOL isAuto = ASI_FALSE;
    EXPECT_EQ(ASIGetControlValue(id, control, &value, &isAuto), ASI_OK) << control;
    return value;
}
