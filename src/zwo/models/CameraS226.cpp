// The ZID226UR: the second-generation frame with a sensor of its own (16-bit gain, hardware bin 2),
// its table from the maker-data folder, and frames read as asynchronous transfer sets.

#include "SecondGeneration.h"

namespace zwo {
const SensorTableForm kZid226Table = {"ZID226UR.regs",
                                      38,
                                      {1},
                                      {{0, 0x3003, 0x01},
                                       {1, 0xFFFF, 20},
                                       {2, 0x300F, 0x00},
                                       {3, 0x3012, 0x2C},
                                       {4, 0x3013, 0x01},
                                       {5, 0x3016, 0x08},
                                       {-4, 0x3298, 0x00},
                                       {-3, 0x329A, 0x12},
                                       {-2, 0x329B, 0xE1},
                                       {-1, 0x329C, 0x0C}}};
} // namespace zwo

// Has external linkage: the VAR224 builder starts from this result and overrides its names, gain
// form, clocks, presets and table.
Gen2Model zid226Model() {
    Gen2Model m{};
    m.className = "CCameraS226MC";
    m.modelName = "ZWO ZID226UR";
    m.shortName = "ZID226UR";
    m.productId = 0x226A;
    m.maxWidth = 1304;
    m.maxHeight = 976;
    m.pixelUm = 3.75;
    m.bayer = 0;
    m.colour = true;
    m.offersHardwareBin = true;
    m.initialLine = 292;
    m.initialMinLine = 1100;
    // The VAR224 builder replaces elecPerADU and all four presets with its own values.
    m.elecPerADU = 0;
    m.presets[0] = -1;
    m.tableFile = &zwo::kZid226Table;
    m.regWidth = 0x303E;
    m.regHeight = 0x303A;
    m.regStartX = 0x303C;
    m.regStartY = 0x3038;
    m.regBitMode = 0x3044;
    m.bitModeNormal = 0xE1;
    m.bitModeHighSpeed = 0xE0;
    m.extraBitModeRegs = false;
    m.regInitLow = 0x3049;
    m.regInitEight = 0x3036;
    m.camReg2 = 4;
    m.camReg6 = 9;
    m.camReg2HwBin = 2;
    m.camReg6HwBin = 5;
    // The VAR224 keeps these three clock and line values but replaces the second select field
    // (0x10 → 0x00, 0x11 → 0x01) and otherClockSelect (0x12 → 0x02).
    m.clockHwBin = {9281, 0x10, 0x10, 145};
    m.clockNormal = {18562, 0x11, 0x11, 292};
    m.clockHighSpeed = {37124, 0x10, 0x10, 249};
    m.otherClockSelect = 0x12;
    m.usb3Budget = 190906;
    m.gain = Gen2GainForm::Plain16;
    m.minShs1 = 2;
    m.shs1BeyondFrame = 0;
    // The VAR224 turns this on, along with asyncSingle.
    m.storesFrameTime = false;
    m.asyncRead = true;
    m.streamPauseMs = 20;
    return m;
}
namespace {
const Gen2Model kZid226 = zid226Model();
} // namespace

CCameraS226MC::CCameraS226MC() : CCameraGen2<CCameraBase>(kZid226) {}
