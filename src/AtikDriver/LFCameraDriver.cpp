#include "AtikDriver/LFCameraDriver.h"

#include "AtikDriver/LFProtocol.h"

LFCamera::LFCamera(const QString &name, USBHandle handle)
    : AtikProtocolCamera(
          name, std::move(handle),
          AtikCameraTraits{
              "LFCamera", {{1, 1}, {2, 2}, {4, 4}, {6, 6}}, AtikFamily::LF, 1.0, 1.0, false, false, true},
          AtikProtocol{lfOpen, lfClose, lfStartExposure, lfReadPixels, lfAbortExposure, lfSetCooler,
                       lfCheckCooler}) {
    _hasCooler = true;
}

LFCameraDriver::LFCameraDriver(QKDriverDelegate *delegate)
    : AtikCameraDriver(
          delegate, QStringLiteral("Atik LF Camera Driver"),
          [](const QString &name, const USBHandle &handle) {
              return std::make_shared<LFCamera>(name, handle);
          },
          lfWatch) {}
