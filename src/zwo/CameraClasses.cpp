// The model classes built into the kit, one registration per product ID. The model classes are
// added beside this file; until a class is here its product ID opens as unknown.

#include "CameraRegistry.h"

namespace zwo {

void registerBuiltInCameraClasses() {}

} // namespace zwo
