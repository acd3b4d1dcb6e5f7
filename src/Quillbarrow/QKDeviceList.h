#pragma once
// The device list behind a panel's device pop-up: item 0 of the pop-up stands for no device, item
// k (k >= 1) for entry k - 1 of the list. Both are changed together and by position, never by
// title, so two devices of one name keep their own items. Main thread only, like the pop-up.

#include "DriverAPI/QKDevice.h"

#include <QComboBox>

#include <algorithm>
#include <memory>
#include <vector>

// Appends `device` to the list and its name to the pop-up; false when it is listed already.
template <class Device>
bool addListedDevice(std::vector<std::shared_ptr<Device>> &devices, QComboBox *popup,
                     const std::shared_ptr<Device> &device) {
    if (std::find(devices.begin(), devices.end(), device) != devices.end())
        return false;
    devices.push_back(device);
    popup->addItem(device->name());
    return true;
}

// Takes `device` out of the list and its item out of the pop-up; the pop-up item it had, or 0 when
// it was not listed.
template <class Device>
int removeListedDevice(std::vector<std::shared_ptr<Device>> &devices, QComboBox *popup,
                       const std::shared_ptr<QKDevice> &device) {
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&](const std::shared_ptr<Device> &listed) { return listed == device; });
    if (found == devices.end())
        return 0;
    const int item = int(found - devices.begin()) + 1;
    devices.erase(found);
    popup->removeItem(item);
    return item;
}
