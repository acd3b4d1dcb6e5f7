/*
 * Keeps the panel's delegate; the assert rejects null in debug builds.
 */
#include "DriverAPI/QKDriver.h"

#include <cassert>

QKDriver::QKDriver(QKDriverDelegate *delegate) : _delegate(delegate) {
    assert(delegate != nullptr);
}
