/*
 * Builds the cooled ASI290 pair over CCameraCool from a fresh asi290Model renamed with ids 0x290C
 * and 0x290D; calling the function, not copying the uncooled constants, keeps these constants free
 * of another file's initialisation order.
 */
#include "CameraS290Cool.h"

namespace {
Gen2Model asi290Cool(bool colour) {
    return colour
               ? renamedModel(asi290Model(true), "CCameraS290MC_C", "ZWO ASI290MC-Cool", "ASI290MC-C", 0x290C)
               : renamedModel(asi290Model(false), "CCameraS290MM_C", "ZWO ASI290MM-Cool", "ASI290MM-C",
                              0x290D);
}
const Gen2Model kAsi290MCCool = asi290Cool(true);
const Gen2Model kAsi290MMCool = asi290Cool(false);
} // namespace

CCameraS290MC_C::CCameraS290MC_C() : CCameraGen2<CCameraCool>(kAsi290MCCool, false) {}
CCameraS290MM_C::CCameraS290MM_C() : CCameraGen2<CCameraCool>(kAsi290MMCool, false) {}
