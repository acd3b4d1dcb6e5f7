#pragma once
// The mono ZOD178 pair (ZOD178MM and its cooled twin): the ZOD178 steps with the sensor table built in,
// a grey frame whose cleared marker words come from one row further in, and the first row rebuilt from
// the second.

#include "CameraS178.h"

class CCameraS178MM : public CCameraZod178<CCameraBase> {
public:
    CCameraS178MM();
};
class CCameraS178MM_C : public CCameraZod178<CCameraCool> {
public:
    CCameraS178MM_C();
};

namespace zwo {
// The 89-entry ZOD178MM sensor table, built into the kit.
extern const SensorReg kZod178MMTable[89];
} // namespace zwo
