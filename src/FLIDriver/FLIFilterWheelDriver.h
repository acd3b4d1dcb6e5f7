#pragma once
// FLIFilterWheelDriver: watches the USB bus for FLI filter wheels (through FLIFilterWheelHelper)
// and makes one FLIFilterWheel per wheel plugged in; an unplugged wheel ends its polling, lets its
// library handle go and is reported removed. Two wheels carry the same name and differ by their
// device record.
//
// Threads: made by the filter wheel panel on the main thread; arrivals and removals arrive there.

#include "DriverAPI/QKFilterWheelDriver.h"
#include "FLIDriver/FLIDevice.h"
#include "FLIDriver/FLIFilterWheel.h"

#include <QString>

#include <map>
#include <memory>

class QKDriverDelegate;

class FLIFilterWheelDriver : public QKFilterWheelDriver, public USBDriverDelegate {
public:
    explicit FLIFilterWheelDriver(QKDriverDelegate *delegate);
    ~FLIFilterWheelDriver() override;

    // "FLI Filter Wheel Driver".
    QString name() const override;

    const std::map<const USBDeviceRecord *, std::shared_ptr<FLIFilterWheel>> &devices() const {
        return _table.devices();
    }

    void addedName(const USBHandle &handle, const QString &name) override;
    void removed(const USBHandle &handle) override;

private:
    FLIDeviceTable<FLIFilterWheel> _table;
    // Last, so the watch stops before the table goes.
    std::unique_ptr<USBWatch> _watch;
};
