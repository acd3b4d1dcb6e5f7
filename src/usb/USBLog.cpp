/*
 * Defines the lcUSB category that the USB layer's logging uses.
 */
#include "usb/USBLog.h"

Q_LOGGING_CATEGORY(lcUSB, "quillbarrow.usb")
