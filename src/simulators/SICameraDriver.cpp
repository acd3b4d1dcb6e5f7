/*
 * Announces one simulated camera to the delegate at construction or, when SICamera::create yields
 * none, sends the delegate an explanatory message instead.
 */
#include "simulators/SICameraDriver.h"

#include "DriverAPI/QKDriverDelegate.h"
#include "simulators/SICamera.h"

SICameraDriver::SICameraDriver(QKDriverDelegate *delegate) : QKCameraDriver(delegate) {
    if (std::shared_ptr<SICamera> camera = SICamera::create())
        this->delegate()->driverNotificationDeviceAdded(this, camera);
    else
        this->delegate()->driverNotificationMessage(
            this, QStringLiteral("CCD Simulator is not available: its sample frame cannot be loaded"));
}
