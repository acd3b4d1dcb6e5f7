/*
 * Drives the RIR1600 family, colour or mono and with or without a cooler, as one template over
 * either camera base, built on CCameraTimed. It adds the sensor's power sequences,
 * binning-dependent readout tables, geometry, controls and a long-exposure read. InitCamera writes
 * the stored settings and leaves the sensor in standby. StartSensorStream wakes the sensor,
 * replays the settings and writes the run value last; StopSensorStream does the reverse. Geometry
 * and mode changes run inside restartAround and reload the binning table only when the readout
 * mode changes. sensorFactor decides how much of the bin the sensor does and how much is left to
 * software.
 */
#include "CameraS1600.h"

#include "ModelHelpers.h"
#include "ZwoTime.h"

#include <algorithm>

using zwo::sleepMs;

namespace zwo {
// All four models share this table form through tableFile.
const SensorTableForm kRir1600Table = {"RIR1600.regs",
                                       478,
                                       {476},
                                       {{0, 0x0A, 0x0001},
                                        {1, 0x01, 0x002C},
                                        {2, 0x02, 0x0003},
                                        {3, 0x03, 0x07E9},
                                        {4, 0x00, 0x0003},
                                        {5, 0x04, 0x0167},
                                        {6, 0x05, 0x1000},
                                        {7, 0x06, 0x7400},
                                        {8, 0x07, 0x01EF},
                                        {9, 0x08, 0x1080},
                                        {-3, 0xFF, 0x0000},
                                        {-2, 0xFFFF, 10},
                                        {-1, 0x00, 0x0173}},
                                       {{0x1F, 5}, {0x00, 3}, {0x0A, 2}},
                                       true};
} // namespace zwo

namespace {
// uploadTable treats the entry at this index as a pause. The index equals the position listed in
// kRir1600Table.
constexpr int kPausePosition = 476;

// These timing constants go to CCameraTimed for every model in the family.
const FrameTiming kRirTiming = {2000000000, 199,      0,     false,  1,   1, 200,
                                false,      0xFFFFFF, 37125, 390906, 200, 0, 100};

Gen2Model rir1600(bool colour, bool cooled) {
    Gen2Model m{};
    // The name tables are indexed [colour][cooled], and the product ids follow the same two flags.
    static const char *const classes[2][2] = {{"CCameraS1600MM", "CCameraS1600MM_C"},
                                              {"CCameraS1600MC", "CCameraS1600MC_C"}};
    static const char *const models[2][2] = {{"ZWO RIR1600MM", "ZWO RIR1600MM-Cool"},
                                             {"ZWO RIR1600MC", "ZWO RIR1600MC-Cool"}};
    static const char *const shorts[2][2] = {{"RIR1600MM", "RIR1600MM-C"}, {"RIR1600MC", "RIR1600MC-C"}};
    m.className = classes[colour][cooled];
    m.modelName = models[colour][cooled];
    m.shortName = shorts[colour][cooled];
    m.productId = colour ? (cooled ? 0x1601 : 0x1600) : (cooled ? 0x1603 : 0x1602);
    m.maxWidth = 4656;
    m.maxHeight = 3520;
    m.pixelUm = 3.8;
    m.bayer = 2;
    m.colour = colour;
    m.offersHardwareBin = true;
    m.initialLine = 680;
    m.initialMinLine = 680;
    m.elecPerADU = 4.96f;
    m.presets[0] = 10;
    m.presets[1] = 21;
    m.presets[2] = 300;
    m.presets[3] = 50;
    m.tableFile = &zwo::kRir1600Table;
    m.gainMax = 600;
    m.gainDefault = 0;
    m.wbRedDefault = 52;
    m.wbBlueDefault = 95;
    m.autoGainMax = 300;
    m.usb3BandwidthPerc = 100;
    m.initialClock = 37125;
    m.brightnessMax = 60;
    m.brightnessDefault = 10;
    m.binsThreeAndFour = true;
    m.chunkBytes = 0x200000;
    m.asyncRead = true;
    m.asyncSingle = true;
    m.storesFrameTime = true;
    // Only mono models get pattern adjustment, which matches the 0..4 clamp in SetPatternAdjust.
    m.patternAdjustMax = colour ? 0 : 4;
    return m;
}
const Gen2Model kRirMC = rir1600(true, false);
const Gen2Model kRirMCCool = rir1600(true, true);
const Gen2Model kRirMM = rir1600(false, false);
const Gen2Model kRirMMCool = rir1600(false, true);
} // namespace

template <typename Base>
template <typename... BaseArgs>
CCameraRir1600<Base>::CCameraRir1600(const Gen2Model &model, BaseArgs... baseArgs)
    : CCameraTimed<Base>(model, kRirTiming, baseArgs...) {
    // Bins 2, 3 and 4 each fill four entries starting at 16 * bin, for example offsets 32..35 for
    // bin 2.
    this->bHWBinAdds = true;
    // Corrections of the dark-pixel positions in sensor-binned frames: x even, y even, x odd, y odd.
    static const signed char rows[3][4] = {{0, -2, 0, -2}, {0, -4, -2, -6}, {0, 2, 0, 2}};
    for (int bin = 2; bin <= 4; ++bin)
        std::copy_n(rows[bin - 2], 4, this->pBinPosAdjust + 16 * bin);
}

// Returns the factor left for software. It is the whole bin when the sensor does not bin. With
// sensor binning, bin 4 leaves 2, because the sensor uses its 2x2 table, while bins 2 and 3 leave
// 1.
template <typename Base> int CCameraRir1600<Base>::sensorFactor() const {
    const int bin = this->iBin;
    if (!binsOnSensor(bin, this->bHardwareBin))
        return bin;
    return bin == 4 ? 2 : 1;
}

template <typename Base> int CCameraRir1600<Base>::softwareBin() const {
    return sensorFactor();
}

// Builds the cam register 0 value that starts readout. Long-exposure mode uses fixed values;
// otherwise iRunModeReg0 gets bit 1 added while the sensor bins.
template <typename Base> uint16_t CCameraRir1600<Base>::runValue() const {
    const bool hw = sensorBins();
    if (this->bLongExpMode)
        return hw ? 0xE3 : 0xE1;
    return static_cast<uint16_t>(this->iRunModeReg0 | (hw ? 2 : 0));
}

// ---- Sensor sequences ----

template <typename Base> void CCameraRir1600<Base>::SensorWake() {
    std::lock_guard lock(this->regLock());
    this->WriteCMOSReg16(0x1C, 0x0000);
    this->WriteCMOSReg16(0x00, 0x0053);
    this->WriteCMOSReg16(0x05, 0x1000);
    this->WriteCMOSReg16(0x11, 0x3C43);
    sleepMs(10);
    this->WriteCMOSReg16(0x1C, 0x0008);
    this->WriteCMOSReg16(0x06, 0x7C00);
    this->WriteCMOSReg16(0x00, 0x0173);
}

// SensorWake rewrites each of these registers except 0x5F and 0x61. FinishLongExposure rewrites
// those two as well.
template <typename Base> void CCameraRir1600<Base>::SensorStandby() {
    std::lock_guard lock(this->regLock());
    this->WriteCMOSReg16(0x5F, 0x0007);
    this->WriteCMOSReg16(0x61, 0x0877);
    this->WriteCMOSReg16(0x05, 0x0000);
    this->WriteCMOSReg16(0x00, 0x0000);
    this->WriteCMOSReg16(0x06, 0x73FF);
    this->WriteCMOSReg16(0x11, 0x3C42);
    this->WriteCMOSReg16(0x1C, 0x0001);
}

// FinishLongExposure ends this hold with SensorWake's writes, adding a 1 ms pause and new 0x5F and
// 0x61 values.
template <typename Base> void CCameraRir1600<Base>::SensorLongExpHold() {
    std::lock_guard lock(this->regLock());
    this->WriteCMOSReg16(0x11, 0x3C40);
    this->WriteCMOSReg16(0x00, 0x0000);
}

template <typename Base> void CCameraRir1600<Base>::FinishLongExposure() {
    std::lock_guard lock(this->regLock());
    this->WriteCMOSReg16(0x1C, 0x0000);
    this->WriteCMOSReg16(0x00, 0x0053);
    this->WriteCMOSReg16(0x05, 0x1000);
    this->WriteCMOSReg16(0x11, 0x3C43);
    sleepMs(1);
    this->WriteCMOSReg16(0x5F, 0x000D);
    this->WriteCMOSReg16(0x61, 0x0000);
    this->WriteCMOSReg16(0x1C, 0x0008);
    this->WriteCMOSReg16(0x06, 0x7C00);
    this->WriteCMOSReg16(0x00, 0x0173);
}

template <typename Base> void CCameraRir1600<Base>::StartSensorStream() {
    std::lock_guard lock(this->regLock());
    // The sensor is woken before the settings are replayed, because InitCamera and applyGeometry
    // leave it in standby. Readout starts only after every setting is in place.
    SensorWake();
    this->SetExp(this->lExpTimeUs, this->bAutoExp);
    SetGain(this->iGain, this->bAutoGain);
    SetBrightness(this->iBrightness);
    SetStartPos(this->iStartX, this->iStartY);
    this->WriteCamReg(0, runValue());
}

template <typename Base> void CCameraRir1600<Base>::StopSensorStream() {
    std::lock_guard lock(this->regLock());
    // Readout stops before the sensor goes to standby.
    this->WriteCamReg(0, stopValue());
    SensorStandby();
}

// ---- Start-up ----

template <typename Base> bool CCameraRir1600<Base>::uploadTable() {
    // Cam register 11 is pulsed 128 then 0, 20 ms apart, before the table goes out.
    this->WriteCamReg(11, 128);
    sleepMs(20);
    this->WriteCamReg(11, 0);
    for (size_t i = 0; i < this->m_table.size(); ++i) {
        // At kPausePosition the entry's value is a sleep in milliseconds, not a register write.
        if (static_cast<int>(i) == kPausePosition)
            sleepMs(this->m_table[i].value);
        else
            this->WriteCMOSReg16(this->m_table[i].reg, this->m_table[i].value);
    }
    return true;
}

template <typename Base> bool CCameraRir1600<Base>::InitCamera() {
    if (!this->initCommon())
        return false;
    {
        std::lock_guard lock(this->regLock());
        this->WriteCamReg(0, 0);
        sleepMs(20);
        this->WriteCamReg(0, 0x30);
        this->WriteCamReg(10, 1);
    }
    // The clock and binning table are set before gain and exposure. The sensor ends in standby
    // until StartSensorStream.
    this->startCooler();
    this->SetGamma(this->iGamma);
    SetWB(this->iWBRed, this->iWBBlue, this->bAutoWB);
    SetPatternAdjust(this->iPatternAdjust);
    SetBrightness(this->iBrightness);
    if (this->bAutoBandwidth)
        this->iBandwidthPerc = this->bUSB3Host ? 100 : 80;
    this->m_usb3Host = this->bUSB3Host.load();
    this->SetCMOSClk();
    InitSensorBinning(this->iBin);
    SetGain(this->iGain, this->bAutoGain);
    this->SetExp(this->lExpTimeUs, this->bAutoExp);
    SensorStandby();
    return true;
}

// ---- Readout modes ----

template <typename Base> void CCameraRir1600<Base>::writeTable(const uint16_t (*rows)[2]) {
    // Exactly 75 rows are always written, so every table passed here must hold at least that many.
    for (int i = 0; i < 75; ++i)
        this->WriteCMOSReg16(rows[i][0], rows[i][1]);
}

// Chooses a readout table and the matching minimum line. Sensor binning by 2 or 4 shares the 2x2
// table, bin 3 has its own, and unbinned readout uses the 10-bit table only in high-speed 8-bit
// mode. Hardware binning with any other bin writes no table but still stores the bin. The writes
// sit between cam register 1 set to 1 and then 0.
template <typename Base> bool CCameraRir1600<Base>::InitSensorBinning(int bin) {
    std::lock_guard lock(this->regLock());
    this->WriteCamReg(1, 1);
    this->iBin = bin;
    const uint16_t format16 = this->b16Bit ? 16 : 0;
    if (this->bHardwareBin && (bin == 2 || bin == 4)) {
        writeTable(zwo::kRir1600Bin2);
        this->WriteCamReg(2, 60);
        this->WriteCamReg(6, 8);
        this->WriteCamReg(10, format16);
        this->m_minLine = 397;
        DbgPrint("InitSensorBinning", "-----Binning 2-------\n");
    } else if (this->bHardwareBin && bin == 3) {
        writeTable(zwo::kRir1600Bin3);
        this->WriteCamReg(2, 60);
        this->WriteCamReg(6, 6);
        this->WriteCamReg(10, format16);
        this->m_minLine = 397;
        DbgPrint("InitSensorBinning", "-----Binning 3-------\n");
    } else if (!this->bHardwareBin || bin == 1) {
        if (this->bHighSpeed && !this->b16Bit) {
            writeTable(zwo::kRir1600Bin1Bits10);
            this->WriteCamReg(10, 0);
            this->m_minLine = 435;
            DbgPrint("InitSensorBinning", "-----Binning 1 10bit-------\n");
        } else {
            writeTable(zwo::kRir1600Bin1Bits12);
            this->WriteCamReg(10, this->b16Bit ? 17 : 1);
            this->m_minLine = 680;
            DbgPrint("InitSensorBinning", "-----Binning 1 12bit-------\n");
        }
        this->WriteCamReg(2, 60);
        this->WriteCamReg(6, 13);
    }
    return this->WriteCamReg(1, 0);
}

// Only the flags change here. The table follows on the next InitSensorBinning, for example when
// applyGeometry sees a new image type.
template <typename Base> void CCameraRir1600<Base>::SetBitMode(bool sixteen) {
    this->b16Bit = sixteen;
    this->m_usb2Host = !this->bUSB3Host;
}

// ---- Geometry ----

template <typename Base>
bool CCameraRir1600<Base>::applyGeometry(int width, int height, int bin, int code, bool hardwareBin) {
    if (!zwo::fitsSensor(*this, width, height, bin, code))
        return false;
    // Alignment is judged with the bin and sensor binning the frame will have.
    const bool hw = binsOnSensor(bin, hardwareBin);
    // Example: width 1164 at bin 4 passes with software binning, since 1164 * 4 = 4656 is a
    // multiple of 8. With sensor binning it is refused, because 1164 % 8 = 4.
    if (hw ? (width % 8 != 0 || height % 2 != 0) : ((width * bin) % 8 != 0 || (height * bin) % 2 != 0))
        return false;
    std::lock_guard lock(this->regLock());
    // The image type decides the depth. The bin matters only with hardware binning, since every
    // unbinned readout uses the bin-1 tables.
    const bool modeChanged =
        (hardwareBin && bin != this->iBin) || code != this->iImgType || hardwareBin != this->bHardwareBin;
    this->bHardwareBin = hardwareBin;
    this->iImgHeight = height;
    this->iImgWidth = width;
    // The registers are written with the sensor awake, and SensorStandby puts it back to standby
    // at the end.
    SensorWake();
    this->b16Bit = code == 3 || code == 4;
    this->m_usb2Host = !this->bUSB3Host;
    if (modeChanged)
        InitSensorBinning(bin);
    this->iBin = bin;
    this->iImgType = code;
    // The frame is centred. For example, 1164 at bin 4 covers all 4656 columns and starts at 0.
    SetStartPos((this->iMaxWidth - bin * width) / 2, (this->iMaxHeight - bin * height) / 2);
    Cam_SetResolution();
    this->SetCMOSClk();
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    this->SetExp(this->lExpTimeUs, this->bAutoExp);
    SensorStandby();
    return true;
}

template <typename Base> bool CCameraRir1600<Base>::SetResolution(int width, int height, int bin, int code) {
    // The sensor goes to standby at the end: a running stream is restarted around the change in any case.
    const bool hw = this->bHardwareBin;
    return this->restartAround([&] { return applyGeometry(width, height, bin, code, hw); });
}

template <typename Base> bool CCameraRir1600<Base>::SetStartPos(int x, int y) {
    const int bin = this->iBin;
    // Start x is rounded down to a multiple of 6 at bin 3 and of 4 otherwise, y to an even row,
    // and negatives become 0. A window that would run past the edge is pulled back, so x 4000 with
    // 1000 columns becomes 3656.
    x = x < 0 ? 0 : (bin == 3 ? x / 6 * 6 : x / 4 * 4);
    y = y < 0 ? 0 : y / 2 * 2;
    const int rows = bin * this->iImgHeight, cols = bin * this->iImgWidth;
    this->iStartY = y + rows <= this->iMaxHeight ? y : this->iMaxHeight - rows;
    this->iStartX = x + cols <= this->iMaxWidth ? x : this->iMaxWidth - cols;
    DbgPrint("SetStartPos", "startPos: (%d, %d)\n", this->iStartX.load(), this->iStartY.load());
    const int hwBin = this->bHardwareBin ? 1 : 0;
    // The dark buffer and the HPC table are redone only when the position, size, bin or
    // hardware-bin flag differ from those last mapped.
    if (x != this->iMappedStartX || y != this->iMappedStartY || this->iImgWidth != this->iMappedWidth ||
        this->iImgHeight != this->iMappedHeight || bin != this->iMappedBin || hwBin != this->iMappedHWBin) {
        if (this->bCutDark)
            this->AdjustDarkBuff();
        if (this->bHPC)
            this->AdjustHPCTable();
        this->iMappedStartX = x;
        this->iMappedStartY = y;
        this->iMappedWidth = this->iImgWidth;
        this->iMappedHeight = this->iImgHeight;
        this->iMappedBin = bin;
        this->iMappedHWBin = hwBin;
    }
    std::lock_guard lock(this->regLock());
    const int startX = this->iStartX, startY = this->iStartY;
    // Start in sensor-output columns: divided by the bin when the sensor bins, or by 2 at bin 4.
    // For example, 400 at bin 4 gives 200, so cam registers 2 and 3 get 260.
    const int h = !sensorBins() ? startX : bin == 4 ? startX / 2 : startX / bin;
    this->WriteCamReg(1, 1);
    this->WriteCamReg(2, static_cast<uint8_t>(h + 60));
    this->WriteCamReg(3, static_cast<uint8_t>((h + 60) >> 8));
    bool result = this->WriteCamReg(1, 0);
    // While streaming, readout is stopped around the vertical window writes and restarted with
    // runValue. When not streaming the call returns true.
    const bool running = this->bWorking;
    if (running)
        this->WriteCamReg(0, stopValue());
    this->WriteCMOSReg16(0x1DC, static_cast<uint16_t>(startY + 32));
    this->WriteCMOSReg16(0x1DD, static_cast<uint16_t>(startY + rows + 36));
    if (running)
        result = this->WriteCamReg(0, runValue());
    return running ? result : true;
}

template <typename Base> bool CCameraRir1600<Base>::Cam_SetResolution() {
    std::lock_guard lock(this->regLock());
    const int rows = sensorRows(), cols = sensorCols();
    const int startY = this->iStartY, height = this->iBin * this->iImgHeight;
    DbgPrint("Cam_SetResolution", "SetResolution! start pos x:%d y:%d iHeight:%d iWidth:%d \n",
             this->iStartX.load(), startY, rows, cols);
    this->WriteCamReg(1, 1);
    this->WriteCMOSReg16(0x1DC, static_cast<uint16_t>(startY + 32));
    this->WriteCMOSReg16(0x1DD, static_cast<uint16_t>(startY + height + 36));
    // Several sensor registers track the height in sensor rows, so 3520 rows gives 3567, 3568 and
    // 3719.
    this->WriteCMOSReg16(0x118, static_cast<uint16_t>(height + 47));
    this->WriteCMOSReg16(0x11E, static_cast<uint16_t>(height + 47));
    this->WriteCMOSReg16(0x11C, static_cast<uint16_t>(height + 48));
    this->WriteCMOSReg16(0x109, static_cast<uint16_t>(height + 199));
    this->writeOutputSize(rows, cols);
    return true;
}

// ---- Controls ----

template <typename Base> bool CCameraRir1600<Base>::SetGain(int gain, bool autoGain) {
    // Gain 0..600 is split over two registers. Up to 300, 0x52 rises from 256 by gain / 0.9375, so
    // 150 gives 416 and 300 gives 576. Above 300, 0x52 stays at 576 and 0x54 rises the same way,
    // capped at 575, so 600 writes 575 rather than 576.
    gain = std::clamp(gain, 0, 600);
    this->bAutoGain = autoGain;
    this->iGain = gain;
    std::lock_guard lock(this->regLock());
    if (gain <= 300) {
        this->WriteCMOSReg16(0x52, static_cast<uint16_t>(static_cast<int>(gain / 0.9375 + 256)));
        this->WriteCMOSReg16(0x54, 256);
    } else {
        this->WriteCMOSReg16(0x52, 576);
        this->WriteCMOSReg16(
            0x54, static_cast<uint16_t>(std::min(static_cast<int>((gain - 300) / 0.9375 + 256), 575)));
    }
    return true;
}

template <typename Base> bool CCameraRir1600<Base>::SetBrightness(int offset) {
    this->iBrightness = offset;
    return this->WriteCMOSReg16(0x1CC, static_cast<uint16_t>(offset));
}

template <typename Base> void CCameraRir1600<Base>::SetWB(int red, int blue, bool autoWB) {
    // Mono models return without storing anything. On colour models red goes to cam register 13
    // and blue to 14, and 50 gives 128; on mono these registers carry the pattern adjustment.
    if (!this->m.colour)
        return;
    this->bAutoWB = autoWB;
    this->iWBRed = std::clamp(red, 1, 99);
    this->iWBBlue = std::clamp(blue, 1, 99);
    std::lock_guard lock(this->regLock());
    this->WriteCamReg(1, 1);
    this->WriteCamReg(13, static_cast<uint16_t>(this->iWBRed * 256 / 100));
    this->WriteCamReg(14, static_cast<uint16_t>(this->iWBBlue * 256 / 100));
    this->WriteCamReg(1, 0);
}

template <typename Base> void CCameraRir1600<Base>::SetPatternAdjust(int value) {
    if (this->m.colour)
        return;
    // Both cam registers 13 and 14 get 128 plus the clamped adjustment.
    this->iPatternAdjust = std::clamp(value, 0, 4);
    std::lock_guard lock(this->regLock());
    this->WriteCamReg(1, 1);
    this->WriteCamReg(13, static_cast<uint16_t>(128 + this->iPatternAdjust));
    this->WriteCamReg(14, static_cast<uint16_t>(128 + this->iPatternAdjust));
    this->WriteCamReg(1, 0);
}

template <typename Base> bool CCameraRir1600<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    // Only unbinned 8-bit readout picks its table by this flag.
    if (sensorBins() || this->b16Bit)
        return true; // the wish takes effect with the next readout-mode change
    // The stream restarts around a table reload and a replay of geometry, exposure, gain and
    // bandwidth.
    return this->restartAround([&] {
        InitSensorBinning(this->iBin);
        Cam_SetResolution();
        SetStartPos(this->iStartX, this->iStartY);
        this->SetExp(this->lExpTimeUs, this->bAutoExp);
        SetGain(this->iGain, this->bAutoGain);
        this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
        return true;
    });
}

template <typename Base> bool CCameraRir1600<Base>::SetHardwareBin(bool on) {
    const int bin = this->iBin;
    // When the sensor would not bin at the present bin, only the flag changes.
    if (!binsOnSensor(bin, true)) {
        this->bHardwareBin = on;
        return true;
    }
    if (on == this->bHardwareBin)
        return true;
    // The start is saved because applyGeometry recentres the frame, and it is restored once the
    // new binning is in place.
    const int x = this->iStartX, y = this->iStartY;
    // A refused region changes nothing: the flag and the binning table stay as they were.
    return this->restartAround([&] {
        if (!applyGeometry(this->iImgWidth, this->iImgHeight, bin, this->iImgType, on))
            return false;
        SetStartPos(x, y);
        return true;
    });
}

// ---- Timing ----

template <typename Base> void CCameraRir1600<Base>::enterLongExp() {
    // As in runValue, bit 1 is set while the sensor bins.
    this->WriteCamReg(0, sensorBins() ? 0xA3 : 0xA1);
    this->bLongExpMode = true;
    DbgPrint("SetExp", "-----Enter long exp mode\n");
}

template <typename Base> void CCameraRir1600<Base>::leaveLongExp() {
    DbgPrint("SetExp", "-----Exit long exp mode\n");
    this->WriteCamReg(0, static_cast<uint16_t>(this->iRunModeReg0 | (sensorBins() ? 2 : 0)));
    // The clock is reset to 37125 kHz only when the camera is open.
    if (this->isOpen())
        this->iCMOSClk = 37125;
    this->bLongExpMode = false;
}

template <typename Base> bool CCameraRir1600<Base>::writeExposure(uint32_t vmax, uint32_t shs1) {
    this->WriteCamReg(1, 1);
    // VMAX goes out low byte first across cam registers 16 to 18.
    this->WriteCamReg(16, static_cast<uint8_t>(vmax));
    this->WriteCamReg(17, static_cast<uint8_t>(vmax >> 8));
    this->WriteCamReg(18, static_cast<uint8_t>(vmax >> 16));
    if (sensorBins()) {
        const int bin = this->iBin;
        // A frame shorter than the binned rows plus 48 is short. For bin 2 with 1760 rows the
        // limit is 3568, so VMAX 3000 writes 8 and 4000 writes 7; other sensor bins use 6 and 5.
        const bool shortFrame = vmax < static_cast<uint32_t>(this->iImgHeight * bin + 48);
        this->WriteCamReg(6, bin == 2 ? (shortFrame ? 8 : 7) : (shortFrame ? 6 : 5));
    }
    this->WriteCamReg(1, 0);
    // SHS1 is written last, after cam register 1 is back at 0.
    return this->WriteCMOSReg16(0x57, static_cast<uint16_t>(shs1));
}

// ---- Working thread ----

template <typename Base>
bool CCameraRir1600<Base>::passEnds(bool single, int fails, uint64_t exposure) const {
    // A snap gives up once the failed tries add up to a second of exposure, for example 5 failures
    // at 200000 us. Otherwise the pass ends only when work stops.
    if (single && static_cast<uint64_t>(fails) * exposure >= 1000000) {
        DbgPrint("WorkingFunc", "snap Exp: EXP_FAILED:%d\n", fails);
        return true;
    }
    return !this->bWorking;
}

template <typename Base>
int CCameraRir1600<Base>::longExposureRead(unsigned char *buffer, int bytes, uint64_t exposure) {
    const uint64_t ms = exposure / 1000;
    DbgPrint("WorkingFunc", "Begin long exp %d\n", static_cast<int>(ms));
    {
        std::lock_guard lock(this->regLock());
        this->WriteCMOSReg16(0x60, 0x0011);
        this->WriteCamReg(11, 1);
        sleepMs(10);
        SensorLongExpHold();
    }
    const int frameTime = this->iFrameTimeUs;
    // Timeout base: the stored frame time in ms when it reaches about 2 s, else 2000 ms. The read
    // adds another 1000 ms.
    const long wait = frameTime >= 2001000 ? frameTime / 1000 : 2000;
    DbgPrint("WorkingFunc", "wait:%ld\n", wait);
    // Under 2 s, one sleep covers the exposure less 20 ms, never below 0. Longer exposures sleep
    // in 200 ms steps rounded to the nearest step, so 2500 ms runs 13 steps, and they stop early
    // if work stops or the exposure setting changes.
    if (exposure < 2000000) {
        sleepMs(std::max<double>(0, static_cast<double>(ms) - 20));
    } else {
        for (uint64_t step = 0; step < (ms + 100) / 200; ++step) {
            if (!this->bWorking || this->lExpTimeUs != exposure)
                break;
            sleepMs(200);
        }
    }
    {
        std::lock_guard lock(this->regLock());
        FinishLongExposure();
        sleepMs(10);
        this->WriteCamReg(11, 0);
    }
    int received = 0;
    const int r = this->BulkRead(0x81, buffer, bytes, &received, static_cast<unsigned>(wait + 1000));
    // A failed transfer is only logged, and the received count is returned either way.
    if (r != 0)
        DbgPrint("WorkingFunc", "transfer error:%d\n", r);
    DbgPrint("WorkingFunc", "Long exp:Get one Frame %d\n", static_cast<int>(ms));
    // Gain, start position and brightness are written again after the frame.
    SetGain(this->iGain, this->bAutoGain);
    SetStartPos(this->iStartX, this->iStartY);
    SetBrightness(this->iBrightness);
    return received;
}

// Both bases are instantiated here for the four model classes below.
template class CCameraRir1600<CCameraBase>;
template class CCameraRir1600<CCameraCool>;

CCameraS1600MC::CCameraS1600MC() : CCameraRir1600<CCameraBase>(kRirMC) {}
CCameraS1600MC_C::CCameraS1600MC_C() : CCameraRir1600<CCameraCool>(kRirMCCool, false) {}
CCameraS1600MM::CCameraS1600MM() : CCameraRir1600<CCameraBase>(kRirMM) {}
CCameraS1600MM_C::CCameraS1600MM_C() : CCameraRir1600<CCameraCool>(kRirMMCool, false) {}
