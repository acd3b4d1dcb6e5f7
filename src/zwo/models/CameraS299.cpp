/*
 * Drives the ASI299MC through the timed frame: kAsi299 and kTiming go to CCameraTimed, which calls
 * back here for the table upload, the exposure and line-length registers and long-exposure
 * switching. Most groups of sensor writes run under regLock with kHold set to 1 before and 0
 * after. InitCamera reapplies every control after initCommon, setting bandwidth before gain and
 * exposure, since SetFPSPerc sets the line length that the exposure arithmetic reads.
 */
#include "CameraS299.h"

#include "ZwoTime.h"

#include <algorithm>
#include <cmath>

using zwo::sleepMs;

namespace zwo {
// Entry 0 is not a register write: uploadTable only takes its value as a pause in milliseconds.
// Entries 1 to 31 are written before the controller writes and 32 to 70 after, so kFirstPart and
// the 71 in that loop must follow any change to the table.
const SensorReg kAsi299Table[71] = {
    {0xFFFF, 20},   {0x31E8, 0xF0}, {0x31E9, 0x00}, {0x3122, 0x02}, {0x3129, 0x90}, {0x312A, 0x02},
    {0x311F, 0x00}, {0x3123, 0x01}, {0x3124, 0x00}, {0x3125, 0x01}, {0x3127, 0x02}, {0x312D, 0x02},
    {0x3AC4, 0x01}, {0x3000, 0x12}, {0x310B, 0x00}, {0x3134, 0x77}, {0x3135, 0x00}, {0x3136, 0x67},
    {0x3137, 0x00}, {0x3138, 0x37}, {0x3139, 0x00}, {0x313A, 0x37}, {0x313B, 0x00}, {0x313C, 0x37},
    {0x313D, 0x00}, {0x313E, 0xDF}, {0x313F, 0x00}, {0x3140, 0x37}, {0x3141, 0x00}, {0x3142, 0x2F},
    {0x3143, 0x00}, {0x334C, 0x01}, {0x3004, 0x00}, {0x3005, 0x06}, {0x3006, 0x02}, {0x3007, 0xA0},
    {0x300E, 0x00}, {0x300F, 0x00}, {0x3019, 0x00}, {0x302C, 0x05}, {0x302D, 0x00}, {0x3030, 0x77},
    {0x3080, 0x00}, {0x3081, 0x01}, {0x30A8, 0x02}, {0x3084, 0x60}, {0x3085, 0x09}, {0x3086, 0x60},
    {0x3087, 0x09}, {0x30A9, 0xDC}, {0x30AA, 0x05}, {0x30AB, 0x00}, {0x30AC, 0x60}, {0x30AD, 0x09},
    {0x30E2, 0x00}, {0x312F, 0x10}, {0x3130, 0x18}, {0x3131, 0x0B}, {0x3132, 0x08}, {0x3133, 0x0B},
    {0x3846, 0x00}, {0x3847, 0x00}, {0x384A, 0x00}, {0x384B, 0x00}, {0x3A54, 0x60}, {0x3A55, 0x10},
    {0x3A43, 0x01}, {0x3A3B, 0x00}, {0x3010, 0x00}, {0x3011, 0x00}, {0x3146, 0x00},
};
} // namespace zwo

namespace {
constexpr uint16_t kHold = 0x302B;
constexpr int kClock = 72000;
constexpr int kMinLine = 2361;
constexpr int kFirstPart = 32; // entries uploaded before the controller is held

const FrameTiming kTiming = {1000000000, 62,      13.73f, true,   25, 25,       110,
                             true,       0xFFFFF, kClock, 230000, 62, kMinLine, 80};

Gen2Model asi299() {
    Gen2Model m{};
    m.className = "CCameraS299MC";
    m.modelName = "ZWO ASI299MC";
    m.shortName = "ASI299MC";
    m.productId = 0x299B;
    m.maxWidth = 3704;
    m.maxHeight = 2778;
    m.pixelUm = 4.63;
    m.bayer = 0;
    m.colour = true;
    m.offersHardwareBin = true;
    m.initialLine = kMinLine;
    m.initialMinLine = kMinLine;
    m.elecPerADU = 7.92f;
    m.presets[0] = 10;
    m.presets[1] = 27;
    m.presets[2] = 240;
    m.presets[3] = 90;
    m.builtInTable = zwo::kAsi299Table;
    m.builtInEntries = 71;
    m.gainMax = 450;
    m.expMax = 1000000000;
    m.autoGainMax = 225;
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
    return m;
}
const Gen2Model kAsi299 = asi299();
} // namespace

CCameraS299MC::CCameraS299MC() : CCameraTimed<CCameraBase>(kAsi299, kTiming) {
    bST4 = false;
    bCanTemperature = false;
    bCanHighSpeed = false;
    // Colour, with white balance, but RGB24 and Y8 are not listed.
    bFmtRGB24 = bFmtY8 = false;
}

// Leaves 0x3033 at 0x30, as StopSensorStream does, before the pause and the table; each table
// value is cut to its low byte for the 8-bit writes.
bool CCameraS299MC::uploadTable() {
    WriteCMOSReg8(0x3033, 0x30);
    WriteCMOSReg8(0x303C, 2);
    sleepMs(zwo::kAsi299Table[0].value);
    for (int i = 1; i < kFirstPart; ++i)
        WriteCMOSReg8(zwo::kAsi299Table[i].reg, static_cast<uint8_t>(zwo::kAsi299Table[i].value));
    WriteCamReg(0, 0);
    sleepMs(20);
    WriteCamReg(1, 1);
    for (int i = kFirstPart; i < 71; ++i)
        WriteCMOSReg8(zwo::kAsi299Table[i].reg, static_cast<uint8_t>(zwo::kAsi299Table[i].value));
    return true;
}

bool CCameraS299MC::InitCamera() {
    if (!initCommon())
        return false;
    {
        std::lock_guard lock(regLock());
        WriteCMOSReg8(0x3017, 0xA2);
        WriteCamReg(10, 1);
        for (uint16_t r = 12; r <= 15; ++r)
            WriteCamReg(r, 128);
        WriteCamReg(1, 0);
        SendVendorCmd(0xAE);
    }
    SetGamma(iGamma);
    SetWB(iWBRed, iWBBlue, bAutoWB);
    SetBrightness(iBrightness);
    // Same choice as SetBitMode: 17 for 16-bit, else 0 in high speed, else 1.
    WriteCamReg(10, b16Bit ? 17 : bHighSpeed ? 0 : 1);
    m_usb3Host = bUSB3Host.load();
    SetCMOSClk();
    if (bAutoBandwidth)
        iBandwidthPerc = 80;
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetGain(iGain, bAutoGain);
    SetExp(lExpTimeUs, bAutoExp);
    return true;
}

// ---- Geometry ----

int CCameraS299MC::windowEnd() const {
    // Worked example: start 0 and width 3704 give x12 0, hs 48 and he 3840 - 88 = 3752. A width of
    // 16 would give he 64, under 36 columns past hs, so the end is forced to x12 + 84 and the
    // window never spans fewer than 36 columns.
    const int x12 = iStartX / 12 * 12;
    const int hs = x12 + 48;
    const int he = 3840 - (3792 - x12 - iImgWidth) / 4 * 4;
    return he - hs < 36 ? x12 + 84 : he;
}

void CCameraS299MC::writeWindowHeight() {
    // Writes the rows left out of the full 2778, in units of 4, as a low/high byte pair: height
    // 1000 gives 444 (0xBC, 0x01), and full height gives 0.
    const int rest = (2778 - iImgHeight) / 4;
    WriteCMOSReg8(0x30DE, static_cast<uint8_t>(rest));
    WriteCMOSReg8(0x30DF, static_cast<uint8_t>(rest >> 8));
}

bool CCameraS299MC::SetStartPos(int x, int y) {
    // Negative positions become 0, x is rounded down to a multiple of 4 and y to a multiple of 2;
    // an area that would run past the sensor is pulled back to end at the edge, so bin 2, width
    // 1000 and x 2000 on the 3704-wide sensor give x 1704.
    x = x < 0 ? 0 : x / 4 * 4;
    y = y < 0 ? 0 : y / 2 * 2;
    const int rows = iBin * iImgHeight, cols = iBin * iImgWidth;
    iStartY = y + rows <= iMaxHeight ? y : iMaxHeight - rows;
    iStartX = x + cols <= iMaxWidth ? x : iMaxWidth - cols;
    if (bCutDark)
        AdjustDarkBuff();
    if (bHPC)
        AdjustHPCTable();
    std::lock_guard lock(regLock());
    const int hs = iStartX / 12 * 12 + 48, he = windowEnd(), startY = iStartY;
    WriteCMOSReg8(kHold, 1);
    WriteCMOSReg8(0x3035, 1);
    WriteCMOSReg8(0x30DD, 1);
    WriteCMOSReg8(0x3036, static_cast<uint8_t>(hs));
    WriteCMOSReg8(0x3037, static_cast<uint8_t>(hs >> 8));
    WriteCMOSReg8(0x3038, static_cast<uint8_t>(he));
    WriteCMOSReg8(0x3039, static_cast<uint8_t>(he >> 8));
    sleepMs(10);
    // The row start goes out as startY / 4 in the low byte and startY / 1024 in the high byte:
    // startY 2000 gives 500, written as 0xF4 and 1.
    WriteCMOSReg8(0x30E0, static_cast<uint8_t>(startY / 4));
    WriteCMOSReg8(0x30E1, static_cast<uint8_t>(startY / 1024));
    writeWindowHeight();
    WriteCMOSReg8(kHold, 0);
    return true;
}

bool CCameraS299MC::Cam_SetResolution() {
    std::lock_guard lock(regLock());
    const int rows = sensorRows(), cols = sensorCols(), height = iImgHeight, he = windowEnd();
    DbgPrint("Cam_SetResolution", "SetResolution! start pos x:%d y:%d iHeight:%d iWidth:%d \n",
             iStartX.load(), iStartY.load(), rows, cols);
    WriteCamReg(1, 1);
    WriteCMOSReg8(kHold, 1);
    writeWindowHeight();
    // Two registers follow the height with fixed margins of 62 and 46 rows, so height 2778 gives
    // 2840 and 2824.
    WriteCMOSReg8(0x3130, static_cast<uint8_t>(height + 62));
    WriteCMOSReg8(0x3131, static_cast<uint8_t>((height + 62) >> 8));
    WriteCMOSReg8(0x3132, static_cast<uint8_t>(height + 46));
    WriteCMOSReg8(0x3133, static_cast<uint8_t>((height + 46) >> 8));
    WriteCMOSReg8(0x3038, static_cast<uint8_t>(he));
    WriteCMOSReg8(0x3039, static_cast<uint8_t>(he >> 8));
    sleepMs(10);
    WriteCMOSReg8(kHold, 0);
    writeOutputSize(rows, cols);
    return true;
}

// ---- Readout mode and controls ----

void CCameraS299MC::SetBitMode(bool sixteen) {
    b16Bit = sixteen;
    WriteCamReg(10, bHighSpeed && !sixteen ? 0 : sixteen ? 17 : 1);
    m_usb3Host = bUSB3Host.load();
}

bool CCameraS299MC::SetGain(int gain, bool autoGain) {
    // Up to gain 270 only the analog code rises, 2048 - 2048 x 10^(-gain/200): 0 at gain 0, 1843
    // at 200 and 1956 at 270, the code held above 270. Past 270 the digital step is the number of
    // whole 10-unit steps divided by 6, rounded up: 279 gives 0, 280 to 330 give 1, 340 gives 2
    // and 450 gives 3.
    gain = std::clamp(gain, 0, 450);
    bAutoGain = autoGain;
    iGain = gain;
    int analog, digital;
    if (gain <= 270) {
        analog = static_cast<int>(2048 - 2048 * std::pow(10.0, -gain / 200.0));
        digital = 0;
    } else {
        analog = 1956;
        const int d = (gain - 270) / 10;
        digital = (d + 5) / 6;
    }
    std::lock_guard lock(regLock());
    WriteCMOSReg8(kHold, 1);
    WriteCMOSReg8(0x300A, static_cast<uint8_t>(analog));
    WriteCMOSReg8(0x300B, static_cast<uint8_t>(analog >> 8));
    WriteCMOSReg8(0x3012, static_cast<uint8_t>(digital));
    WriteCMOSReg8(kHold, 0);
    DbgPrint("SetGain", "Gain digital:%d Analog:%d \n", digital, analog);
    return true;
}

bool CCameraS299MC::SetBrightness(int offset) {
    // iBrightness is stored before the write, so a failed write still leaves the new value for
    // later reapplication; only the low byte is written, which covers values up to brightnessMax
    // 240.
    iBrightness = offset;
    std::lock_guard lock(regLock());
    WriteCMOSReg8(kHold, 1);
    const bool result = WriteCMOSReg8(0x3042, static_cast<uint8_t>(offset));
    WriteCMOSReg8(kHold, 0);
    return result;
}

// The sensor does not bin: the wish is kept (and reported) and every bin stays a software bin.
bool CCameraS299MC::SetHardwareBin(bool on) {
    bHardwareBin = on;
    return true;
}

// ---- Timing ----

void CCameraS299MC::writeLineLength(uint16_t pkg) {
    // Replaces the controller-register version in CCameraTimed: the same 16-bit line length goes
    // to three sensor register pairs inside one hold. It takes no lock itself, as SetFPSPerc and
    // leaveLongExp, through SetExp, already hold regLock.
    WriteCMOSReg8(kHold, 1);
    for (uint16_t reg : {0x3084, 0x3086, 0x30AC}) {
        WriteCMOSReg8(reg, static_cast<uint8_t>(pkg));
        WriteCMOSReg8(reg + 1, static_cast<uint8_t>(pkg >> 8));
    }
    WriteCMOSReg8(kHold, 0);
}

void CCameraS299MC::enterLongExp() {
    // Saves the line length so leaveLongExp can restore it; usPkg itself is left unchanged here.
    usSavedPkg = usPkg.load();
    WriteCamReg(0, 0xE1);
    bLongExpMode = true;
    DbgPrint("SetExp", "-----Enter long exp mode\n");
}

void CCameraS299MC::leaveLongExp() {
    DbgPrint("SetExp", "-----Exit long exp mode\n");
    // The sensor runs the line length last written: the restored one must reach it before the exposure
    // registers are computed from it.
    usPkg = usSavedPkg.load();
    writeLineLength(usPkg);
    bLongExpMode = false;
}

bool CCameraS299MC::writeExposure(uint32_t vmax, uint32_t shs1) {
    // Only the low 24 bits of vmax and 16 bits of shs1 are written; 0x300E and 0x300F are zeroed
    // each time, and the result is that of the releasing write.
    WriteCMOSReg8(kHold, 1);
    WriteCMOSReg8(0x30A9, static_cast<uint8_t>(vmax));
    WriteCMOSReg8(0x30AA, static_cast<uint8_t>(vmax >> 8));
    WriteCMOSReg8(0x30AB, static_cast<uint8_t>(vmax >> 16));
    WriteCMOSReg8(0x302C, static_cast<uint8_t>(shs1));
    WriteCMOSReg8(0x302D, static_cast<uint8_t>(shs1 >> 8));
    WriteCMOSReg8(0x300E, 0);
    WriteCMOSReg8(0x300F, 0);
    return WriteCMOSReg8(kHold, 0);
}

// ---- Stream ----

void CCameraS299MC::StartSensorStream() {
    // Holds regLock throughout, so other register users also wait through the 10 ms and 50 ms
    // pauses.
    std::lock_guard lock(regLock());
    WriteCMOSReg8(0x3000, 2);
    WriteCMOSReg8(0x35E5, 0x9A);
    WriteCMOSReg8(0x3000, 0);
    sleepMs(10);
    WriteCMOSReg8(0x3033, 0x20);
    sleepMs(50);
}

void CCameraS299MC::StopSensorStream() {
    std::lock_guard lock(regLock());
    WriteCMOSReg8(0x3033, 0x30);
    WriteCMOSReg8(0x3000, 1);
}
