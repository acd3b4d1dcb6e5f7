/* The call interface's header compiles as C, without the rest of the application. */
#include "ZWOCameraKit.h"

int zwoHeaderCompilesAsC(void) {
    ASI_CAMERA_PROPERTY property;
    ASI_CONTROL_INFO info;
    (void)property;
    (void)info;
    return ASIGetProductIDs(0);
}
