#pragma once
// The system-log category of the ASI camera's bridge, driver and device.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcASICamera)
