/*
 * Builds the Sci driver on the shared USB camera driver: sciWatch finds the listed models, and the
 * factory gives each device an AtikProtocolCamera that runs the Sci protocol functions.
 */
#include "AtikDriver/SciCameraDriver.h"

#include "AtikDriver/AtikProtocolCamera.h"
#include "AtikDriver/SciProtocol.h"

SciCameraDriver::SciCameraDriver(QKDriverDelegate *delegate)
    : USBCameraDriver(
          delegate, QStringLiteral("Atik Sci Camera Driver"),
          [](const QString &name, const USBHandle &handle) {
              const USBCameraTraits traits{"SciCamera", {{1, 1}, {2, 2}, {4, 4}}, 1.0, 1.0, false, false,
                                           true};
              // Both cooler entries are filled here, and unlike the Quicker table no used-duration
              // entry is given.
              const AtikProtocol protocol{sciOpen,          sciClose,     sciStartExposure, sciReadPixels,
                                          sciAbortExposure, sciSetCooler, sciCheckCooler};
              return std::make_shared<AtikProtocolCamera>(name, handle, traits, AtikFamily::Sci, protocol);
          },
          sciWatch) {}
