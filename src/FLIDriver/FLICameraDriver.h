#pragma once
// FLICameraDriver: watches the USB bus for FLI cameras (through FLICameraHelper) and makes one
// FLICamera per camera plugged in; an unplugged camera fails its exposure, ends its worker and
// lets its library handle go, and is reported removed. Two cameras of one model carry the same
// name and differ by their device record.
//
// Threads: made by the camera panel on the main thread; arrivals and removals arrive there.

#include "DriverAPI/QKCameraDriver.h"
#include "FLIDriver/FLICamera.h"
#include "FLIDriver/FLIDevice.h"

#include <QString>

#include <map>
#include <memory>

class QKDriverDelegate;

class FLICameraDriver : public QKCameraDriver, public USBDriverDelegate {
public:
    explicit FLICameraDriver(QKDriverDelegate *delegate);
    ~FLICameraDriver() override;

    // "FLI Camera Driver".
    QString name() const override;

    const std::map<const USBDeviceRecord *, std::shared_ptr<FLICamera>> &devices() const {
        return _table.devices();
    }

    void addedName(const USBHandle &handle, const QString &name) override;
    void removed(const USBHandle &handle) override;

private:
    FLIDeviceTable<FLICamera> _table;
    // Last, so the watch stops before the table goes.
    std::unique_ptr<USBWatch> _watch;
};
