/*
 * A template over a plain or cooled camera base, with every register address and constant taken
 * from a Gen2Model table. The constructor fills capabilities and defaults and loads stored
 * settings; InitCamera uploads the sensor table and start writes, then replays every control.
 * Clock, bandwidth and exposure form a chain: SetCMOSClk sets the clock and least line length,
 * SetFPSPerc turns bandwidth into the line length usPkg, and SetExp turns usPkg into VMAX and
 * SSH1. Geometry and mode changes run through restartAround so the working thread, which sizes its
 * reads once per run, starts again; work() checks marker words and GetImage converts frames.
 */
#include "SecondGeneration.h"

#include "ModelHelpers.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

using zwo::sleepMs;
using zwo::tickMs;

namespace {
// Exposure limits in microseconds: 32 us floor, 2000 s ceiling, and from 1 s on the camera runs in
// long-exposure mode.
constexpr int kExpMin = 32;
constexpr uint64_t kExpMax = 2000000000;
constexpr uint64_t kLongExpFrom = 1000000;
} // namespace

template <typename Base>
template <typename... BaseArgs>
CCameraGen2<Base>::CCameraGen2(const Gen2Model &model, BaseArgs... baseArgs)
    : Base(baseArgs...), m(model), m_minLine(model.initialMinLine) {
    // Fields set here hold for every model; the rest come from the model table, and m_minLine
    // holds the model's initial value until a SetCMOSClk call replaces it.
    DbgPrint(m.className, "CCAMERA::CCAMERA()\n");
    this->szModelName = m.modelName;
    this->szShortName = m.shortName;
    this->iVID = 0x03C3;
    this->iPID = m.productId;
    this->iMaxWidth = this->iImgWidth = m.maxWidth;
    this->iMaxHeight = this->iImgHeight = m.maxHeight;
    this->dPixelSizeUm = m.pixelUm;
    this->iBayerPattern = m.bayer;
    // Bin 2 is always offered; bins 3 and 4 only on models that list them.
    this->szSupportedBins[1] = 2;
    if (m.binsThreeAndFour) {
        this->szSupportedBins[2] = 3;
        this->szSupportedBins[3] = 4;
    }
    this->bColor = m.colour;
    this->bUSB3Camera = true;
    this->bST4 = true;
    this->bCanGain = this->bCanExposure = this->bCanGamma = this->bCanBrightness = this->bCanBandwidth = true;
    this->bCanAutoBandwidth = this->bCanTemperature = this->bCanHighSpeed = true;
    this->bCanWBR = this->bCanWBB = m.colour;
    this->bCanHardwareBin = m.offersHardwareBin;
    this->bFmtRaw8 = this->bFmtRaw16 = true;
    this->bFmtRGB24 = this->bFmtY8 = m.colour;
    this->iGainMin = 0;
    this->iGainMax = m.gainMax;
    this->iGainDefault = m.gainDefault;
    this->iExpMin = kExpMin;
    this->iExpMax = m.expMax;
    this->iExpDefault = 10000;
    this->iGammaMin = 1;
    this->iGammaMax = 100;
    this->iGammaDefault = 50;
    this->iWBMin = 1;
    this->iWBMax = 99;
    this->iWBRedDefault = m.wbRedDefault;
    this->iWBBlueDefault = m.wbBlueDefault;
    this->iBrightnessMin = 0;
    this->iBrightnessMax = m.brightnessMax;
    this->iBrightnessDefault = m.brightnessDefault;
    this->iBandwidthMin = 40;
    this->iBandwidthMax = 100;
    this->lExpTimeUs = 10000;
    this->iGain = m.gainDefault;
    this->iBrightness = m.brightnessDefault;
    this->iGamma = 50;
    this->iWBRed = m.wbRedDefault;
    this->iWBBlue = m.wbBlueDefault;
    this->iBandwidthPerc = 80;
    this->bAutoBandwidth = true;
    this->iUSB3BandwidthPerc = m.usb3BandwidthPerc;
    this->iCMOSClk = m.initialClock;
    this->usPkg = static_cast<uint16_t>(m.initialLine);
    this->iAutoGainMax = m.autoGainMax;
    // The auto-exposure limit takes the smaller of the current value and the model's cap.
    this->iAutoExpMaxSec = std::min(this->iAutoExpMaxSec.load(), m.autoExpCapSec);
    // A non-positive elecPerADU, or a negative first preset, keeps the base class's values.
    if (m.elecPerADU > 0)
        this->fElecPerADU = m.elecPerADU;
    if (m.presets[0] >= 0) {
        this->iOffsetPreset1 = m.presets[0];
        this->iOffsetPreset2 = m.presets[1];
        this->iGainPreset = m.presets[2];
        this->iOffsetPreset3 = m.presets[3];
    }
    if (m.patternAdjustMax > 0) { // before the settings are read: the stored value is limited to it
        this->bCanPatternAdjust = true;
        this->iPatternAdjustMin = 0;
        this->iPatternAdjustMax = m.patternAdjustMax;
    }
    // LoadSetting may replace the defaults above, so white balance is written after it with the
    // values it left.
    this->LoadSetting();
    SetWB(this->iWBRed, this->iWBBlue, this->bAutoWB);
    // Entries 32 to 35 of pBinPosAdjust (the bin-2 block of 16) become -4, 0, -4, 0.
    if (m.binTwoColumnShift) {
        for (int k = 0; k < 2; ++k) {
            this->pBinPosAdjust[2 * 16 + 2 * k] = -4;
            this->pBinPosAdjust[2 * 16 + 2 * k + 1] = 0;
        }
    }
}

template <typename Base> CCameraGen2<Base>::~CCameraGen2() {
    DbgPrint((std::string("~") + m.className).c_str(), "CCAMERA::~CCAMERA()\n");
    // CloseCamera runs here, so a destroyed camera leaves its device closed.
    this->CloseCamera();
}

// ---- Geometry helpers ----

template <typename Base> int CCameraGen2<Base>::sensorRows() const {
    // With hardware binning the sensor delivers binned rows, so the image height is the row count;
    // otherwise the full rows are read and binned later: height 540 at bin 2 reads 1080 rows.
    return this->bHardwareBin ? this->iImgHeight.load() : this->iImgHeight * this->iBin;
}
template <typename Base> int CCameraGen2<Base>::sensorCols() const {
    return this->bHardwareBin ? this->iImgWidth.load() : this->iImgWidth * this->iBin;
}
template <typename Base> int CCameraGen2<Base>::softwareBin() const {
    return this->bHardwareBin ? 1 : this->iBin.load();
}
// The bytes of one raw frame as the sensor sends it, e.g. 1920 x 1080 at 16 bits is 4,147,200.
template <typename Base> int CCameraGen2<Base>::frameBytes() const {
    return sensorCols() * sensorRows() * (this->b16Bit ? 2 : 1);
}
template <typename Base> bool CCameraGen2<Base>::IsHardwareBin() {
    return this->bHardwareBin && this->iBin > 1;
}

// Models that store frame time use the value SetExp saved. Others compute (height x bin + 18)
// lines of usPkg clocks at iCMOSClk kHz, using height x bin even with hardware binning: 1098 x 550
// x 1000 / 74250 is about 8133 us.
template <typename Base> int CCameraGen2<Base>::threadFrameTimeUs() const {
    if (m.storesFrameTime)
        return this->iFrameTimeUs;
    const double clock = this->iCMOSClk;
    return static_cast<int>((this->iImgHeight * this->iBin + 18) * static_cast<double>(this->usPkg) * 1000 /
                            clock);
}

// ---- Start-up ----

template <typename Base> bool CCameraGen2<Base>::uploadTable() {
    // Entries whose register is kSensorPause are delays of `value` ms, not writes; every other
    // value is cut to 8 bits.
    const zwo::SensorReg *table = m.tableFile ? m_table.data() : m.builtInTable;
    const size_t entries = m.tableFile ? m_table.size() : static_cast<size_t>(m.builtInEntries);
    for (size_t i = 0; i < entries; ++i) {
        if (table[i].reg == zwo::kSensorPause)
            sleepMs(table[i].value);
        else
            this->WriteCMOSReg8(table[i].reg, static_cast<uint8_t>(table[i].value));
    }
    return true;
}

template <typename Base> bool CCameraGen2<Base>::initCommon() {
    // A camera not open, or a table file that fails to load, ends start-up with nothing sent; the
    // load error is kept for the caller.
    if (!this->isOpen())
        return false;
    // The maker's table is read before anything reaches the camera.
    if (m.tableFile) {
        std::string error;
        if (!zwo::loadSensorTable(*m.tableFile, m_table, error)) {
            this->setLastError(error);
            return false;
        }
    }
    // StartCapture runs the thread through this pointer, which reaches work().
    this->pWorkingFunc = &CCameraGen2::WorkingFunc;
    this->InitBuffers();
    this->SetHPCStates(true);
    uint8_t version = 0, digits[4];
    this->GetCamVersion(version, digits);
    // The lock is held over the whole upload so no other register write lands between table
    // entries.
    std::lock_guard lock(this->regLock());
    uploadTable();
    return true;
}

template <typename Base> void CCameraGen2<Base>::startCooler() {
    // The cooler steps exist only for a cooled base: the auto temperature thread starts, power is
    // zeroed and the PID aims at the stored target.
    if constexpr (std::is_base_of_v<CCameraCool, Base>) {
        this->StartAutoTempThr();
        this->SetPowerPerc(0);
        this->PID_init(false, static_cast<float>(this->iTargetTemp));
    }
}

template <typename Base> bool CCameraGen2<Base>::InitCamera() {
    if (!initCommon())
        return false;
    {
        std::lock_guard lock(this->regLock());
        // A model's own start writes replace the default sequence entirely.
        if (!m.startWrites.empty()) {
            for (const zwo::SensorReg &w : m.startWrites)
                this->WriteCMOSReg8(w.reg, static_cast<uint8_t>(w.value));
        } else {
            this->WriteCMOSReg8(0x305C, 0x20);
            this->WriteCMOSReg8(0x305D, 0);
            this->WriteCMOSReg8(0x305E, 0x20);
            this->WriteCMOSReg8(0x305F, 0);
            this->WriteCMOSReg8(m.regBitMode, m.bitModeNormal);
            this->WriteCMOSReg8(0x3005, 1);
            this->WriteCMOSReg8(m.regInitEight, 8);
            this->WriteCMOSReg8(0x3007, 0x40);
        }
        // 0x3002 is set to 1 and the model's regInitLow cleared, in that order, inside the same
        // lock.
        finishSensorStart(0x3002, m.regInitLow);
    }
    finishStartUp();
    return true;
}

template <typename Base> void CCameraGen2<Base>::finishStartUp() {
    // The clock is chosen before gain and exposure: SetGain reads back the clock select register
    // to change its gain bit, and SetExp needs iCMOSClk for the line time. usPkg is still the
    // model's initial line length here.
    startCooler();
    this->SetGamma(this->iGamma);
    SetWB(this->iWBRed, this->iWBBlue, this->bAutoWB);
    SetBrightness(this->iBrightness);
    if (this->bAutoBandwidth)
        this->iBandwidthPerc = this->bUSB3Host ? m.autoBandwidthUsb3 : 80;
    SetCMOSClk();
    SetGain(this->iGain, this->bAutoGain);
    SetExp(this->lExpTimeUs, this->bAutoExp);
}

// ---- Geometry ----

template <typename Base> bool CCameraGen2<Base>::restartAround(const std::function<bool()> &change) {
    // Without a running capture the change is applied directly; with one, the run restarts in the
    // mode it had, a single exposure as a single exposure.
    if (!this->bWorking)
        return change();
    const bool single = this->bSnap;
    // A poller must not read the stopped run as a failed exposure: the exposure goes on.
    if (single)
        this->iExpStatus = EXP_IDLE;
    this->StopCapture();
    // The last frames of the old geometry must not reach a reader of the new one.
    if (this->pFrameBuf)
        this->pFrameBuf->ResetBuf();
    const bool result = change();
    this->StartCapture(single);
    return result;
}

// Alignment example: software bin 2 with width 300 reads 600 sensor columns, a multiple of 8, and
// passes; with sensor binning the width itself must divide by 8, so 300 is refused.
template <typename Base>
bool CCameraGen2<Base>::acceptsRegion(int width, int height, int bin, int code, bool hardwareBin) const {
    // Only a bin the model lists and a positive size: a negative bin times a negative size, or a size
    // whose product overflows, would otherwise pass the sensor-size test.
    const unsigned char *bins = this->szSupportedBins;
    // All 16 entries of szSupportedBins are searched for the bin.
    if (bin < 1 || std::find(bins, bins + 16, bin) == bins + 16 || width <= 0 || height <= 0 || code < 0 ||
        code > 4)
        return false;
    // The products are taken in 64 bits so a large width cannot wrap to a small one.
    if (static_cast<int64_t>(width) * bin > this->iMaxWidth ||
        static_cast<int64_t>(height) * bin > this->iMaxHeight)
        return false;
    // Alignment is judged with the bin and flag the frame will have.
    const bool hw = binsOnSensor(bin, hardwareBin);
    return hw ? (width % 8 == 0 && height % 2 == 0) : ((width * bin) % 8 == 0 && (height * bin) % 2 == 0);
}

template <typename Base>
bool CCameraGen2<Base>::applyResolution(int width, int height, int bin, int code, bool hardwareBin) {
    // Nothing is stored or written unless the region passes.
    if (!acceptsRegion(width, height, bin, code, hardwareBin))
        return false;
    std::lock_guard lock(this->regLock());
    this->bHardwareBin = hardwareBin;
    this->iImgWidth = width;
    this->iImgHeight = height;
    this->iImgType = code;
    this->iBin = bin;
    // The window is centred: max width 1936, width 960 at bin 2 gives x = 8, which SetStartPos
    // keeps as a multiple of 4.
    SetStartPos((this->iMaxWidth - width * bin) / 2, (this->iMaxHeight - height * bin) / 2);
    // Codes 3 and 4 are the 16-bit formats; the rest use 8 bits.
    SetBitMode(code == 3 || code == 4);
    Cam_SetResolution();
    if (m.resolutionSetsClock)
        SetCMOSClk();
    // SetFPSPerc recomputes usPkg for the new row count and runs SetExp itself; SetExp is run
    // again after it.
    SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    SetExp(this->lExpTimeUs, this->bAutoExp);
    if (m.resolutionSetsGain)
        SetGain(this->iGain, this->bAutoGain);
    return true;
}

template <typename Base> bool CCameraGen2<Base>::SetResolution(int width, int height, int bin, int code) {
    const bool hw = this->bHardwareBin;
    const bool changed =
        width != this->iImgWidth || height != this->iImgHeight || bin != this->iBin || code != this->iImgType;
    // An unchanged region is still written again, without stopping capture.
    if (!changed)
        return applyResolution(width, height, bin, code, hw);
    // A refused region leaves a running capture alone.
    if (!acceptsRegion(width, height, bin, code, hw))
        return false;
    return restartAround([&] { return applyResolution(width, height, bin, code, hw); });
}

template <typename Base> bool CCameraGen2<Base>::Cam_SetResolution() {
    DbgPrint("Cam_SetResolution", "SetResolution!\n");
    std::lock_guard lock(this->regLock());
    // Only bin 2 with hardware binning switches the sensor's binning values; every other case
    // writes the unbinned ones.
    const bool hw2 = this->bHardwareBin && this->iBin == 2;
    const int bin = this->iBin;
    const int rows = sensorRows(), cols = sensorCols();
    // Camera register 1 is set to 1 here and cleared at the end of writeOutputSize, so every size
    // write falls between the two.
    this->WriteCamReg(1, 1);
    this->WriteCMOSReg8(0x3006, hw2 ? 0x22 : 0);
    this->WriteCamReg(2, hw2 ? m.camReg2HwBin : m.camReg2);
    this->WriteCamReg(6, hw2 ? m.camReg6HwBin : m.camReg6);
    // The sensor window is always image size times bin; the output size written afterwards is the
    // row and column count actually sent.
    this->WriteCMOSReg8(m.regWidth, static_cast<uint8_t>(this->iImgWidth * bin));
    this->WriteCMOSReg8(m.regWidth + 1, static_cast<uint8_t>((this->iImgWidth * bin) >> 8));
    this->WriteCMOSReg8(m.regHeight, static_cast<uint8_t>(this->iImgHeight * bin));
    this->WriteCMOSReg8(m.regHeight + 1, static_cast<uint8_t>((this->iImgHeight * bin) >> 8));
    writeOutputSize(rows, cols);
    return true;
}

template <typename Base> void CCameraGen2<Base>::writeOutputSize(int rows, int cols) {
    this->WriteCamReg(8, static_cast<uint8_t>(rows));
    this->WriteCamReg(9, static_cast<uint8_t>(rows >> 8));
    this->WriteCamReg(4, static_cast<uint8_t>(cols));
    this->WriteCamReg(5, static_cast<uint8_t>(cols >> 8));
    this->WriteCamReg(1, 0);
}

template <typename Base> void CCameraGen2<Base>::SetBitMode(bool sixteen) {
    std::lock_guard lock(this->regLock());
    this->b16Bit = sixteen;
    const bool hw2 = this->bHardwareBin && this->iBin == 2;
    // The high-speed output is used only for 8-bit frames without bin-2 hardware binning.
    if (!this->bHighSpeed || sixteen || hw2) {
        this->WriteCMOSReg8(m.regBitMode, m.bitModeNormal);
        this->WriteCMOSReg8(0x3005, hw2 ? 0 : 1);
        this->WriteCamReg(10, sixteen ? 0x11 : 1);
        if (m.extraBitModeRegs) {
            this->WriteCMOSReg8(0x3129, 0);
            this->WriteCMOSReg8(0x317C, 0);
            this->WriteCMOSReg8(0x31EC, 0x0E);
        }
    } else {
        this->WriteCMOSReg8(m.regBitMode, m.bitModeHighSpeed);
        this->WriteCMOSReg8(0x3005, 0);
        this->WriteCamReg(10, 0);
        if (m.extraBitModeRegs) {
            this->WriteCMOSReg8(0x3129, 0x1D);
            this->WriteCMOSReg8(0x317C, 0x12);
        }
    }
    // The host type recorded here picks the bandwidth budget in SetFPSPerc, so a host change shows
    // there after the next SetBitMode.
    m_usb2Host = !this->bUSB3Host;
}

template <typename Base> bool CCameraGen2<Base>::SetCMOSClk() {
    if (!this->isOpen())
        return false;
    // Bin-2 hardware binning takes the binning clock first; otherwise 16-bit or normal mode take
    // the normal clock and only 8-bit high speed takes the high-speed one.
    const Gen2Clock &c = this->bHardwareBin && this->iBin == 2 ? m.clockHwBin
                         : !this->bHighSpeed || this->b16Bit   ? m.clockNormal
                                                               : m.clockHighSpeed;
    DbgPrint("SetCMOSClk", "set clk %d M!\n", c.kHz / 1000);
    std::lock_guard lock(this->regLock());
    // Gains above 60 need the high-gain variant of the clock select value.
    this->WriteCMOSReg8(0x3009, this->iGain > 60 ? c.selectHighGain : c.select);
    this->iCMOSClk = c.kHz;
    m_minLine = c.minLine;
    return true;
}

template <typename Base> bool CCameraGen2<Base>::SetCMOSClk(int kHz) {
    if (!this->isOpen())
        return false;
    DbgPrint("SetCMOSClk", "set clk %d M!\n", kHz / 1000);
    const bool highGain = this->iGain > 60;
    // An unknown clock takes the model's other select value, with bit 0x10 as its high-gain
    // variant, and the normal clock's least line; the binning clock matches only while bin-2
    // hardware binning is on.
    Gen2Clock c{kHz, m.otherClockSelect, static_cast<uint8_t>(m.otherClockSelect | 0x10),
                m.clockNormal.minLine};
    if (kHz == m.clockHighSpeed.kHz)
        c = m.clockHighSpeed;
    else if (kHz == m.clockNormal.kHz)
        c = m.clockNormal;
    else if (kHz == m.clockHwBin.kHz && this->bHardwareBin && this->iBin == 2)
        c = m.clockHwBin;
    std::lock_guard lock(this->regLock());
    this->WriteCMOSReg8(0x3009, highGain ? c.selectHighGain : c.select);
    this->iCMOSClk = kHz;
    m_minLine = c.minLine;
    return true;
}

template <typename Base> bool CCameraGen2<Base>::SetStartPos(int x, int y) {
    // x is rounded down to a multiple of 4 and y to a multiple of 2: (10, 5) becomes (8, 4).
    x = x < 0 ? 0 : x / 4 * 4;
    y = y < 0 ? 0 : y / 2 * 2;
    const int rows = this->iImgHeight * this->iBin, cols = this->iImgWidth * this->iBin;
    // Compared in 64 bits: a position near the top of the range must not wrap round onto the sensor.
    if (static_cast<int64_t>(y) + rows > this->iMaxHeight)
        y = this->iMaxHeight - rows;
    if (static_cast<int64_t>(x) + cols > this->iMaxWidth)
        x = this->iMaxWidth - cols;
    this->iStartX = x;
    this->iStartY = y;
    // The dark frame and hot-pixel table follow the new position before the sensor does.
    if (this->bCutDark)
        this->AdjustDarkBuff();
    if (this->bHPC)
        this->AdjustHPCTable();
    std::lock_guard lock(this->regLock());
    // regHold is set around the four position bytes, cleared once they are all written.
    this->WriteCMOSReg8(m.regHold, 1);
    this->WriteCMOSReg8(m.regStartX, static_cast<uint8_t>(x));
    this->WriteCMOSReg8(m.regStartX + 1, static_cast<uint8_t>(x >> 8));
    this->WriteCMOSReg8(m.regStartY, static_cast<uint8_t>(y));
    this->WriteCMOSReg8(m.regStartY + 1, static_cast<uint8_t>(y >> 8));
    this->WriteCMOSReg8(m.regHold, 0);
    return true;
}

// ---- Controls ----

template <typename Base> bool CCameraGen2<Base>::SetGain(int gain, bool autoGain) {
    // Gain is clamped to 0..gainMax before it is stored.
    gain = std::clamp(gain, 0, m.gainMax);
    this->iGain = gain;
    this->bAutoGain = autoGain;
    std::lock_guard lock(this->regLock());
    if (m.gain == Gen2GainForm::ThirdsOnly) {
        // This form has a single register in steps of three and no hold: gain 90 writes 30.
        this->WriteCMOSReg8(m.regGain, static_cast<uint8_t>(gain / 3));
        return true;
    }
    this->WriteCMOSReg8(m.regHold, 1);
    if (m.gain != Gen2GainForm::Plain16) {
        uint8_t select = 0;
        this->ReadCMOSReg8(0x3009, select);
        // Above 60 the range bit 0x10 is set and only the rest is written: gain 100 sets the bit
        // and writes 40, or 13 in steps of three.
        if (gain <= 60) {
            select &= 0x0F;
        } else {
            select |= 0x10;
            gain -= 60;
        }
        this->WriteCMOSReg8(0x3009, select);
    }
    if (m.gain == Gen2GainForm::ThirdsWithRangeBit) {
        this->WriteCMOSReg8(0x3014, static_cast<uint8_t>(gain / 3));
    } else {
        // Otherwise the gain goes as a 16-bit value, low byte first.
        this->WriteCMOSReg8(m.regGain, static_cast<uint8_t>(gain & 0xFF));
        this->WriteCMOSReg8(m.regGain + 1, static_cast<uint8_t>(gain >> 8));
    }
    this->WriteCMOSReg8(m.regHold, 0);
    return true;
}

template <typename Base> bool CCameraGen2<Base>::SetBrightness(int offset) {
    this->iBrightness = offset;
    std::lock_guard lock(this->regLock());
    // The high byte goes first; the low byte's write decides the result.
    this->WriteCMOSReg8(m.regBrightness + 1, static_cast<uint8_t>(offset >> 8));
    return this->WriteCMOSReg8(m.regBrightness, static_cast<uint8_t>(offset & 0xFF));
}

template <typename Base> void CCameraGen2<Base>::SetWB(int red, int blue, bool autoWB) {
    writeWB(red, blue, autoWB, true);
}

template <typename Base> void CCameraGen2<Base>::writeWB(int red, int blue, bool autoWB, bool latched) {
    // A mono model ignores the call without changing the stored flags or values.
    if (!m.colour)
        return;
    this->bAutoWB = autoWB;
    red = std::clamp(red, 1, 99);
    blue = std::clamp(blue, 1, 99);
    this->iWBRed = red;
    this->iWBBlue = blue;
    std::lock_guard lock(this->regLock());
    if (latched)
        this->WriteCamReg(1, 1);
    // Values 1..99 become a scale of 256: 50 writes 128, the same value finishSensorStart gives
    // each of registers 12 to 15.
    this->WriteCamReg(12, static_cast<uint16_t>(red * 256 / 100));
    this->WriteCamReg(15, static_cast<uint16_t>(blue * 256 / 100));
    if (latched)
        this->WriteCamReg(1, 0);
}

template <typename Base> bool CCameraGen2<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    // Clocks below the model's minimum refuse the change and leave usPkg as it is.
    if (this->iCMOSClk < m.minClock)
        return false;
    std::lock_guard lock(this->regLock());
    // In the code shown, n is only logged.
    const int n =
        this->takeBandwidthRequest(percent, autoBandwidth, this->bUSB3Host ? m.autoBandwidthUsb3 : 80);
    const int rows = sensorRows(), cols = sensorCols();
    const float budget = m_usb2Host ? m.usb2Budget : m.usb3Budget;
    // Frame rate the budget allows: 100 percent, a budget of 10000, 8 bits and 1000 x 1000 pixels
    // give 100 x 10000 x 10 / 1e6 = 10 fps.
    const float fps =
        static_cast<float>(this->iBandwidthPerc) * budget * 10 / (this->b16Bit ? 2 : 1) / rows / cols;
    const int clock = this->iCMOSClk;
    const int lines = rows + m.frameRowsExtra + 1;
    // Clocks per line for that rate: 74250 kHz, 10 fps and 1018 lines give about 7293, with the
    // division by 1000 turning kHz into clocks per microsecond.
    float line = static_cast<float>(clock) * (1000000.0f / fps / static_cast<float>(lines)) / 1000;
    unsigned hmax = static_cast<unsigned>(line);
    // The line length never drops below the clock's least line and is capped at 16 bits, so a
    // budget faster than the sensor gives its least line.
    hmax = std::max<unsigned>(hmax, static_cast<unsigned>(m_minLine.load()));
    hmax = std::min<unsigned>(hmax, 0xFFFF);
    this->usPkg = static_cast<uint16_t>(hmax);
    this->WriteCamReg(1, 1);
    this->WriteCamReg(19, static_cast<uint8_t>(hmax));
    this->WriteCamReg(20, static_cast<uint8_t>(hmax >> 8));
    this->WriteCamReg(1, 0);
    // The rate logged is the one the clamped line length really gives: 74250 x 1000 / (7293 x
    // 1018) is about 10 fps.
    const double rate = static_cast<double>(clock) * 1000 / (static_cast<double>(hmax) * lines);
    DbgPrint("SetFPSPerc", "clk:%d fps:%2.2f size:%2.2f 1H:%dp value:%d pkg:%d \n", clock, rate,
             cols * rows * (this->b16Bit ? 2 : 1) * rate / 1000000, 0, n, hmax);
    // A new line length changes how many lines an exposure takes, so the exposure registers are
    // recomputed before the frame rate.
    SetExp(this->lExpTimeUs, this->bAutoExp);
    CalcMaxFPS();
    return true;
}

template <typename Base> void CCameraGen2<Base>::CalcMaxFPS() {
    // From calcFpsBelowUs on the previous frame rate and data rate stay as they were.
    if (this->lExpTimeUs >= static_cast<uint64_t>(m.calcFpsBelowUs))
        return;
    const int rows = sensorRows(), cols = sensorCols();
    double rate;
    if (m.storesFrameTime)
        rate = this->iFrameTimeUs > 0 ? 1e6 / this->iFrameTimeUs : 0;
    else
        rate = static_cast<double>(this->iCMOSClk) * 1000 /
               ((rows + m.frameRowsExtra + 1) * static_cast<double>(this->usPkg));
    this->fMaxFPS = static_cast<float>(rate);
    // The data rate counts pixels, not bytes: 1920 x 1080 at 30 fps is about 62.2 million a
    // second.
    this->fDataRate = static_cast<float>(rows * static_cast<double>(cols) * rate / 1000 / 1000);
    DbgPrint("CalcMaxFPS", "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n", this->iCMOSClk.load(),
             static_cast<double>(this->fDataRate), rate, static_cast<int>(this->usPkg));
}

template <typename Base> void CCameraGen2<Base>::setLongExpFlag(bool on) {
    // Models without this flag write nothing to register 25.
    if (!m.longExpFlagReg25)
        return;
    // On a cooled camera register 25 also holds the fan and heater bits: only bit 0 changes.
    if constexpr (std::is_base_of_v<CCameraCool, Base>)
        this->ModifyReg25(0, on);
    else
        this->WriteCamReg(25, on ? 1 : 0);
}

template <typename Base> void CCameraGen2<Base>::enterLongExp() {
    // Entering twice writes nothing more; leaving writes the flag first and then restores the
    // clock that long exposures replaced.
    if (this->bLongExpMode)
        return;
    this->WriteCamReg(0, 0xE1);
    this->bLongExpMode = true;
    setLongExpFlag(true);
    DbgPrint("SetExp", "-----Enter long exp mode\n");
}

template <typename Base> void CCameraGen2<Base>::leaveLongExp() {
    if (!this->bLongExpMode)
        return;
    DbgPrint("SetExp", "-----Exit long exp mode\n");
    setLongExpFlag(false);
    this->WriteCamReg(0, 0x21);
    SetCMOSClk();
    this->bLongExpMode = false;
}

template <typename Base> bool CCameraGen2<Base>::SetExp(uint64_t exposure, bool autoExp) {
    std::lock_guard lock(this->regLock());
    this->bAutoExp = autoExp;
    // Up to 31 us becomes 32; up to 2000 s the mode follows the 1 s threshold; anything longer is
    // cut to 2000 s in long-exposure mode.
    if (exposure <= 31) {
        exposure = kExpMin;
        leaveLongExp();
    } else if (exposure <= kExpMax) {
        if (exposure < kLongExpFrom)
            leaveLongExp();
        else
            enterLongExp();
    } else {
        exposure = kExpMax;
        enterLongExp();
    }
    this->lExpTimeUs = exposure;
    const int rows = sensorRows();
    // Line time in us is usPkg clocks at kHz: 600 clocks at 80000 kHz give 7.5 us, and 1080 rows
    // plus 18 give a frame of 8235 us.
    const float lineTime = static_cast<float>(this->usPkg) * 1000 / static_cast<float>(this->iCMOSClk);
    const int extra = m.frameRowsExtra;
    const int frameTime = static_cast<int>(static_cast<float>(rows + extra) * lineTime);
    if (m.storesFrameTime)
        this->iFrameTimeUs = frameTime;
    uint64_t vmax;
    int64_t shs1;
    // An exposure longer than the frame stretches VMAX: 100000 us at 7.5 us is 13333 lines, so
    // VMAX is 13334 and SSH1 the model's fixed value.
    if (static_cast<uint64_t>(frameTime) < exposure) {
        vmax = static_cast<uint64_t>(static_cast<float>(exposure) / lineTime) + 1;
        shs1 = m.shs1BeyondFrame;
    } else {
        // A shorter one starts later in a frame of fixed length: 1000 us is 133 lines, so SSH1 =
        // 1098 - 133 = 965 and VMAX = 1099, with SSH1 clamped between the model's minimum and the
        // frame's last line.
        const int64_t lines = static_cast<int64_t>(static_cast<float>(exposure) / lineTime);
        shs1 = std::clamp<int64_t>(rows + extra - lines, m.minShs1, rows + extra - 1);
        vmax = static_cast<uint64_t>(rows + extra + 1);
    }
    vmax = std::min<uint64_t>(vmax, 0xFFFFFF);
    // VMAX is capped at 24 bits; the exposure in lines is then 1099 - 965 - 2 = 132.
    this->iExpLines = static_cast<int>(static_cast<int64_t>(vmax) - shs1 - 2);
    DbgPrint("SetExp", "VMAX:0x%x SSH1:0X%x %2.2fus 1f:%d mode:%d timeus:%d\n", static_cast<unsigned>(vmax),
             static_cast<unsigned>(shs1), static_cast<double>(lineTime), frameTime,
             static_cast<int>(this->bLongExpMode), static_cast<int>(exposure));
    // 0x3001 is held at 1 while VMAX and the three SSH1 bytes are written, so the sensor takes
    // them together.
    this->WriteCMOSReg8(0x3001, 1);
    this->writeFrameLines(vmax);
    this->WriteCMOSReg8(0x3020, static_cast<uint8_t>(shs1));
    this->WriteCMOSReg8(0x3021, static_cast<uint8_t>(shs1 >> 8));
    this->WriteCMOSReg8(0x3022, static_cast<uint8_t>(shs1 >> 16));
    return this->WriteCMOSReg8(0x3001, 0);
}

template <typename Base> bool CCameraGen2<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    // With bin-2 hardware binning only the flag is stored; its frame is the same whichever output
    // mode is chosen.
    if (this->bHardwareBin && this->iBin == 2)
        return true;
    // The output mode decides the frame the working thread reads.
    return restartAround([&] {
        SetBitMode(this->b16Bit);
        SetCMOSClk();
        SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
        SetExp(this->lExpTimeUs, this->bAutoExp);
        SetBrightness(this->iBrightness);
        return true;
    });
}

template <typename Base> bool CCameraGen2<Base>::SetHardwareBin(bool on) {
    const bool previous = this->bHardwareBin;
    const int bin = this->iBin;
    // The sensor cannot bin at this factor, so the flag alone changes and capture keeps running.
    if (!binsOnSensor(bin, true)) { // a bin the sensor does not bin: only the flag changes
        this->bHardwareBin = on;
        return true;
    }
    if (on == previous)
        return true;
    // The start is saved because applyResolution centres the window and it is put back afterwards.
    const int x = this->iStartX, y = this->iStartY;
    return restartAround([&] {
        if (!applyResolution(this->iImgWidth, this->iImgHeight, bin, this->iImgType, on)) {
            // applyResolution checks the region before storing anything, so a refusal leaves only
            // the flag to restore.
            this->bHardwareBin = previous; // the frame stays as it was
            return false;
        }
        SetStartPos(x, y);
        return true;
    });
}

template <typename Base> float CCameraGen2<Base>::GetSensorTemp() {
    unsigned char b[2] = {0, 0};
    // Vendor request 0xB3 returns a 12-bit two's-complement value at 0.0625 degrees a step: raw
    // 400 is 25.0, raw 4000 is -6.0; a zero reading keeps the last temperature.
    if (this->VendorRequest(0xB3, 0, 0, true, b, 2)) {
        const int raw = (b[0] >> 4) | (b[1] << 4);
        if (raw != 0)
            this->fSensorTemp = raw < 2048 ? raw * 0.0625f : (4096 - raw) * -0.0625f;
    }
    return this->fSensorTemp;
}

// ---- Frames ----

template <typename Base> void CCameraGen2<Base>::StartSensorStream() {
    std::lock_guard lock(this->regLock());
    // Starting writes 0x3000 first, pauses, then camera register 0; stopping reverses that order.
    this->WriteCMOSReg8(0x3000, 0);
    sleepMs(m.streamPauseMs);
    this->WriteCamReg(0, streamValue());
}

template <typename Base> void CCameraGen2<Base>::StopSensorStream() {
    std::lock_guard lock(this->regLock());
    this->WriteCamReg(0, standbyValue());
    this->WriteCMOSReg8(0x3000, 1);
}

template <typename Base> void CCameraGen2<Base>::WorkingFunc(CCameraBase *camera) {
    // A static entry point for pWorkingFunc that forwards to this camera's work().
    static_cast<CCameraGen2 *>(camera)->work();
}

template <typename Base> void CCameraGen2<Base>::finishSensorStart(uint16_t setReg, uint16_t clearReg) {
    // Register 12 to 15 writes, 128 each, fall between the set and clear of camera register 1.
    this->WriteCamReg(0, 0);
    sleepMs(20);
    this->SendVendorCmd(0xAF);
    this->WriteCMOSReg8(setReg, 1);
    this->WriteCMOSReg8(clearReg, 0);
    this->WriteCamReg(0, 0x30);
    this->WriteCamReg(10, 1);
    this->WriteCamReg(1, 1);
    for (uint16_t r = 12; r <= 15; ++r)
        this->WriteCamReg(r, 128);
    this->WriteCamReg(1, 0);
}

template <typename Base> void CCameraGen2<Base>::restartReadout() {
    // Run after four empty reads in a row: the device is reset and the stream stopped and started
    // again.
    this->ResetDevice();
    sleepMs(100);
    StopSensorStream();
    this->SendVendorCmd(0xAA);
    sleepMs(10);
    this->SendVendorCmd(0xA9);
    StartSensorStream();
}

template <typename Base> void CCameraGen2<Base>::beginRun(bool single) {
    this->iDroppedFrames = 0;
    this->pFrameBuf->ResetBuf();
    // Only continuous capture starts the auto-control thread, with a 100 ms limit.
    if (!single) {
        this->iAutoCtrlMaxUs = 100000;
        this->startAutoControlThr();
    }
    // The stream is stopped: what a frame too long or stray bytes left on the endpoint must not
    // start this run's first frame.
    this->ClearFrameEndpoint(0x81);
    this->SendVendorCmd(0xA9);
    StartSensorStream();
    this->ClearHalt(0x81);
}

template <typename Base> bool CCameraGen2<Base>::passEnds(bool single, int fails, uint64_t exposure) const {
    return zwo::runEnds(*this, single, fails, exposure);
}

template <typename Base>
int CCameraGen2<Base>::longExposureRead(unsigned char *buffer, int bytes, uint64_t exposure) {
    // Models with the guard hold 0x305C at 0x10 during the exposure and return it to 0x20 after;
    // camera register 11 stays at 1 for the whole wait.
    DbgPrint("WorkingFunc", "Begin long exp %d\n", static_cast<int>(exposure / 1000));
    if (m.longExpGuard)
        this->WriteCMOSReg8(0x305C, 0x10);
    this->WriteCamReg(11, 1);
    DbgPrint("WorkingFunc", "wait:%ld\n", 1000L);
    if (exposure < 1001000) {
        sleepMs(static_cast<double>(exposure / 1000));
    } else {
        // A 5 s exposure is 25 steps of 200 ms, left early when capture stops or the exposure is
        // changed.
        for (uint64_t step = 0; step < exposure / 200000; ++step) {
            if (!this->bWorking || this->lExpTimeUs != exposure)
                break;
            sleepMs(200);
        }
    }
    if (m.longExpGuard)
        this->WriteCMOSReg8(0x305C, 0x20);
    this->WriteCamReg(11, 0);
    int received = 0;
    // The frame is read with a 2 s timeout; whatever arrived is returned even after a transfer
    // error.
    int r = this->BulkRead(0x81, buffer, bytes, &received, 2000);
    if (r != 0)
        DbgPrint("WorkingFunc", "transfer error:%d\n", r);
    DbgPrint("WorkingFunc", "Long exp:Get one Frame %d\n", static_cast<int>(exposure / 1000));
    return received;
}

template <typename Base> void CCameraGen2<Base>::work() {
    if (stopsStreamFirst()) {
        this->SendVendorCmd(0xAA);
        StopSensorStream();
    }
    DbgPrint("WorkingFunc", "working thread begin!\n");
    // The frame size is fixed for the whole run, so geometry changes must restart the thread.
    const int bytes = frameBytes();
    const bool single = this->bSnap;
    beginRun(single);
    // Transfers are rounded up: 4,147,200 bytes in chunks of 1,048,576 take 4.
    const int transfers = (bytes + m.chunkBytes - 1) / m.chunkBytes;
    unsigned char *xferTarget = nullptr;
    int fails = 0, empties = 0;
    // Both times start at thread start; badFrameSteps moves them.
    uint64_t lastBadBurst = tickMs(), autoBandwidthStart = lastBadBurst;
    while (true) {
        // The exposure is read anew each pass, so a change made between frames applies to the
        // next.
        const uint64_t exposure = this->lExpTimeUs;
        if (passEnds(single, fails, exposure))
            break;
        const int frameTime = threadFrameTimeUs();
        unsigned char *buffer = this->RecvBuffer();
        int received = 0;
        unsigned waitMs = 0;
        if (!this->bLongExpMode) {
            // A short exposure waits twice the frame time in ms plus 50 (8133 us gives 66 ms); a
            // longer one waits its own length plus 1 s, or 2 s from 1 s on.
            waitMs = exposure < static_cast<uint64_t>(frameTime)
                         ? static_cast<unsigned>(frameTime / 500 + 50)
                         : static_cast<unsigned>(exposure / 1000 + (exposure < 1000000 ? 1000 : 2000));
            if (m.asyncRead && (!single || m.asyncSingle)) {
                // The transfer set is rebuilt only when the receive buffer differs from the last
                // one it was built for.
                if (xferTarget != buffer) { // the set writes where the next frame is due
                    this->initAsyncXfer(bytes, transfers, m.chunkBytes, 0x81, buffer);
                    xferTarget = buffer;
                }
                // Each chunk may take its share of the frame time plus 100 ms.
                this->startAsyncXfer(waitMs, static_cast<unsigned>(frameTime / 1000 / transfers + 100),
                                     &received, this->bWorking);
            } else {
                // A blocking read gets the wait plus one more second.
                int r = this->BulkRead(0x81, buffer, bytes, &received, waitMs + 1000);
                if (r != 0)
                    DbgPrint("WorkingFunc", "transfer error:%d\n", r);
            }
        } else {
            received = longExposureRead(buffer, bytes, exposure);
        }
        if (!this->bAutoBandwidth)
            m_lastAutoBandwidth = false;
        bool bad = false;
        if (received >= bytes) {
            // Done ends the run, Next goes to the next frame, and a bad frame falls through to the
            // bad-frame steps.
            const FrameResult taken = takeFrame(buffer, bytes, single, frameTime, exposure, fails);
            if (taken == FrameResult::Done)
                break;
            if (taken == FrameResult::Next)
                continue;
            bad = true;
        } else {
            ++fails;
            DbgPrint("WorkingFunc", "get len:0x%x drop:%d  frametime:%dus waittime:%dms\n", received, fails,
                     frameTime, waitMs);
            // A part frame, or an empty read the model counts as lost, is a bad frame; other empty
            // reads only count toward a restart.
            if (received > 0 || shortReadIsLost(single)) {
                this->NoteShortFrame(bytes, received);
                bad = true;
            } else {
                ++empties;
                DbgPrint("WorkingFunc", "nothing get count:%d\n", empties);
                // Four empty reads in a row restart the readout and clear both counters.
                if (empties >= 4) {
                    DbgPrint("WorkingFunc", "no frame more than 5, reset!\n");
                    restartReadout();
                    fails = 0;
                    empties = 0;
                }
            }
        }
        if (!bad)
            continue;
        badFrameSteps(fails, lastBadBurst, autoBandwidthStart);
        this->ClearHalt(0x81);
        // Any bad frame breaks a run of empty reads.
        empties = 0;
    }
    // After the loop the stream stops before the output command, then the endpoint's halt is
    // cleared.
    StopSensorStream();
    this->SendVendorCmd(0xAA);
    this->ClearHalt(0x81);
    endRun(single);
}

template <typename Base>
typename CCameraGen2<Base>::FrameResult CCameraGen2<Base>::takeFrame(unsigned char *buffer, int bytes,
                                                                     bool single, int frameTime,
                                                                     uint64_t exposure, int &fails) {
    // Words are little-endian 16-bit values read straight from the buffer.
    auto word = [buffer](int i) { return static_cast<uint16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8); };
    const int n = bytes / 2;
    // A good frame has the head marker, the tail marker, and the same frame count in its second
    // word and its second-to-last.
    if (word(0) != 0x5A7E || word(n - 1) != 0x3CF0 || word(n - 2) != word(1)) {
        DbgPrint("WorkingFunc", "head:0x%x COUNT:%d tail:0x%x count:%d\n", word(0), word(1), word(n - 1),
                 word(n - 2));
        ++fails;
        return FrameResult::Bad;
    }
    if (single) {
        // A whole frame is followed by nothing: with the stream stopped, bytes that still come
        // belong to a frame longer than this one, which is refused.
        StopSensorStream();
        this->SendVendorCmd(0xAA);
        if (!this->SnapFrameEndsClean(0x81)) {
            this->SnapDone(false);
            return FrameResult::Done;
        }
    }
    // The marker bytes are zeroed so they do not show as pixels; GetImage fills them from pixels
    // further in.
    memset(buffer, 0, 4);
    memset(buffer + bytes - 4, 0, 4);
    const bool accepted = this->HandOverFrame(bytes);
    if (single) {
        DbgPrint("WorkingFunc", "snap: EXP_SUCCESS\n");
        this->SnapDone(accepted);
        return FrameResult::Done;
    }
    if (!accepted)
        ++this->iDroppedFrames;
    // Only frames or exposures of at least 100 ms run automatic exposure, gain and white balance
    // here.
    if (frameTime >= 100000 || exposure >= 100000) {
        if (this->bAutoExp || this->bAutoGain)
            this->WithLatestFrame([this](const unsigned char *f) { this->AutoExpGain(f); });
        if (m.colour && this->bAutoWB)
            this->WithLatestFrame([this](const unsigned char *f) { this->AutoWB(f); });
    }
    return FrameResult::Next;
}

template <typename Base>
void CCameraGen2<Base>::badFrameSteps(int &fails, uint64_t &lastBadBurst, uint64_t &autoBandwidthStart) {
    ++this->iDroppedFrames;
    DbgPrint("WorkingFunc", "drop frames:%d\n", fails);
    const uint64_t now = tickMs();
    // Switching auto bandwidth on since the last bad frame restarts the 20 s window.
    if (this->bAutoBandwidth && !m_lastAutoBandwidth)
        autoBandwidthStart = now;
    m_lastAutoBandwidth = this->bAutoBandwidth;
    // Within 20 s of that start, three fails lower the bandwidth by 4 when the last such burst was
    // under 5 s ago: bursts at 1 s and 3 s take 80 to 76. The count restarts even when the step is
    // skipped.
    if (now - autoBandwidthStart < 20000 && fails >= 3 && this->bAutoBandwidth) {
        const uint64_t delta = now - lastBadBurst;
        lastBadBurst = now;
        if (delta < 5000) {
            DbgPrint("WorkingFunc", "time from start:%d   time_delta:%d \n",
                     static_cast<int>(now - autoBandwidthStart), static_cast<int>(delta));
            SetFPSPerc(this->iBandwidthPerc - 4, this->bAutoBandwidth);
        }
        DbgPrint("WorkingFunc", "BAD delta time:%d pkg:%x\n", static_cast<int>(delta),
                 static_cast<unsigned>(this->usPkg));
        fails = 0;
    } else if (fails == 5) {
        DbgPrint("WorkingFunc", "try lowing pkg!!\n");
    }
}

template <typename Base> void CCameraGen2<Base>::endRun(bool single) {
    this->iDroppedFrames = 0;
    // A single exposure's frame stays in the buffer for its reader.
    if (!single)
        this->pFrameBuf->ResetBuf();
    this->releaseAsyncXfer();
    if (!single)
        this->stopAutoControlThr();
    DbgPrint("WorkingFunc", "working thread exit!\n");
}

template <typename Base> bool CCameraGen2<Base>::GetImage(unsigned char *buffer, int size, int waitMs) {
    const int bytes = frameBytes();
    // The frame is read at the current size into the work image; no frame buffer, or none within
    // waitMs, gives false.
    if (!this->pFrameBuf || !this->pFrameBuf->ReadBuf(this->pImgBuf, static_cast<unsigned>(bytes), waitMs))
        return false;
    const bool is16 = this->b16Bit;
    const int w = this->iImgWidth, h = this->iImgHeight;
    const int cols = sensorCols(), rows = sensorRows();
    unsigned char *img = this->pImgBuf;
    auto *img16 = reinterpret_cast<uint16_t *>(img);
    const size_t lineBytes = static_cast<size_t>(cols) * (is16 ? 2 : 1);
    // Models that need it replace row 0 with row firstRowSource.
    if (m.rebuildFirstRow && rows > m.firstRowSource)
        memcpy(img, img + static_cast<size_t>(m.firstRowSource) * lineBytes, lineBytes);
    // The marker words are cleared: take the pixels of the same colour a row or two further in.
    const int rowBytes = cols * (is16 ? 2 : 1) * (m.colour ? 2 : 1);
    if (bytes >= rowBytes + 4) {
        memcpy(img, img + rowBytes, 4);
        memcpy(img + bytes - 4, img + bytes - 4 - rowBytes, 4);
    }
    // Dark subtraction runs only on 8-bit frames, and gamma 50 skips the lookup table.
    if (!is16) {
        this->AccumulateDark();
        this->SubtractDark();
        if (this->iGamma != 50)
            this->imgProc.ApplyLUT8(img, this->ucGammaLUT8, cols, rows);
    } else if (this->iGamma != 50) {
        this->imgProc.ApplyLUT16(img16, this->pGammaLUT16, cols, rows);
    }
    this->ApplyHPC();
    // Software binning shrinks the sensor frame to the w x h image.
    if (const int n = softwareBin(); n > 1) {
        if (!m.colour || this->bMonoBin)
            this->imgProc.SoftBin(img, img16, w, h, n, is16);
        else
            this->imgProc.BayerBin(img, img16, w, h, n, is16);
    }
    this->imgProc.Flip(img, w, h, is16, this->bFlipColumn, this->bFlipRow);
    const int code = this->iImgType;
    const size_t pixels = static_cast<size_t>(w) * h;
    // Bytes the format needs: RGB24 3 a pixel, code 3 4, RAW16 2, others 1; 1920 x 1080 RGB24
    // needs 6,220,800.
    const size_t need = code == 1 ? pixels * 3 : code == 3 ? pixels * 4 : code == 4 ? pixels * 2 : pixels;
    if (static_cast<size_t>(size) < need)
        return false;
    switch (code) {
    case 0:
        if (!m.colour || this->bRawOutput)
            memcpy(buffer, img, pixels);
        else
            this->imgProc.Debayer(img, buffer, w, h, 0, this->bFlipColumn, this->bFlipRow);
        break;
    case 1:
        if (m.colour) {
            this->imgProc.Debayer(img, buffer, w, h, 1, this->bFlipColumn, this->bFlipRow);
        } else {
            for (size_t i = 0; i < pixels; ++i)
                buffer[3 * i] = buffer[3 * i + 1] = buffer[3 * i + 2] = img[i];
        }
        break;
    // Code 2 on a mono camera writes nothing to the buffer.
    case 2:
        if (m.colour)
            this->imgProc.Debayer(img, buffer, w, h, 2, this->bFlipColumn, this->bFlipRow);
        break;
    case 3:
        for (size_t i = 0; i < pixels; ++i) {
            const uint32_t v = img16[i] * 0x100401u;
            memcpy(buffer + 4 * i, &v, 4);
        }
        break;
    default:
        memcpy(buffer, img, pixels * 2);
        break;
    }
    if ((code == 0 || code == 1) && this->bTimeMark)
        this->AddTimeMark(buffer, w, code, h);
    return true;
}

// Both bases are built here, each with the constructor arguments its base takes: none for the
// plain one, one bool for the cooled one.
template class CCameraGen2<CCameraBase>;
template class CCameraGen2<CCameraCool>;
template CCameraGen2<CCameraBase>::CCameraGen2(const Gen2Model &);
template CCameraGen2<CCameraCool>::CCameraGen2(const Gen2Model &, bool);
