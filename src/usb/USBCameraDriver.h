#pragma once
// USBCameraDriver: what the drivers of the directly driven USB cameras share. It starts the
// family's USB watch when it is created (by the camera panel, on the main thread), so cameras already plugged
// in and cameras plugged in later are announced on the main thread; it creates one camera per device and
// tells the panel. An unplugged camera is unloaded (its exposure fails, its worker stops) and reported
// removed.

#include "DriverAPI/QKCameraDriver.h"
#include "usb/USBDeviceLayer.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

class USBCamera;
class QKDriverDelegate;

class USBCameraDriver : public QKCameraDriver, public USBDriverDelegate {
public:
    using Make = std::function<std::shared_ptr<USBCamera>(const QString &name, const USBHandle &handle)>;
    using Watch = std::unique_ptr<USBWatch> (*)(USBDriverDelegate *driver);

    USBCameraDriver(QKDriverDelegate *delegate, const QString &name, Make make, Watch watch);
    ~USBCameraDriver() override;

    QString name() const override { return _name; }

    // The cameras found, by device record; main thread only.
    const std::map<const USBDeviceRecord *, std::shared_ptr<USBCamera>> &devices() const { return _devices; }

    void addedName(const USBHandle &handle, const QString &name) override;
    void removed(const USBHandle &handle) override;

private:
    const QString _name;
    const Make _make;
    std::map<const USBDeviceRecord *, std::shared_ptr<USBCamera>> _devices;
    // Last, so the watch stops before the table goes.
    std::unique_ptr<USBWatch> _watch;
};
