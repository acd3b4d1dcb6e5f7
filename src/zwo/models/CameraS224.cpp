// The VAR224UV and its cooled twin: the ZID226UR's sensor registers and clocks with a gain-range bit,
// single exposures read as transfer sets too, and long-exposure mode flagged in camera register 25.

#include "SecondGeneration.h"

namespace zwo {
const SensorTableForm kRaz224Table = {"RAZ224.regs",
                                      39,
                                      {1},
                                      {{0, 0x3003, 0x01},
                                       {1, 0xFFFF, 20},
                                       {2, 0x300E, 0x00},
                                       {3, 0x300F, 0x00},
                                       {4, 0x3012, 0x2C},
                                       {5, 0x3013, 0x01},
                                       {-1, 0x329C, 0x0C}}};
} // namespace zwo

namespace {
Gen2Model raz224(bool cooled) {
    Gen2Model m = zid226Model();
    m.className = cooled ? "CCameraS224MC_C" : "CCameraS224MC";
    m.modelName = cooled ? "ZWO VAR224UV-Cool" : "ZWO VAR224UV";
    m.shortName = cooled ? "VAR224UV-C" : "VAR224UV";
    m.productId = cooled ? 0x224B : 0x224A;
    m.elecPerADU = 4.688f;
    m.presets[0] = 10;
    m.presets[1] = 20;
    m.presets[2] = 300;
    m.presets[3] = 140;
    m.tableFile = &zwo::kRaz224Table;
    // The gain-range bit shares 0x3009 with the clock bits.
    m.clockHwBin = {9281, 0x00, 0x10, 145};
    m.clockNormal = {18562, 0x01, 0x11, 292};
    m.clockHighSpeed = {37124, 0x00, 0x10, 249};
    m.otherClockSelect = 0x02;
    m.gain = Gen2GainForm::Plain16WithRangeBit;
    m.storesFrameTime = true;
    m.asyncSingle = true;
    m.streamPauseMs = 10;
    m.longExpFlagReg25 = true;
    m.longExpGuard = true;
    return m;
}
const Gen2Model kRaz224 = raz224(false);
const Gen2Model kRaz224Cool = raz224(true);
} // namespace

CCameraS224MC::CCameraS224MC() : CCameraGen2<CCameraBase>(kRaz224) {}
CCameraS224MC_C::CCameraS224MC_C() : CCameraGen2<CCameraCool>(kRaz224Cool, false) {}
