/*
 * Drives two cameras, a colour and a mono model, built on a 640×480 sensor that is set up by
 * tables of register steps and by timing programs read from two maker-data files. InitCamera
 * checks both timing files first, then runs the hold, clock, base-setting and power-up tables and
 * uploads the normal program; SetHighSpeedMode swaps programs on a USB 3 host. Geometry and
 * controls write sensor and camera registers under regLock, bracketing camera-register updates
 * with camera register 1 set to 1 and back to 0. The worker thread streams frames in chunks,
 * checks each frame's marks and lowers bandwidth on bursts of drops; GetImage patches the marks
 * and processes the frame.
 */
#include "CameraPython.h"

#include "CameraRegistry.h"
#include "MakerData.h"
#include "ModelHelpers.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace zwo;

namespace {
// Bulk IN endpoint 1 (0x81 is the IN direction bit plus endpoint number 1) carries the frame data.
constexpr unsigned char kEndpoint = 0x81;
// Frames are fetched in transfers of at most 1 MiB, so a 640×480 16-bit frame of 614400 bytes
// needs one.
constexpr int kChunk = 1048576;
// Placed in a Step's high-bit field, it makes run write the value over all 16 bits instead of a
// bit field.
constexpr int W_ = -1; // a whole register

using Step = CCameraPython::Step;

// Each Step reads {register, highest bit, lowest bit, value}, so {32, 14, 12, 0} in the next table
// clears bits 12 to 14 of register 32 and leaves the rest.
constexpr Step kHoldResets[] = {{8, W_, 0, 0x0099}, {9, W_, 0, 0x0009}, {10, W_, 0, 0x0999}};
constexpr Step kSetupClocks[] = {
    {2, 0, 0, 0},   {2, 1, 1, 0},    {32, 3, 3, 0},   {32, 2, 2, 1},   {32, 14, 12, 0}, {32, 14, 12, 2},
    {32, 5, 4, 0},  {20, 0, 0, 0},   {17, 14, 13, 1}, {17, 12, 8, 1},  {17, 7, 0, 19},  {26, 7, 0, 128},
    {26, 10, 8, 2}, {26, 14, 12, 2}, {27, 7, 0, 45},  {27, 15, 8, 61}, {8, 3, 0, 0},    {8, 7, 4, 0},
    {16, 2, 2, 0},  {16, 0, 0, 1},   {16, 1, 1, 1}};
constexpr Step kEnableClocks[] = {{9, 3, 0, 0}, {32, 1, 1, 1}, {34, 0, 0, 1}, {128, 15, 15, 0}};
constexpr Step kBaseSettings[] = {
    {65, 0, 0, 1},    {129, 13, 13, 0}, {211, 6, 4, 4},  {192, 15, 15, 0}, {194, 7, 6, 0},   {197, W_, 0, 1},
    {224, 3, 0, 2},   {224, 7, 4, 0},   {129, 9, 1, 0},  {129, 0, 0, 1},   {211, 3, 3, 1},   {207, 7, 0, 0},
    {129, 15, 15, 1}, {128, 7, 0, 20},  {128, 10, 8, 7}, {128, 14, 11, 8}, {204, 4, 0, 3},   {204, 12, 5, 15},
    {41, 10, 8, 0},   {41, 12, 11, 1},  {42, 6, 4, 1},   {211, 1, 1, 0},   {215, 1, 1, 1},   {215, 2, 2, 1},
    {215, 3, 3, 1},   {215, 4, 4, 1},   {215, 9, 9, 0},  {215, 11, 11, 0}, {215, 12, 12, 1}, {227, 4, 4, 0},
    {43, 1, 1, 0},    {43, 2, 2, 0},    {43, 3, 3, 1},   {43, 0, 0, 0},    {70, 3, 0, 1},    {70, 7, 4, 1},
    {70, 11, 8, 1},   {70, 15, 12, 1},  {67, 3, 0, 5},   {67, 7, 4, 6},    {67, 11, 8, 6},   {67, 15, 12, 0},
    {66, 3, 0, 6},    {66, 7, 4, 12},   {68, 3, 0, 5},   {194, 9, 9, 1},   {192, 13, 11, 1}};
constexpr Step kPowerUp[] = {{32, 0, 0, 1}, {10, 3, 0, 0}, {10, 7, 4, 0}, {10, 11, 8, 0}, {64, 0, 0, 1},
                             {72, 0, 0, 1}, {72, 1, 1, 1}, {72, 2, 2, 1}, {42, 0, 0, 1},  {42, 1, 1, 1},
                             {40, 0, 0, 1}, {40, 1, 1, 1}, {40, 2, 2, 0}, {48, 0, 0, 1},  {112, 2, 0, 7}};
// Clears bit 0 of register 192 first, as StopSensor does, then clears the bits kPowerUp sets and
// puts 9 in the three fields of register 10 that kPowerUp zeroes, the same value kHoldResets'
// 0x0999 writes.
constexpr Step kPowerDown[] = {{192, 0, 0, 0}, {32, 0, 0, 0}, {10, 3, 0, 9}, {10, 7, 4, 9},
                               {10, 11, 8, 9}, {64, 0, 0, 0}, {72, 0, 0, 0}, {72, 1, 1, 0},
                               {72, 2, 2, 0},  {42, 0, 0, 0}, {42, 1, 1, 0}, {40, 0, 0, 0},
                               {40, 1, 1, 0},  {40, 2, 2, 0}, {48, 0, 0, 0}, {112, 2, 0, 0}};
// Run before each timing upload; it clears bits 0 and 1 of registers 192 and 194, so bit 0 of 192,
// which StartSensor sets, is off while the program changes.
constexpr Step kTimingPreamble[] = {{192, 0, 0, 0},   {192, 1, 1, 0}, {194, 0, 0, 0}, {194, 1, 1, 0},
                                    {42, 15, 12, 4},  {43, 0, 0, 0},  {42, 10, 8, 1}, {42, 6, 4, 1},
                                    {43, 6, 4, 0},    {72, 6, 4, 1},  {72, 10, 8, 0}, {72, 14, 12, 0},
                                    {215, 10, 10, 0}, {41, 3, 0, 15}, {65, 15, 12, 3}};
// The two mode tables differ only in values: bits 2 and 3 of register 192, the low five bits of
// 204 (3 normal, 1 high speed) and bits 4 to 7 of 65.
constexpr Step kModeNormal[] = {{192, 2, 2, 0}, {192, 3, 3, 0}, {204, 4, 0, 3}, {65, 7, 4, 8}};
constexpr Step kModeHighSpeed[] = {{192, 2, 2, 1}, {192, 3, 3, 1}, {204, 4, 0, 1}, {65, 7, 4, 2}};

// Sub-programs 3 to 5: the first word of each and of the end, by speed.
struct Layout {
    // A file must hold exactly twice this many bytes: 182 for the normal program, 190 for high
    // speed.
    size_t words;
    int sub3, sub4, sub5;
    // Checked along with the fixed sample words in loadTiming to reject a wrong or damaged file.
    uint16_t word41;
};
// The normal program's blocks are words 40–56, 57–73 and 74–90; the high-speed one's are 40–57,
// 58–76 and 77–94.
constexpr Layout kNormal{91, 40, 57, 74, 0x2076};
constexpr Layout kHighSpeed{95, 40, 58, 77, 0x207C};
} // namespace

// ---- Sequences ----

void CCameraPython::run(const Step *steps, size_t count) {
    // run takes regLock itself, so a caller already holding it, as loadTiming(bool) does, locks it
    // a second time on the same thread.
    std::lock_guard lock(regLock());
    for (size_t i = 0; i < count; ++i) {
        const Step &s = steps[i];
        // A negative high bit (W_) writes the whole register; otherwise only bits low to high
        // change.
        if (s.high < 0)
            WriteCMOSReg16(s.reg, s.value);
        else
            ModifyCMOSReg16(s.reg, s.low, s.high, s.value);
    }
}

void CCameraPython::HoldResets() {
    run(kHoldResets);
}
void CCameraPython::SetupClocks() {
    run(kSetupClocks);
}
void CCameraPython::EnableClocks() {
    run(kEnableClocks);
}
void CCameraPython::UploadBaseSettings() {
    run(kBaseSettings);
}
void CCameraPython::PowerUp() {
    run(kPowerUp);
}
void CCameraPython::PowerDown() {
    run(kPowerDown);
}
// StartSensor and StopSensor toggle bit 0 of register 192; kPowerDown and kTimingPreamble also
// clear it.
void CCameraPython::StartSensor() {
    ModifyCMOSReg16(192, 0, 0, 1);
}
void CCameraPython::StopSensor() {
    ModifyCMOSReg16(192, 0, 0, 0);
}

// Reads and checks both timing files whatever the mode, so either one missing or malformed fails
// the call; highSpeed only picks which program is returned and which file an error names. On
// failure error holds the message and words is left as it was.
bool CCameraPython::loadTiming(bool highSpeed, std::vector<uint16_t> &words, std::string &error) {
    auto read = [&](const char *file, const Layout &layout, std::vector<uint16_t> &out) {
        std::vector<unsigned char> bytes;
        if (!readMakerFile(file, bytes, error))
            return false;
        const std::string name = "maker data file " + makerDataPath(file) + " is malformed: ";
        if (bytes.size() != layout.words * 2) {
            error = name + std::to_string(bytes.size()) + " bytes where " + std::to_string(layout.words) +
                    " words belong";
            return false;
        }
        out.resize(layout.words);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        if (out[0] != 0xC800 || out[1] != 0xFB1F || out[2] != 0xFB1F || out[31] != 0xC800 ||
            out[32] != 0xC800 || out[40] != 0x0030 || out[41] != layout.word41) {
            error = name + "the sample words do not match";
            return false;
        }
        return true;
    };
    std::vector<uint16_t> normal, high;
    if (!read(kNormalFile, kNormal, normal) || !read(kHighSpeedFile, kHighSpeed, high))
        return false;
    // Words 0 to 39 are uploaded the same way in both modes, so the two programs must agree there;
    // only the blocks from word 40 on depend on the mode.
    if (!std::equal(normal.begin(), normal.begin() + 40, high.begin())) {
        error = "maker data file " + makerDataPath(highSpeed ? kHighSpeedFile : kNormalFile) +
                " is malformed: words 0 to 39 differ between the two timing programs";
        return false;
    }
    words = highSpeed ? std::move(high) : std::move(normal);
    return true;
}

// Uploads word i of the chosen program to sensor register 384 + i, all under one hold of regLock
// so no other register write lands mid-upload. If the files fail the checks it sets the last error
// and writes nothing.
bool CCameraPython::loadTiming(bool highSpeed) {
    std::vector<uint16_t> words;
    std::string error;
    if (!loadTiming(highSpeed, words, error)) {
        setLastError(error);
        return false;
    }
    const Layout &layout = highSpeed ? kHighSpeed : kNormal;
    std::lock_guard lock(regLock());
    run(kTimingPreamble);
    auto upload = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            WriteCMOSReg16(static_cast<uint16_t>(384 + i), words[i]);
    };
    upload(0, 32);
    // After each block its starting word index goes into a register field: 0 into bits 0–6 of 216
    // after words 0–31, and 32 into bits 0–6 of 219 after words 32–39.
    ModifyCMOSReg16(216, 0, 6, 0);
    upload(32, 40);
    ModifyCMOSReg16(219, 0, 6, 32);
    // The mode table is written between the shared blocks and the mode-specific ones.
    if (highSpeed)
        run(kModeHighSpeed);
    else
        run(kModeNormal);
    // For the normal program this uploads words 40–56 and writes 40 into bits 0–6 of register 220;
    // the next block's start, 57, goes into bits 8–14 of 220, and the last block's start, 74, into
    // both 221 and 222.
    upload(static_cast<size_t>(layout.sub3), static_cast<size_t>(layout.sub4));
    ModifyCMOSReg16(220, 0, 6, static_cast<uint16_t>(layout.sub3));
    upload(static_cast<size_t>(layout.sub4), static_cast<size_t>(layout.sub5));
    ModifyCMOSReg16(220, 8, 14, static_cast<uint16_t>(layout.sub4));
    upload(static_cast<size_t>(layout.sub5), layout.words);
    ModifyCMOSReg16(221, 0, 6, static_cast<uint16_t>(layout.sub5));
    ModifyCMOSReg16(222, 0, 6, static_cast<uint16_t>(layout.sub5));
    return true;
}

bool CCameraPython::LoadTimingNormal() {
    return loadTiming(false);
}

bool CCameraPython::LoadTimingHighSpeed() {
    return loadTiming(true);
}

// ---- The models ----

CCameraS031::CCameraS031(const PythonModel &model) : m_model(model) {
    DbgPrint(model.className, "CCAMERA::CCAMERA()\n");
    szModelName = model.modelName;
    szShortName = model.shortName;
    iVID = kZwoVendorId;
    iPID = model.productId;
    iMaxWidth = iImgWidth = 640;
    iMaxHeight = iImgHeight = 480;
    dPixelSizeUm = 4.8;
    bColor = model.colour;
    iBayerPattern = 0;
    bUSB3Camera = true;
    bCanGain = bCanExposure = bCanGamma = bCanBrightness = bCanBandwidth = true;
    bCanWBR = bCanWBB = model.colour;
    bFmtRaw8 = bFmtRaw16 = true;
    bFmtRGB24 = bFmtY8 = model.colour;
    bCanAutoBandwidth = bCanHardwareBin = bCanHighSpeed = bST4 = true;
    bCanOverClock = bCanTemperature = false;
    iGainMin = 0, iGainMax = 100, iGainDefault = 50;
    iExpMin = 16, iExpMax = 64000, iExpDefault = 10000;
    iGammaMin = 1, iGammaMax = 100, iGammaDefault = 50;
    iWBMin = 1, iWBMax = 99, iWBRedDefault = 52, iWBBlueDefault = 95;
    iBrightnessMin = 0, iBrightnessMax = 240, iBrightnessDefault = 1;
    iBandwidthMin = 40, iBandwidthMax = 100;
    lExpTimeUs = 10000;
    iGain = 50;
    iBrightness = 1;
    iGamma = 50;
    iWBRed = 52;
    iWBBlue = 95;
    iAutoGainMax = 50;
    iAutoExpMaxSec = 0;
    // SetFPSPerc refuses to run while iCMOSClk is below 72, so this value enables it.
    iCMOSClk = 72;
    iBandwidthPerc = 80;
    bAutoBandwidth = true;
    iUSB3BandwidthPerc = 100;
    usPkg = 4500;
    // LoadSetting may replace the defaults above, so the stored white balance is applied after it.
    LoadSetting();
    SetWB(iWBRed, iWBBlue, bAutoWB);
}

CCameraS031::~CCameraS031() {
    DbgPrint((std::string("~") + m_model.className).c_str(), "CCAMERA::~CCAMERA()\n");
    CloseCamera();
}

// The model fields are class name, model name, short name, product ID and colour flag; only the
// colour model gets white balance and the RGB24 and Y8 formats.
CCameraS031MC::CCameraS031MC() : CCameraS031({"CCameraS031MC", "ZWO ZED031OD", "ZED031OD", 0x031A, true}) {}
CCameraS031MM::CCameraS031MM() : CCameraS031({"CCameraS031MM", "ZWO ZEV031UZ", "ZEV031UZ", 0x031B, false}) {}

// Under hardware binning the camera delivers the output size; otherwise the whole binned-up area
// is read and binned in GetImage, so 320×240 at bin 2 reads 640×480.
int CCameraS031::readWidth() const {
    return bHardwareBin ? iImgWidth.load() : iImgWidth * iBin;
}
int CCameraS031::readHeight() const {
    return bHardwareBin ? iImgHeight.load() : iImgHeight * iBin;
}
// The row length used in the timing counts 16 extra columns for software-binned reads, so 640 wide
// gives 656.
int CCameraS031::lineWidth() const {
    return bHardwareBin ? iImgWidth.load() : iImgWidth * iBin + 16;
}
// Bytes per frame as read from the camera: 640×480 at 8 bits is 307200, twice that at 16 bits.
int CCameraS031::frameBytes() const {
    return readWidth() * readHeight() * (b16Bit ? 2 : 1);
}

bool CCameraS031::InitCamera() {
    if (!isOpen())
        return false;
    // Both timing programs are checked before anything reaches the camera.
    std::vector<uint16_t> words;
    std::string error;
    // On failure the message from loadTiming is kept and nothing has been sent to the camera.
    if (!loadTiming(false, words, error)) {
        setLastError(error);
        return false;
    }
    pWorkingFunc = &CCameraS031::WorkingFunc;
    InitBuffers();
    SetHPCStates(true);
    uint8_t version = 0, digits[4];
    GetCamVersion(version, digits);
    // The tables run in this order with a 10 ms pause after holding the resets; LoadTimingNormal's
    // result is not checked, because both files have just passed.
    HoldResets();
    sleepMs(10);
    SetupClocks();
    EnableClocks();
    UploadBaseSettings();
    PowerUp();
    LoadTimingNormal();
    {
        std::lock_guard lock(regLock());
        WriteCMOSReg16(199, 72);
        ModifyCMOSReg16(194, 2, 2, 1);
        ModifyCMOSReg16(96, 0, 0, 1);
        // Camera register 0 goes to 0, then to 16 after 20 ms; elsewhere 17 goes with a stopped
        // sensor and 1 with a running one.
        WriteCamReg(0, 0);
        sleepMs(20);
        WriteCamReg(0, 16);
        WriteCamReg(10, 1);
        WriteCamReg(1, 1);
        // 128 in the four channel registers is what SetWB writes for a setting of 50 (50·256/100);
        // SetWB then overwrites 12 and 15 on the colour model.
        for (uint16_t r : {12, 13, 14, 15})
            WriteCamReg(r, 128);
        WriteCamReg(1, 0);
    }
    SetGamma(iGamma);
    SetWB(iWBRed, iWBBlue, bAutoWB);
    SetBrightness(iBrightness);
    // The bandwidth is settled before SetHighSpeedMode, which re-applies it along with the
    // mode-dependent gain, and before SetExp computes the frame time.
    if (bAutoBandwidth)
        iBandwidthPerc = bUSB3Host ? 100 : 80;
    SetHighSpeedMode(bHighSpeed);
    SetGain(iGain, bAutoGain);
    SetExp(lExpTimeUs, bAutoExp);
    return true;
}

// PowerDown reaches only an open device; closeCam runs in every case.
void CCameraS031::CloseCamera() {
    if (isOpen())
        PowerDown();
    closeCam();
}

// ---- Geometry ----

void CCameraS031::writeBitMode() {
    // 17 for 16-bit output; for 8 bits, 0 only in high-speed mode when hardwareBin2() is false,
    // and 1 otherwise.
    const uint16_t mode = b16Bit ? 17 : (!bHighSpeed || hardwareBin2()) ? 1 : 0;
    WriteCamReg(10, mode);
}

// Rejects, changing nothing, a binned size beyond 640×480 or not positive, or a format code
// outside 0–4.
bool CCameraS031::applyResolution(int width, int height, int bin, int code, bool hardwareBin) {
    if (bin * width > 640 || bin * height > 480 || bin * width <= 0 || bin * height <= 0 || code > 4 ||
        code < 0)
        return false;
    // Aligned for the bin and binning the region will have, not the ones it replaces.
    const bool hw = hardwareBin && bin > 1;
    // Width 100 at bin 2 passes software binning, since 200 is a multiple of 8, but fails hardware
    // binning, since 100 is not.
    if (hw ? (width % 8 != 0 || height % 2 != 0) : ((bin * width) % 8 != 0 || (bin * height) % 2 != 0))
        return false;
    std::lock_guard lock(regLock());
    iImgWidth = width;
    iImgHeight = height;
    iImgType = code;
    iBin = bin;
    // The new region is centred; the size and bin are stored first because SetStartPos,
    // Cam_SetResolution, SetFPSPerc and SetExp all read them.
    SetStartPos((640 - bin * width) / 2, (480 - bin * height) / 2);
    // Codes 3 and 4 are the 16-bit formats.
    b16Bit = code == 3 || code == 4;
    writeBitMode();
    Cam_SetResolution();
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetExp(lExpTimeUs, bAutoExp);
    return true;
}

bool CCameraS031::SetResolution(int width, int height, int bin, int code) {
    // The run sizes its transfer once: stop, apply, and start again in the same mode.
    return withCaptureRestarted(*this,
                                [&] { return applyResolution(width, height, bin, code, bHardwareBin); });
}

bool CCameraS031::SetHardwareBin(bool on) {
    const bool previous = bHardwareBin;
    // The flag is kept even at bin 1, where it changes no geometry, so it takes effect at the next
    // binned resolution.
    bHardwareBin = on;
    if (iBin == 1)
        return true;
    return withCaptureRestarted(*this, [&] {
        // applyResolution recentres the region, so the old start is saved and put back afterwards,
        // clamped by SetStartPos.
        const int x = iStartX, y = iStartY;
        if (!applyResolution(iImgWidth, iImgHeight, iBin, iImgType, on)) {
            bHardwareBin = previous; // the region does not fit the new binning: nothing changes
            return false;
        }
        SetStartPos(x, y);
        return true;
    });
}

// Writes the sensor window in whole-sensor pixels (bin·w wide even under hardware binning) and the
// output size W×H the camera sends.
bool CCameraS031::Cam_SetResolution() {
    DbgPrint("Cam_SetResolution", "SetResolution!\n");
    std::lock_guard lock(regLock());
    const int bin = iBin, w = iImgWidth, h = iImgHeight, x = iStartX, y = iStartY;
    const int W = readWidth(), H = readHeight();
    WriteCamReg(1, 1);
    WriteCamReg(2, hardwareBin2() ? 2 : 0);
    WriteCamReg(6, hardwareBin2() ? 5 : 0);
    // Register 256 holds the first column / 8 in its low byte and the last column / 8 + 1 in its
    // high byte: x = 0 and 640 wide give 0 + 256·81. Rows go to 257 (first) and 258 (last), such
    // as 0 and 479.
    WriteCMOSReg16(256, static_cast<uint16_t>(x / 8 + 256 * ((x + bin * w) / 8 + 1)));
    WriteCMOSReg16(257, static_cast<uint16_t>(y));
    WriteCMOSReg16(258, static_cast<uint16_t>(y + bin * h - 1));
    // Output height and width are split into low and high bytes across camera registers 8/9 and
    // 4/5.
    WriteCamReg(8, static_cast<uint16_t>(H & 0xFF));
    WriteCamReg(9, static_cast<uint16_t>(H >> 8));
    WriteCamReg(4, static_cast<uint16_t>(W & 0xFF));
    WriteCamReg(5, static_cast<uint16_t>(W >> 8));
    WriteCamReg(1, 0);
    return true;
}

// Negative values become 0, x is rounded down to a multiple of 16 and y to an even row (37 becomes
// 32), then each is pulled back so the binned region fits: at bin 1 and 320 wide, x = 400 becomes
// 320.
bool CCameraS031::SetStartPos(int x, int y) {
    const int bin = iBin, w = iImgWidth, h = iImgHeight;
    x = x < 0 ? 0 : x & ~15;
    y = y < 0 ? 0 : y & ~1;
    iStartY = y + bin * h <= 480 ? y : 480 - bin * h;
    iStartX = x + bin * w <= 640 ? x : 640 - bin * w;
    if (bCutDark)
        AdjustDarkBuff();
    if (bHPC)
        AdjustHPCTable();
    std::lock_guard lock(regLock());
    const int sx = iStartX, sy = iStartY;
    WriteCMOSReg16(256, static_cast<uint16_t>(sx / 8 + 256 * ((sx + bin * w) / 8 + 1)));
    WriteCMOSReg16(257, static_cast<uint16_t>(sy));
    WriteCMOSReg16(258, static_cast<uint16_t>(sy + bin * h - 1));
    return true;
}

// ---- Controls ----

bool CCameraS031::SetGain(int gain, bool autoGain) {
    bAutoGain = autoGain;
    const int g = std::clamp(gain, 0, 100);
    iGain = g;
    const bool hs = bHighSpeed;
    std::lock_guard lock(regLock());
    // Up to gain 15, register 205 gets g·8 + 128 (10 gives 208), above it g·8 (16 gives 128, 100
    // gives 800), with 204 switched too. Register 204 is written whole, replacing the fields the
    // base and mode tables set, so the gain must be re-applied after each timing load.
    if (g <= 15) {
        WriteCMOSReg16(204, hs ? 0x1E1 : 0x1E3);
        WriteCMOSReg16(205, static_cast<uint16_t>(g * 8 + 128));
    } else {
        WriteCMOSReg16(204, hs ? 0x1E4 : 0x1E1);
        WriteCMOSReg16(205, static_cast<uint16_t>(g * 8));
    }
    return true;
}

// A whole-register write that replaces the fields kBaseSettings set in register 128.
bool CCameraS031::SetBrightness(int value) {
    iBrightness = value;
    return WriteCMOSReg16(128, static_cast<uint16_t>(value));
}

void CCameraS031::SetWB(int red, int blue, bool autoWB) {
    // The mono model returns at once and stores nothing. Values clamp to 1–99 and scale to 256ths:
    // red 52 gives 133, blue 95 gives 243.
    if (!m_model.colour)
        return;
    bAutoWB = autoWB;
    iWBRed = std::clamp(red, 1, 99);
    iWBBlue = std::clamp(blue, 1, 99);
    std::lock_guard lock(regLock());
    WriteCamReg(1, 1);
    WriteCamReg(12, static_cast<uint16_t>(iWBRed * 256 / 100));
    WriteCamReg(15, static_cast<uint16_t>(iWBBlue * 256 / 100));
    WriteCamReg(1, 0);
}

bool CCameraS031::SetExp(uint64_t microseconds, bool autoExp) {
    bAutoExp = autoExp;
    // The exposure clamps to 16–64000 µs and goes to register 201, ending any long-exposure mode;
    // the call returns true whatever the write does.
    const uint64_t exposure = std::clamp<uint64_t>(microseconds, 16, 64000);
    lExpTimeUs = exposure;
    if (bLongExpMode) {
        DbgPrint("SetExp", "-----Exit long exp mode\n");
        bLongExpMode = false;
    }
    const int L = lineWidth();
    int t;
    // t is the row time in thousandths of a µs: a 640×480 software read gives L = 656, 656·125/36
    // = 2277, so t is 3277 normal or 2333 high speed (never under 1260); the frame time,
    // rows·t/1000 + 50, is 1622 µs or 1169 µs.
    if (bHighSpeed)
        t = std::max(L * 125 / 36 + 56, 1260);
    else
        t = std::max(L * 125 / 36 + 1000, 1000);
    iFrameTimeUs = static_cast<int>(static_cast<float>(readHeight()) * (static_cast<float>(t) / 1000) + 50);
    return WriteCMOSReg16(201, static_cast<uint16_t>(exposure)) || true;
}

bool CCameraS031::SetFPSPerc(int percent, bool autoBandwidth) {
    if (iCMOSClk < 72)
        return false;
    const int n = takeBandwidthRequest(percent, autoBandwidth, bUSB3Host ? 100 : 80);
    const int L = lineWidth(), H = readHeight();
    // The rate follows the frame time SetExp last computed; 1622 µs gives about 616.5 fps. With no
    // frame time yet, m_fps keeps its value.
    if (lExpTimeUs < 100000 && iFrameTimeUs > 0) {
        m_fps = 1000000.0f / static_cast<float>(iFrameTimeUs.load());
        fMaxFPS = m_fps;
        fDataRate = static_cast<float>(L) * H * m_fps / 1000 / 1000;
    }
    usPkg = 0;
    float fps = m_fps;
    // On USB 2 the rate is capped at 43000000 over the height and the row length: 480 rows of 656
    // cap it at 136.
    if (!bUSB3Host)
        fps = static_cast<float>(std::min(43000000 / H / L, static_cast<int>(fps)));
    // Register 200 gets 1e8 / fps / percent − 50: at 616.5 fps that is about 1571 at 100 % and
    // 1977 at 80 %; with no rate, 0xFFFF.
    const int v = fps > 0 ? static_cast<int>(100000000.0f / fps / static_cast<float>(n) - 50) : 0xFFFF;
    WriteCMOSReg16(200, static_cast<uint16_t>(v));
    DbgPrint("SetFPSPerc", "clk:%d fps:%2.2f size:%2.2f 1H:%dp value:%d pkg:%d \n", iCMOSClk.load(),
             static_cast<double>(fps), static_cast<double>(L) * H * (b16Bit ? 2 : 1) * fps / 1000 / 1000, 0,
             n, v);
    SetExp(lExpTimeUs, bAutoExp);
    return true;
}

bool CCameraS031::SetHighSpeedMode(bool on) {
    // On a USB 2 host the sensor keeps its program, so the mode that goes with it stays too.
    if (!bUSB3Host)
        return false;
    // The mode is stored, but under hardwareBin2() the current program stays loaded. Otherwise the
    // sensor stops, the program is swapped, and exposure, gain and bandwidth are re-applied before
    // restarting, since each depends on the mode.
    bHighSpeed = on;
    if (hardwareBin2())
        return true;
    StopSensor();
    WriteCamReg(0, 17);
    if (on)
        LoadTimingHighSpeed();
    else
        LoadTimingNormal();
    SetExp(lExpTimeUs, bAutoExp);
    SetGain(iGain, bAutoGain);
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    StartSensor();
    WriteCamReg(0, 1);
    return true;
}

float CCameraS031::GetSensorTemp() {
    unsigned char b[2] = {0, 0};
    if (VendorRequest(0xB3, 0, 0, true, b, 2)) {
        // The reading is a 12-bit two's-complement count of sixteenths in bits 4–15: bytes {0x00,
        // 0x19} give 400, so 25.0, and 4000 gives −6.0. A failed request or a zero reading returns
        // the previous value.
        const int raw = (b[0] >> 4) | (b[1] << 4);
        if (raw != 0)
            fSensorTemp = raw < 2048 ? raw * 0.0625f : (4096 - raw) * -0.0625f;
    }
    return fSensorTemp;
}

// ---- Working thread ----

void CCameraS031::WorkingFunc(CCameraBase *camera) {
    static_cast<CCameraS031 *>(camera)->work();
}

void CCameraS031::work() {
    // m_prevAutoBandwidth records whether auto bandwidth was on at the previous drop, so turning
    // it on mid-run restarts the 20 s window below.
    if (m_firstWorker) {
        m_prevAutoBandwidth = bAutoBandwidth;
        m_firstWorker = false;
    }
    SendVendorCmd(0xAA);
    StopSensor();
    WriteCamReg(0, 17);
    // The sensor stopped: what a frame too long or stray bytes left on the endpoint must not start
    // this run's first frame.
    ClearFrameEndpoint(kEndpoint);
    DbgPrint("WorkingFunc", "working thread begin!\n");
    const int N = frameBytes();
    iDroppedFrames = 0;
    pFrameBuf->ResetBuf();
    const bool single = bSnap;
    // Only continuous capture runs the auto control thread, for exposures up to 100 ms.
    if (!single) {
        iAutoCtrlMaxUs = 100000;
        startAutoControlThr();
    }
    SendVendorCmd(0xA9);
    StartSensor();
    WriteCamReg(0, 1);
    ClearHalt(kEndpoint);
    const int count = (N + kChunk - 1) / kChunk;
    uint64_t burstStart = tickMs(), lastBurst = burstStart;
    int F = 0, E = 0;
    while (true) {
        const uint64_t exposure = lExpTimeUs;
        if (runEnds(*this, single, F, exposure))
            break;
        const int frameTime = iFrameTimeUs;
        // The timeout in ms is two frame times plus 50 when the exposure is shorter than a frame
        // (1622 µs gives 53), otherwise the exposure plus one second (64000 µs gives 1064).
        const int wait = static_cast<int>(exposure) < frameTime ? frameTime / 500 + 50
                                                                : static_cast<int>(exposure / 1000) + 1000;
        unsigned char *buffer = RecvBuffer();
        int got = 0;
        // The receive buffer alternates with each frame handed over, so the transfer follows it.
        initAsyncXfer(N, count, kChunk, kEndpoint, buffer);
        startAsyncXfer(static_cast<unsigned>(wait), static_cast<unsigned>(frameTime / 1000 / count + 100),
                       &got, bWorking);
        releaseAsyncXfer();
        if (!bAutoBandwidth)
            m_prevAutoBandwidth = false;
        if (got >= N) {
            auto word = [&](int i) { return static_cast<uint16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8); };
            const int words = N / 2;
            // A good frame starts with 0x5A7E, ends with 0x3CF0, and repeats word 1 as its
            // second-to-last word.
            if (word(0) == 0x5A7E && word(words - 1) == 0x3CF0 && word(words - 2) == word(1)) {
                if (single) {
                    // Nothing follows a whole frame: with the sensor stopped, bytes that still
                    // come belong to a frame longer than this one, which is refused.
                    StopSensor();
                    WriteCamReg(0, 17);
                    SendVendorCmd(0xAA);
                    if (!SnapFrameEndsClean(kEndpoint)) {
                        SnapDone(false);
                        break;
                    }
                }
                // The head and tail marks are zeroed here; GetImage later overwrites these four
                // bytes at each end with pixels from one or two rows away.
                memset(buffer, 0, 4);
                memset(buffer + N - 4, 0, 4);
                if (handOverGoodFrame(*this, N, single, "snap: EXP_SUCCESS\n"))
                    break;
                continue;
            }
            DbgPrint("WorkingFunc", "head:0x%x COUNT:%d tail:0x%x count:%d\n", word(0), word(1),
                     word(words - 1), word(words - 2));
            // Wrong marks count toward F and fall through to the drop path.
            ++F;
        } else {
            ++F;
            DbgPrint("WorkingFunc", "get len:0x%x drop:%d  frametime:%dus waittime:%dms\n", got, F, frameTime,
                     wait);
            NoteShortFrame(N, got);
            // Empty transfers skip the drop path; after four in a row the device is reset and
            // streaming restarted, clearing both counters.
            if (got == 0) {
                DbgPrint("WorkingFunc", "nothing get count:%d\n", ++E);
                if (E >= 4) {
                    DbgPrint("WorkingFunc", "no frame more than 5, reset!\n");
                    ResetDevice();
                    sleepMs(100);
                    StopSensor();
                    WriteCamReg(0, 17);
                    SendVendorCmd(0xAA);
                    sleepMs(10);
                    SendVendorCmd(0xA9);
                    StartSensor();
                    WriteCamReg(0, 1);
                    F = 0;
                    E = 0;
                }
                continue;
            }
        }
        // Drop path.
        ++iDroppedFrames;
        DbgPrint("WorkingFunc", "drop frames:%d\n", F);
        const uint64_t now = tickMs();
        if (bAutoBandwidth && !m_prevAutoBandwidth)
            burstStart = now;
        m_prevAutoBandwidth = bAutoBandwidth;
        // Within 20 s of auto bandwidth turning on, three drops lower the percentage by 4 when the
        // previous such burst came under 5 s before (lastBurst starts at burstStart, so an early
        // first burst counts); F restarts either way.
        if (now - burstStart < 20000 && F >= 3 && bAutoBandwidth) {
            const uint64_t delta = now - lastBurst;
            lastBurst = now;
            if (delta < 5000) {
                DbgPrint("WorkingFunc", "time from start:%d   time_delta:%d \n",
                         static_cast<int>(now - burstStart), static_cast<int>(delta));
                SetFPSPerc(iBandwidthPerc - 4, bAutoBandwidth);
            }
            DbgPrint("WorkingFunc", "BAD delta time:%d pkg:%x\n", static_cast<int>(delta), usPkg.load());
            F = 0;
        } else if (F == 5) {
            DbgPrint("WorkingFunc", "try lowing pkg!!\n");
        }
        ClearHalt(kEndpoint);
        // Any transfer that delivered bytes ends a run of empty ones.
        E = 0;
    }
    iDroppedFrames = 0;
    StopSensor();
    WriteCamReg(0, 17);
    SendVendorCmd(0xAA);
    ClearHalt(kEndpoint);
    // A snapshot's frame buffer is left as it is.
    if (!single)
        pFrameBuf->ResetBuf();
    releaseAsyncXfer();
    if (!single)
        stopAutoControlThr();
    DbgPrint("WorkingFunc", "working thread exit!\n");
}

// ---- Frames to the caller ----

bool CCameraS031::GetImage(unsigned char *buffer, int size, int waitMs) {
    const int N = frameBytes();
    const int w = iImgWidth, h = iImgHeight, bin = iBin, W = readWidth(), H = readHeight();
    const bool is16 = b16Bit;
    if (!pFrameBuf || !pFrameBuf->ReadBuf(pImgBuf, static_cast<unsigned>(N), waitMs))
        return false;
    // shift is one row of bytes for mono and two for colour, so the copied pixels keep the same
    // Bayer colour: 640 wide at 8 bits in colour gives 1280.
    const size_t shift = static_cast<size_t>(W) * (is16 ? 2 : 1) * (m_model.colour ? 2 : 1);
    if (static_cast<size_t>(N) >= shift + 4) {
        memcpy(pImgBuf, pImgBuf + shift, 4);
        memcpy(pImgBuf + N - 4, pImgBuf + N - 4 - shift, 4);
    }
    auto *img16 = reinterpret_cast<uint16_t *>(pImgBuf);
    // Dark subtraction runs only on 8-bit frames; gamma runs at either depth when it is not 50.
    if (!is16) {
        AccumulateDark();
        SubtractDark();
        if (iGamma != 50)
            imgProc.ApplyLUT8(pImgBuf, ucGammaLUT8, W, H);
    } else if (iGamma != 50) {
        imgProc.ApplyLUT16(img16, pGammaLUT16, W, H);
    }
    ApplyHPC();
    // Software binning runs only when the camera read the whole binned area; colour frames use
    // Bayer binning unless bMonoBin is set.
    if (bin > 1 && !bHardwareBin) {
        if (!m_model.colour || bMonoBin)
            imgProc.SoftBin(pImgBuf, img16, w, h, bin, is16);
        else
            imgProc.BayerBin(pImgBuf, img16, w, h, bin, is16);
    }
    imgProc.Flip(pImgBuf, w, h, is16, bFlipColumn, bFlipRow);
    writeImage(*this, buffer, size, true);
    return true;
}
