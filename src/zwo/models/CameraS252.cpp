/*
 * Drives the mono ASI252MM on the timed second-generation frame; its sensor has no binning of its
 * own. asi252 fills the model constants and kTiming the timing constants, and both go to
 * CCameraTimed. InitCamera runs the start-up writes, then re-applies gamma, white balance,
 * brightness, clock, gain and exposure in that order. enterLongExp, leaveLongExp and writeExposure
 * only write registers and the long-exposure flag; they compute no timing themselves.
 */
#include "CameraS252.h"

#include "ZwoTime.h"

using zwo::sleepMs;

namespace zwo {
const SensorTableForm kAsi252Table = {"ASI252MM.regs",
                                      197,
                                      {1},
                                      {{0, 0x3000, 0x01},
                                       {1, 0xFFFF, 20},
                                       {2, 0x300D, 0x00},
                                       {3, 0x3019, 0x00},
                                       {4, 0x301B, 0x00},
                                       {5, 0x309E, 0x0A},
                                       {6, 0x30A0, 0x08},
                                       {7, 0x30AA, 0x00},
                                       {8, 0x30AF, 0x0E},
                                       {9, 0x3001, 0xC0},
                                       {-4, 0x3DE4, 0x9F},
                                       {-3, 0x3DE5, 0x01},
                                       {-2, 0x3DE6, 0xAE},
                                       {-1, 0x3DE7, 0x01}},
                                      {},
                                      true};
} // namespace zwo

namespace {
constexpr uint16_t kHold = 0x3008;
constexpr int kClock = 37125;

// kClock appears here as well as in the model's initialClock, so the two stay equal.
const FrameTiming kTiming = {1000000000, 38,      13.73f, false,  10, 10, 38,
                             true,       0xFFFFF, kClock, 340000, 38, 0,  80};

Gen2Model asi252() {
    Gen2Model m{};
    m.className = "CCameraS252MM";
    m.modelName = "ZWO ASI252MM";
    m.shortName = "ASI252MM";
    m.productId = 0x252A;
    m.maxWidth = 2064;
    m.maxHeight = 1544;
    m.pixelUm = 3.45;
    m.bayer = 0;
    m.colour = false;
    m.offersHardwareBin = false;
    m.initialLine = 1440;
    m.initialMinLine = 1440;
    m.elecPerADU = 7.92f;
    m.presets[0] = 10;
    m.presets[1] = 27;
    m.presets[2] = 240;
    m.presets[3] = 90;
    m.tableFile = &zwo::kAsi252Table;
    m.regStartX = 0x3310;
    m.regStartY = 0x3312;
    m.regHold = kHold;
    m.regGain = 0x3204;
    m.gain = Gen2GainForm::Plain16;
    m.gainMax = 480;
    m.expMax = 1000000000;
    m.autoGainMax = 240;
    m.usb3BandwidthPerc = 80;
    m.initialClock = kClock;
    m.resolutionSetsClock = false;
    m.brightnessMax = 240;
    m.brightnessDefault = 240;
    m.autoExpCapSec = 1000;
    m.binsThreeAndFour = true;
    m.asyncRead = true;
    m.asyncSingle = true;
    m.storesFrameTime = true;
    m.streamPauseMs = 10;
    return m;
}
const Gen2Model kAsi252 = asi252();
} // namespace

CCameraS252MM::CCameraS252MM() : CCameraTimed<CCameraBase>(kAsi252, kTiming) {
    bST4 = false;
}

// Under the lock, the fixed table goes out first. Then come camera register 0 at 0, a 20 ms wait,
// 0x300A, and the camera registers between register 1 set to 1 and back to 0 (12–15 each get 128),
// and finally vendor command 0xAF.
bool CCameraS252MM::InitCamera() {
    if (!initCommon())
        return false;
    {
        std::lock_guard lock(regLock());
        static const zwo::SensorReg start[] = {{0x3005, 0x10}, {0x300C, 1},    {0x300D, 0}, {0x3016, 1},
                                               {0x301C, 0x10}, {0x3089, 0x10}, {0x308A, 2}, {0x308B, 0x10},
                                               {0x308C, 2},    {0x3300, 3},    {0x300B, 0}};
        for (const zwo::SensorReg &w : start)
            WriteCMOSReg8(w.reg, static_cast<uint8_t>(w.value));
        WriteCamReg(0, 0);
        sleepMs(20);
        WriteCMOSReg8(0x300A, 1);
        WriteCamReg(0, 0x30);
        WriteCamReg(10, 1);
        WriteCamReg(1, 1);
        WriteCamReg(2, 0);
        WriteCamReg(3, 0);
        WriteCamReg(6, 11);
        WriteCamReg(7, 0);
        for (uint16_t r = 12; r <= 15; ++r)
            WriteCamReg(r, 128);
        WriteCamReg(1, 0);
        SendVendorCmd(0xAF);
    }
    SetGamma(iGamma);
    SetWB(iWBRed, iWBBlue, bAutoWB);
    SetBrightness(iBrightness);
    // Auto bandwidth takes 80% whatever the host, unlike the 60/80 split of the ZOD178.
    if (bAutoBandwidth)
        iBandwidthPerc = 80;
    SetCMOSClk();
    SetGain(iGain, bAutoGain);
    SetExp(lExpTimeUs, bAutoExp);
    return true;
}

// The offset is stored before any write and is not clamped. The high byte goes to 0x3255 and the
// low byte to 0x3254, so 300 writes 1 and 0x2C. Only the low-byte write's result is returned.
bool CCameraS252MM::SetBrightness(int offset) {
    iBrightness = offset;
    std::lock_guard lock(regLock());
    WriteCMOSReg8(kHold, 1);
    WriteCMOSReg8(0x3255, static_cast<uint8_t>(offset >> 8));
    const bool result = WriteCMOSReg8(0x3254, static_cast<uint8_t>(offset));
    WriteCMOSReg8(kHold, 0);
    return result;
}

// The sensor has no binning of its own: the switch is refused and nothing is stored.
bool CCameraS252MM::SetHardwareBin(bool) {
    return false;
}

void CCameraS252MM::SetBitMode(bool sixteen) {
    std::lock_guard lock(regLock());
    b16Bit = sixteen;
    const bool fast = bHighSpeed && !sixteen;
    m_minLine = fast ? 155 : 225;
    WriteCMOSReg8(0x3016, fast ? 2 : 1);
    WriteCMOSReg8(0x300C, fast ? 2 : 1);
    WriteCamReg(10, fast ? 0 : sixteen ? 17 : 1);
    m_usb3Host = bUSB3Host.load();
}

// With no sensor binning, rows and cols go straight to 0x3316/0x3314, low byte first, between
// kHold 1 and 0.
bool CCameraS252MM::Cam_SetResolution() {
    std::lock_guard lock(regLock());
    const int rows = sensorRows(), cols = sensorCols();
    DbgPrint("Cam_SetResolution", "SetResolution! start pos x:%d y:%d iHeight:%d iWidth:%d \n",
             iStartX.load(), iStartY.load(), rows, cols);
    WriteCamReg(1, 1);
    WriteCMOSReg8(kHold, 1);
    WriteCMOSReg8(0x3316, static_cast<uint8_t>(rows));
    WriteCMOSReg8(0x3317, static_cast<uint8_t>(rows >> 8));
    WriteCMOSReg8(0x3314, static_cast<uint8_t>(cols));
    WriteCMOSReg8(0x3315, static_cast<uint8_t>(cols >> 8));
    WriteCMOSReg8(kHold, 0);
    writeOutputSize(rows, cols);
    return true;
}

void CCameraS252MM::enterLongExp() {
    WriteCamReg(0, 0xE1);
    bLongExpMode = true;
    DbgPrint("SetExp", "-----Enter long exp mode\n");
}

void CCameraS252MM::leaveLongExp() {
    DbgPrint("SetExp", "-----Exit long exp mode\n");
    WriteCamReg(0, 0x21);
    bLongExpMode = false;
}

// Frame lines and three SHS1 bytes, low first at 0x308D, go out between kHold 1 and 0. The result
// is that of the release write.
bool CCameraS252MM::writeExposure(uint32_t vmax, uint32_t shs1) {
    WriteCMOSReg8(kHold, 1);
    writeFrameLines(vmax);
    WriteCMOSReg8(0x308D, static_cast<uint8_t>(shs1));
    WriteCMOSReg8(0x308E, static_cast<uint8_t>(shs1 >> 8));
    WriteCMOSReg8(0x308F, static_cast<uint8_t>(shs1 >> 16));
    return WriteCMOSReg8(kHold, 0);
}
