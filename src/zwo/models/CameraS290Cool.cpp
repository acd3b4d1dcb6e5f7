#include "CameraS290Cool.h"

namespace {
Gen2Model asi290Cool(bool colour) {
    Gen2Model m = asi290Model(colour);
    m.className = colour ? "CCameraS290MC_C" : "CCameraS290MM_C";
    m.modelName = colour ? "ZWO ASI290MC-Cool" : "ZWO ASI290MM-Cool";
    m.shortName = colour ? "ASI290MC-C" : "ASI290MM-C";
    m.productId = colour ? 0x290C : 0x290D;
    return m;
}
const Gen2Model kAsi290MCCool = asi290Cool(true);
const Gen2Model kAsi290MMCool = asi290Cool(false);
} // namespace

CCameraS290MC_C::CCameraS290MC_C() : CCameraGen2<CCameraCool>(kAsi290MCCool, false) {}
CCameraS290MM_C::CCameraS290MM_C() : CCameraGen2<CCameraCool>(kAsi290MMCool, false) {}
