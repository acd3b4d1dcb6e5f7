// The model classes built into the kit, one registration per product ID. The model classes are
// added beside this file; until a class is here its product ID opens as unknown.

#include "CameraRegistry.h"
#include "models/CameraFirstGen.h"
#include "models/CameraLargeCool.h"
#include "models/CameraPython.h"
#include "models/CameraS034.h"
#include "models/CameraS035.h"
#include "models/CameraS120S.h"
#include "models/CameraS130.h"
#include "models/CameraS136.h"
#include "models/CameraS1600.h"
#include "models/CameraS174.h"
#include "models/CameraS178.h"
#include "models/CameraS178MM.h"
#include "models/CameraS252.h"
#include "models/CameraS290Cool.h"
#include "models/CameraS299.h"
#include "models/SecondGeneration.h"

namespace zwo {

namespace {
// The first-generation cameras with the FX2 controller.
void registerFirstGeneration() {
    // Each call pairs one USB product ID with a lambda that allocates a new object of that model
    // class. The lambda is only stored here, so no camera object is built until the registry calls
    // it. No ID in this file is registered a second time.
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
    // Second-generation frame and its sensor families.
    registerCameraClass(0x290A, [] { return new CCameraS290MC(); });
    registerCameraClass(0x290B, [] { return new CCameraS290MM(); });
    registerCameraClass(0x226A, [] { return new CCameraS226MC(); });
    registerCameraClass(0x224A, [] { return new CCameraS224MC(); });
    // The _C classes take IDs of their own beside the plain class of the same sensor, here 0x224A
    // and 0x224B. Within this table the class chosen for a camera follows from its product ID
    // alone.
    registerCameraClass(0x224B, [] { return new CCameraS224MC_C(); });
    registerCameraClass(0x174A, [] { return new CCameraS174MC(); });
    registerCameraClass(0x174B, [] { return new CCameraS174MM(); });
    registerCameraClass(0x174C, [] { return new CCameraS174MC_C(); });
    registerCameraClass(0x174D, [] { return new CCameraS174MM_C(); });
    registerCameraClass(0x178A, [] { return new CCameraS178MC(); });
    registerCameraClass(0x178B, [] { return new CCameraS178MC_C(); });
    registerCameraClass(0x136A, [] { return new CCameraS136MC(); });
    registerCameraClass(0x185A, [] { return new CCameraS185MC(); });
    registerCameraClass(0x185B, [] { return new CCameraS185MC_C(); });
    registerCameraClass(0x071A, [] { return new CCameraS071MC(); });
    registerCameraClass(0x128A, [] { return new CCameraS128MC(); });
    registerCameraClass(0x094A, [] { return new CCameraS094MC(); });
    // The mono ZOD178 pair and the cooled ASI290 pair.
    registerCameraClass(0x178C, [] { return new CCameraS178MM(); });
    registerCameraClass(0x178D, [] { return new CCameraS178MM_C(); });
    registerCameraClass(0x290C, [] { return new CCameraS290MC_C(); });
    registerCameraClass(0x290D, [] { return new CCameraS290MM_C(); });
    // Models whose camera keeps the frame time.
    registerCameraClass(0x1600, [] { return new CCameraS1600MC(); });
    registerCameraClass(0x1601, [] { return new CCameraS1600MC_C(); });
    registerCameraClass(0x1602, [] { return new CCameraS1600MM(); });
    registerCameraClass(0x1603, [] { return new CCameraS1600MM_C(); });
    registerCameraClass(0x252A, [] { return new CCameraS252MM(); });
    registerCameraClass(0x299B, [] { return new CCameraS299MC(); });
}

} // namespace zwo
