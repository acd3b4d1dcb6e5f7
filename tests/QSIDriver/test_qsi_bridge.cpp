// The QSI bridge's calls into the kit, over the emulated camera.

#include "QSIDriverRig.h"
