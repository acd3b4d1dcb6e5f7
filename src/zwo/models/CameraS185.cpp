// The ZUR185EZ and its cooled twin "DOZ185ID-Ozav" (the DOV185 pair): the frame with this sensor's
// start-up writes, clocks of 4640, 9280 and 18560 kHz, a gain in thirds, its own bandwidth and frame
// constants, all frames read as transfer sets, and the bin-2 column shift of the defect maps.

#include "SecondGeneration.h"

namespace zwo {
const SensorTableForm kDov185Table = {"DOV185.regs",
                                      99,
                                      {1},
                                      {{0, 0x3003, 0x01},
                                       {1, 0xFFFF, 20},
                                       {2, 0x300E, 0x00},
                                       {3, 0x301D, 0x08},
                                       {4, 0x301E, 0x02},
                                       {5, 0x3048, 0x33},
                                       {-1, 0x32EC, 0xF0}}};
} // namespace zwo

namespace {
// Only the three names and the product id depend on cooled; every other constant is the same for
// both models.
Gen2Model dov185(bool cooled) {
    Gen2Model m{};
    m.className = cooled ? "CCameraS185MC_C" : "CCameraS185MC";
    m.modelName = cooled ? "ZWO DOZ185ID-Ozav" : "ZWO ZUR185EZ";
    m.shortName = cooled ? "ZUR185EZ-C" : "ZUR185EZ";
    m.productId = cooled ? 0x185B : 0x185A;
    m.maxWidth = 1944;
    m.maxHeight = 1224;
    m.pixelUm = 3.75;
    m.bayer = 0;
    m.colour = true;
    m.offersHardwareBin = true;
    m.initialLine = 138;
    m.initialMinLine = 1100;
    m.elecPerADU = 5.584f;
    m.presets[0] = 10;
    m.presets[1] = 26;
    m.presets[2] = 240;
    m.presets[3] = 75;
    m.tableFile = &zwo::kDov185Table;
    m.regWidth = 0x303E;
    m.regHeight = 0x303A;
    m.regStartX = 0x303C;
    m.regStartY = 0x3038;
    m.regBitMode = 0x3044;
    m.bitModeNormal = 0x61;
    m.bitModeHighSpeed = 0x60;
    m.regInitLow = 0x3049;
    // The chained assignment gives camera register 2 the value 4 with or without sensor binning,
    // whereas camReg6 differs (13 against 7).
    m.camReg2 = m.camReg2HwBin = 4;
    m.camReg6 = 13;
    m.camReg6HwBin = 7;
    m.clockHwBin = {4640, 0, 0, 70};
    m.clockNormal = {9280, 1, 1, 138};
    m.clockHighSpeed = {18560, 0, 0, 138};
    m.otherClockSelect = 2;
    m.usb3Budget = 256981;
    m.usb2Budget = 42830;
    m.gain = Gen2GainForm::ThirdsOnly;
    m.minShs1 = 0;
    m.shs1BeyondFrame = 0;
    m.storesFrameTime = true;
    m.asyncRead = true;
    m.asyncSingle = true;
    m.streamPauseMs = 10;
    m.gainMax = 480;
    m.brightnessMax = 500;
    m.wbRedDefault = 50;
    m.wbBlueDefault = 90;
    m.autoGainMax = 240;
    m.usb3BandwidthPerc = 80;
    // The start clock and minClock both equal clockHwBin's 4640, the lowest of the three clock
    // settings.
    m.initialClock = 4640;
    m.startWrites = {{0x305E, 0x20}, {0x3063, 0x74}, {0x3044, 0xE1},
                     {0x3005, 1},    {0x3036, 0x0C}, {0x3007, 0x40}};
    m.autoBandwidthUsb3 = 80;
    m.minClock = 4640;
    m.frameRowsExtra = 20;
    m.calcFpsBelowUs = 500000;
    m.binTwoColumnShift = true;
    return m;
}
// Built once at namespace scope, so both objects last for the whole program.
const Gen2Model kDov185 = dov185(false);
const Gen2Model kDov185Cool = dov185(true);
} // namespace

CCameraS185MC::CCameraS185MC() : CCameraGen2<CCameraBase>(kDov185) {}
// The cooled model passes its constants and false to CCameraCool, the same (model, bool) shape the
// other cooled models use.
CCameraS185MC_C::CCameraS185MC_C() : CCameraGen2<CCameraCool>(kDov185Cool, false) {}
