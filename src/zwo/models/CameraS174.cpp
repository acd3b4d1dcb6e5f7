/*
 * Drives four cameras (mono or colour, with or without cooling) built on CCameraGen2, started from
 * the register table "RAV174.regs"; InitCamera then replays every stored setting. SetBitMode,
 * SetCMOSClk, SetFPSPerc and SetExp share the line length usPkg, the clock iCMOSClk and the flag
 * bLongExpMode: SetFPSPerc turns a bandwidth budget into a line length and then calls SetExp,
 * which turns line length and exposure into frame time and the frame-length and shutter registers,
 * switching to longer lines past a threshold. work() runs capture: long exposures are timed by the
 * host in 200 ms steps and read in one bulk read, while other frames use chunked asynchronous
 * transfers, or one bulk read for a snap. Most paths branch on newerFirmware(), writing camera
 * registers where older firmware writes sensor registers, and register writes are made under
 * regLock.
 */
#include "CameraS174.h"

#include "ModelHelpers.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cstring>

using zwo::sleepMs;
using zwo::tickMs;

namespace zwo {
// The 0x0292 and 0x0294 rows match what SetCMOSClk writes for the normal clocks, and the rows from
// 0x02BC to 0x0575 match the normal column of kBitDepth.
const SensorTableForm kRav174Table = {"RAV174.regs",
                                      31,
                                      {1},
                                      {{0, 0x0200, 0x01},
                                       {1, 0xFFFF, 20},
                                       {kAnyPosition, 0x0292, 0x20},
                                       {kAnyPosition, 0x0294, 0x20},
                                       {kAnyPosition, 0x02BC, 0x10},
                                       {kAnyPosition, 0x02BF, 0x20},
                                       {kAnyPosition, 0x02C0, 0x02},
                                       {kAnyPosition, 0x0412, 0x20},
                                       {kAnyPosition, 0x0413, 0x20},
                                       {kAnyPosition, 0x041A, 0x08},
                                       {kAnyPosition, 0x0568, 0x11},
                                       {kAnyPosition, 0x0575, 0x0F}}};
} // namespace zwo

namespace {
// Each asynchronous transfer is 1 MiB, so a frame takes ceil(bytes / 1 MiB) of them; a 1936 x 1216
// frame at 2 bytes per pixel, 4,708,352 bytes, would take 5.
constexpr int kChunkBytes = 1048576;
// Stored in iCMOSClk when older firmware enters long exposure; SetCMOSClk writes 5 to 0x0292 and
// 0x0294 for this value.
constexpr int kLongClock = 13920;
// Sensor register set to 1 before and 0 after the line-length and exposure writes, so they are
// bracketed as one group.
constexpr uint16_t kHold = 0x020C;

// Bit-depth registers in the order they are written: 8-bit high-speed value, normal value.
struct BitDepthRow {
    uint16_t reg;
    uint8_t highSpeed, normal;
};
// SetBitMode writes every row in this order, taking the high-speed column only when high speed is
// on and 16-bit is off.
constexpr BitDepthRow kBitDepth[] = {{0x021C, 0x10, 0x11}, {0x0214, 0, 1},       {0x02BC, 0x30, 0x10},
                                     {0x02BF, 0x40, 0x20}, {0x02C0, 1, 2},       {0x02C6, 1, 3},
                                     {0x02D2, 5, 0x0F},    {0x0412, 0x40, 0x20}, {0x0413, 0x40, 0x20},
                                     {0x041A, 0x0F, 8},    {0x0568, 0x22, 0x11}, {0x0575, 0x0B, 0x0F}};

// Builds one model description; the colour and cooled flags choose the names, product id,
// white-balance defaults and exposure limit.
Gen2Model rav174(bool colour, bool cooled) {
    Gen2Model m{};
    m.className = colour ? (cooled ? "CCameraS174MC_C" : "CCameraS174MC")
                         : (cooled ? "CCameraS174MM_C" : "CCameraS174MM");
    m.modelName = colour ? (cooled ? "ZWO VOV174OZ-Cool" : "ZWO VOV174OZ")
                         : (cooled ? "ZWO ZUV174OR-Eool" : "ZWO RAD174AR");
    m.shortName = colour ? (cooled ? "VOV174OZ-C" : "VOV174OZ") : (cooled ? "ZUV174OR-E" : "RAD174AR");
    m.productId = colour ? (cooled ? 0x174C : 0x174A) : (cooled ? 0x174D : 0x174B);
    m.maxWidth = 1936;
    m.maxHeight = 1216;
    m.pixelUm = 5.86;
    m.bayer = colour ? 0 : 2;
    m.colour = colour;
    // Matches SetHardwareBin, which always refuses.
    m.offersHardwareBin = false;
    m.initialLine = 1440;
    m.initialMinLine = 1440;
    m.elecPerADU = 7.92f;
    m.presets[0] = 10;
    m.presets[1] = 27;
    m.presets[2] = 240;
    m.presets[3] = 90;
    m.tableFile = &zwo::kRav174Table;
    m.regStartX = 0x0301;
    m.regStartY = 0x0303;
    m.regHold = kHold;
    m.regGain = 0x0404;
    m.regBrightness = 0x0458;
    m.gain = Gen2GainForm::Plain16;
    m.asyncRead = true;
    m.gainMax = 400;
    // In microseconds, the upper bound SetExp clamps to: 2000 s when cooled, 300 s otherwise.
    m.expMax = cooled ? 2000000000 : 300000000;
    m.wbRedDefault = colour ? 60 : 52;
    m.wbBlueDefault = colour ? 99 : 95;
    m.autoGainMax = 200;
    m.usb3BandwidthPerc = 80;
    // One of the two clocks SetCMOSClk treats as normal.
    m.initialClock = 74250;
    m.resolutionSetsClock = false;
    return m;
}
// Built once at static initialisation and passed by reference to the constructors at the end.
const Gen2Model kRav174MC = rav174(true, false);
const Gen2Model kRav174MM = rav174(false, false);
const Gen2Model kRav174MCCool = rav174(true, true);
const Gen2Model kRav174MMCool = rav174(false, true);
} // namespace

// Forwards the model and any extra base arguments; the cooled classes pass one extra false.
template <typename Base>
template <typename... BaseArgs>
CCameraRav174<Base>::CCameraRav174(const Gen2Model &model, BaseArgs... baseArgs)
    : CCameraGen2<Base>(model, baseArgs...) {}

// Only newer firmware has this latch: camera register 1 is held at 1 while Cam_SetResolution
// rewrites the window registers, then released; older firmware writes nothing.
template <typename Base> void CCameraRav174<Base>::latch(bool hold) {
    if (newerFirmware())
        this->WriteCamReg(1, hold ? 1 : 0);
}

// Fails only if initCommon fails. The replay order matters: SetBitMode sets m_minLine, the floor
// used by SetFPSPerc; SetCMOSClk sets iCMOSClk, which SetFPSPerc checks against normalClock();
// SetFPSPerc's line length then feeds SetExp.
template <typename Base> bool CCameraRav174<Base>::InitCamera() {
    if (!this->initCommon())
        return false;
    const bool newer = newerFirmware();
    {
        // The scope ends before the setters below, which take regLock themselves.
        std::lock_guard lock(this->regLock());
        this->WriteCMOSReg8(0x021C, 0);
        this->WriteCMOSReg8(0x0214, 0);
        this->WriteCMOSReg8(0x0300, 3);
        this->WriteCMOSReg8(0x0213, 0);
        this->WriteCamReg(0, 0);
        sleepMs(20);
        if (newer) {
            this->WriteCMOSReg8(0x0212, 1);
            this->WriteCMOSReg8(0x022E, 0);
            this->WriteCamReg(1, 1);
            this->WriteCamReg(0, 0x30);
            this->WriteCamReg(10, 1);
        } else {
            this->WriteCamReg(1, 1);
            this->WriteCamReg(10, 1);
        }
        for (uint16_t r = 12; r <= 15; ++r)
            this->WriteCamReg(r, 128);
        latch(false);
        this->SendVendorCmd(0xAE);
    }
    this->startCooler();
    this->SetGamma(this->iGamma);
    SetWB(this->iWBRed, this->iWBBlue, this->bAutoWB);
    this->SetBrightness(this->iBrightness);
    SetBitMode(this->b16Bit);
    SetCMOSClk(normalClock());
    // Auto bandwidth always restarts from 80 percent; manual mode keeps the stored percentage.
    if (this->bAutoBandwidth) {
        this->iBandwidthPerc = 80;
        SetFPSPerc(80, true);
    } else {
        SetFPSPerc(this->iBandwidthPerc, false);
    }
    this->SetGain(this->iGain, this->bAutoGain);
    SetExp(this->lExpTimeUs, this->bAutoExp);
    return true;
}

// High speed applies only to 8-bit output. m_minLine is the shortest line length SetFPSPerc may
// choose: 181 or 360 in high speed, 230 or 462 otherwise, the smaller value for newer firmware.
template <typename Base> void CCameraRav174<Base>::SetBitMode(bool sixteen) {
    std::lock_guard lock(this->regLock());
    this->b16Bit = sixteen;
    const bool highSpeed = this->bHighSpeed && !sixteen;
    const bool newer = newerFirmware();
    this->m_minLine = highSpeed ? (newer ? 181 : 360) : (newer ? 230 : 462);
    for (const BitDepthRow &row : kBitDepth)
        this->WriteCMOSReg8(row.reg, highSpeed ? row.highSpeed : row.normal);
    // 0 for high-speed 8-bit, 0x11 for 16-bit, 1 for normal 8-bit; older firmware writes it to
    // camera register 1 and a separate 16-bit flag to register 10.
    const uint16_t mode = highSpeed ? 0 : sixteen ? 0x11 : 1;
    if (newer) {
        this->WriteCamReg(10, mode);
    } else {
        this->WriteCamReg(1, mode);
        this->WriteCamReg(10, sixteen ? 1 : 0);
    }
    // Refreshed here from bUSB3Host; SetFPSPerc and budgetsUsb2 read it to pick the bandwidth
    // budget.
    this->m_usb2Host = !this->bUSB3Host;
}

// Returns false only when the camera is not open. Only 74250, 37125 and kLongClock write sensor
// registers; any other value is just stored in iCMOSClk.
template <typename Base> bool CCameraRav174<Base>::SetCMOSClk(int kHz) {
    if (!this->isOpen())
        return false;
    DbgPrint("SetCMOSClk", "set clk %d M!\n", kHz);
    std::lock_guard lock(this->regLock());
    if (kHz == 74250 || kHz == 37125) {
        this->WriteCMOSReg8(0x0221, 0);
        this->WriteCMOSReg8(0x0292, 0x20);
        this->WriteCMOSReg8(0x0294, 0x20);
    } else if (kHz == kLongClock) {
        this->WriteCMOSReg8(0x0292, 5);
        this->WriteCMOSReg8(0x0294, 5);
    }
    this->iCMOSClk = kHz;
    return true;
}

template <typename Base> bool CCameraRav174<Base>::SetCMOSClk() {
    return SetCMOSClk(normalClock());
}

// rows and cols are sensor pixels before binning: a 968 x 608 image at bin 2 gives 1936 x 1216.
template <typename Base> bool CCameraRav174<Base>::Cam_SetResolution() {
    DbgPrint("Cam_SetResolution", "SetResolution!\n");
    std::lock_guard lock(this->regLock());
    const int rows = this->iImgHeight * this->iBin, cols = this->iImgWidth * this->iBin;
    // Low byte to reg, high byte to reg + 1: 1254 (0x04E6) writes 0xE6 to 0x0217 and 0x04 to
    // 0x0218.
    auto sensor16 = [this](uint16_t reg, int v) {
        this->WriteCMOSReg8(reg, static_cast<uint8_t>(v));
        this->WriteCMOSReg8(reg + 1, static_cast<uint8_t>(v >> 8));
    };
    auto cam16 = [this](uint16_t reg, int v) {
        this->WriteCamReg(reg, static_cast<uint8_t>(v));
        this->WriteCamReg(reg + 1, static_cast<uint8_t>(v >> 8));
    };
    // rows + 38 is the same frame length SetExp writes for exposures shorter than a frame.
    sensor16(0x0217, rows + 38);
    sensor16(0x0307, rows);
    sensor16(0x0305, cols);
    latch(true);
    this->WriteCamReg(2, 0);
    this->WriteCamReg(3, 0);
    this->WriteCamReg(6, 11);
    this->WriteCamReg(7, 0);
    cam16(8, rows);
    cam16(4, cols);
    latch(false);
    return true;
}

template <typename Base> void CCameraRav174<Base>::SetWB(int red, int blue, bool autoWB) {
    this->writeWB(red, blue, autoWB, newerFirmware());
}

// Stores the flag, then reapplies the settings it changes inside restartAround: bit mode sets
// m_minLine, which bounds the line length and so the frame time and exposure registers.
template <typename Base> bool CCameraRav174<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    return this->restartAround([&] {
        SetBitMode(this->b16Bit);
        SetCMOSClk(normalClock());
        SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
        SetExp(this->lExpTimeUs, this->bAutoExp);
        this->SetBrightness(this->iBrightness);
        return true;
    });
}

template <typename Base> bool CCameraRav174<Base>::SetHardwareBin(bool) {
    return false; // bin 2 is always a software bin
}

// Splits the 16-bit usPkg into two byte writes, bracketed by camera register 1 on newer firmware
// or by kHold on older; each caller in this file already holds regLock.
template <typename Base> void CCameraRav174<Base>::writeLineLength() {
    const unsigned hmax = this->usPkg;
    if (newerFirmware()) {
        this->WriteCamReg(1, 1);
        this->WriteCamReg(19, static_cast<uint8_t>(hmax));
        this->WriteCamReg(20, static_cast<uint8_t>(hmax >> 8));
        this->WriteCamReg(1, 0);
    } else {
        this->WriteCMOSReg8(kHold, 1);
        this->WriteCMOSReg8(0x021A, static_cast<uint8_t>(hmax));
        this->WriteCMOSReg8(0x021B, static_cast<uint8_t>(hmax >> 8));
        this->WriteCMOSReg8(kHold, 0);
    }
}

template <typename Base> void CCameraRav174<Base>::calcMaxFps() {
    const int rows = this->iImgHeight * this->iBin, cols = this->iImgWidth * this->iBin;
    const int frameTime = this->iFrameTimeUs;
    const float fps = frameTime > 0 ? 1000000.0f / static_cast<float>(frameTime) : 0;
    this->fMaxFPS = fps;
    this->fDataRate =
        static_cast<float>(rows) * static_cast<float>(cols) * (this->b16Bit ? 2 : 1) * fps / 1000 / 1000;
    DbgPrint("CalcMaxFPS", "calc fps: clk:%d data:%2.1f fps:%2.1f framelen:%dms  pkg:%d \n",
             this->iCMOSClk.load(), static_cast<double>(this->fDataRate), static_cast<double>(fps),
             frameTime / 1000, static_cast<int>(this->usPkg));
}

// Refused while iCMOSClk is below normalClock().
template <typename Base> bool CCameraRav174<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    if (this->iCMOSClk < normalClock())
        return false;
    std::lock_guard lock(this->regLock());
    // The returned value is only logged; the target uses iBandwidthPerc as it stands afterwards.
    const int n = this->takeBandwidthRequest(percent, autoBandwidth, 80);
    const int rows = this->iImgHeight * this->iBin, cols = this->iImgWidth * this->iBin;
    const int budget = this->m_usb2Host ? 43272 : 390000;
    // USB3, 80 percent, 8-bit, 1936 x 1216: 390000 x 80 x 10 / 2,354,176 = 132.5 fps.
    const float fps =
        static_cast<float>(budget * this->iBandwidthPerc) * 10 / (this->b16Bit ? 2 : 1) / rows / cols;
    const int clock = this->iCMOSClk;
    // Line length = clock x (frame period / (rows + 38)) / 1000: 74250 x (7545 / 1254) / 1000 =
    // 446, raised to m_minLine (462 on older firmware) and capped at 0xFFFF.
    int line =
        static_cast<int>(static_cast<float>(clock) * (1000000 / fps / static_cast<float>(rows + 38)) / 1000);
    line = std::min(std::max(line, this->m_minLine.load()), 0xFFFF);
    this->usPkg = static_cast<uint16_t>(line);
    writeLineLength();
    DbgPrint("SetFPSPerc", "clk:%d fps:%2.2f  value:%d pkg:%d \n", clock, static_cast<double>(fps), n, line);
    // The frame time depends on the new line length, so exposure registers and the fps estimate
    // are recomputed.
    SetExp(this->lExpTimeUs, this->bAutoExp);
    calcMaxFps();
    return true;
}

// Exposure is clamped to 32 us .. expMax. Long mode starts at 4 s on newer firmware and 0.4 s on
// older; leaving it restores the line length saved on entry.
template <typename Base> bool CCameraRav174<Base>::SetExp(uint64_t e, bool autoExp) {
    std::lock_guard lock(this->regLock());
    const bool newer = newerFirmware();
    this->bAutoExp = autoExp;
    e = std::clamp<uint64_t>(e, 32, static_cast<uint64_t>(this->m.expMax));
    this->lExpTimeUs = e;
    const uint64_t threshold = newer ? 4000000 : 400000;
    if (e < threshold && this->bLongExpMode) {
        DbgPrint("SetExp", "-----Exit long exp mode\n");
        this->usPkg = m_savedLine;
        this->bLongExpMode = false;
        writeLineLength();
        if (newer)
            this->WriteCamReg(0, 0x21);
        else
            SetCMOSClk(74250);
    }
    if (e >= threshold) {
        if (!this->bLongExpMode) {
            m_savedLine = this->usPkg;
            this->bLongExpMode = true;
            if (newer) {
                this->WriteCamReg(0, 0xE1);
            } else if (this->isOpen()) {
                DbgPrint("SetCMOSClk", "set clk %d M!\n", kLongClock);
                this->WriteCMOSReg8(0x0292, 5);
                this->WriteCMOSReg8(0x0294, 5);
                this->iCMOSClk = kLongClock;
            }
            DbgPrint("SetExp", "-----Enter long exp mode\n");
        }
        // In long mode the line length grows with exposure: on older firmware 10 s gives 4096, and
        // 150 s or more gives 65535.
        if (newer) {
            this->usPkg = e < 100000000 ? 5376 : 36864;
        } else {
            this->usPkg = e <= 8999999     ? 2048
                          : e <= 17999999  ? 4096
                          : e <= 35999999  ? 8192
                          : e <= 71999999  ? 16384
                          : e <= 143999999 ? 32768
                                           : 65535;
        }
        writeLineLength();
    }
    const int rows = this->iImgHeight * this->iBin;
    // Line time in us = usPkg x 1000 / clock in kHz: 462 x 1000 / 74250 = 6.222 us, so a 1216-row
    // frame lasts 1254 x 6.222 + 13.73 = 7816 us.
    const float t = static_cast<float>(this->usPkg) * 1000 / static_cast<float>(this->iCMOSClk);
    const int frameTime = static_cast<int>(static_cast<float>(rows + 38) * t + 13.73f);
    this->iFrameTimeUs = frameTime;
    calcMaxFps();
    const uint64_t lines = static_cast<uint64_t>((static_cast<float>(e) - 13.73f) / t);
    uint64_t vmax, shs1;
    if (e > static_cast<uint64_t>(frameTime)) {
        shs1 = 10;
        vmax = lines + 10;
    } else {
        vmax = static_cast<uint64_t>(rows + 38);
        shs1 = lines == 0 ? static_cast<uint64_t>(rows + 37) : static_cast<uint64_t>(rows + 38) - lines;
    }
    shs1 = std::max<uint64_t>(shs1, 10);
    vmax = std::min<uint64_t>(vmax, newer ? 0xFFFFFF : 0xFFFF);
    this->iExpLines = static_cast<int>(vmax - shs1);
    DbgPrint("SetExp", "VMAX:0x%x SSH1:0X%x mode:%d timeus:%d\n", static_cast<unsigned>(vmax),
             static_cast<unsigned>(shs1), static_cast<int>(this->bLongExpMode), static_cast<int>(e));
    // Every frame-length, pre-register and shutter write is inside this hold; the result is that
    // of releasing it.
    this->WriteCMOSReg8(kHold, 1);
    if (newer) {
        this->writeFrameLines(vmax);
    } else {
        this->WriteCMOSReg8(0x0217, static_cast<uint8_t>(vmax));
        this->WriteCMOSReg8(0x0218, static_cast<uint8_t>(vmax >> 8));
    }
    // Used only when exposure exceeds the frame time by more than 100 ms: preU = sensor rows + 38,
    // preE = vmax - 18 capped at 0xFFFFF, each written to two register sets, and 0x022A enabled;
    // otherwise 0x022A is cleared.
    if (e > static_cast<uint64_t>(frameTime) + 100000) {
        const unsigned preU = static_cast<unsigned>(this->iBin * this->iImgHeight + 38);
        const unsigned preE = static_cast<unsigned>(std::min<uint64_t>(vmax - 18, 0xFFFFF));
        // Writes three bytes, lowest first, to reg, reg + 1 and reg + 2.
        auto put24 = [this](uint16_t reg, unsigned v) {
            for (int i = 0; i < 3; ++i)
                this->WriteCMOSReg8(static_cast<uint16_t>(reg + i), static_cast<uint8_t>(v >> (8 * i)));
        };
        put24(0x0244, preU);
        put24(0x0247, preE);
        put24(0x024A, preU);
        put24(0x024D, preE);
        this->WriteCMOSReg8(0x025C, 0xFF);
        this->WriteCMOSReg8(0x022A, 1);
        DbgPrint("SetExp", "PreU:0x%x PreE:0x%x\n", preU, preE);
    } else {
        this->WriteCMOSReg8(0x022A, 0);
    }
    this->WriteCMOSReg8(0x029A, static_cast<uint8_t>(shs1));
    this->WriteCMOSReg8(0x029B, static_cast<uint8_t>(shs1 >> 8));
    return this->WriteCMOSReg8(kHold, 0);
}

// Newer firmware writes the same run value SetExp writes on entering (0xE1) or leaving (0x21) long
// mode; older firmware instead clears 0x0212 and sets 0x022E after 50 ms.
template <typename Base> void CCameraRav174<Base>::StartSensorStream() {
    std::lock_guard lock(this->regLock());
    this->WriteCMOSReg8(0x0200, 0);
    sleepMs(10);
    if (newerFirmware()) {
        this->WriteCamReg(0, this->bLongExpMode ? 0xE1 : 0x21);
    } else {
        this->WriteCMOSReg8(0x0212, 0);
        sleepMs(50);
        this->WriteCMOSReg8(0x022E, 10);
    }
}

// The reverse of StartSensorStream: the stop value or 0x0212 first, then 0x0200 set to 1.
template <typename Base> void CCameraRav174<Base>::StopSensorStream() {
    std::lock_guard lock(this->regLock());
    if (newerFirmware())
        this->WriteCamReg(0, this->bLongExpMode ? 0xF1 : 0x31);
    else
        this->WriteCMOSReg8(0x0212, 1);
    this->WriteCMOSReg8(0x0200, 1);
}

template <typename Base> void CCameraRav174<Base>::work() {
    if (m_firstRun) {
        this->m_lastAutoBandwidth = this->bAutoBandwidth;
        m_firstRun = false;
    }
    // The stream is stopped before beginRun and again at the end of the run, each time after
    // vendor command 0xAA.
    this->SendVendorCmd(0xAA);
    StopSensorStream();
    DbgPrint("WorkingFunc", "working thread begin!\n");
    const int bytes = this->frameBytes();
    const bool single = this->bSnap;
    this->beginRun(single);
    const int transfers = (bytes + kChunkBytes - 1) / kChunkBytes;
    unsigned char *xferTarget = nullptr;
    int fails = 0, empties = 0;
    uint64_t lastBadBurst = tickMs(), autoBandwidthStart = lastBadBurst;
    while (true) {
        // Read again each pass, so an exposure change applies to the next frame and aborts a long
        // wait in progress.
        const uint64_t exposure = this->lExpTimeUs;
        if (zwo::runEnds(*this, single, fails, exposure))
            break;
        const bool newer = newerFirmware();
        const int frameTime = this->iFrameTimeUs;
        unsigned char *buffer = this->RecvBuffer();
        int received = 0, result = 0;
        unsigned waitMs;
        const bool longMode = this->bLongExpMode;
        if (longMode) {
            DbgPrint("WorkingFunc", "Begin long exp %d\n", static_cast<int>(exposure / 1000));
            if (newer)
                this->WriteCamReg(11, 1);
            // Read timeout is waitMs + 1000: the frame time in ms when at least 2.001 s, otherwise
            // 2000.
            waitMs = frameTime >= 2001000 ? static_cast<unsigned>(frameTime / 1000) : 2000;
            DbgPrint("WorkingFunc", "wait:%ld\n", static_cast<long>(waitMs));
            const uint64_t start = tickMs();
            uint64_t k = 0;
            // Below 1.001 s the host sleeps the whole-ms exposure minus 200 ms: 500,000 us sleeps
            // 300 ms.
            if (exposure < 1001000) {
                sleepMs(static_cast<double>(exposure / 1000 * 1000 - 200000) / 1000);
            } else {
                // Longer exposures wait exposure / 200 ms minus k steps, k being 1, 2, 4 or 5 by
                // exposure band; 10 s gives 49 steps. Newer firmware then sleeps the k x 200 ms
                // before clearing camera register 11.
                k = exposure < 30000000 ? 1 : exposure < 100000000 ? 2 : exposure <= 199999999 ? 4 : 5;
                const uint64_t steps = exposure / 200000 - k;
                bool cleared = false;
                for (uint64_t step = 0; step < steps && this->bWorking; ++step) {
                    if (this->lExpTimeUs != exposure) {
                        if (!newer) {
                            this->WriteCMOSReg8(0x0212, 1);
                            this->WriteCMOSReg8(0x0200, 1);
                            StartSensorStream();
                            DbgPrint("WorkingFunc", "stop and restarted\n");
                        }
                        break;
                    }
                    // Older firmware at 30 s or more clears the halt once, at step 100, about 20 s
                    // in.
                    if (!newer && !cleared && step == 100 && exposure >= 30000000) {
                        this->ClearHalt(0x81);
                        DbgPrint("WorkingFunc", "reset 3\n");
                        cleared = true;
                    }
                    sleepMs(200);
                }
            }
            if (newer) {
                sleepMs(static_cast<double>(k * 200));
                this->WriteCamReg(11, 0);
            }
            DbgPrint("WorkingFunc", "after sleep: %d\n", static_cast<int>(tickMs() - start));
            result = this->BulkRead(0x81, buffer, bytes, &received, waitMs + 1000);
            if (result != 0)
                DbgPrint("WorkingFunc", "transfer error:%d\n", result);
            DbgPrint("WorkingFunc", "Long exp:Get one Frame %d\n", static_cast<int>(exposure / 1000));
        } else {
            // Below one frame: twice the frame time in ms plus 50 (7816 us gives 65 ms); otherwise
            // exposure in ms plus 1 s below 1 s, or plus 2 s.
            waitMs = exposure < static_cast<uint64_t>(frameTime)
                         ? static_cast<unsigned>(frameTime / 500 + 50)
                         : static_cast<unsigned>(exposure / 1000 + (exposure < 1000000 ? 1000 : 2000));
            if (single) {
                result = this->BulkRead(0x81, buffer, bytes, &received, waitMs);
                if (result != 0)
                    DbgPrint("WorkingFunc", "transfer error:%d\n", result);
            } else {
                if (xferTarget != buffer) { // the set writes where the next frame is due
                    this->initAsyncXfer(bytes, transfers, kChunkBytes, 0x81, buffer);
                    xferTarget = buffer;
                }
                // Each transfer may take its share of the frame time in ms plus 100.
                this->startAsyncXfer(waitMs, static_cast<unsigned>(frameTime / 1000 / transfers + 100),
                                     &received, this->bWorking);
            }
        }
        if (!this->bAutoBandwidth)
            this->m_lastAutoBandwidth = false;
        bool bad = false;
        // A full frame goes to takeFrame: Done ends the run, Next reads the next frame, anything
        // else takes the bad-frame path.
        if (received >= bytes) {
            const auto taken = this->takeFrame(buffer, bytes, single, frameTime, exposure, fails);
            if (taken == CCameraGen2<Base>::FrameResult::Done)
                break;
            if (taken == CCameraGen2<Base>::FrameResult::Next)
                continue;
            bad = true;
        } else {
            ++fails;
            DbgPrint("WorkingFunc", "get len:0x%x drop:%d  frametime:%dus waittime:%dms\n", received, fails,
                     frameTime, waitMs);
            if (received > 0) {
                DbgPrint("WorkingFunc", "get len:0x%x drop:%d  frametime:%d waittime:%d\n", received, fails,
                         frameTime, waitMs);
                this->NoteShortFrame(bytes, received);
                bad = true;
            } else {
                ++empties;
                DbgPrint("WorkingFunc", "nothing get count:%d\n", empties);
                // In long mode these results try a reconnect; clearing xferTarget forces the
                // asynchronous set to be rebuilt on the next pass.
                if (longMode && (result == -1 || result == -4)) {
                    if (!this->ReConnectCamera()) {
                        // The camera is gone: end without it, leaving nothing running or waiting.
                        this->pFrameBuf->StopReaders();
                        this->endRun(single);
                        return;
                    }
                    xferTarget = nullptr;
                    this->restartReadout();
                }
                // Four empty reads since the last reset restart readout and zero both counters.
                if (empties >= 4) {
                    DbgPrint("WorkingFunc", "no frame more than 5, reset!\n");
                    this->restartReadout();
                    fails = 0;
                    empties = 0;
                }
            }
        }
        if (!bad)
            continue;
        // Every short or rejected frame passes through badFrameSteps, then the endpoint halt is
        // cleared and empty reads are counted afresh.
        this->badFrameSteps(fails, lastBadBurst, autoBandwidthStart);
        this->ClearHalt(0x81);
        empties = 0;
    }
    StopSensorStream();
    this->SendVendorCmd(0xAA);
    this->ClearHalt(0x81);
    this->endRun(single);
}

// Instantiates the template for both bases, so the four classes below can use the definitions in
// this file.
template class CCameraRav174<CCameraBase>;
template class CCameraRav174<CCameraCool>;

CCameraS174MC::CCameraS174MC() : CCameraRav174<CCameraBase>(kRav174MC) {}
CCameraS174MM::CCameraS174MM() : CCameraRav174<CCameraBase>(kRav174MM) {}
CCameraS174MC_C::CCameraS174MC_C() : CCameraRav174<CCameraCool>(kRav174MCCool, false) {}
CCameraS174MM_C::CCameraS174MM_C() : CCameraRav174<CCameraCool>(kRav174MMCool, false) {}
