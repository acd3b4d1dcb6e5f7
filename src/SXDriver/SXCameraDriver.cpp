/*
 * Builds the USB camera driver for Starlight Xpress cameras: sxWatch finds them on the bus, and
 * the factory wraps each found handle in an SXCamera.
 */
#include "SXDriver/SXCameraDriver.h"

#include "SXDriver/SXCamera.h"
#include "SXDriver/SXProtocol.h"

SXCameraDriver::SXCameraDriver(QKDriverDelegate *delegate)
    : USBCameraDriver(
          delegate, QStringLiteral("SX Camera Driver"),
          [](const QString &name, const USBHandle &handle) {
              return std::make_shared<SXCamera>(name, handle);
          },
          sxWatch) {}
