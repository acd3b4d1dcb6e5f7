#pragma once
// QKCameraDelegate: how a camera reports to the camera panel. It includes QKDeviceDelegate and
// QKGuiderDelegate, then ten operations in a fixed order.
//
// Threads: cameras call these from their worker thread, the shared background queue or a
// hardware callback; the panel moves its work to the main thread itself.
// Units: temperatures in degrees Celsius, cooler power in percent, times in seconds.

#include "DriverAPI/QKDeviceDelegate.h"
#include "DriverAPI/QKGuiderDelegate.h"

#include <QString>
#include <memory>
#include <optional>

class QKCamera;
class FITSImage;

class QKCameraDelegate : public QKDeviceDelegate, public QKGuiderDelegate {
public:
    // 1. The camera finished connecting (true) or disconnected (false).
    virtual void cameraNotificationConnected(const std::shared_ptr<QKCamera> &camera, bool connected) = 0;

    // 2. Cooler state, sent repeatedly while connected; absent = the camera cannot tell.
    virtual void cameraNotificationTemperaturePower(const std::shared_ptr<QKCamera> &camera,
                                                    std::optional<double> temperature,
                                                    std::optional<double> power) = 0;

    // 3. Exposure progress: seconds left of the running exposure.
    virtual void cameraNotificationRemainingTime(const std::shared_ptr<QKCamera> &camera,
                                                 double remainingTime) = 0;

    // 4. The finished frame with its standard header cards written; null when the exposure
    // ended without a frame (aborted or failed).
    virtual void cameraNotificationImage(const std::shared_ptr<QKCamera> &camera,
                                         const std::shared_ptr<FITSImage> &image) = 0;

    // 5-7. Whether the camera has the control, its value and range.
    virtual void cameraNotificationEnabledGainMinMax(const std::shared_ptr<QKCamera> &camera, bool enabled,
                                                     double gain, double min, double max) = 0;
    virtual void cameraNotificationEnabledGammaMinMax(const std::shared_ptr<QKCamera> &camera, bool enabled,
                                                      double gamma, double min, double max) = 0;
    virtual void cameraNotificationEnabledShutterMinMax(const std::shared_ptr<QKCamera> &camera, bool enabled,
                                                        double shutter, double min, double max) = 0;

    // 8. Battery level.
    virtual void cameraNotificationBatteryLevel(const std::shared_ptr<QKCamera> &camera,
                                                int batteryLevel) = 0;

    // 9. Which of the camera's own settings changed.
    virtual void
    cameraNotificationIsoChangedShutterChangedApertureChangedExposureCompensationChangedMeteringChangedFocusingChangedWhiteBalanceChangedQualityChanged(
        const std::shared_ptr<QKCamera> &camera, bool isoChanged, bool shutterChanged, bool apertureChanged,
        bool exposureCompensationChanged, bool meteringChanged, bool focusingChanged,
        bool whiteBalanceChanged, bool qualityChanged) = 0;

    // 10. The camera's mode and which of its controls are available.
    virtual void
    cameraNotificationModeTetheringEnabledPreviewEnabledIsoEnabledShutterEnabledApertureEnabledExposureCompensationEnabledMeteringEnabledFocusingEnabledWhiteBalanceEnabledQualityEnabled(
        const std::shared_ptr<QKCamera> &camera, const QString &mode, bool tetheringEnabled,
        bool previewEnabled, bool isoEnabled, bool shutterEnabled, bool apertureEnabled,
        bool exposureCompensationEnabled, bool meteringEnabled, bool focusingEnabled,
        bool whiteBalanceEnabled, bool qualityEnabled) = 0;
};
