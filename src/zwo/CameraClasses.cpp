// The model classes built into the kit, one registration per product ID. The model classes are
// added beside this file; until a class is here its product ID opens as unknown.

#include "CameraRegistry.h"
#include "models/CameraFirstGen.h"
#include "models/CameraPython.h"
#include "models/CameraS034.h"
#include "models/CameraS035.h"
#include "models/CameraS120S.h"
#include "models/CameraS130.h"

namespace zwo {

namespace {
// The first-generation cameras with the FX2 controller.
void registerFirstGeneration() {
    registerCameraClass(0x120A, [] { return new CCameraS120MM(); });
    registerCameraClass(0x120B, [] { return new CCameraS120MC(); });
    registerCameraClass(0x120D, [] { return new CCameraS120MM_S(); });
    registerCameraClass(0x120E, [] { return new CCameraS120MC_S(); });
    registerCameraClass(0x130A, [] { return new CCameraS130MM(); });
    registerCameraClass(0x034B, [] { return new CCameraS034MC(); });
    registerCameraClass(0x031A, [] { return new CCameraS031MC(); });
    registerCameraClass(0x031B, [] { return new CCameraS031MM(); });
    registerCameraClass(0x035A, [] { return new CCameraS035MM(); });
    registerCameraClass(0x035B, [] { return new CCameraS035MC(); });
    registerCameraClass(0x030A, [] { return new CCameraS030MC(); });
}
} // namespace

void registerBuiltInCameraClasses() {
    registerFirstGeneration();
}

} // namespace zwo
