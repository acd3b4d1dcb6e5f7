/*
 * Drives the colour ZOD178 pair. zod178Model fills one set of constants that the two constant
 * models share, and the CCameraZod178 template replaces the frame's sensor steps with this
 * sensor's registers. Binning is split between sensor and software by sensorFactor and
 * softwareBin. SetFPSPerc turns the bandwidth budget into a line length in usPkg, clamped up to
 * the m_minLine that SetBitMode sets. SetExp turns usPkg and iCMOSClk into a frame time and
 * VMAX/SHS1, and calcMaxFps turns that frame time into a rate.
 */
#include "CameraS178.h"

#include "ZwoTime.h"

#include <algorithm>

using zwo::sleepMs;

namespace zwo {
const SensorTableForm kZod178Table = {
    "ZOD178MC.regs",
    89,
    {1},
    {{0, 0x3009, 0x01}, {1, 0xFFFF, 20}, {2, 0x310C, 0x01}, {3, 0x33BE, 0x21}, {-1, 0x3018, 0x00}}};
} // namespace zwo

namespace {
constexpr uint16_t kHold = 0x3007;
} // namespace

Gen2Model zod178Model(bool cooled) {
    Gen2Model m{};
    m.className = cooled ? "CCameraS178MC_C" : "CCameraS178MC";
    m.modelName = cooled ? "ZWO RUZ178EZ-Cool" : "ZWO RUZ178EZ";
    m.shortName = cooled ? "RUZ178EZ-C" : "RUZ178EZ";
    m.productId = cooled ? 0x178B : 0x178A;
    m.maxWidth = 3096;
    m.maxHeight = 2080;
    m.pixelUm = 2.4;
    m.bayer = 0;
    m.colour = true;
    m.offersHardwareBin = true;
    m.initialLine = 420;
    m.initialMinLine = 420;
    m.elecPerADU = 0.916f;
    m.presets[0] = 25;
    m.presets[1] = 25;
    m.presets[2] = 270;
    m.presets[3] = 340;
    m.tableFile = &zwo::kZod178Table;
    m.regStartX = 0x319C;
    m.regStartY = 0x31A0;
    m.regHold = kHold;
    m.regBrightness = 0x3015;
    m.asyncRead = true;
    m.gainMax = 510;
    m.wbRedDefault = 70;
    m.wbBlueDefault = 90;
    m.autoGainMax = 255;
    m.usb3BandwidthPerc = 60;
    m.initialClock = 6750;
    m.chunkBytes = 524288;
    m.gainDefault = 210;
    m.brightnessMax = 600;
    m.brightnessDefault = 10;
    m.binsThreeAndFour = true;
    m.storesFrameTime = true;
    m.rebuildFirstRow = true;
    m.usb2Budget = 43000;
    m.usb3Budget = 385000;
    return m;
}

namespace {
const Gen2Model kZod178 = zod178Model(false);
const Gen2Model kZod178Cool = zod178Model(true);
} // namespace

template <typename Base>
template <typename... BaseArgs>
CCameraZod178<Base>::CCameraZod178(const Gen2Model &model, BaseArgs... baseArgs)
    : CCameraGen2<Base>(model, baseArgs...) {}

// Under sensor binning, bin 4 gives 2 and bin 2 gives 1. Bin 3, or any bin with bHardwareBin off,
// gives the bin itself, and sensorRows and sensorCols scale the image by this.
template <typename Base> int CCameraZod178<Base>::sensorFactor() const {
    const int bin = this->iBin;
    return this->bHardwareBin && (bin == 2 || bin == 4) ? bin / 2 : bin;
}

// Whatever the sensor does not bin is left to software: hardware bin 4 leaves a 2 × 2 bin,
// hardware bin 2 leaves none, and without sensor binning the whole bin is done in software.
template <typename Base> int CCameraZod178<Base>::softwareBin() const {
    const int bin = this->iBin;
    if (bin == 1 || (this->bHardwareBin && bin == 2))
        return 1;
    return this->bHardwareBin && bin == 4 ? 2 : bin;
}

template <typename Base> bool CCameraZod178<Base>::IsHardwareBin() {
    return this->bHardwareBin && (this->iBin == 2 || this->iBin == 4);
}

// After initCommon, settings are re-applied with SetCMOSClk before SetGain and SetExp, because
// SetExp divides by iCMOSClk when it derives the line time.
template <typename Base> bool CCameraZod178<Base>::InitCamera() {
    if (!this->initCommon())
        return false;
    {
        std::lock_guard lock(this->regLock());
        this->WriteCMOSReg8(0x3059, 0);
        this->WriteCMOSReg8(0x300D, 0);
        this->WriteCMOSReg8(0x3004, 0);
        this->WriteCMOSReg8(0x31A4, 1);
        this->WriteCMOSReg8(0x31A5, 1);
        this->finishSensorStart(0x3008, 0x305E);
    }
    this->startCooler();
    this->SetGamma(this->iGamma);
    this->SetWB(this->iWBRed, this->iWBBlue, this->bAutoWB);
    this->SetBrightness(this->iBrightness);
    if (this->bAutoBandwidth)
        this->iBandwidthPerc = this->bUSB3Host ? 60 : 80;
    SetCMOSClk();
    SetGain(this->iGain, this->bAutoGain);
    SetExp(this->lExpTimeUs, this->bAutoExp);
    return true;
}

template <typename Base> bool CCameraZod178<Base>::SetCMOSClk() {
    if (!this->isOpen())
        return false;
    return SetCMOSClk(IsHardwareBin() ? 6750 : 27000);
}

template <typename Base> bool CCameraZod178<Base>::SetCMOSClk(int kHz) {
    if (!this->isOpen())
        return false;
    DbgPrint("SetCMOSClk", "set clk %d M!\n", kHz);
    // Only 27000 and 6750 write 0x3101; any other value writes nothing to the sensor but is still
    // stored in iCMOSClk, which SetExp and SetFPSPerc then use.
    if (kHz == 27000)
        this->WriteCMOSReg8(0x3101, 0x30);
    else if (kHz == 6750)
        this->WriteCMOSReg8(0x3101, 0x32);
    this->iCMOSClk = kHz;
    return true;
}

template <typename Base> void CCameraZod178<Base>::SetBitMode(bool sixteen) {
    std::lock_guard lock(this->regLock());
    this->b16Bit = sixteen;
    // The 210 minimum line applies only to 8-bit high speed without sensor binning. Every other
    // case takes 73 under sensor binning or 419 otherwise, and SetFPSPerc raises its line length
    // to this value.
    if (this->bHighSpeed && !sixteen && !IsHardwareBin()) {
        this->m_minLine = 210;
        this->WriteCMOSReg8(0x300D, 0);
        this->WriteCamReg(10, 0);
        this->WriteCMOSReg8(0x3059, 0);
    } else {
        const bool hw = IsHardwareBin();
        this->m_minLine = hw ? 73 : 419;
        this->WriteCMOSReg8(0x300D, hw ? 9 : 2);
        this->WriteCMOSReg8(0x3059, 2);
        this->WriteCamReg(10, sixteen ? 0x11 : 1);
    }
    this->m_usb2Host = !this->bUSB3Host;
}

template <typename Base> bool CCameraZod178<Base>::Cam_SetResolution() {
    std::lock_guard lock(this->regLock());
    const int rows = sensorRows(), cols = sensorCols();
    const int bin = this->iBin;
    DbgPrint("Cam_SetResolution", "SetResolution! start pos x:%d y:%d iHeight:%d iWidth:%d \n",
             this->iStartX.load(), this->iStartY.load(), rows, cols);
    // 0x31A2 and 0x319E get the unbinned size (bin times image size), while writeOutputSize gets
    // the size after sensor binning. Example: bin 2 with sensor binning and a 1040-row image
    // writes 2080 (0x20, then 0x08) here and 1040 rows for output.
    const bool hw = IsHardwareBin();
    this->WriteCamReg(1, 1);
    this->WriteCMOSReg8(0x300E, hw ? 0x23 : 0);
    this->WriteCMOSReg8(0x3010, hw ? 1 : 0);
    this->WriteCamReg(2, 0);
    this->WriteCamReg(6, hw ? 0x0B : 0x0F);
    const int height = bin * this->iImgHeight, width = bin * this->iImgWidth;
    this->WriteCMOSReg8(0x31A2, static_cast<uint8_t>(height));
    this->WriteCMOSReg8(0x31A3, static_cast<uint8_t>(height >> 8));
    this->WriteCMOSReg8(0x319E, static_cast<uint8_t>(width));
    this->WriteCMOSReg8(0x319F, static_cast<uint8_t>(width >> 8));
    this->writeOutputSize(rows, cols);
    return true;
}

// Gain is clamped to 0–510. Above 30, 30 goes to 0x301B and the rest to the 16-bit pair
// 0x301F/0x3020, so 210 writes 30 and 180, while 25 writes 0 and 25. The writes sit between kHold
// set to 1 and back to 0.
template <typename Base> bool CCameraZod178<Base>::SetGain(int gain, bool autoGain) {
    this->bAutoGain = autoGain;
    gain = std::clamp(gain, 0, 510);
    this->iGain = gain;
    std::lock_guard lock(this->regLock());
    this->WriteCMOSReg8(kHold, 1);
    const int v = gain > 30 ? gain - 30 : gain;
    this->WriteCMOSReg8(0x301B, gain > 30 ? 30 : 0);
    this->WriteCMOSReg8(0x301F, static_cast<uint8_t>(v));
    this->WriteCMOSReg8(0x3020, static_cast<uint8_t>(v >> 8));
    this->WriteCMOSReg8(kHold, 0);
    return true;
}

template <typename Base> bool CCameraZod178<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    // High speed only matters on SetBitMode's 8-bit path without sensor binning, so under sensor
    // binning or 16-bit the flag is stored and nothing is sent.
    if (IsHardwareBin() || this->b16Bit)
        return true;
    return this->restartAround([&] {
        SetBitMode(false);
        SetCMOSClk();
        SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
        SetExp(this->lExpTimeUs, this->bAutoExp);
        this->SetBrightness(this->iBrightness);
        return true;
    });
}

template <typename Base> void CCameraZod178<Base>::calcMaxFps() {
    if (this->lExpTimeUs > 599999)
        return;
    const int rows = sensorRows(), cols = sensorCols(), frameTime = this->iFrameTimeUs;
    // Example: a stored frame time of 20000 us gives 50 fps, and a full 3096 × 2080 8-bit frame at
    // that rate gives about 322 MB/s. A zero frame time gives 0.
    const float fps = frameTime > 0 ? 1000000.0f / static_cast<float>(frameTime) : 0;
    this->fMaxFPS = fps;
    this->fDataRate =
        static_cast<float>(rows) * static_cast<float>(cols) * (this->b16Bit ? 2 : 1) * fps / 1000 / 1000;
    DbgPrint("CalcMaxFPS", "calc fps: clk:%d data:%2.1f fps:%2.1f framelen:%dms  pkg:%d \n",
             this->iCMOSClk.load(), static_cast<double>(this->fDataRate), static_cast<double>(fps),
             frameTime / 1000, static_cast<int>(this->usPkg));
}

template <typename Base> bool CCameraZod178<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    if (this->iCMOSClk < 6750)
        return false;
    std::lock_guard lock(this->regLock());
    const int n = this->takeBandwidthRequest(percent, autoBandwidth, this->bUSB3Host ? 60 : 80);
    const int rows = sensorRows(), cols = sensorCols(), bytes = this->b16Bit ? 2 : 1;
    const float budget = this->m_usb2Host ? this->m.usb2Budget : this->m.usb3Budget;
    // Example on USB3 at 60% with a full 8-bit frame: 385000 × 60 × 10 / 6439680 ≈ 35.9 fps. A
    // 27878 us frame over 2109 lines is 13.2 us per line, and 27000 × 13.2 / 1000 ≈ 356, which the
    // clamp raises to 419.
    const float fps = budget * static_cast<float>(this->iBandwidthPerc) * 10 / bytes / rows / cols;
    const int clock = this->iCMOSClk;
    int line =
        static_cast<int>(static_cast<float>(clock) * (1000000 / fps / static_cast<float>(rows + 29)) / 1000);
    line = std::min(std::max(line, this->m_minLine.load()), 0xFFFF);
    this->usPkg = static_cast<uint16_t>(line);
    this->WriteCamReg(1, 1);
    this->WriteCamReg(19, static_cast<uint8_t>(line));
    this->WriteCamReg(20, static_cast<uint8_t>(line >> 8));
    this->WriteCamReg(1, 0);
    DbgPrint("SetFPSPerc", "clk:%d fps:%2.2f size:%2.2f 1H:%dp value:%d pkg:%d \n", clock,
             static_cast<double>(fps),
             static_cast<double>(static_cast<float>(rows) * cols * bytes * fps / 1000 / 1000), 0, n, line);
    // A new line length changes the line time, so the exposure is recomputed first and the rate
    // estimate after it.
    SetExp(this->lExpTimeUs, this->bAutoExp);
    calcMaxFps();
    return true;
}

template <typename Base> bool CCameraZod178<Base>::SetExp(uint64_t e, bool autoExp) {
    std::lock_guard lock(this->regLock());
    const int rows = this->iBin * this->iImgHeight + (this->bHardwareBin ? 16 : 0);
    this->bAutoExp = autoExp;
    // The long-exposure choice uses the requested value before the 32–2000000000 us clamp, and
    // camera register 0 is rewritten only when the mode changes.
    const bool longExp = e >= 1000000;
    e = std::clamp<uint64_t>(e, 32, 2000000000);
    this->lExpTimeUs = e;
    if (longExp && !this->bLongExpMode) {
        this->WriteCamReg(0, 0xE1);
        this->bLongExpMode = true;
        DbgPrint("SetExp", "-----Enter long exp mode\n");
    } else if (!longExp && this->bLongExpMode) {
        DbgPrint("SetExp", "-----Exit long exp mode\n");
        this->WriteCamReg(0, 0x21);
        this->bLongExpMode = false;
    }
    // t is the line time in us. With usPkg 419 at 27000 kHz it is about 15.52 us, so a 2080-row
    // frame gives (2080 + 28) × 15.52 + c ≈ 32713 us.
    const float t = static_cast<float>(this->usPkg) * 1000 / static_cast<float>(this->iCMOSClk);
    const float c = this->b16Bit ? 0.28f : 0.36f;
    const int frameTime = static_cast<int>(static_cast<float>(rows + 28) * t + c);
    this->iFrameTimeUs = frameTime;
    uint64_t vmax, shs1;
    const uint64_t lines = static_cast<uint64_t>((static_cast<float>(e) - c) / t);
    // Exposures longer than a frame stretch VMAX to lines + 1 with SHS1 at 0: 100000 us gives 6443
    // lines and VMAX 6444. Shorter ones keep VMAX at rows + 29 and move SHS1: 10000 us gives 644
    // lines and SHS1 1465. Zero lines map to rows + 28.
    if (e > static_cast<uint64_t>(frameTime)) {
        shs1 = 0;
        vmax = lines + 1;
    } else {
        vmax = static_cast<uint64_t>(rows + 29);
        shs1 = lines == 0 ? static_cast<uint64_t>(rows + 28) : static_cast<uint64_t>(rows + 29) - lines;
    }
    // The 0xFFFFF cap bounds the longest exposures. iExpLines is VMAX − SHS1 − 1, which is 6443
    // and 643 in the examples above.
    vmax = std::min<uint64_t>(vmax, 0xFFFFF);
    this->iExpLines = static_cast<int>(static_cast<int64_t>(vmax) - static_cast<int64_t>(shs1) - 1);
    DbgPrint("SetExp", "VMAX:0x%x SSH1:0X%x %2.2fus 1f:%d mode:%d timeus:%d\n", static_cast<unsigned>(vmax),
             static_cast<unsigned>(shs1), static_cast<double>(t), frameTime,
             static_cast<int>(this->bLongExpMode), static_cast<int>(e));
    this->WriteCMOSReg8(kHold, 1);
    this->writeFrameLines(vmax);
    this->WriteCMOSReg8(0x3034, static_cast<uint8_t>(shs1));
    this->WriteCMOSReg8(0x3035, static_cast<uint8_t>(shs1 >> 8));
    this->WriteCMOSReg8(0x3036, static_cast<uint8_t>(shs1 >> 16));
    this->WriteCMOSReg8(0x3041, 0);
    this->WriteCMOSReg8(0x3042, 0);
    return this->WriteCMOSReg8(kHold, 0);
}

template <typename Base> void CCameraZod178<Base>::StartSensorStream() {
    std::lock_guard lock(this->regLock());
    this->WriteCMOSReg8(0x3000, 6);
    sleepMs(2);
    this->WriteCMOSReg8(0x3000, 0);
    sleepMs(10);
    this->WriteCamReg(0, this->bLongExpMode ? 0xE1 : 0x21);
}

template <typename Base> void CCameraZod178<Base>::StopSensorStream() {
    std::lock_guard lock(this->regLock());
    this->WriteCamReg(0, this->bLongExpMode ? 0xF1 : 0x31);
    this->WriteCMOSReg8(0x3000, 7);
}

// The template is defined only here, so both bases and the two constructor argument shapes used by
// the model classes are instantiated for other translation units to link against.
template class CCameraZod178<CCameraBase>;
template class CCameraZod178<CCameraCool>;
template CCameraZod178<CCameraBase>::CCameraZod178(const Gen2Model &);
template CCameraZod178<CCameraCool>::CCameraZod178(const Gen2Model &, bool);

CCameraS178MC::CCameraS178MC() : CCameraZod178<CCameraBase>(kZod178) {}
CCameraS178MC_C::CCameraS178MC_C() : CCameraZod178<CCameraCool>(kZod178Cool, false) {}
