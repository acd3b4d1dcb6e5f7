#pragma once
// A panel stand-in for the device framework tests: it implements every delegate protocol and
// records the reports it gets, from any thread, as short texts ("Cam connected 1").

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "DriverAPI/QKDriver.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "DriverAPI/QKFilterWheel.h"
#include "DriverAPI/QKFilterWheelDelegate.h"
#include "DriverAPI/QKFocuser.h"
#include "DriverAPI/QKFocuserDelegate.h"

#include <QStringList>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

class RecordingDelegate : public QKDriverDelegate,
                          public QKCameraDelegate,
                          public QKFilterWheelDelegate,
                          public QKFocuserDelegate {
public:
    // The reports recorded so far; frequent reports (remaining time, positions, slots sent in
    // loops) are only counted, see `frequentReports`.
    QStringList events() const {
        std::lock_guard guard(_lock);
        return QStringList(_events.begin(), _events.end());
    }
    void clear() {
        std::lock_guard guard(_lock);
        _events.clear();
        _eventTimes.clear();
    }
    // When `event` was first recorded (on the reporting thread), if it was.
    std::optional<std::chrono::steady_clock::time_point> firstTimeOf(const QString &event) const {
        std::lock_guard guard(_lock);
        for (size_t i = 0; i < _events.size(); ++i)
            if (_events[i] == event)
                return _eventTimes[i];
        return std::nullopt;
    }
    // Lets go of the devices reported added and removed.
    void forgetDevices() {
        std::lock_guard guard(_lock);
        _added.clear();
        _removed.clear();
    }
    // When true, slot reports are recorded as events instead of only being counted. Atomic: a
    // test may turn it off in its connect while a worker of the device is reporting.
    std::atomic<bool> recordFilters{true};
    std::atomic<int> frequentReports{0};

    // The device objects reported added and removed, in order.
    std::vector<std::shared_ptr<QKDevice>> addedDevices() const {
        std::lock_guard guard(_lock);
        return _added;
    }
    std::vector<std::shared_ptr<QKDevice>> removedDevices() const {
        std::lock_guard guard(_lock);
        return _removed;
    }

    // QKDriverDelegate
    void driverNotificationDeviceAdded(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override {
        record(driver->name() + " added " + device->name());
        std::lock_guard guard(_lock);
        _added.push_back(device);
    }
    void driverNotificationDeviceRemoved(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override {
        record(driver->name() + " removed " + device->name());
        std::lock_guard guard(_lock);
        _removed.push_back(device);
    }
    void driverNotificationMessage(QKDriver *driver, const QString &message) override {
        record(driver->name() + " message " + message);
    }

    // QKDeviceDelegate, QKGuiderDelegate
    void deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &device, bool error,
                                        const QString &message) override {
        record(device->name() + QString(" error %1 ").arg(error) + message);
    }
    void guiderNotificationConnected(const std::shared_ptr<QKGuider> &, bool connected) override {
        record(QString("guider connected %1").arg(connected));
    }

    // QKCameraDelegate
    void cameraNotificationConnected(const std::shared_ptr<QKCamera> &camera, bool connected) override {
        record(camera->name() + QString(" connected %1").arg(connected));
    }
    void cameraNotificationTemperaturePower(const std::shared_ptr<QKCamera> &, std::optional<double>,
                                            std::optional<double>) override {
        ++frequentReports;
    }
    void cameraNotificationRemainingTime(const std::shared_ptr<QKCamera> &, double) override {
        ++frequentReports;
    }
    void cameraNotificationImage(const std::shared_ptr<QKCamera> &camera,
                                 const std::shared_ptr<FITSImage> &image) override {
        record(camera->name() + (image ? " image" : " no image"));
    }
    void cameraNotificationEnabledGainMinMax(const std::shared_ptr<QKCamera> &, bool, double, double,
                                             double) override {}
    void cameraNotificationEnabledGammaMinMax(const std::shared_ptr<QKCamera> &, bool, double, double,
                                              double) override {}
    void cameraNotificationEnabledShutterMinMax(const std::shared_ptr<QKCamera> &, bool, double, double,
                                                double) override {}
    void cameraNotificationBatteryLevel(const std::shared_ptr<QKCamera> &, int) override {}
    void
    cameraNotificationIsoChangedShutterChangedApertureChangedExposureCompensationChangedMeteringChangedFocusingChangedWhiteBalanceChangedQualityChanged(
        const std::shared_ptr<QKCamera> &, bool, bool, bool, bool, bool, bool, bool, bool) override {}
    void
    cameraNotificationModeTetheringEnabledPreviewEnabledIsoEnabledShutterEnabledApertureEnabledExposureCompensationEnabledMeteringEnabledFocusingEnabledWhiteBalanceEnabledQualityEnabled(
        const std::shared_ptr<QKCamera> &, const QString &, bool, bool, bool, bool, bool, bool, bool, bool,
        bool, bool) override {}

    // QKFilterWheelDelegate
    void filterWheelNotificationConnected(const std::shared_ptr<QKFilterWheel> &wheel,
                                          bool connected) override {
        record(wheel->name() + QString(" connected %1").arg(connected));
    }
    void filterWheelNotificationFilter(const std::shared_ptr<QKFilterWheel> &wheel, int filter) override {
        ++frequentReports;
        if (recordFilters)
            record(wheel->name() + QString(" filter %1").arg(filter));
    }
    void filterWheelNotificationNames(const std::shared_ptr<QKFilterWheel> &,
                                      const std::optional<QStringList> &) override {}

    // QKFocuserDelegate
    void focuserNotificationConnected(const std::shared_ptr<QKFocuser> &focuser, bool connected) override {
        record(focuser->name() + QString(" connected %1").arg(connected));
    }
    void focuserNotificationPosition(const std::shared_ptr<QKFocuser> &, std::optional<int64_t>) override {
        ++frequentReports;
    }
    void focuserNotificationTemperature(const std::shared_ptr<QKFocuser> &, std::optional<double>) override {}

private:
    void record(const QString &event) {
        std::lock_guard guard(_lock);
        _events.push_back(event);
        _eventTimes.push_back(std::chrono::steady_clock::now());
    }

    mutable std::mutex _lock;
    // Not a QStringList: a list copy handed out would share its array with this one, and a device
    // thread growing it while the test reads the copy races on the array's shared state.
    std::vector<QString> _events;
    std::vector<std::chrono::steady_clock::time_point> _eventTimes; // when each event came
    std::vector<std::shared_ptr<QKDevice>> _added;
    std::vector<std::shared_ptr<QKDevice>> _removed;
};
