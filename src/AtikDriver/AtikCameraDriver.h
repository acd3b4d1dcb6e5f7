#pragma once
// AtikCameraDriver: what the five Atik camera drivers share. It starts the family's USB watch
// when it is created (by the camera panel, on the main thread), so cameras already plugged in
// and cameras plugged in later are announced on the main thread; it creates one camera per device
// and tells the panel. An unplugged camera is unloaded (its exposure fails, its worker stops) and
// reported removed.

#include "DriverAPI/QKCameraDriver.h"
#include "usb/USBDeviceLayer.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

class AtikCamera;
class QKDriverDelegate;

class AtikCameraDriver : public QKCameraDriver, public USBDriverDelegate {
public:
    using Make = std::function<std::shared_ptr<AtikCamera>(const QString &name, const USBHandle &handle)>;
    using Watch = std::unique_ptr<USBWatch> (*)(USBDriverDelegate *driver);

    AtikCameraDriver(QKDriverDelegate *delegate, const QString &name, Make make, Watch watch);
    ~AtikCameraDriver() override;

    QString name() const override { return _name; }

    // The cameras found, by device record; main thread only.
    const std::map<const USBDeviceRecord *, std::shared_ptr<AtikCamera>> &devices() const { return _devices; }

    void addedName(const USBHandle &handle, const QString &name) override;
    void removed(const USBHandle &handle) override;

private:
    const QString _name;
    const Make _make;
    std::map<const USBDeviceRecord *, std::shared_ptr<AtikCamera>> _devices;
    // Last, so the watch stops before the table goes.
    std::unique_ptr<USBWatch> _watch;
};
