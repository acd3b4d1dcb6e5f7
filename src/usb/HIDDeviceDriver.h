#pragma once
// HIDDeviceDriver: the driver shape every HID family shares (the Starlight Xpress and EFW2 filter
// wheels, the FCUSB focuser): a table of devices by device record, one device created per
// announced record and reported added, a removed device disconnected (so a panel connected to it
// first hears it disconnect) and then reported removed, and each input report passed to the
// device of its record, and a device whose node may not be opened is named to the panel.
// `Device` is made with std::make_shared<Device>(handle); a family whose
// devices read reports gives them reportFilterCount(filter, count).
//
// Threads: everything runs on the main thread (the layer's announcements and reports, the
// panel's calls).

#include "DriverAPI/QKDevice.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "usb/HIDDeviceLayer.h"

#include <map>
#include <memory>
#include <vector>

template <class Device, class DriverBase>
class HIDDeviceDriver : public DriverBase, public HIDDriverDelegate {
public:
    explicit HIDDeviceDriver(QKDriverDelegate *delegate) : DriverBase(delegate) {}

    // The devices found, by device record.
    const std::map<const HIDDeviceRecord *, std::shared_ptr<Device>> &devices() const { return _devices; }

    void added(const HIDHandle &handle) override {
        auto device = std::make_shared<Device>(handle);
        _devices[handle.get()] = device;
        this->delegate()->driverNotificationDeviceAdded(this, device);
    }

    void removed(const HIDHandle &handle) override {
        const auto found = _devices.find(handle.get());
        if (found == _devices.end())
            return;
        const std::shared_ptr<Device> device = found->second;
        _devices.erase(found);
        device->disconnect();
        this->delegate()->driverNotificationDeviceRemoved(this, device);
    }

    // The panel says why a plugged-in device does not show up.
    void refused(const QString &message) override {
        this->delegate()->driverNotificationMessage(this, message);
    }

    void reportFilterFilterCount(const HIDHandle &handle, int filter, int filterCount) override {
        if constexpr (requires(Device & d) { d.reportFilterCount(0, 0); }) {
            const auto found = _devices.find(handle.get());
            if (found != _devices.end())
                found->second->reportFilterCount(filter, filterCount);
        }
    }

protected:
    // Started by the family's constructor; last, so it stops before the table goes.
    std::map<const HIDDeviceRecord *, std::shared_ptr<Device>> _devices;
    std::vector<std::unique_ptr<HIDWatch>> _watches;
};
