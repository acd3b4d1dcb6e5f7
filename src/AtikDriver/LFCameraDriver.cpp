/*
 * Builds LF cameras on the shared Atik protocol camera, wiring in the LF protocol's open, close,
 * exposure, readout, abort and cooler operations, and registers a driver that makes one per device
 * the LF watch finds.
 */
#include "AtikDriver/LFCameraDriver.h"

#include "AtikDriver/LFProtocol.h"

// Square binnings of 1, 2, 4 and 6 are offered.
LFCamera::LFCamera(const QString &name, USBHandle handle)
    : AtikProtocolCamera(
          name, std::move(handle),
          USBCameraTraits{"LFCamera", {{1, 1}, {2, 2}, {4, 4}, {6, 6}}, 1.0, 1.0, false, false, true},
          AtikFamily::LF,
          AtikProtocol{lfOpen, lfClose, lfStartExposure, lfReadPixels, lfAbortExposure, lfSetCooler,
                       lfCheckCooler}) {
    // Assumed before the open's details arrive.
    _hasCooler = true;
}

LFCameraDriver::LFCameraDriver(QKDriverDelegate *delegate)
    : USBCameraDriver(
          delegate, QStringLiteral("Atik LF Camera Driver"),
          [](const QString &name, const USBHandle &handle) {
              return std::make_shared<LFCamera>(name, handle);
          },
          lfWatch) {}
