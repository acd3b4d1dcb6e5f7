/*
 * Builds the Quicker driver on the shared USB camera driver: quickerWatch finds the listed models,
 * and for each device the factory makes an AtikProtocolCamera that runs the Quicker protocol
 * functions with this family's traits.
 */
#include "AtikDriver/QuickerCameraDriver.h"

#include "AtikDriver/AtikProtocolCamera.h"
#include "AtikDriver/QuickerProtocol.h"

QuickerCameraDriver::QuickerCameraDriver(QKDriverDelegate *delegate)
    : USBCameraDriver(
          delegate, QStringLiteral("Atik Quicker Camera Driver"),
          [](const QString &name, const USBHandle &handle) {
              // 1.3 is the same limit below which quickerUsedDuration turns a time into camera
              // units.
              const USBCameraTraits traits{
                  "QuickerCamera", {{1, 1}, {2, 2}, {4, 4}}, 1.3, 1.0, true, false, false, true};
              // The two cooler entries are null because the family has no cooler.
              const AtikProtocol protocol{quickerOpen,       quickerClose,         quickerStartExposure,
                                          quickerReadPixels, quickerAbortExposure, nullptr,
                                          nullptr,           quickerUsedDuration};
              return std::make_shared<AtikProtocolCamera>(name, handle, traits, AtikFamily::Quicker,
                                                          protocol);
          },
          quickerWatch) {}
