/*
 * Builds the camera drivers for the camera panel. Each driver family switched on in the user
 * defaults adds its drivers to the list, and the INDI driver is added last whatever the settings
 * say. Every driver reports to the same delegate, and the caller owns the returned list.
 */
#include "Quillbarrow/QKCameraDrivers.h"

#include "Common/QKUserDefaults.h"

#include "ASIDriver/ASICameraDriver.h"
#include "AtikDriver/GPCameraDriver.h"
#include "AtikDriver/IC24CameraDriver.h"
#include "AtikDriver/LFCameraDriver.h"
#include "AtikDriver/QuickerCameraDriver.h"
#include "AtikDriver/SciCameraDriver.h"
#include "FLIDriver/FLICameraDriver.h"
#include "INDIDriver/INDICameraDriver.h"
#include "QSIDriver/QSICamera.h"
#include "SXDriver/SXCameraDriver.h"
#include "simulators/SICameraDriver.h"

std::vector<std::unique_ptr<QKDriver>> makeCameraDrivers(QKDriverDelegate *delegate,
                                                         INDIController *indiController) {
    std::vector<std::unique_ptr<QKDriver>> drivers;
    QKUserDefaults &defaults = standardDefaults();
    // A missing key counts as on (the default is true), so with no settings stored every family is
    // created.
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useSimulator"), true))
        drivers.push_back(std::make_unique<SICameraDriver>(delegate));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useSX"), true))
        drivers.push_back(std::make_unique<SXCameraDriver>(delegate));
    // The single "useAtik" switch brings in five drivers, appended in this order.
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useAtik"), true)) {
        drivers.push_back(std::make_unique<IC24CameraDriver>(delegate));
        drivers.push_back(std::make_unique<QuickerCameraDriver>(delegate));
        drivers.push_back(std::make_unique<GPCameraDriver>(delegate));
        drivers.push_back(std::make_unique<SciCameraDriver>(delegate));
        drivers.push_back(std::make_unique<LFCameraDriver>(delegate));
    }
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useASI"), true))
        drivers.push_back(std::make_unique<ASICameraDriver>(delegate));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useQSI"), true))
        drivers.push_back(std::make_unique<QSICameraDriver>(delegate));
    if (defaults.boolForKeyDefaultValue(QStringLiteral("useFLI"), true))
        drivers.push_back(std::make_unique<FLICameraDriver>(delegate));
    // The INDI driver is appended with no setting checked, so the list always holds at least this
    // one. It is handed indiController exactly as given.
    drivers.push_back(std::make_unique<INDICameraDriver>(delegate, indiController));
    return drivers;
}
