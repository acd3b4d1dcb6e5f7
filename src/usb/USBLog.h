#pragma once
// Logging of the USB and HID device layers and of the families built on them.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUSB)
