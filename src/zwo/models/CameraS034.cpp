/*
 * Drives a 728 x 512 colour camera. InitCamera checks and replays a 40-entry register table, then
 * brings the sensor to its streaming state through the command register. Line length, frame rate
 * and exposure lines are derived from the window height and the sensor clock. Exposures from 0.6 s
 * switch to a 24 MHz clock and a fixed 0xFFF line, and those beyond the line register are timed by
 * the host. While capture runs, the setters only store gain and exposure: a control thread started
 * by work() writes them about every 200 ms, while the working thread reads frames from endpoint
 * 0x82, checks their head word and recovers from short or bad frames.
 */
#include "CameraS034.h"

#include "ModelHelpers.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cstring>

using namespace zwo;

namespace {
// Bulk endpoint the frames arrive on; it is cleared before each run, and its halt is cleared after
// repeated short frames.
constexpr unsigned char kEndpoint = 0x82;
constexpr uint64_t kSlowExposureUs = 600000; // from here the line length is 0xFFF at 24 MHz

// Returns an empty string when the loaded table has the shape InitCamera's replay relies on, else
// the reason. The shape is fixed writes at entries 0..3, 25, 26 and 39, the five frame-size rows
// somewhere, and the one pause at entry 1. Entries up to 39 are indexed directly, so the table
// must hold at least 40.
std::string checkTable(const std::vector<RegEntry> &t) {
    auto is = [&](size_t i, uint16_t reg, uint16_t value) { return t[i].reg == reg && t[i].value == value; };
    if (!is(0, 0x001A, 0x0026) || !is(1, kRegPause, 100) || !is(2, 0x0040, 0x8101) || !is(3, 0x098E, 0x4802))
        return "the table does not start the sensor";
    if (!is(25, 0xFC00, 0) || !is(26, 0x0040, 0x8606) || !is(39, 0x001E, 0x0302))
        return "the command and the last write are not at entries 25, 26 and 39";
    // Each of these register/value pairs must appear at least once, at any position.
    static const RegEntry rows[] = {
        {0xC806, 0x02D7}, {0xC804, 0x01FF}, {0xC968, 0x02D8}, {0xC96A, 0x0200}, {0xC96C, 0x0200}};
    for (const RegEntry &row : rows)
        if (std::none_of(t.begin(), t.end(),
                         [&](const RegEntry &e) { return e.reg == row.reg && e.value == row.value; }))
            return "a frame-size row is missing";
    // A pause anywhere but entry 1, or a non-pause at entry 1, fails, since InitCamera sleeps on
    // every pause entry.
    for (size_t i = 0; i < t.size(); ++i)
        if ((t[i].reg == kRegPause) != (i == 1))
            return "a pause at entry " + std::to_string(i);
    return {};
}
} // namespace

// Positions InitCamera writes as single bytes; their values are cut to the low 8 bits.
bool CCameraS034MC::isByteEntry(int i) {
    static const int bytes[] = {15, 23, 27, 32, 34, 35, 36, 37, 38};
    return std::find(std::begin(bytes), std::end(bytes), i) != std::end(bytes);
}

CCameraS034MC::CCameraS034MC()
    : CCameraFirstGen({"CCameraS034MC", "ZWO ZAR034IR", "ZAR034IR", 0x034B, true, "ZAR034IR.fx2", 4346, 0,
                       true, false, true}) {
    iMaxWidth = iImgWidth = 728;
    iMaxHeight = iImgHeight = 512;
    dPixelSizeUm = 5.6;
    bFmtRaw16 = false;
    bCanTemperature = bCanHighSpeed = bCanAutoBandwidth = false;
    fElecPerADU = 0;
    iOffsetPreset1 = iOffsetPreset2 = iGainPreset = iOffsetPreset3 = -1;
    iExpMin = 64, iExpMax = 64000000;
    iWBRedDefault = 41, iWBBlueDefault = 94;
    iWBRed = 41;
    iWBBlue = 94;
    iBandwidthMin = 50, iBandwidthMax = 100;
    iBandwidthPerc = 80;
    bAutoBandwidth = false;
    bHighSpeed = false;
    iCMOSClk = 48;
    usPkg = 938;
    // Runs after the defaults are set, so any setting it restores replaces them.
    LoadSetting();
}

CCameraS034MC::~CCameraS034MC() {
    // The qualified call runs CCameraBase's CloseCamera, skipping any override in between.
    CCameraBase::CloseCamera();
}

// ---- Command interface ----

int CCameraS034MC::command(uint16_t value) {
    WriteCMOSReg16(0x40, value);
    // A failed read counts as busy, like one with bit 15 set; the first clear read's whole value
    // is the status, and ChangeSensorState treats 0 as done.
    for (int i = 0; i < 100; ++i) {
        uint16_t v = 0xFFFF;
        if (ReadCMOSReg16(0x40, v) && !(v & 0x8000))
            return v;
    }
    return 6;
}

int CCameraS034MC::ChangeSensorState() {
    // The lock keeps other register writes from landing between the parameter write to 0xFC00 and
    // the commands that use it.
    std::lock_guard lock(regLock());
    WriteCMOSReg16(0xFC00, 0x2800);
    int status = command(0x8100);
    if (status != 0)
        return status;
    // 0x8101 is repeated while it answers 9, up to 100 times. On 0 the high byte of 0xFC00 must be
    // 0x31: 0x3100 gives 0, while 0x2800 gives 12.
    for (int i = 0; i < 100; ++i) {
        status = command(0x8101);
        if (status == 0) {
            uint16_t v = 0;
            ReadCMOSReg16(0xFC00, v);
            return (v >> 8) == 0x31 ? 0 : 12;
        }
        if (status != 9)
            return status;
    }
    return 6;
}

// ---- Initialisation ----

bool CCameraS034MC::InitCamera() {
    if (!isOpen())
        return false;
    std::vector<RegEntry> table;
    std::string error;
    // A missing or malformed table stops here before any write, with the reason as the camera's
    // error text.
    if (!loadRegTable(kTableFile, kTableEntries, checkTable, table, error)) {
        setLastError(error);
        return false;
    }
    pWorkingFunc = &CCameraS034MC::WorkingFunc;
    InitBuffers();
    iCMOSClk = 48;
    // 0xA4 selects the 48 MHz clock that SetExp pairs with iCMOSClk 48, and 0xAB the 8-bit output
    // that SetResolution pairs with 8-bit frames.
    SendVendorCmd(0xA4);
    SendVendorCmd(0xAB);
    // Entries are replayed in order by kind. A pause sleeps its value in ms, entries 2 and 26 go
    // through command(), the byte positions become 8-bit writes, and the rest 16-bit writes.
    for (int i = 0; i < kTableEntries; ++i) {
        const RegEntry &e = table[static_cast<size_t>(i)];
        if (e.reg == kRegPause)
            sleepMs(e.value);
        else if (isCommandEntry(i))
            command(e.value);
        else if (isByteEntry(i))
            WriteCMOSReg8(e.reg, static_cast<uint8_t>(e.value));
        else
            WriteCMOSReg16(e.reg, e.value);
    }
    ChangeSensorState();
    // The stored settings are written back; SetFPSPerc also derives the line length and exposure
    // lines.
    SetGain(iGain, bAutoGain);
    SetGamma(iGamma);
    SetWB(iWBRed, iWBBlue, bAutoWB);
    SetBrightness(iBrightness);
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    WriteCMOSReg16(0x3040, 0x41);
    return true;
}

// ---- Geometry ----

bool CCameraS034MC::Cam_SetResolution() {
    DbgPrint("Cam_SetResolution", "SetResolution!\n");
    if (!isOpen())
        return false;
    std::lock_guard lock(regLock());
    // Output is stopped with 0xAA before the window changes when capture runs.
    if (bWorking)
        SendVendorCmd(0xAA);
    // Sizes are in sensor pixels: 320 x 240 at bin 2 gives ws 640 and hs 480.
    const int x = iStartX, y = iStartY, ws = iImgWidth * iBin, hs = iImgHeight * iBin;
    WriteCMOSReg16(0x3002, static_cast<uint16_t>(y));
    WriteCMOSReg16(0x3004, static_cast<uint16_t>(x));
    // The frame length is the height plus 29 lines, the same 29 SetFPSPerc and work() use for
    // frame time. End row and column are inclusive: y 16 with hs 480 ends at 495.
    WriteCMOSReg16(0x300A, static_cast<uint16_t>(hs + 29));
    WriteCMOSReg16(0x3006, static_cast<uint16_t>(y + hs - 1));
    WriteCMOSReg16(0x3008, static_cast<uint16_t>(x + ws - 1));
    // Line length and exposure lines depend on the height, so both are derived again. Both calls
    // take regLock again while it is held here, so it must be re-entrant.
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetExp(lExpTimeUs, bAutoExp);
    return true;
}

bool CCameraS034MC::SetResolution(int width, int height, int bin, int code) {
    // The sensor area width x height x bin² must be a multiple of 1024. 640 x 480 (300 x 1024)
    // passes, while 700 x 500 (350000) fails.
    if (!fitsSensor(*this, width, height, bin, code) || (width * height * bin * bin) % 1024 != 0)
        return false;
    // The run sizes its reads once: stop, apply, and start again in the same mode.
    const bool running = bWorking;
    return withCaptureRestarted(*this, [&] {
        std::lock_guard lock(regLock());
        storeGeometry(*this, width, height, bin, code);
        // The region is centred and its start rounded down to even: width 702 on 728 gives 13,
        // then 12.
        storeStart(*this, (iMaxWidth - width * bin) / 2 & ~1, (iMaxHeight - height * bin) / 2 & ~1);
        b16Bit = code == 3 || code == 4;
        if (b16Bit && !running)
            sleepMs(200);
        SendVendorCmd(b16Bit ? 0xAC : 0xAB);
        applyWindow(
            *this, [] {}, [this] { Cam_SetResolution(); });
        return true;
    });
}

bool CCameraS034MC::SetStartPos(int x, int y) {
    const int ws = iImgWidth * iBin, hs = iImgHeight * iBin;
    // At full size there is nothing to move; the call succeeds without writing.
    if (iImgWidth == iMaxWidth && iImgHeight == iMaxHeight)
        return true;
    // Only start and end registers change; the frame length 0x300A stays, as the height is the
    // same.
    clampStart(x, y, ws, hs, iMaxWidth, iMaxHeight);
    storeStart(*this, x, y);
    std::lock_guard lock(regLock());
    const bool running = bWorking;
    if (running)
        SendVendorCmd(0xAA);
    WriteCMOSReg16(0x3002, static_cast<uint16_t>(y));
    WriteCMOSReg16(0x3004, static_cast<uint16_t>(x));
    WriteCMOSReg16(0x3006, static_cast<uint16_t>(y + hs - 1));
    WriteCMOSReg16(0x3008, static_cast<uint16_t>(x + ws - 1));
    if (running)
        SendVendorCmd(0xA9);
    return true;
}

// ---- Gain and white balance ----

float CCameraS034MC::TotalGain(int g) {
    // Piecewise linear and continuous over 0..100: 1x at 0, 2x at 16, 4x at 32, 8x at 48, 16x at
    // 64, 32x at 80, then 1.6x per step to 64x at 100. For example, 56 gives (56 − 48)/2 + 8 = 12.
    if (g <= 16)
        return g / 16.0f + 1;
    if (g <= 32)
        return g / 8.0f;
    if (g <= 48)
        return (g - 32) / 4.0f + 4;
    if (g <= 64)
        return (g - 48) / 2.0f + 8;
    if (g <= 80)
        return static_cast<float>(g - 48);
    return static_cast<float>((g - 80) * 1.6 + 32);
}

uint16_t CCameraS034MC::GainToReg(float x) {
    // Each band doubles the coarse gain in the upper bits and keeps a fine step in bits 0..5 that
    // reaches 63 at the band's top. So 1 gives 0x101F, 2.5 gives 39 | 0x2000 = 0x2027, 64 gives
    // 0x40FF, and anything from 128 up gives 0x80FF.
    x = std::clamp(x, 1.0f, 128.0f);
    if (x <= 2)
        return static_cast<uint16_t>(static_cast<int>(x * 31.5f) | 0x1000);
    if (x <= 4)
        return static_cast<uint16_t>(static_cast<int>(x * 15.75f) | 0x2000);
    if (x <= 8)
        return static_cast<uint16_t>(static_cast<int>(x * 7.875f) | 0x2040);
    if (x <= 16)
        return static_cast<uint16_t>(static_cast<int>(x * 3.9375f) | 0x2080);
    if (x <= 32)
        return static_cast<uint16_t>(static_cast<int>(x * 1.96875f) | 0x20C0);
    if (x <= 64)
        return static_cast<uint16_t>(static_cast<int>(x - 1) | 0x40C0);
    return static_cast<uint16_t>(static_cast<int>(x / 2 - 1) | 0x80C0);
}

bool CCameraS034MC::SetGain(int gain, bool autoGain) {
    bAutoGain = autoGain;
    iGain = std::clamp(gain, 0, 100);
    // While capture runs the value is only stored; the control thread's SetGain() writes it within
    // about 200 ms.
    if (!bWorking)
        return SetGain();
    return true; // the control thread writes it
}

bool CCameraS034MC::SetGain() {
    std::lock_guard lock(regLock());
    const int g = iGain;
    // An unchanged gain is skipped only during capture outside long-exposure mode.
    if (g == m_lastGain && !bLongExpMode && bWorking)
        return true;
    const float G = TotalGain(g);
    // Red and blue are the total gain scaled by the balance, 50 giving the total itself: red 41 at
    // 2x gives 1.64x.
    const float red = iWBRed * 0.02f * G, blue = iWBBlue * 0.02f * G;
    // 0x3056 and 0x305C both take the total gain; the result returned is that of the last write
    // alone.
    WriteCMOSReg16(0x3056, GainToReg(G));
    WriteCMOSReg16(0x305C, GainToReg(G));
    WriteCMOSReg16(0x305A, GainToReg(red));
    const bool ok = WriteCMOSReg16(0x3058, GainToReg(blue));
    DbgPrint("SetGain", "Gain red:%f blue:%f Gain blue:%f\n", static_cast<double>(red),
             static_cast<double>(G), static_cast<double>(blue));
    // Recorded even when stopped, so the first control-thread pass skips a gain already written.
    m_lastGain = g;
    return ok;
}

bool CCameraS034MC::SetRGBBalance(int red, int blue) {
    // Writes both colour gains from the stored total gain at once, whether capture runs or not,
    // leaving m_lastGain as it was.
    iWBRed = std::clamp(red, 1, 100);
    iWBBlue = std::clamp(blue, 1, 100);
    const float G = TotalGain(iGain);
    const float r = iWBRed * 0.02f * G, b = iWBBlue * 0.02f * G;
    std::lock_guard lock(regLock());
    WriteCMOSReg16(0x305A, GainToReg(r));
    const bool ok = WriteCMOSReg16(0x3058, GainToReg(b));
    DbgPrint("SetRGBBalance", "Gain red:%f blue:%f Gain blue:%f\n", static_cast<double>(r),
             static_cast<double>(G), static_cast<double>(b));
    return ok;
}

void CCameraS034MC::SetWB(int red, int blue, bool autoWB) {
    bAutoWB = autoWB;
    SetRGBBalance(red, blue);
}

bool CCameraS034MC::SetHighSpeedMode(bool on) {
    return CCameraBase::SetHighSpeedMode(on);
}

float CCameraS034MC::GetSensorTemp() {
    return CCameraBase::GetSensorTemp();
}

// ---- Bandwidth and exposure ----

bool CCameraS034MC::SetFPSPerc(int percent, bool autoBandwidth) {
    // From 0.6 s the clock is 24 MHz with a fixed 0xFFF line, so the bandwidth is left unchanged
    // and false returned.
    if (lExpTimeUs > kSlowExposureUs)
        return false;
    const int n = std::clamp(percent, 50, 100);
    // Auto bandwidth is not offered: a request for it sets 80 % and leaves it off.
    iBandwidthPerc = autoBandwidth ? 80 : n;
    bAutoBandwidth = false;
    std::lock_guard lock(regLock());
    const int ws = iImgWidth * iBin, hs = iImgHeight * iBin, c = iCMOSClk, d = b16Bit ? 1 : 0;
    // Line length in clocks. For 728 x 512 8-bit at 48 MHz and 80 %, (728·512·48·100/35.5/80 +
    // 210)/541 gives 1164, above the minimum 728 + 210 = 938; 16-bit doubles the first term.
    int L =
        static_cast<int>((static_cast<double>(ws) * hs * c * (d + 1) * 100.0 / 35.5 / n + 210) / (hs + 29));
    L = std::max(L, ws + 210);
    usPkg = static_cast<uint16_t>(L);
    // The register takes half the line length (582 for 1164), while usPkg keeps the whole.
    WriteCMOSReg16(0x300C, static_cast<uint16_t>(L / 2));
    // The rate is the clock over (hs + 29)·L − 210 clocks: 48e6 / 629514 ≈ 76.2 fps in the
    // example.
    const double fps = c * 1e6 / ((hs + 29) * static_cast<double>(L) - 210);
    fMaxFPS = static_cast<float>(fps);
    DbgPrint("SetFPSPerc", "clk:%d fps:%2.2f size:%2.2f  value:%d pkg:%x \n", c, fps,
             frameBytes() * fps / 1e6, n, L);
    // Lines use the new line length, clamped to 1..0xFFF: 33 ms at 48 MHz gives (1584000 −
    // 29)/1164 = 1360.
    uint64_t lines = (static_cast<uint64_t>(c) * lExpTimeUs - 29) / static_cast<uint64_t>(L);
    lines = std::clamp<uint64_t>(lines, 1, 0xFFF);
    iExpLines = static_cast<int>(lines);
    // Frame time in µs, 13114 in the example; work() derives the same value for its waits.
    iFrameTimeUs = static_cast<int>(((hs + 29) * static_cast<int64_t>(L) - 210) / std::max(1, c));
    WriteCMOSReg16(0x3012, static_cast<uint16_t>(lines));
    return true;
}

bool CCameraS034MC::SetExp(uint64_t microseconds, bool autoExp) {
    bAutoExp = autoExp;
    lExpTimeUs = std::clamp<uint64_t>(microseconds, 64, 64000000);
    if (!bWorking)
        return SetExp();
    return true; // the control thread writes it
}

bool CCameraS034MC::SetExp() {
    std::lock_guard lock(regLock());
    const uint64_t exposure = lExpTimeUs;
    // In long-exposure mode nothing is written, since the working thread sets 0x3012 itself then.
    if (exposure == m_lastExp && bWorking)
        return true;
    if (bLongExpMode)
        return true;
    // The first call records the line length that leaving a slow exposure restores.
    if (m_savedPkg < 0)
        m_savedPkg = usPkg;
    if (exposure >= kSlowExposureUs) {
        if (usPkg != 0xFFF) {
            DbgPrint("SetExp", "exp > 600ms Set slowest speed\n");
            SendVendorCmd(0xA3);
            iCMOSClk = 24;
            m_savedPkg = usPkg;
            usPkg = 0xFFF;
            WriteCMOSReg16(0x300C, 0xFFF);
        }
    } else if (usPkg == 0xFFF) {
        DbgPrint("SetExp", "exp < 500ms recover speed\n");
        SendVendorCmd(0xA4);
        iCMOSClk = 48;
        SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
        usPkg = static_cast<uint16_t>(m_savedPkg);
        WriteCMOSReg16(0x300C, static_cast<uint16_t>(m_savedPkg));
    }
    const int c = iCMOSClk;
    // Exposure in line lengths: 1 s at 24 MHz with 0xFFF gives (24000000 − 29)/4095 = 5860.
    uint64_t lines = (static_cast<uint64_t>(c) * exposure - 29) / std::max<uint16_t>(1, usPkg);
    if (lines == 0)
        lines = 1;
    iExpLines = static_cast<int>(std::min<uint64_t>(lines, 0x7FFFFFFF));
    DbgPrint("SetExp", "set exp:0x%x mode:%d timeus:%d\n", static_cast<unsigned>(lines), bLongExpMode ? 1 : 0,
             static_cast<int>(exposure));
    bool ok = true;
    // Beyond 0xFFFF lines (about 11.18 s at 24 MHz and 0xFFF) or 60 s, 0x3012 gets 0x2FFF and
    // long-exposure mode begins; work() then times each frame on the host.
    if (lines > 0xFFFF || exposure > 60000000) {
        if (!bLongExpMode) {
            WriteCMOSReg16(0x3012, 0x2FFF);
            bLongExpMode = true;
            sleepMs(100);
            DbgPrint("SetExp", "-----Enter long exp mode\n");
        }
    } else {
        ok = WriteCMOSReg16(0x3012, static_cast<uint16_t>(lines));
    }
    m_lastExp = exposure;
    return ok;
}

// ---- Working thread and control thread ----

void CCameraS034MC::WorkingFunc(CCameraBase *camera) {
    static_cast<CCameraS034MC *>(camera)->work();
}

void CCameraS034MC::controlLoop() {
    // The first write comes 200 ms into the run, then about every 200 ms.
    sleepMs(200);
    while (bWorking) {
        if (!bLongExpMode) {
            // These use the latest frame only below 0.6 s; work() also runs them per frame once
            // frames or exposures reach 0.1 s.
            if ((bAutoExp || bAutoGain) && lExpTimeUs <= 599999)
                WithLatestFrame([this](const unsigned char *frame) { AutoExpGain(frame); });
            if (bAutoWB)
                WithLatestFrame([this](const unsigned char *frame) { CCameraBase::AutoWB(frame); });
            // Writes whatever the setters or automatic steps stored; both skip unchanged values.
            SetExp();
            SetGain();
        }
        // Sleeping in 10 ms slices lets a stop end this thread within about 10 ms, which the join
        // in work() waits for.
        for (int i = 0; i < 20 && bWorking; ++i)
            sleepMs(10);
    }
    DbgPrint("SetGainExpFunc", "Thread SetGainExpFunc Exit!");
}

void CCameraS034MC::work() {
    SendVendorCmd(0xAA);
    // The output stopped: what a frame too long or stray bytes left on the endpoint must not start
    // this run's first frame.
    ClearFrameEndpoint(kEndpoint);
    DbgPrint("WorkingFunc", "working thread begin!\n");
    SendVendorCmd(0xAF);
    // Fixed for the run; SetResolution restarts capture to change it.
    const int bytes = frameBytes();
    iDroppedFrames = 0;
    pFrameBuf->ResetBuf();
    sleepMs(100);
    SendVendorCmd(0xA9);
    // A single exposure runs without the control thread; a continuous run whose thread cannot
    // start goes on without it.
    const bool single = bSnap;
    if (!single) {
        try {
            m_control = std::thread(&CCameraS034MC::controlLoop, this);
        } catch (...) {
            DbgPrint("WorkingFunc", "no control thread\n");
        }
    }
    int bad = 0, parts = 0;
    while (true) {
        const uint64_t exposure = lExpTimeUs;
        if (runEnds(*this, single, bad, exposure))
            break;
        const int c = std::max(1, iCMOSClk.load());
        const int L = std::max<int>(1, usPkg);
        const int hs = iImgHeight * iBin;
        // Frame time in µs from this pass's clock and line length, so a clock switch in SetExp
        // counts from the next frame.
        const int64_t T = ((hs + 29) * static_cast<int64_t>(L) - 210) / c;
        unsigned char *buffer = RecvBuffer();
        int got = 0;
        int64_t wait;
        // Host-timed exposure: 0x3012 is set to 0x2FFF and 0xAE sent. The host sleeps the
        // exposure, and 0xAF ends it before the read.
        if (bLongExpMode) {
            const uint64_t E = lExpTimeUs;
            DbgPrint("WorkingFunc", "Begin long exp %d\n", static_cast<int>(E / 1000));
            WriteCMOSReg16(0x3012, 0x2FFF);
            sleepMs(200);
            SendVendorCmd(0xAE);
            // Time in ms of 0x2FFF lines: at 24 MHz with 0xFFF, (4095·12287 + 29)/24/1000 = 2096.
            const int64_t R = (static_cast<int64_t>(L) * 0x2FFF + 29) / c / 1000;
            DbgPrint("WorkingFunc", "wait:%ld\n", static_cast<long>(R));
            if (E >= 1001000) {
                // An exposure lowered below the readout allowance gives a negative count: no wait at all.
                const int64_t steps = static_cast<int64_t>(lExpTimeUs / 500000) - R / 500;
                for (int64_t i = 0; i < steps && bWorking && lExpTimeUs == E; ++i)
                    sleepMs(500);
            } else {
                sleepMs(static_cast<double>(E / 1000));
            }
            SendVendorCmd(0xAF);
            if (!bWorking)
                break;
            BulkRead(kEndpoint, buffer, bytes, &got, static_cast<unsigned>(R + 1000));
            DbgPrint("WorkingFunc", "Long exp:Get one Frame %d\n", static_cast<int>(lExpTimeUs / 1000));
            // A gain changed during the exposure is written now, since the control thread skips
            // long-exposure mode.
            SetGain();
            const uint64_t now = lExpTimeUs;
            const uint64_t lines = (static_cast<uint64_t>(c) * now - 29) / static_cast<uint64_t>(L);
            // Once the exposure fits in normal lines, output stops, the line count is written and
            // output restarts, ending the mode. Otherwise the next pass is long again.
            if (now <= 59999999 && lines <= 0xFFFE) {
                std::lock_guard lock(regLock());
                DbgPrint("WorkingFunc", "-----Exit long exp mode\n");
                SendVendorCmd(0xAF);
                sleepMs(100);
                WriteCMOSReg16(0x3012, static_cast<uint16_t>(lines));
                SetExp(now, bAutoExp);
                SendVendorCmd(0xA9);
                bLongExpMode = false;
            }
            wait = R;
        } else {
            // Short exposures wait one frame time plus 5 ms, others the exposure plus a second: 33
            // ms with a 13114 µs frame waits 1033 ms.
            wait = static_cast<int64_t>(exposure) < T ? T / 1000 + 5
                                                      : static_cast<int64_t>(exposure / 1000) + 1000;
            const int rc = BulkRead(kEndpoint, buffer, bytes, &got, static_cast<unsigned>(wait));
            if (rc < 0)
                DbgPrint("WorkingFunc", "transfer error:%d\n", rc);
        }
        if (got < bytes) {
            NoteShortFrame(bytes, got);
            // A single exposure of a camera that sends only parts of frames ends after about a second
            // of them: the drop count below restarts with the resets, so it cannot bound it.
            if (single && got > 0 && static_cast<uint64_t>(++parts) * exposure > 1000000)
                break;
            // Once 51 failed frames in a row are counted, the device is reset and output
            // restarted. At the third, the line register is lengthened by 30 and the endpoint halt
            // cleared.
            if (bad >= 51) {
                bad = 0;
                DbgPrint("WorkingFunc", "DropCount more than 50, reset!\n");
                ResetDevice();
                SendVendorCmd(0xAF);
                SendVendorCmd(0xA9);
                sleepMs(200);
            } else if (++bad == 3) {
                DbgPrint("WorkingFunc", "try lowing pkg!!\n");
                WriteCMOSReg16(0x300C, static_cast<uint16_t>(usPkg + 30));
                ClearHalt(kEndpoint);
            }
            if (got > 0)
                DbgPrint("WorkingFunc", "get len:0x%x drop:%d reset! frametime:%d waittime:%d\n", got, bad,
                         static_cast<int>(T), static_cast<int>(wait));
            continue;
        }
        uint32_t head = 0;
        memcpy(&head, buffer, 4);
        // A wrong head word counts as dropped, yet continuous runs below 0.1 s still pass the
        // frame on. Once the count reaches 50, the line is lengthened and the device reset.
        if (head != kHeadWord) {
            DbgPrint("WorkingFunc", "bad frame head:0x%x\n", head);
            if (exposure <= 99999 && !single)
                HandOverFrame(bytes);
            ++iDroppedFrames;
            if (bad < 50) {
                ++bad;
            } else {
                bad = 0;
                DbgPrint("WorkingFunc", "bad frame than 20, reset!\n");
                WriteCMOSReg16(0x300C, static_cast<uint16_t>(usPkg + 30));
                ResetDevice();
                SendVendorCmd(0xA9);
            }
            continue;
        }
        // A single exposure must end cleanly at the frame end, otherwise it is reported failed.
        if (single && !stopOutputAndCheckFrameEnd(*this, kEndpoint)) {
            SnapDone(false);
            break;
        }
        if (handOverGoodFrame(*this, bytes, single, "snap: EXP_SUCCESS\n"))
            break;
        // For frames or exposures of 0.1 s or more, the automatic steps run here on each good
        // frame.
        if (T > 99999 || lExpTimeUs >= 100000) {
            if (bAutoExp || bAutoGain)
                WithLatestFrame([this](const unsigned char *frame) { AutoExpGain(frame); });
            if (bAutoWB)
                WithLatestFrame([this](const unsigned char *frame) { CCameraBase::AutoWB(frame); });
        }
        // A good frame restarts the count, so the limits above count failures in a row.
        bad = 0;
    }
    iDroppedFrames = 0;
    SendVendorCmd(0xAA);
    DbgPrint("WorkingFunc", "working thread exit!\n");
    // The next run assigns m_control, and assigning to a joinable std::thread calls
    // std::terminate, so the join must happen here.
    if (m_control.joinable())
        m_control.join();
}
