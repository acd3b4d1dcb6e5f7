#pragma once
// The cooled ASI290 pair: the ASI290 frame over the cooled camera base, whose start-up also starts the
// cooler thread with the cooler off.

#include "SecondGeneration.h"

class CCameraS290MC_C : public CCameraGen2<CCameraCool> {
public:
    CCameraS290MC_C();
};
class CCameraS290MM_C : public CCameraGen2<CCameraCool> {
public:
    CCameraS290MM_C();
};
