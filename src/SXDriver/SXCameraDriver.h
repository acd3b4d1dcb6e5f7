#pragma once
// SXCameraDriver: finds Starlight Xpress cameras on the USB bus. It starts its watch when it is
// created (by the camera panel, on the main thread), so cameras already plugged in and cameras
// plugged in later are announced on the main thread; it creates one SXCamera per camera and tells
// the panel. An unplugged camera is unloaded (its exposure fails, its worker stops) and reported
// removed; the driver sends it no disconnect.

#include "DriverAPI/QKCameraDriver.h"
#include "usb/USBDeviceLayer.h"

#include <QString>

#include <map>
#include <memory>

class QKDriverDelegate;
class SXCamera;

class SXCameraDriver : public QKCameraDriver, public USBDriverDelegate {
public:
    explicit SXCameraDriver(QKDriverDelegate *delegate);
    ~SXCameraDriver() override;

    // "SX Camera Driver".
    QString name() const override;

    // The cameras found, by device record; main thread only.
    const std::map<const USBDeviceRecord *, std::shared_ptr<SXCamera>> &devices() const { return _devices; }

    void addedName(const USBHandle &handle, const QString &name) override;
    void removed(const USBHandle &handle) override;

private:
    std::map<const USBDeviceRecord *, std::shared_ptr<SXCamera>> _devices;
    // Last, so the watch stops before the table goes.
    std::unique_ptr<USBWatch> _watch;
};
