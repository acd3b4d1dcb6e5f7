/* The EFW kit's call interface compiles as C, without the rest of the application. */
#include "ZWOEFWKit.h"

int efwHeaderCompilesAsC(void) {
    EFWInfo info;
    (void)info;
    return EFWGetNum();
}
