/*
 * Defines three large cooled colour cameras and drives them through one class. Each model is a
 * shared Gen2Model frame plus a LargeCoolModel holding its readout modes, start offsets, row
 * counts and colour-gain registers. InitCamera first loads the three readout tables, from files or
 * built-in writes, and only then writes to the camera. The geometry helpers decide whether bin 3
 * is done on the sensor; readout() then picks the table that Cam_SetResolution writes. SetFPSPerc
 * turns a bandwidth share into a line length and reapplies the exposure. SetExp turns the exposure
 * into frame lines and a shutter line, and longExposureRead times exposures of a second or more on
 * the host.
 */
#include "CameraLargeCool.h"

#include "ZwoTime.h"

#include <algorithm>
#include <cmath>

using zwo::sleepMs;

namespace zwo {
namespace {
// A readout table's known rows: its first and last registers (the values are the maker's).
std::vector<KnownRow> ends(uint16_t first, uint16_t last) {
    // Unlike the two-valued rows of the tables below, these rows give only a register for the
    // first row (index 0) and the last row (-1), with 0 in the value field and the fourth field
    // set.
    return {{0, first, 0, true}, {-1, last, 0, true}};
}
} // namespace

// The first known row, 0x201 holding 0x22, is the same write ZAR071UZ's built-in readout modes
// make.
const SensorTableForm kZar071Table = {"ZAR071UZ.regs", 33, {}, {{0, 0x201, 0x22}, {-1, 0x2FB, 0x01}}};
const SensorTableForm kViv128Table = {"VIV128UZ.regs", 41, {}, {{0, 0x201, 0xA2}, {-1, 0x2F8, 0x10}}};
// All three VIV128UZ mode tables share the ends 0x201 and 0x2A5.
const SensorTableForm kViv128Bin3Table = {"VIV128UZ-bin3.regs", 30, {}, ends(0x201, 0x2A5)};
const SensorTableForm kViv128HighSpeedTable = {"VIV128UZ-highspeed.regs", 29, {}, ends(0x201, 0x2A5)};
const SensorTableForm kViv128NormalTable = {"VIV128UZ-normal.regs", 30, {}, ends(0x201, 0x2A5)};
const SensorTableForm kVuz094Table = {"VUZ094AZ.regs", 19, {}, {{0, 0x201, 0xA2}, {-1, 0x2F8, 0x10}}};
const SensorTableForm kVuz094Bin3Table = {"VUZ094AZ-bin3.regs", 33, {}, ends(0x21E, 0x2B1)};
const SensorTableForm kVuz094NormalTable = {"VUZ094AZ-normal.regs", 33, {}, ends(0x21E, 0x2B1)};
} // namespace zwo

namespace {
constexpr int kClock = 20250; // kHz, fixed: the sensor has no clock register
// In microseconds, so 2000 s; SetExp clamps every exposure to this.
constexpr uint64_t kExpMax = 2000000000;

// The constants all three share; each model then sets its own.
Gen2Model largeFrame(const char *className, const char *modelName, const char *shortName, int productId,
                     int width, int height, double pixelUm) {
    // Value-initialised, so every field not set here or by the model starts at zero or false.
    Gen2Model m{};
    m.className = className;
    m.modelName = modelName;
    m.shortName = shortName;
    m.productId = productId;
    m.maxWidth = width;
    m.maxHeight = height;
    m.pixelUm = pixelUm;
    m.bayer = 0;
    m.colour = true;
    m.offersHardwareBin = true;
    m.asyncRead = true;
    m.asyncSingle = true;
    m.storesFrameTime = true;
    m.gainDefault = 0;
    m.wbRedDefault = 60;
    m.wbBlueDefault = 99;
    // 80 % of the USB3 budget, both requested and automatic, matches the start-up bandwidth
    // InitCamera leaves.
    m.usb3BandwidthPerc = 80;
    m.autoBandwidthUsb3 = 80;
    // Start and minimum are both kClock, and SetFPSPerc refuses any clock below it.
    m.initialClock = kClock;
    m.minClock = kClock;
    m.binsThreeAndFour = true;
    m.resolutionSetsGain = true;
    return m;
}

LargeCoolModel zar071() {
    LargeCoolModel l{};
    l.frame = largeFrame("CCameraS071MC", "ZWO ZAR071UZ-Cool", "ZAR071UZ", 0x071A, 4944, 3284, 4.78);
    // 585 is also the minimum line length of the normal readout, so start-up and normal mode
    // agree.
    l.frame.initialLine = l.frame.initialMinLine = 585;
    l.frame.elecPerADU = 2.82f;
    l.frame.presets[0] = 8;
    l.frame.presets[1] = 20;
    l.frame.presets[2] = 240;
    l.frame.presets[3] = 65;
    l.frame.tableFile = &zwo::kZar071Table;
    l.frame.regBrightness = 0x21F;
    l.frame.brightnessMax = 80;
    l.frame.brightnessDefault = 8;
    // The readout mode is a fixed set of writes, the bin-3 value first.
    auto writes = [](bool bin3) {
        // Picks the bin-3 value or the normal one; for example register 0x200 gets 0x74 in bin 3
        // and 4 otherwise, the same values the two modes give as their start value.
        auto v = [bin3](uint16_t a, uint16_t b) { return bin3 ? a : b; };
        return std::vector<zwo::SensorReg>{
            {0x200, v(0x74, 4)}, {0x201, 0x22},          {0x20F, v(0x60, 0x20)},
            {0x212, v(6, 2)},    {0x225, v(0x30, 0x40)}, {0x227, v(0x18, 0x1A)},
            {0x228, 3},          {0x229, v(0x14, 0x54)}, {0x28F, v(0x15, 5)}};
    };
    // Bin 3 on the sensor uses the built-in writes with no table file, and its minimum line length
    // drops from 585 to 310.
    l.hwBin = {writes(true), nullptr, 1, 310, 0x74};
    l.normal = {writes(false), nullptr, 1, 585, 4};
    l.initCooling = true;
    // In sensor bin 3 the timing rows are 3 × the image height; for example 1094 rows time as
    // 3282, plus rowOffset 17.
    l.hwBinRowsFactor = 3;
    l.rowOffset = 17;
    // Bytes per ms at 100 %: SetFPSPerc multiplies it by the percentage × 10 and divides by the
    // frame's bytes.
    l.usb3Budget = 325643;
    // The line length held while the host times a long exposure; usPkg is written back before the
    // frame is read.
    l.longExpLine = 292;
    l.longExpPauseMs = 100;
    // SetStartPos adds these offsets: in bin 3 h = x/3 + 4 and v = y + 52, otherwise h = x + 8 and
    // v = y + 58.
    l.hStartHwBin = 4;
    l.hStart = 8;
    l.vStartHwBin = 52;
    l.vStart = 58;
    // Added to the sensor row count written to 0x20A/0x20B.
    l.rowsRegExtra = 4;
    // Above this gain (180 here in sensor bin 3, 240 otherwise) the rest goes to the digital
    // multiplier.
    l.analogLimitHwBin = 180;
    // Each colour register takes its low byte at the address and its high byte at the next one.
    l.regBlue = 0x230;
    l.regRed = 0x22C;
    l.regGreen1 = 0x232;
    l.regGreen2 = 0x22E;
    // The 12-bit red value is shifted up by 4 bits across its two registers.
    l.redLeftAligned = true;
    // The constructor copies these into entries 48 to 51 of pBinPosAdjust.
    l.binThreeOffsets[0] = -2;
    l.binThreeOffsets[1] = 0;
    l.binThreeOffsets[2] = -4;
    l.binThreeOffsets[3] = -2;
    return l;
}

// What the VIV128UZ and VUZ094AZ share.
void laterPair(LargeCoolModel &l) {
    l.frame.elecPerADU = 1.0f;
    l.frame.presets[0] = 10;
    l.frame.presets[1] = 21;
    l.frame.presets[2] = 240;
    l.frame.presets[3] = 50;
    l.frame.regBrightness = 0x216;
    l.frame.brightnessMax = 100;
    l.frame.brightnessDefault = 10;
    l.usb3Budget = 333333;
    l.longExpPauseMs = 200;
    l.hStartHwBin = 2;
    l.hStart = 4;
    l.analogLimitHwBin = 240;
    l.regBlue = 0x226;
    l.regRed = 0x222;
    l.regGreen1 = 0x228;
    l.regGreen2 = 0x224;
    l.binThreeOffsets[0] = -4;
    l.binThreeOffsets[1] = 0;
    l.binThreeOffsets[2] = -4;
    l.binThreeOffsets[3] = 0;
}

LargeCoolModel viv128() {
    LargeCoolModel l{};
    l.frame = largeFrame("CCameraS128MC", "ZWO VIV128UZ-Cool", "VIV128UZ", 0x128A, 6032, 4032, 5.97);
    laterPair(l);
    l.frame.initialLine = l.frame.initialMinLine = 706;
    l.frame.tableFile = &zwo::kViv128Table;
    l.hwBin = {{}, &zwo::kViv128Bin3Table, 0, 368, 0x24};
    l.highSpeed = {{}, &zwo::kViv128HighSpeedTable, 4, 514, 0x14};
    l.normal = {{}, &zwo::kViv128NormalTable, 4, 706, 4};
    // Only this model offers high speed; readout() uses it only for 8-bit frames outside sensor
    // bin 3.
    l.offersHighSpeed = true;
    l.hwBinRowsFactor = 1;
    l.rowOffset = 23;
    l.longExpLine = 353;
    l.vStartHwBin = 26;
    l.vStart = 24;
    l.rowsRegExtra = 4;
    return l;
}

LargeCoolModel vuz094() {
    LargeCoolModel l{};
    l.frame = largeFrame("CCameraS094MC", "ZWO VUZ094AZ-Cool", "VUZ094AZ", 0x094A, 7376, 4928, 4.88);
    laterPair(l);
    l.frame.initialLine = l.frame.initialMinLine = 858;
    l.frame.tableFile = &zwo::kVuz094Table;
    // VUZ094AZ sets no high-speed mode, so L.highSpeed keeps its empty built-in writes and no
    // file.
    l.hwBin = {{}, &zwo::kVuz094Bin3Table, 0, 240, 0x54};
    l.normal = {{}, &zwo::kVuz094NormalTable, 3, 858, 4};
    l.hwBinRowsFactor = 2;
    l.rowOffset = 13;
    l.longExpLine = 429;
    l.vStartHwBin = 24;
    l.vStart = 24;
    l.rowsRegExtra = 2;
    return l;
}

const LargeCoolModel kZar071 = zar071();
const LargeCoolModel kViv128 = viv128();
const LargeCoolModel kVuz094 = vuz094();

// The white-balance ratio of a setting 1..99 as a gain offset in decibels.
float balanceDb(int v) {
    // Setting 50 gives ratio 1.0 and 0 dB; 1 gives 0.51 and about −5.85 dB; 99 gives 1.98 and
    // about +5.93 dB. The default red of 60 gives 1.2 and about +1.58 dB.
    const float ratio = v <= 50 ? static_cast<float>(v) / 100 + 0.5f : static_cast<float>(v) / 50;
    return 20 * std::log10(ratio);
}

// A 12-bit channel value for a gain in tenths of a decibel: 0 at 0 dB, never below 0.
int channelValue(double tenthsDb) {
    // Computes 4095 × (1 − 10^(−dB/20)); for example 60 tenths gives 2042, 240 gives 3836, and
    // negative gains clamp to 0.
    return std::max(0, static_cast<int>(4095 - 4095 * std::pow(10.0, -tenthsDb / 200)));
}
} // namespace

CCameraLargeCool::CCameraLargeCool(const LargeCoolModel &model)
    : CCameraGen2<CCameraCool>(model.frame, true), L(model) {
    // A model without a high-speed readout never reports that ability.
    bCanHighSpeed = L.offersHighSpeed;
    bST4 = false;
    for (int i = 0; i < 4; ++i)
        pBinPosAdjust[3 * 16 + i] = L.binThreeOffsets[i];
}

// ---- Geometry ----

bool CCameraLargeCool::IsHardwareBin() {
    return sensorBinThree();
}
int CCameraLargeCool::sensorRows() const {
    // On-sensor bin 3 reads the binned height directly; otherwise the sensor reads full rows, e.g.
    // 1000 rows at bin 2 read 2000, and softwareBin() does the binning.
    return sensorBinThree() ? iImgHeight.load() : iImgHeight * iBin;
}
int CCameraLargeCool::sensorCols() const {
    return sensorBinThree() ? iImgWidth.load() : iImgWidth * iBin;
}
int CCameraLargeCool::softwareBin() const {
    return sensorBinThree() ? 1 : iBin.load();
}
int CCameraLargeCool::timingRows() const {
    return sensorBinThree() ? L.hwBinRowsFactor * iImgHeight : iImgHeight * iBin;
}
float CCameraLargeCool::lineTimeUs() const {
    // usPkg pixel clocks per line at iCMOSClk kHz; 585 at 20250 kHz is about 28.89 µs.
    return static_cast<float>(usPkg) * 1000 / static_cast<float>(iCMOSClk);
}
int CCameraLargeCool::threadFrameTimeUs() const {
    return static_cast<int>(static_cast<float>(timingRows() + L.rowOffset) * lineTimeUs());
}

const LargeCoolReadout &CCameraLargeCool::readout() const {
    // Sensor bin 3 wins over high speed, and high speed is never used for 16-bit frames.
    if (sensorBinThree())
        return L.hwBin;
    if (L.offersHighSpeed && bHighSpeed && !b16Bit)
        return L.highSpeed;
    return L.normal;
}

// ---- Start-up ----

bool CCameraLargeCool::loadReadoutTables() {
    std::string error;
    // The order here fixes which of tables[0..2] each member receives below.
    const LargeCoolReadout *modes[] = {&L.hwBin, &L.normal, &L.highSpeed};
    std::vector<zwo::SensorReg> tables[3];
    for (int i = 0; i < 3; ++i) {
        // A mode with no file copies its built-in writes, which may be empty. Any file that fails
        // stops the load before anything is installed, so the previous tables stay.
        if (!modes[i]->file)
            tables[i] = modes[i]->builtIn;
        else if (!zwo::loadSensorTable(*modes[i]->file, tables[i], error)) {
            setLastError(error);
            return false;
        }
    }
    // Installed whole, under the lock Cam_SetResolution writes them under.
    std::lock_guard lock(regLock());
    // Cam_SetResolution finds these by comparing the address readout() returns with the members of
    // L.
    m_hwBinTable = std::move(tables[0]);
    m_normalTable = std::move(tables[1]);
    m_highSpeedTable = std::move(tables[2]);
    return true;
}

bool CCameraLargeCool::InitCamera() {
    if (!isOpen())
        return false;
    // Every file the camera needs is read before anything reaches it.
    if (!loadReadoutTables() || !loadThermistor() || !initCommon())
        return false;
    {
        std::lock_guard lock(regLock());
        // 0x31 is also the value StopSensorStream writes to register 0.
        WriteCamReg(0, 0);
        sleepMs(20);
        WriteCamReg(0, 0x31);
        // Register 10 is the bit-mode register; 1 is SetBitMode's 8-bit value outside bin 3 and
        // high speed.
        WriteCamReg(10, 1);
    }
    if (L.initCooling)
        InitCooling(60);
    finishStartUp(); // auto bandwidth starts at 80 % on any host
    return true;
}

bool CCameraLargeCool::SetCMOSClk() {
    return SetCMOSClk(kClock);
}

// Only the stored clock changes; nothing is written, and every timing formula divides by this
// value.
bool CCameraLargeCool::SetCMOSClk(int kHz) {
    if (!isOpen())
        return false;
    DbgPrint("SetCMOSClk", "set clk %d M!\n", kHz);
    iCMOSClk = kHz;
    return true;
}

void CCameraLargeCool::SetBitMode(bool sixteen) {
    std::lock_guard lock(regLock());
    b16Bit = sixteen;
    const bool bin3 = sensorBinThree();
    // 16-bit uses 0x10 in sensor bin 3 and 0x11 otherwise; 8-bit uses 0 in bin 3 or high speed and
    // 1 otherwise.
    if (sixteen)
        WriteCamReg(10, bin3 ? 0x10 : 0x11);
    else
        WriteCamReg(10, bin3 || (L.offersHighSpeed && bHighSpeed) ? 0 : 1);
    // SetFPSPerc reads this flag to choose between the USB2 and USB3 budgets.
    m_usb2Host = !bUSB3Host;
}

bool CCameraLargeCool::Cam_SetResolution() {
    std::lock_guard lock(regLock());
    const int rows = sensorRows(), cols = sensorCols();
    DbgPrint("Cam_SetResolution", "SetResolution %d * %d!\n", cols, rows);
    WriteCamReg(1, 1);
    const LargeCoolReadout &mode = readout();
    const std::vector<zwo::SensorReg> &table = &mode == &L.hwBin    ? m_hwBinTable
                                               : &mode == &L.normal ? m_normalTable
                                                                    : m_highSpeedTable;
    // SetFPSPerc uses this as the floor of the line length.
    m_minLine = mode.minLine;
    WriteCamReg(6, mode.camReg6);
    for (const zwo::SensorReg &e : table)
        WriteCMOSReg8(e.reg, static_cast<uint8_t>(e.value));
    // For example ZAR071UZ's full 3284 rows plus 4 gives 3288 (0x0CD8), written low byte 0xD8
    // first, then 0x0C.
    const int rowsReg = rows + L.rowsRegExtra;
    WriteCMOSReg8(0x20A, static_cast<uint8_t>(rowsReg));
    WriteCMOSReg8(0x20B, static_cast<uint8_t>(rowsReg >> 8));
    writeOutputSize(rows, cols);
    return true;
}

bool CCameraLargeCool::SetStartPos(int x, int y) {
    const int bin = iBin;
    // x rounds down to a multiple of 6 in bin 3 and 4 otherwise, and y to an even number; for
    // example x = 17 becomes 12 at bin 3 and 16 at bin 2. Negative values become 0.
    x = x < 0 ? 0 : x / (bin == 3 ? 6 : 4) * (bin == 3 ? 6 : 4);
    y = y < 0 ? 0 : y / 2 * 2;
    DbgPrint("SetStartPos", "SetStartPos: x:%d y:%d\n", x, y);
    if (y + bin * iImgHeight > iMaxHeight)
        y = iMaxHeight - bin * iImgHeight;
    if (x + bin * iImgWidth > iMaxWidth)
        x = iMaxWidth - bin * iImgWidth;
    iStartX = x;
    iStartY = y;
    // The dark frame and hot-pixel table are realigned to the new origin before the registers
    // change.
    if (bCutDark)
        AdjustDarkBuff();
    if (bHPC)
        AdjustHPCTable();
    std::lock_guard lock(regLock());
    const bool bin3 = sensorBinThree();
    // The sensor counts binned columns in bin 3, so x = 600 gives h = 204 there on ZAR071UZ and
    // 608 otherwise.
    const int h = bin3 ? x / 3 + L.hStartHwBin : x + L.hStart;
    const int v = y + (bin3 ? L.vStartHwBin : L.vStart);
    WriteCamReg(1, 1);
    WriteCamReg(2, static_cast<uint8_t>(h));
    WriteCamReg(3, static_cast<uint8_t>(h >> 8));
    WriteCamReg(1, 0);
    // While frames run, output is stopped with 0x31 around the vertical start write, then
    // restarted with runValue().
    const bool running = bWorking;
    if (running)
        WriteCamReg(0, 0x31);
    WriteCMOSReg8(0x208, static_cast<uint8_t>(v));
    WriteCMOSReg8(0x209, static_cast<uint8_t>(v >> 8));
    return running ? WriteCamReg(0, runValue()) : true;
}

bool CCameraLargeCool::SetHardwareBin(bool on) {
    const bool previous = bHardwareBin;
    const int bin = iBin;
    // Below bin 3 the flag is only stored, since hardware bin matters only for bin 3.
    if (bin < 3) {
        bHardwareBin = on;
        return true;
    }
    // Saved first because applyResolution may move the start, and SetStartPos restores it
    // afterwards.
    const int x = iStartX, y = iStartY;
    return restartAround([&] {
        if (!applyResolution(iImgWidth, iImgHeight, bin, iImgType, on)) {
            bHardwareBin = previous; // the frame stays as it was
            return false;
        }
        SetStartPos(x, y);
        return true;
    });
}

bool CCameraLargeCool::SetHighSpeedMode(bool on) {
    bHighSpeed = on;
    // In these cases readout() ignores bHighSpeed, so storing the flag is enough.
    if (!L.offersHighSpeed || sensorBinThree() || b16Bit)
        return true;
    // The readout table and line length change with it.
    const int x = iStartX, y = iStartY;
    return restartAround([&] {
        const bool ok = applyResolution(iImgWidth, iImgHeight, iBin, iImgType, bHardwareBin);
        // Brightness and start position are written again once the new readout is applied.
        SetBrightness(iBrightness);
        SetStartPos(x, y);
        return ok;
    });
}

// ---- Controls ----

bool CCameraLargeCool::SetGain(int gain, bool autoGain) {
    // Gain is in tenths of a decibel (600 = 60 dB), as channelValue expects.
    gain = std::clamp(gain, 0, 600);
    bAutoGain = autoGain;
    iGain = gain;
    const int limit = sensorBinThree() ? L.analogLimitHwBin : 240;
    const int g = std::min(gain, limit);
    const float dR = balanceDb(iWBRed), dB = balanceDb(iWBBlue);
    // 4 is unity; the part above the limit becomes 4 × 10^(excess/200), e.g. 600 with limit 240
    // gives 252, and 300 gives 7. It is capped at 255.
    const int digital =
        gain > limit ? std::min(255, static_cast<int>(std::pow(10.0, (gain - limit) / 200.0) * 4)) : 4;
    const int green = channelValue(g);
    // The balance in dB becomes tenths and is added to the analog gain; with default blue 99 at
    // gain 0 this gives about 59 tenths, a value of about 2027.
    const int red = channelValue(10 * static_cast<double>(dR) + g);
    const int blue = channelValue(10 * static_cast<double>(dB) + g);
    std::lock_guard lock(regLock());
    WriteCamReg(12, static_cast<uint16_t>(digital));
    auto pair = [this](uint16_t reg, int value) {
        WriteCMOSReg8(reg, static_cast<uint8_t>(value));
        WriteCMOSReg8(reg + 1, static_cast<uint8_t>(value >> 8));
    };
    pair(L.regBlue, blue);
    if (L.redLeftAligned) {
        // For example red 2042 (0x7FA) puts 0xA0 in the register and 0x7F in the next one.
        WriteCMOSReg8(L.regRed, static_cast<uint8_t>((red & 0xF) << 4));
        WriteCMOSReg8(L.regRed + 1, static_cast<uint8_t>(red >> 4));
    } else {
        pair(L.regRed, red);
    }
    pair(L.regGreen1, green);
    pair(L.regGreen2, green);
    DbgPrint("SetGain", "Gain digital:%d R:%3.2f B:%3.2f G:%d R:%d B:%d\n", digital, static_cast<double>(dR),
             static_cast<double>(dB), green, red, blue);
    return true;
}

void CCameraLargeCool::SetWB(int red, int blue, bool autoWB) {
    bAutoWB = autoWB;
    iWBRed = std::clamp(red, 1, 99);
    iWBBlue = std::clamp(blue, 1, 99);
    // The balance lives only in the colour gains, so the gain is rewritten to apply it.
    SetGain(iGain, bAutoGain);
}

void CCameraLargeCool::writeLineLength(int line) {
    std::lock_guard lock(regLock());
    // Registers 19/20 are written between register 1 set to 1 and back to 0, the same bracket
    // SetStartPos uses.
    WriteCamReg(1, 1);
    WriteCamReg(19, static_cast<uint8_t>(line));
    WriteCamReg(20, static_cast<uint8_t>(line >> 8));
    WriteCamReg(1, 0);
}

void CCameraLargeCool::calcMaxFps() {
    const int rows = sensorRows(), cols = sensorCols();
    const double fps =
        static_cast<double>(iCMOSClk) * 1000 / ((timingRows() + L.rowOffset + 1) * double(usPkg));
    fMaxFPS = static_cast<float>(fps);
    fDataRate = static_cast<float>(rows * static_cast<double>(cols) * (b16Bit ? 2 : 1) * fps / 1000 / 1000);
    DbgPrint("CalcMaxFPS", "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n", iCMOSClk.load(),
             static_cast<double>(fDataRate), fps, static_cast<int>(usPkg));
}

bool CCameraLargeCool::SetFPSPerc(int percent, bool autoBandwidth) {
    if (iCMOSClk < kClock)
        return false;
    std::lock_guard lock(regLock());
    const int n = takeBandwidthRequest(percent, autoBandwidth, 80);
    const int rows = sensorRows(), cols = sensorCols(), bytes = b16Bit ? 2 : 1;
    const float budget = m_usb2Host ? m.usb2Budget : L.usb3Budget;
    // For example ZAR071UZ on USB3 at 80 % with full 8-bit frames: 325643 × 800 / (3284 × 4944) is
    // about 16.05 fps.
    const float fps = budget * static_cast<float>(iBandwidthPerc) * 10 / static_cast<float>(bytes) /
                      static_cast<float>(rows) / static_cast<float>(cols);
    const int clock = iCMOSClk;
    const int lines = timingRows() + L.rowOffset + 1;
    // Continuing the example, 20250 × (10^6 / 16.05 / 3302) / 1000 gives 382, which the next line
    // raises to the minimum of 585.
    int line =
        static_cast<int>(static_cast<float>(clock) * (1000000 / fps / static_cast<float>(lines)) / 1000);
    // The ceiling 0xFFFF is what the two byte registers 19/20 can hold.
    line = std::min(std::max(line, m_minLine.load()), 0xFFFF);
    usPkg = static_cast<uint16_t>(line);
    writeLineLength(line);
    const double rate = static_cast<double>(clock) * 1000 / (static_cast<double>(line) * lines);
    DbgPrint("SetFPSPerc", "clk:%d fps:%2.2f size:%2.2f 1H:%dp value:%d pkg:%d \n", clock, rate,
             static_cast<double>(rows) * cols * bytes * rate / 1000000, 0, n, line);
    // The new line time changes how many lines the exposure takes, so the exposure is written
    // again.
    SetExp(lExpTimeUs, bAutoExp);
    if (lExpTimeUs < 100000)
        calcMaxFps();
    return true;
}

bool CCameraLargeCool::SetExp(uint64_t exposure, bool autoExp) {
    std::lock_guard lock(regLock());
    bAutoExp = autoExp;
    exposure = std::clamp<uint64_t>(exposure, 32, kExpMax);
    // Register 0 is written only when the mode changes: 0xA1 on entering long mode at 1 s or more,
    // runValue() on leaving it.
    const bool longMode = exposure >= 1000000;
    if (longMode && !bLongExpMode) {
        WriteCamReg(0, 0xA1);
        bLongExpMode = true;
        DbgPrint("SetExp", "-----Enter long exp mode\n");
    } else if (!longMode && bLongExpMode) {
        DbgPrint("SetExp", "-----Exit long exp mode\n");
        bLongExpMode = false;
        WriteCamReg(0, runValue());
    }
    lExpTimeUs = exposure;
    const int rows = timingRows() + L.rowOffset;
    const float t = lineTimeUs();
    const int frameTime = static_cast<int>(static_cast<float>(rows) * t);
    iFrameTimeUs = frameTime;
    if (exposure < 100000)
        calcMaxFps();
    // With line time 28.89 µs and 3301 rows the frame time is about 95362 µs. A 10000 µs exposure
    // gives 346 lines, vmax 3302 and shs1 2956. A 200000 µs exposure gives vmax 6923 and shs1 1.
    const uint64_t lines = static_cast<uint64_t>(static_cast<float>(exposure) / t);
    uint64_t vmax, shs1;
    if (exposure > static_cast<uint64_t>(frameTime)) {
        vmax = lines;
        shs1 = 1;
    } else {
        vmax = static_cast<uint64_t>(rows + 1);
        // An exposure shorter than one line sets the shutter to the last row, leaving a single
        // line.
        shs1 = lines == 0 ? static_cast<uint64_t>(rows) : vmax - lines;
    }
    // Capped at 24 bits before writeFrameLines; iExpLines is derived after the cap.
    vmax = std::min<uint64_t>(vmax, 0xFFFFFF);
    iExpLines = static_cast<int>(static_cast<int64_t>(vmax) - static_cast<int64_t>(shs1));
    DbgPrint("SetExp", "VMAX:0x%x SSH1:0X%x mode:%d timeus:%d\n", static_cast<unsigned>(vmax),
             static_cast<unsigned>(shs1), static_cast<int>(bLongExpMode), static_cast<int>(exposure));
    writeFrameLines(vmax);
    WriteCMOSReg8(0x206, static_cast<uint8_t>(shs1));
    WriteCMOSReg8(0x207, static_cast<uint8_t>(shs1 >> 8));
    return true;
}

float CCameraLargeCool::GetSensorTemp() {
    fSensorTemp = GetThermistorTemp();
    return fSensorTemp;
}

// ---- Frames ----

void CCameraLargeCool::StartSensorStream() {
    std::lock_guard lock(regLock());
    // The readout mode's start value goes to 0x200 before the camera is told to run;
    // StopSensorStream undoes these steps in reverse order.
    WriteCMOSReg8(0x200, readout().startValue);
    sleepMs(10);
    WriteCamReg(0, runValue());
}

void CCameraLargeCool::StopSensorStream() {
    std::lock_guard lock(regLock());
    WriteCamReg(0, 0x31);
    WriteCMOSReg8(0x200, 1);
}

int CCameraLargeCool::longExposureRead(unsigned char *buffer, int bytes, uint64_t exposure) {
    DbgPrint("WorkingFunc", "Begin long exp %d\n", static_cast<int>(exposure / 1000));
    // The long-exposure line length is held and register 11 stays at 1 until the exposure ends.
    writeLineLength(L.longExpLine);
    WriteCamReg(11, 1);
    sleepMs(L.longExpPauseMs);
    // The sensor exposes while bit 1 of its mode is set. A mode that cannot be read is left alone
    // rather than replaced by a guess.
    uint8_t mode = 0;
    const bool modeRead = ReadCMOSReg8(0x8200, mode);
    if (modeRead)
        WriteCMOSReg8(0x200, mode | 2);
    const int frameTime = threadFrameTimeUs();
    // The read waits at least 2000 ms, longer only for frames over 2.001 s, plus the 1000 ms added
    // below.
    const long waitMs = frameTime >= 2001000 ? frameTime / 1000 : 2000;
    DbgPrint("WorkingFunc", "wait:%ld\n", waitMs);
    // The pause above is counted as part of the exposure.
    const int64_t remainingMs = static_cast<int64_t>(exposure / 1000) - L.longExpPauseMs;
    if (exposure < 1001000) {
        if (remainingMs > 0)
            sleepMs(static_cast<double>(remainingMs));
    } else {
        // Steps are whole 200 ms units, e.g. 4900 ms gives 24 steps; the loop stops early when
        // frames stop or the exposure setting changes.
        for (int64_t step = 0; step < remainingMs / 200; ++step) {
            if (!bWorking || lExpTimeUs != exposure)
                break;
            sleepMs(200);
        }
    }
    // Line length and sensor mode are restored before the frame is read.
    writeLineLength(usPkg);
    if (modeRead)
        WriteCMOSReg8(0x200, mode);
    sleepMs(10);
    WriteCamReg(11, 0);
    int received = 0;
    // Returns the byte count received even when the transfer reports an error.
    const int r = BulkRead(0x81, buffer, bytes, &received, static_cast<unsigned>(waitMs + 1000));
    if (r != 0)
        DbgPrint("WorkingFunc", "transfer error:%d\n", r);
    DbgPrint("WorkingFunc", "Long exp:Get one Frame %d\n", static_cast<int>(exposure / 1000));
    return received;
}

CCameraS071MC::CCameraS071MC() : CCameraLargeCool(kZar071) {}
CCameraS128MC::CCameraS128MC() : CCameraLargeCool(kViv128) {}
CCameraS094MC::CCameraS094MC() : CCameraLargeCool(kVuz094) {}
