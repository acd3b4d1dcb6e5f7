// The ASI290MC and ASI290MM: the second-generation frame as it stands, with the sensor table built in.

#include "SecondGeneration.h"

namespace zwo {
// The 47 entries must stay equal to builtInEntries, set from the same count in asi290Model, so a
// change to the table needs both.
const SensorReg kAsi290Table[47] = {
    {0x3003, 0x01}, {0xFFFF, 20},   {0x300E, 0x00}, {0x300F, 0x00}, {0x3010, 0x21}, {0x3012, 0x64},
    {0x3016, 0x09}, {0x305C, 0x18}, {0x305E, 0x20}, {0x315E, 0x1A}, {0x3164, 0x1A}, {0x3070, 0x02},
    {0x3071, 0x11}, {0x309B, 0x10}, {0x30A2, 0x02}, {0x30A6, 0x20}, {0x30A8, 0x20}, {0x30AA, 0x20},
    {0x30AC, 0x20}, {0x30B0, 0x43}, {0x3119, 0x9E}, {0x311C, 0x1E}, {0x311E, 0x08}, {0x3128, 0x05},
    {0x313D, 0x83}, {0x3150, 0x03}, {0x317E, 0x00}, {0x32B8, 0x50}, {0x32B9, 0x10}, {0x32BA, 0x00},
    {0x32BB, 0x04}, {0x32C8, 0x50}, {0x32C9, 0x10}, {0x32CA, 0x00}, {0x32CB, 0x04}, {0x332C, 0xD3},
    {0x332D, 0x10}, {0x332E, 0x0D}, {0x3358, 0x06}, {0x3359, 0xE1}, {0x335A, 0x11}, {0x3360, 0x1E},
    {0x3361, 0x61}, {0x3362, 0x10}, {0x33B0, 0x50}, {0x33B2, 0x1A}, {0x33B3, 0x04},
};
} // namespace zwo

// Builds the whole ASI290 description; colour only picks the class, model and short names and the
// product id (0x290A colour, 0x290B mono), so both variants share one sensor table, geometry,
// register map and timing. The cooled models call this too and rename the result.
Gen2Model asi290Model(bool colour) {
    Gen2Model m{};
    m.className = colour ? "CCameraS290MC" : "CCameraS290MM";
    m.modelName = colour ? "ZWO ASI290MC" : "ZWO ASI290MM";
    m.shortName = colour ? "ASI290MC" : "ASI290MM";
    m.productId = colour ? 0x290A : 0x290B;
    m.maxWidth = 1936;
    m.maxHeight = 1096;
    m.pixelUm = 2.9;
    m.bayer = 0;
    m.colour = colour;
    m.offersHardwareBin = false;
    m.initialLine = 203;
    m.initialMinLine = 1100;
    m.elecPerADU = 3.584f;
    m.presets[0] = 10;
    m.presets[1] = 18;
    m.presets[2] = 300;
    m.presets[3] = 75;
    m.builtInTable = zwo::kAsi290Table;
    m.builtInEntries = 47;
    m.regWidth = 0x3042;
    m.regHeight = 0x303E;
    m.regStartX = 0x3040;
    m.regStartY = 0x303C;
    m.regBitMode = 0x3046;
    m.bitModeNormal = 0xF1;
    m.bitModeHighSpeed = 0xF0;
    m.extraBitModeRegs = true;
    m.regInitLow = 0x304B;
    m.regInitEight = 0x303A;
    m.camReg2 = m.camReg2HwBin = 0;
    m.camReg6 = m.camReg6HwBin = 9;
    // The hardware-bin, normal and high-speed clocks run at half, once and twice 18562 (9281,
    // 18562, 37124), and the normal clock's last field, 203, matches initialLine.
    m.clockHwBin = {9281, 0x00, 0x10, 145};
    m.clockNormal = {18562, 0x01, 0x11, 203};
    m.clockHighSpeed = {37124, 0x00, 0x10, 196};
    m.otherClockSelect = 0x02;
    m.usb3Budget = 360715;
    m.gain = Gen2GainForm::ThirdsWithRangeBit;
    m.minShs1 = 1;
    m.shs1BeyondFrame = 1;
    m.storesFrameTime = true;
    m.asyncRead = false;
    m.streamPauseMs = 20;
    return m;
}

namespace {
// Each constant is built once at static initialisation; the constructors below hand them to the
// second-generation frame.
const Gen2Model kAsi290MC = asi290Model(true);
const Gen2Model kAsi290MM = asi290Model(false);
} // namespace

CCameraS290MC::CCameraS290MC() : CCameraGen2<CCameraBase>(kAsi290MC) {}
CCameraS290MM::CCameraS290MM() : CCameraGen2<CCameraBase>(kAsi290MM) {}
