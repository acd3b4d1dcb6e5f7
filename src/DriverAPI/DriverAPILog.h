#pragma once
// Logging of the device framework, and the stop for abstract operations a device kind keeps a
// body for (operations only some concrete devices provide, such as a camera's built-in wheel).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDriverAPI)

// Logs "Abstract method called" with the operation's name and stops the program. Called from
// the bodies of operations that a concrete device provides only under a condition (for example
// `gain` only on a camera that reports a gain control); reaching one means a caller ignored it.
[[noreturn]] void qkAbstractMethodCalled(const char *operation);
