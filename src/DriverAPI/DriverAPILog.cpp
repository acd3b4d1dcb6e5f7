/*
 * Defines the device framework's log category and the stop for abstract operations.
 */
#include "DriverAPI/DriverAPILog.h"

#include <cstdlib>

Q_LOGGING_CATEGORY(lcDriverAPI, "quillbarrow.driverapi")

void qkAbstractMethodCalled(const char *operation) {
    qCCritical(lcDriverAPI, "Abstract method called (%s)", operation);
    std::abort();
}
