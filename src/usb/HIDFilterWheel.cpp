/*
 * Vets a wheel's reported slot and count: a negative value, or a slot above a nonzero count, is
 * logged and refused.
 */
#include "usb/HIDFilterWheel.h"

#include "usb/USBLog.h"

bool hidWheelReportIsSound(const char *wheel, int filter, int count) {
    if (count < 0 || count > kHIDWheelMaximumSlots || filter < 0 || (count > 0 && filter > count)) {
        qCWarning(lcUSB, "%s reports slot %d of %d; report dropped", wheel, filter, count);
        return false;
    }
    return true;
}
