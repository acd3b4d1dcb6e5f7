/*
 * Drives the first-generation 1280x960 cameras, mono and colour variants built from one model
 * record. It covers opening with a firmware upload and re-open, sensor set-up from a register
 * table, clock, bandwidth and exposure control, and a working thread that bulk-reads whole frames.
 * Exposure, clock and packet length are coupled: SetExp switches the clock at 100 ms, SetCMOSClk
 * re-derives exposure lines, SetFPSPerc sets packet length and lines, and SelectCMOSClk runs all
 * three in order. Register changes hold regLock, which nested calls take again. GetImage checks
 * queued frames' head words, then converts and processes them.
 */
#include "CameraFirstGen.h"

#include "CameraRegistry.h"
#include "ModelHelpers.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cstring>

using namespace zwo;

namespace {
constexpr unsigned char kEndpoint = 0x82;
constexpr uint64_t kSlowExposureUs = 100000; // above it the clock drops to 24 MHz
constexpr uint64_t kLongExposureUs = 4000000;

// Picks the clock in MHz from the read width (bin times image width) and bit depth. Example: 1280
// columns give 50, or 25 at 16 bits; 400 columns give 80, or 50 at 16 bits.
int fx2Clock(int n, bool sixteen) {
    const int d = sixteen ? 1 : 0;
    if (n <= 320)
        return 80;
    if (n <= 480)
        return sixteen ? 50 : 80;
    if (n <= 800)
        return 80 / (d + 1);
    if (n <= 960)
        return 66 / (d + 1);
    if (n <= 1024)
        return 62 / (d + 1);
    return 50 / (d + 1);
}

// One row of values for four clock registers; SetCMOSClk looks a clock up by exact match.
struct ClockRegs {
    int clk;
    uint16_t r302C, r302A, r302E, r3030;
};
// 0x302E doubles outside high-speed mode.
constexpr ClockRegs kClockRegs[] = {{6, 16, 4, 2, 16}, {25, 2, 8, 3, 25},  {27, 2, 10, 2, 23},
                                    {31, 2, 8, 6, 63}, {33, 2, 8, 6, 66},  {40, 2, 8, 3, 40},
                                    {50, 1, 8, 3, 25}, {55, 1, 10, 2, 23}, {62, 1, 8, 6, 63},
                                    {66, 1, 8, 6, 66}, {80, 1, 8, 6, 80}};
} // namespace

// Fills fixed capabilities and defaults for the full 1280x960 sensor; LoadSetting runs only after
// every default is set.
CCameraFirstGen::CCameraFirstGen(const FirstGenModel &model) : m_model(model) {
    DbgPrint(model.className, "CCAMERA::CCAMERA()\n");
    szModelName = model.modelName;
    szShortName = model.shortName;
    iVID = kZwoVendorId;
    iPID = model.productId;
    iMaxWidth = iImgWidth = 1280;
    iMaxHeight = iImgHeight = 960;
    dPixelSizeUm = 3.75;
    bColor = model.colour;
    iBayerPattern = model.colour ? 2 : 0;
    szSupportedBins[0] = 1;
    szSupportedBins[1] = 2;
    bFmtRaw8 = bFmtRaw16 = true;
    bFmtRGB24 = bFmtY8 = model.colour;
    bCanGain = bCanExposure = bCanGamma = bCanBrightness = bCanBandwidth = bCanTemperature = bCanHighSpeed =
        true;
    bCanWBR = bCanWBB = model.colour;
    bCanAutoBandwidth = bST4 = true;
    bUSB3Camera = false;
    iGainMin = 0, iGainMax = 100, iGainDefault = 50;
    iExpMin = 64, iExpMax = 2000000000, iExpDefault = 33000;
    iGammaMin = 1, iGammaMax = 100, iGammaDefault = 50;
    iBrightnessMin = 0, iBrightnessMax = 20, iBrightnessDefault = 0;
    iWBMin = 1, iWBMax = 100, iWBRedDefault = 52, iWBBlueDefault = 95;
    iBandwidthMin = 40, iBandwidthMax = 100;
    fElecPerADU = 3.712f;
    iOffsetPreset1 = 2, iOffsetPreset2 = 5, iGainPreset = 48, iOffsetPreset3 = 9;
    lExpTimeUs = 33000;
    iGain = 50;
    iGamma = 50;
    iBrightness = 0;
    iWBRed = 52;
    iWBBlue = 95;
    iAutoGainMax = 50;
    iBandwidthPerc = 80;
    bAutoBandwidth = true;
    bHighSpeed = true;
    iCMOSClk = 50;
    usPkg = 1650;
    LoadSetting();
}

CCameraFirstGen::~CCameraFirstGen() {
    DbgPrint((std::string("~") + m_model.className).c_str(), "CCAMERA::~CCAMERA()\n");
    // The qualified call runs the base class's CloseCamera directly.
    CCameraBase::CloseCamera();
}

CCameraS120MM::CCameraS120MM()
    : CCameraFirstGen(
          {"CCameraS120MM", "ZWO VUR120UZ", "VUR120UZ", 0x120A, false, "VUR120UZ.fx2", 4238, 0x9200}) {
    // SetWB returns at once for the mono model.
    SetWB(iWBRed, iWBBlue, bAutoWB);
}

CCameraS120MC::CCameraS120MC()
    : CCameraFirstGen(
          {"CCameraS120MC", "ZWO VEV120AZ", "VEV120AZ", 0x120B, true, "VEV120AZ.fx2", 4242, 0x9210}) {
    SetWB(iWBRed, iWBBlue, bAutoWB);
}

// Bytes the sensor sends per frame: the binned image times bin squared, two bytes per pixel at 16
// bits. Example: 1280x960 at bin 1 and 8 bits gives 1,228,800.
int CCameraFirstGen::frameBytes() const {
    const int bin = iBin;
    return iImgWidth * iImgHeight * (b16Bit ? 2 : 1) * bin * bin;
}

// Frame time in µs from the line count plus 26 and the packet length, over the clock in MHz.
// Example: bin 1, height 960, usPkg 1650 and clock 50 give (986·1650 − 358)/50 = 32530.
int CCameraFirstGen::frameTimeUs() const {
    const int clock = std::max(1, iCMOSClk.load());
    return static_cast<int>(((iBin * iImgHeight + 26) * static_cast<int64_t>(usPkg) - 358) / clock);
}

int CCameraFirstGen::longExposureLines() const {
    return m_model.usb3 ? 0x1FFF : 0x2FFF;
}

void CCameraFirstGen::recoverClock() {
    SelectCMOSClk();
}

// Runs after each long frame's read. It restores brightness, re-applies gain only if it changed
// during the frame, and reads the temperature. It leaves long-exposure mode only when the current
// exposure fits: at most 3999999 µs and at most 0xFFFE lines at 24 MHz.
void CCameraFirstGen::finishLongFrame(int gainBefore) {
    DbgPrint("WorkingFunc", "Long exp:Get one Frame %d\n", static_cast<int>(lExpTimeUs / 1000));
    SetBrightness(iBrightness);
    if (iGain != gainBefore)
        SetGain(iGain, bAutoGain);
    GetSensorTemp();
    const uint64_t now = lExpTimeUs;
    // Lines for the current exposure at the 24 MHz clock; the exit writes them to the exposure
    // register.
    const uint64_t l24 = (now * 24 - 26) / std::max<uint16_t>(1, usPkg);
    if (now > 3999999 || l24 > 0xFFFE)
        return;
    std::lock_guard lock(regLock());
    DbgPrint("WorkingFunc", "-----Exit long exp mode\n");
    StopLongExp();
    bLongExpMode = false;
    // At or below 100 ms the normal clock comes back; above it the clock stays at 24 MHz.
    if (now <= 99999) {
        DbgPrint("WorkingFunc", "exp < %dms recover speed\n", 100);
        recoverClock();
    } else {
        DbgPrint("WorkingFunc", "exp > %dms Set slowest speed\n", 100);
    }
    WriteCMOSReg16(0x3012, static_cast<uint16_t>(l24));
}

// Waits 200 ms of device time, starts the long exposure, waits through it and the readout, then
// stops it. The returned readout time sizes the bulk read's time-out in work().
int64_t CCameraFirstGen::timeLongExposure(uint64_t exposureUs) {
    DbgPrint("WorkingFunc", "Begin long exp %d\n", static_cast<int>(exposureUs / 1000));
    sleepMs(200);
    StartLongExp();
    const int64_t R = longReadoutMs();
    DbgPrint("WorkingFunc", "wait:%ld\n", static_cast<long>(R + 200));
    waitLongExposure(*this, exposureUs, R);
    StopLongExp();
    return R;
}

// Readout time in ms of a long frame. Example: usPkg 1854, 0x2FFF lines and clock 24 give
// 22780124/24/1000 = 949.
int64_t CCameraFirstGen::longReadoutMs() const {
    const int clock = std::max(1, iCMOSClk.load());
    return (static_cast<int64_t>(usPkg) * longExposureLines() + 26) / clock / 1000;
}

// ---- Open and initialisation ----

bool CCameraFirstGen::OpenCamera(int instance) {
    // An already open camera returns true without taking the new instance.
    if (isOpen())
        return true;
    iInstance = instance;
    // The image is checked before anything reaches the camera, when the camera needs one: the packet
    // size comes from the device list, without a request.
    const int packet = m_model.loadOnlyAt1024 ? endpointPacketSize() : 0;
    // Models with loadOnlyAt1024 need the image only when the endpoint reports a 1024-byte packet;
    // every other model always needs it.
    const bool needImage = !m_model.loadOnlyAt1024 || packet == 1024;
    std::string error;
    // The image is read once and kept in m_fx2 for later opens.
    if (needImage && m_fx2.empty() && !loadFX2Image(m_model.fx2File, m_model.fx2Size, m_fx2, error)) {
        setLastError(error);
        return false;
    }
    // The camera is found by its path, which stays the same when it re-enumerates with the loaded program.
    UsbHandle *h = openConfigured(*this);
    if (!h)
        return false;
    setOpenHandle(h);
    DbgPrint("OpenCamera", "open camera success\n");
    uint8_t version = 0;
    GetFirmwareVer(version);
    if (m_model.loadOnlyAt1024) {
        DbgPrint("OpenCamera", "End point size: %d\n", packet);
        // A camera that needs no upload is ready after the first open.
        if (!needImage)
            return true;
    }
    if (!UploadFX2Image(m_fx2.data(), m_fx2.size())) {
        // Without its program the controller runs nothing the camera's calls could talk to.
        DbgPrint("OpenCamera", "firmware load failed\n");
        setLastError(std::string("Failed to load the camera's firmware (") + m_model.fx2File + ")");
        closeHandle();
        return false;
    }
    if (m_model.loadOnlyAt1024)
        DbgPrint("OpenCamera", "update to 512FWCode finished\n");
    // After the upload the device is reset and closed, then opened again by its path after one
    // second of device time. If the second open fails, the camera stays closed and false is
    // returned.
    ResetDevice();
    closeHandle();
    sleepMs(1000);
    h = openConfigured(*this);
    if (!h)
        return false;
    setOpenHandle(h);
    return true;
}

// Returns the max packet size of endpoint 0x82 for the device whose path matches this camera's. It
// is 0 when listing fails or no device matches; with several matches the last one wins.
int CCameraFirstGen::endpointPacketSize() {
    std::vector<UsbDevice *> list;
    if (usb().getDeviceList(list) < 0)
        return 0;
    int size = 0;
    for (UsbDevice *d : list)
        if (devicePathName(d) == pathName())
            size = usb().getMaxPacketSize(d, 0x82);
    usb().freeDeviceList(list);
    return size;
}

// Makes the same register write and vendor command as the end of a run, then returns
// SnapFrameEndsClean's check of the endpoint; work() calls it before handing over a single
// exposure.
bool CCameraFirstGen::StopOutputAndCheckFrameEnd(unsigned char endpoint) {
    WriteCMOSReg16(0x301A, 0x10D8);
    SendVendorCmd(0xAA);
    return SnapFrameEndsClean(endpoint);
}

// Needs an open camera and the register table. The order is buffers and vendor commands, then the
// table, then gamma, white balance, brightness, clock, bandwidth, gain and exposure, since the
// clock feeds the bandwidth and both feed the exposure lines.
bool CCameraFirstGen::InitCamera() {
    if (!isOpen())
        return false;
    std::vector<RegEntry> table;
    std::string error;
    if (!loadDER120Table(table, error)) {
        setLastError(error);
        return false;
    }
    pWorkingFunc = &CCameraFirstGen::WorkingFunc;
    InitBuffers();
    {
        std::lock_guard lock(regLock());
        SendVendorCmd(0xA4);
        // Stored as the current clock until a clock is set below.
        iCMOSClk = 48;
        SendVendorCmd(0xAB);
        SendVendorCmd(0xAA);
    }
    for (const RegEntry &e : table) {
        // Entries whose reg is kRegPause are pauses of value ms of device time, not writes; the
        // table's order is kept.
        if (e.reg == kRegPause)
            sleepMs(e.value);
        else
            WriteCMOSReg16(e.reg, e.value);
    }
    GetSensorTemp();
    SetGamma(iGamma);
    SetWB(iWBRed, iWBBlue, bAutoWB);
    SetBrightness(iBrightness);
    // Auto bandwidth always starts from 80 percent.
    if (bAutoBandwidth)
        iBandwidthPerc = 80;
    SelectCMOSClk();
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetGain(iGain, bAutoGain);
    SetExp(lExpTimeUs, bAutoExp);
    return true;
}

// ---- Clock, bandwidth and exposure ----

void CCameraFirstGen::SelectCMOSClk() {
    // Above 100 ms of exposure the 24 MHz clock set by SetExp stays. Otherwise it picks the clock
    // for the current width and depth, then re-derives packet length and exposure lines in that
    // order, since each uses the clock.
    if (lExpTimeUs > kSlowExposureUs)
        return;
    std::lock_guard lock(regLock());
    SetCMOSClk(fx2Clock(iBin * iImgWidth, b16Bit));
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetExp(lExpTimeUs, bAutoExp);
}

bool CCameraFirstGen::SetCMOSClk(int clk) {
    if (!isOpen())
        return false;
    std::lock_guard lock(regLock());
    const bool usb3 = m_model.usb3;
    DbgPrint("SetCMOSClk", "set clk %d M!\n", clk);
    // The switch to 24 MHz only sets bits 0x5300 of 0x30B0, between two writes of 0x301A and after
    // a 200 ms pause; clock registers and exposure lines stay as they were.
    if (clk == 24) {
        uint16_t v = 0;
        ReadCMOSReg16(0x30B0, v);
        v |= 0x5300;
        WriteCMOSReg16(0x301A, 0x10D8);
        sleepMs(200);
        WriteCMOSReg16(0x30B0, v);
        WriteCMOSReg16(0x301A, 0x10DC);
        if (!usb3)
            SendVendorCmd(0xA3);
        iCMOSClk = 24;
        return true;
    }
    // Leaving 24 MHz, the non-USB3 controller gets 0xA4 and the top four bits of 0x30B0 become 1.
    if (iCMOSClk == 24) {
        if (!usb3)
            SendVendorCmd(0xA4);
        uint16_t v = 0;
        ReadCMOSReg16(0x30B0, v);
        WriteCMOSReg16(0x30B0, static_cast<uint16_t>((v & 0x0FFF) | 0x1000));
    }
    const uint16_t pkg = std::max<uint16_t>(1, usPkg);
    // Exposure lines for the new clock at the current packet length, written before the clock
    // registers change.
    const uint64_t lines = (static_cast<uint64_t>(clk) * lExpTimeUs - 26) / pkg;
    WriteCMOSReg16(0x3012, static_cast<uint16_t>(lines));
    WriteCMOSReg16(0x301A, 0x10DA);
    // The wait before the new clock values is the readout of a long frame at 24 MHz, or else
    // lExpTimeUs/500 ms: 33000 µs waits 66 ms.
    if (bLongExpMode) {
        const int ms = static_cast<int>((static_cast<int64_t>(usPkg) * longExposureLines() + 26) / 24000);
        DbgPrint("SetCMOSClk", "set clk from long exp, sleep %dms!\n", ms);
        sleepMs(ms);
    } else {
        sleepMs(static_cast<double>(lExpTimeUs / 500));
    }
    const bool hs = bHighSpeed;
    const ClockRegs *regs = nullptr;
    const ClockRegs usb3Regs{clk, 1, 4, 6, static_cast<uint16_t>(clk)};
    // USB3 models derive the values from the clock, and only for 33 MHz and up. Other models take
    // the exact table row; an unknown clock leaves the registers unchanged.
    if (usb3)
        regs = clk >= 33 ? &usb3Regs : nullptr;
    else
        for (const ClockRegs &r : kClockRegs)
            if (r.clk == clk)
                regs = &r;
    if (regs) {
        WriteCMOSReg16(0x302C, regs->r302C);
        WriteCMOSReg16(0x302A, regs->r302A);
        WriteCMOSReg16(0x302E, static_cast<uint16_t>(hs || usb3 ? regs->r302E : regs->r302E * 2));
        WriteCMOSReg16(0x3030, regs->r3030);
    } else if (!usb3) {
        DbgPrint("SetCMOSClk", "set clk %d error!\n", clk);
    }
    sleepMs(10);
    WriteCMOSReg16(0x301A, 0x10DC);
    // Outside high-speed mode the stored clock is half the requested one, matching the doubled
    // 0x302E value; every time formula uses this stored value.
    iCMOSClk = hs || usb3 ? clk : clk / 2;
    return true;
}

bool CCameraFirstGen::SetFPSPerc(int percent, bool autoBandwidth) {
    const int n = takeBandwidthRequest(percent, autoBandwidth, 80);
    // Above 100 ms of exposure nothing is written and false is returned, after the request has
    // been taken.
    if (lExpTimeUs > kSlowExposureUs)
        return false;
    std::lock_guard lock(regLock());
    const int bin = iBin, w = iImgWidth, h = iImgHeight, clock = iCMOSClk;
    const int d = b16Bit ? 1 : 0;
    // Packet length that brings the data rate to the bandwidth percentage. Example: 1280x960, bin
    // 1, 8 bits, clock 50 and 80 percent give 1854, inside the 1390..0x2FFF clamp, and
    // 50e6/(986·1854 − 358) ≈ 27.36 fps.
    double raw =
        (static_cast<double>(w) * h * bin * bin * clock * (d + 1) * 100.0 / 42 / iBandwidthPerc + 358) /
        (bin * h + 26);
    const int pkg = std::clamp(static_cast<int>(raw), 1390, 0x2FFF);
    usPkg = static_cast<uint16_t>(pkg);
    WriteCMOSReg16(0x300C, static_cast<uint16_t>(pkg));
    const double fps = clock * 1e6 / ((bin * h + 26) * static_cast<double>(pkg) - 358);
    fMaxFPS = static_cast<float>(fps);
    fDataRate = static_cast<float>(frameBytes() * fps / 1e6);
    DbgPrint("SetFPSPerc", "clk:%d fps:%2.2f size:%2.2f  value:%d pkg:%x \n", clock, fps,
             frameBytes() * fps / 1e6, n, pkg);
    uint64_t lines = (static_cast<uint64_t>(clock) * lExpTimeUs - 26) / static_cast<uint64_t>(pkg);
    // Clamped to the 16-bit register range, with at least one line.
    lines = std::clamp<uint64_t>(lines, 1, 0xFFFF);
    iExpLines = static_cast<int>(lines);
    iFrameTimeUs = frameTimeUs();
    return WriteCMOSReg16(0x3012, static_cast<uint16_t>(lines));
}

bool CCameraFirstGen::SetExp(uint64_t microseconds, bool autoExp) {
    bAutoExp = autoExp;
    // Clamped to 64 .. 2,000,000,000 µs.
    const uint64_t exposure = std::clamp<uint64_t>(microseconds, 64, 2000000000);
    lExpTimeUs = exposure;
    if (bLongExpMode)
        return true; // the working thread takes the new value at the next long frame
    std::lock_guard lock(regLock());
    // Crossing 100 ms switches the clock first, so the lines below use the clock that will run.
    if (exposure > kSlowExposureUs && iCMOSClk != 24) {
        DbgPrint("SetExp", "exp > %dms Set slowest speed\n", 100);
        SetCMOSClk(24);
    } else if (exposure <= kSlowExposureUs && iCMOSClk == 24) {
        DbgPrint("SetExp", "exp < %dms recover speed\n", 100);
        SelectCMOSClk();
    }
    const int clock = iCMOSClk;
    // Example: 33000 µs at clock 50 with usPkg 1650 gives (1650000 − 26)/1650 = 999 lines; zero
    // becomes one.
    uint64_t lines = (exposure * static_cast<uint64_t>(clock) - 26) / std::max<uint16_t>(1, usPkg);
    if (lines == 0)
        lines = 1;
    iExpLines = static_cast<int>(std::min<uint64_t>(lines, 0x7FFFFFFF));
    iFrameTimeUs = frameTimeUs();
    DbgPrint("SetExp", "set exp:0x%x mode:%d timeus:%d clk:%d\n", static_cast<unsigned>(lines),
             bLongExpMode ? 1 : 0, static_cast<int>(exposure), clock);
    // Past 0xFFFF lines or 4 s, the register gets 0x2FFF once, on entry to long-exposure mode, and
    // from then on the working thread times the exposure.
    if (lines > 0xFFFF || exposure > kLongExposureUs) {
        if (!bLongExpMode) {
            WriteCMOSReg16(0x3012, 0x2FFF);
            bLongExpMode = true;
            DbgPrint("SetExp", "-----Enter long exp mode\n");
        }
        return true;
    }
    return WriteCMOSReg16(0x3012, static_cast<uint16_t>(lines));
}

// ---- Geometry ----

bool CCameraFirstGen::SetResolution(int width, int height, int bin, int code) {
    // The sensor pixels read, width·height·bin², must be a multiple of 1024; 1280x960 at bin 1 or
    // 640x480 at bin 2 give 1,228,800 and pass.
    if (!fitsSensor(*this, width, height, bin, code) || (width * height * bin * bin) % 1024 != 0)
        return false;
    // The working thread sizes its reads once per run: a new geometry restarts it in the same mode.
    return withCaptureRestarted(*this, [&] {
        std::lock_guard lock(regLock());
        storeGeometry(*this, width, height, bin, code);
        // Centres the window on the sensor; 640x480 at bin 1 starts at (320, 240).
        SetStartPos((iMaxWidth - width * bin) / 2, (iMaxHeight - height * bin) / 2);
        // Formats 3 and 4 set 16-bit depth, and the vendor command follows the depth.
        if (code == 3 || code == 4) {
            b16Bit = true;
            SendVendorCmd(0xAC);
        } else {
            b16Bit = false;
            SendVendorCmd(0xAB);
        }
        // Clock first, then packet length, then the frame-length register for the new height.
        SelectCMOSClk();
        SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
        WriteCMOSReg16(0x300A, static_cast<uint16_t>(bin * height + 26));
        return true;
    });
}

bool CCameraFirstGen::SetStartPos(int x, int y) {
    const int bin = iBin, w = iImgWidth, h = iImgHeight;
    // Clamps the start so the binned window fits, stores it, then writes the window's four edges.
    // A full frame at (0, 0) and bin 1 gives 2, 0, 961 and 1279. While capture runs, the writes
    // sit between the same 0x301A pair that work() uses.
    clampStart(x, y, bin * w, bin * h, iMaxWidth, iMaxHeight);
    storeStart(*this, x, y);
    std::lock_guard lock(regLock());
    const bool running = bWorking;
    if (running)
        WriteCMOSReg16(0x301A, 0x10D8);
    WriteCMOSReg16(0x3002, static_cast<uint16_t>(y + 2));
    WriteCMOSReg16(0x3004, static_cast<uint16_t>(x));
    WriteCMOSReg16(0x3006, static_cast<uint16_t>(y + bin * h + 1));
    WriteCMOSReg16(0x3008, static_cast<uint16_t>(x + bin * w - 1));
    if (running)
        WriteCMOSReg16(0x301A, 0x10DC);
    return true;
}

bool CCameraFirstGen::Cam_SetResolution() {
    DbgPrint("Cam_SetResolution", "SetResolution!\n");
    std::lock_guard lock(regLock());
    const int bin = iBin, w = iImgWidth, h = iImgHeight, x = iStartX, y = iStartY;
    // Rewrites the window registers from the stored geometry and the model's 0x306E value, then
    // re-selects the clock.
    WriteCMOSReg16(0x3032, 0);
    WriteCMOSReg16(0x300A, static_cast<uint16_t>(bin * h + 26));
    WriteCMOSReg16(0x3006, static_cast<uint16_t>(y + bin * h + 1));
    WriteCMOSReg16(0x3008, static_cast<uint16_t>(x + bin * w - 1));
    WriteCMOSReg16(0x306E, m_model.reg306E);
    SelectCMOSClk();
    return true;
}

bool CCameraFirstGen::SetBitMode(bool sixteen) {
    // Sets only the depth flag and vendor command; packet length and clock are not re-derived
    // here.
    b16Bit = sixteen;
    return SendVendorCmd(sixteen ? 0xAC : 0xAB);
}

// ---- Gain, white balance, offset, temperature ----

int CCameraFirstGen::colourGain(int g) {
    // Gain value within each 16-wide band: 10 gives 52, 20 gives 40, 50 gives 36. SetGain puts the
    // band bits in 0x30B0.
    if (g < 16)
        return 2 * g + 32;
    if (g < 32)
        return 2 * g;
    if (g < 48)
        return 2 * g - 32;
    return 2 * g - 64;
}

bool CCameraFirstGen::SetGain(int gain, bool autoGain) {
    bAutoGain = autoGain;
    const int g = std::clamp(gain, 0, 100);
    iGain = g;
    std::lock_guard lock(regLock());
    // At 24 MHz the 0x5300 bits that SetCMOSClk set are kept; the band of g adds 0x10, 0x20 or
    // 0x30.
    uint16_t r30B0 = iCMOSClk == 24 ? 0x5300 : 0x1300;
    if (g >= 48)
        r30B0 |= 0x30;
    else if (g >= 32)
        r30B0 |= 0x20;
    else if (g >= 16)
        r30B0 |= 0x10;
    int G = colourGain(g);
    if (!m_model.colour) {
        // Mono models climb more steeply from 64: 70 gives 88 and 90 gives 188.
        if (g >= 80)
            G = 6 * g - 352;
        else if (g >= 64)
            G = 4 * g - 192;
        WriteCMOSReg16(0x30B0, r30B0);
        return WriteCMOSReg16(0x305E, static_cast<uint16_t>(G));
    }
    WriteCMOSReg16(0x30B0, r30B0);
    WriteCMOSReg16(0x3056, static_cast<uint16_t>(G));
    WriteCMOSReg16(0x305C, static_cast<uint16_t>(G));
    // Red and blue scale the same gain by white balance over 55: red 52 at G 36 gives 34.
    WriteCMOSReg16(0x305A, static_cast<uint16_t>(iWBRed * G / 55));
    return WriteCMOSReg16(0x3058, static_cast<uint16_t>(iWBBlue * G / 55));
}

void CCameraFirstGen::SetWB(int red, int blue, bool autoWB) {
    if (!m_model.colour)
        return;
    bAutoWB = autoWB;
    iWBRed = std::clamp(red, 1, 100);
    iWBBlue = std::clamp(blue, 1, 100);
    // Same gain value as SetGain uses for iGain, so both write matching red and blue values.
    const int G = colourGain(iGain);
    std::lock_guard lock(regLock());
    WriteCMOSReg16(0x305A, static_cast<uint16_t>(iWBRed * G / 55));
    WriteCMOSReg16(0x3058, static_cast<uint16_t>(iWBBlue * G / 55));
}

bool CCameraFirstGen::SetBrightness(int value) {
    iBrightness = value;
    // Example: brightness 20 writes 320.
    return WriteCMOSReg16(0x301E, static_cast<uint16_t>(value * 16));
}

bool CCameraFirstGen::SetHighSpeedMode(bool on) {
    // Refused at or above 100 ms of exposure.
    if (lExpTimeUs >= kSlowExposureUs)
        return false;
    bHighSpeed = on;
    SelectCMOSClk();
    return true;
}

float CCameraFirstGen::GetSensorTemp() {
    // Each calibration word is read again only while it is still zero.
    if (m_calA == 0)
        ReadCMOSReg16(0x30C6, m_calA);
    if (m_calB == 0)
        ReadCMOSReg16(0x30C8, m_calB);
    uint16_t t = 0;
    ReadCMOSReg16(0x30B2, t);
    float temperature = m_lastTemp;
    // A zero reading keeps the last temperature.
    if (t != 0) {
        const int a = m_calA, b = m_calB;
        // The slope 15/(a − b) must lie in [0.5, 1]. Otherwise, or when a equals b, the fixed
        // 0.75·t − 280 is used.
        const float s = a != b ? 15.0f / static_cast<float>(a - b) : 0.0f;
        if (s < 0.5f || s > 1.0f)
            temperature = 0.75f * t - 280;
        else
            temperature = static_cast<float>(t * s + (55 - 15.0 * b / (a - b)));
        m_lastTemp = temperature;
    }
    fSensorTemp = temperature;
    return temperature;
}

// ---- Working thread ----

void CCameraFirstGen::WorkingFunc(CCameraBase *camera) {
    static_cast<CCameraFirstGen *>(camera)->work();
}

void CCameraFirstGen::work() {
    // m_prevAutoBandwidth is seeded only on this object's first run.
    if (m_firstWorker) {
        m_prevAutoBandwidth = bAutoBandwidth;
        m_firstWorker = false;
    }
    // tStart opens the 20 s auto-bandwidth window; tAdjust times the gap between bandwidth steps.
    uint64_t tStart = tickMs(), tAdjust = tStart;
    SendVendorCmd(0xAA);
    WriteCMOSReg16(0x301A, 0x10D8);
    // The output stopped: what a frame too long or stray bytes left on the endpoint must not start
    // this run's first frame.
    ClearFrameEndpoint(kEndpoint);
    DbgPrint("WorkingFunc", "working thread begin!\n");
    const int bytes = frameBytes();
    const int bin = iBin, height = iImgHeight;
    iDroppedFrames = 0;
    pFrameBuf->ResetBuf();
    // Count of 307200-byte blocks, rounded up: 1,228,800 bytes give 4. It only picks the
    // short-frame time-out margin.
    const int blocks = (bytes + 307199) / 307200;
    // bSnap is read once, so a run is either one exposure or continuous.
    const bool single = bSnap;
    if (!single) {
        iFrameTimeUs = frameTimeUs();
        iAutoCtrlMaxUs = 100000;
        startAutoControlThr();
    }
    StopLongExp();
    SendVendorCmd(0xA9);
    if (b16Bit)
        SendVendorCmd(0xAC);
    WriteCMOSReg16(0x301A, 0x10DC);
    ClearHalt(kEndpoint);
    int good = 0, bad = 0, parts = 0;
    while (true) {
        const uint64_t exposure = lExpTimeUs;
        if (runEnds(*this, single, bad, exposure))
            break;
        const int clock = std::max(1, iCMOSClk.load());
        // Frame time in µs, the frameTimeUs() formula at this pass's clock and packet length.
        const int64_t T = ((bin * height + 26) * static_cast<int64_t>(usPkg) - 358) / clock;
        unsigned char *buffer = RecvBuffer();
        int got = 0;
        int64_t timeout;
        // For long frames the time-out is the readout time plus 1200 ms, counted after
        // timeLongExposure has waited out the exposure.
        if (bLongExpMode) {
            const uint64_t E = lExpTimeUs;
            const int gain = iGain;
            const int64_t R = timeLongExposure(E);
            timeout = R + 1200;
            int rc = BulkRead(kEndpoint, buffer, bytes, &got, static_cast<unsigned>(timeout));
            if (rc < 0)
                DbgPrint("WorkingFunc", "transfer error:%d\n", rc);
            finishLongFrame(gain);
        } else {
            // Time-out in ms. Example: exposure 10 ms, T 32530 µs and 4 blocks give 32 + 10 = 42;
            // a 33 ms exposure gives 33 + 1000 = 1033.
            if (static_cast<int64_t>(exposure) < T)
                timeout = T / 1000 + (blocks < 2 ? 2 : 10);
            else
                timeout = static_cast<int64_t>(exposure / 1000) + (exposure > 999999 ? 2000 : 1000);
            int rc = BulkRead(kEndpoint, buffer, bytes, &got, static_cast<unsigned>(timeout));
            if (rc < 0)
                DbgPrint("WorkingFunc", "transfer error:%d\n", rc);
        }
        // Turning auto bandwidth off is noted at once, so turning it on again restarts the window
        // below.
        if (!bAutoBandwidth)
            m_prevAutoBandwidth = false;
        bool dropStep = false;
        if (got < bytes) {
            NoteShortFrame(bytes, got);
            // A single exposure of a camera that sends only parts of frames ends as the others do
            // (the drop count below restarts with the bandwidth steps, so it cannot bound it).
            if (single && got > 0 && static_cast<uint64_t>(++parts) * exposure > 1000000)
                break;
            // After 51 drops the device is reset. The fourth short read tries a packet 30 longer,
            // written to the register only, with usPkg unchanged.
            if (bad >= 51) {
                DbgPrint("WorkingFunc", "DropCount more than 50, reset!\n");
                ResetDevice();
                SendVendorCmd(0xAF);
                SendVendorCmd(0xA9);
                sleepMs(200);
                bad = 0;
            } else if (++bad == 4) {
                DbgPrint("WorkingFunc", "try lowing pkg!!\n");
                WriteCMOSReg16(0x300C, static_cast<uint16_t>(usPkg + 30));
                ClearHalt(kEndpoint);
            }
            // An empty read is retried without a drop step.
            if (got == 0)
                continue;
            DbgPrint("WorkingFunc", "get len:0x%x drop:%d reset! frametime:%d waittime:%d\n", got, bad,
                     static_cast<int>(T), static_cast<int>(timeout));
            dropStep = true;
        } else {
            uint32_t head = 0;
            memcpy(&head, buffer, 4);
            // A full-length read with a wrong head word counts as a drop. For short exposures in
            // continuous mode it is still queued; on non-USB3 models GetImage checks the head
            // again.
            if (head != kHeadWord) {
                DbgPrint("WorkingFunc", "bad frame head:0x%x\n", head);
                if (exposure <= 99999 && !single)
                    HandOverFrame(bytes);
                ++iDroppedFrames;
                ++bad;
                dropStep = true;
            }
        }
        if (dropStep) {
            DbgPrint("WorkingFunc", "drop frames:%d\n", bad);
            const uint64_t now = tickMs();
            // Auto bandwidth was just turned on, so the window and the drop count restart.
            if (bAutoBandwidth && !m_prevAutoBandwidth) {
                tAdjust = tStart = now;
                bad = 0;
            }
            m_prevAutoBandwidth = bAutoBandwidth;
            // Within 20 s of the window's start, with time-outs under 500 ms and three drops, the
            // percentage drops by 4, but only when the last step was under 5 s ago. Each pass here
            // clears the halt and the count.
            if (timeout <= 499 && now - tStart <= 19999 && bad >= 3 && bAutoBandwidth) {
                const uint64_t delta = now - tAdjust;
                tAdjust = now;
                if (delta <= 4999)
                    SetFPSPerc(iBandwidthPerc - 4, bAutoBandwidth);
                DbgPrint("WorkingFunc", "time from start:%d   time_delta:%d pkg:%x\n",
                         static_cast<int>(now - tStart), static_cast<int>(delta), usPkg.load());
                ClearHalt(kEndpoint);
                bad = 0;
            } else {
                ClearHalt(kEndpoint);
                // Otherwise 21 drops reset the device with a packet 30 longer.
                if (bad >= 21) {
                    DbgPrint("WorkingFunc", "bad frame than 20, reset!\n");
                    WriteCMOSReg16(0x300C, static_cast<uint16_t>(usPkg + 30));
                    ResetDevice();
                    SendVendorCmd(0xA9);
                    bad = 0;
                }
            }
            continue;
        }
        if (!single && good == 0) {
            // The first frame of a run may hold what the sensor read before output started.
            ClearHalt(kEndpoint);
            ++iDroppedFrames;
            ++good;
            continue;
        }
        // A single exposure is handed over only if the frame ends clean once output stops;
        // otherwise the snap fails.
        if (single && !StopOutputAndCheckFrameEnd(kEndpoint)) {
            SnapDone(false);
            break;
        }
        // The run ends when handOverGoodFrame returns true.
        if (handOverGoodFrame(*this, bytes, single, "snap: EXP_SUCCESS\n"))
            break;
        ++good;
        // Only slow frames, with a frame time or exposure of 100 ms or more, run the auto
        // exposure, gain and white-balance steps here, each on the latest frame.
        if (T > 99999 || lExpTimeUs >= 100000) {
            if (bAutoExp || bAutoGain)
                WithLatestFrame([this](const unsigned char *frame) { AutoExpGain(frame); });
            if (m_model.colour && bAutoWB)
                WithLatestFrame([this](const unsigned char *frame) { AutoWB(frame); });
        }
        bad = 0;
    }
    // At run end the drop count is cleared and the stop writes from the top repeat; in continuous
    // mode the queue is emptied and the auto-control thread stopped.
    iDroppedFrames = 0;
    WriteCMOSReg16(0x301A, 0x10D8);
    SendVendorCmd(0xAA);
    if (!single) {
        pFrameBuf->ResetBuf();
        stopAutoControlThr();
    }
    DbgPrint("WorkingFunc", "working thread exit!\n");
}

// ---- Frames to the caller ----

bool CCameraFirstGen::GetImage(unsigned char *buffer, int size, int waitMs) {
    const int bytes = frameBytes();
    const int w = iImgWidth, h = iImgHeight, bin = iBin;
    const bool is16 = b16Bit;
    // Fails when no frame of the current size arrives within waitMs.
    if (!pFrameBuf || !pFrameBuf->ReadBuf(pImgBuf, static_cast<unsigned>(bytes), waitMs))
        return false;
    // The USB3 versions' working thread queues only frames whose head and tail words were right.
    while (!m_model.usb3) {
        // A frame is kept when its head word is right and it is a snap, a long exposure, or the
        // next queued frame's head is right within the wait (498 ms for a negative waitMs, else
        // 2·waitMs + 500). Otherwise the next frame is read in its place.
        uint32_t head = 0;
        memcpy(&head, pImgBuf, 4);
        if (head != kHeadWord) {
            DbgPrint("GetImage", "*buf head error*\n");
        } else if (bSnap || lExpTimeUs > 99999 ||
                   pFrameBuf->IsBuffHeadCorrect(static_cast<int>(kHeadWord),
                                                waitMs < 0 ? 498 : 2 * waitMs + 500)) {
            break;
        } else {
            DbgPrint("GetImage", "*next buf head error*\n");
        }
        if (!pFrameBuf->ReadBuf(pImgBuf, static_cast<unsigned>(bytes), waitMs))
            return false;
    }
    const int depth = is16 ? 2 : 1;
    const size_t row = static_cast<size_t>(w) * bin * depth;
    const size_t below = m_model.colour ? 2 * row : row;
    // The head words, and on USB3 also the tail word, are overwritten with bytes from one row
    // further on, or two rows for colour so the copy keeps the Bayer row parity.
    if (m_model.usb3 && static_cast<size_t>(bytes) >= below + 4) {
        memcpy(pImgBuf, pImgBuf + below, 4);
        memcpy(pImgBuf + bytes - 4, pImgBuf + bytes - 4 - below, 4);
    } else if (!m_model.usb3 && static_cast<size_t>(bytes) >= below + 8) {
        memcpy(pImgBuf, pImgBuf + below, 8);
    }
    const int pixels = w * bin * h * bin;
    auto *img16 = reinterpret_cast<uint16_t *>(pImgBuf);
    if (is16) {
        // Works in place: each byte pair is read before its 16-bit word overwrites it. Without
        // wordsHighFirst, the second byte's low four bits become bits 4–7: 0x12, 0x3A gives
        // 0x12A0.
        for (int i = 0; i < pixels; ++i) {
            const unsigned char b0 = pImgBuf[2 * i], b1 = pImgBuf[2 * i + 1];
            img16[i] = m_model.wordsHighFirst ? static_cast<uint16_t>(b0 << 8 | b1)
                                              : static_cast<uint16_t>(b0 * 256 + (b1 & 0x0F) * 16);
        }
        // Gamma 50 applies no curve; 16-bit gamma runs only on models with gamma16.
        if (iGamma != 50 && m_model.gamma16)
            imgProc.ApplyLUT16(img16, pGammaLUT16, w * bin, h * bin);
    } else {
        AccumulateDark();
        SubtractDark();
        if (iGamma != 50)
            imgProc.ApplyLUT8(pImgBuf, ucGammaLUT8, w * bin, h * bin);
    }
    ApplyHPC();
    if (bin > 1) {
        // Mono models, and colour ones set to mono bin without alwaysBayerBin, use SoftBin; the
        // rest use BayerBin.
        if (!m_model.colour || (bMonoBin && !m_model.alwaysBayerBin))
            imgProc.SoftBin(pImgBuf, img16, w, h, bin, is16);
        else
            imgProc.BayerBin(pImgBuf, img16, w, h, bin, is16);
    }
    // Flip runs last, on the binned image.
    imgProc.Flip(pImgBuf, w, h, is16, bFlipColumn, bFlipRow);
    writeImage(*this, buffer, size, false);
    return true;
}
