#include "EmulatedHID.h"

#include <algorithm>

bool EmulatedHIDDevice::sendOutputReport(uint8_t reportID, std::span<const uint8_t> data) {
    std::vector<uint8_t> bytes(data.begin(), data.end());
    {
        std::lock_guard guard(_lock);
        _reports.push_back(OutputReport{reportID, bytes});
    }
    if (!silent)
        received(reportID, bytes);
    return true;
}

void EmulatedHIDDevice::startInputReports(size_t size, Report report) {
    std::lock_guard guard(_lock);
    _size = size;
    _report = std::move(report);
}

void EmulatedHIDDevice::stopInputReports() {
    std::lock_guard guard(_lock);
    _report = nullptr;
}

void EmulatedHIDDevice::sendInputReport(std::vector<uint8_t> bytes) {
    Report report;
    {
        std::lock_guard guard(_lock);
        report = _report;
        bytes.resize(std::min(bytes.size(), _size));
    }
    if (report)
        report(bytes);
}

std::vector<EmulatedHIDDevice::OutputReport> EmulatedHIDDevice::reports() const {
    std::lock_guard guard(_lock);
    return _reports;
}

std::vector<EmulatedHIDDevice::OutputReport> EmulatedHIDDevice::takeReports() {
    std::lock_guard guard(_lock);
    return std::exchange(_reports, {});
}

bool EmulatedHIDDevice::readingReports() const {
    std::lock_guard guard(_lock);
    return bool(_report);
}

EmulatedHIDBus::EmulatedHIDBus() {
    setHIDBus(this);
}

EmulatedHIDBus::~EmulatedHIDBus() {
    setHIDBus(nullptr);
}

void EmulatedHIDBus::plug(const std::shared_ptr<EmulatedHIDDevice> &device) {
    std::lock_guard guard(_lock);
    _devices.push_back(device);
    for (const auto &[id, s] : _subscriptions)
        if (s.vendorID == device->vendorID && s.productID == device->productID)
            s.arrived(device);
}

void EmulatedHIDBus::unplug(const std::shared_ptr<EmulatedHIDDevice> &device) {
    std::lock_guard guard(_lock);
    const auto found = std::find(_devices.begin(), _devices.end(), device);
    if (found == _devices.end())
        return;
    _devices.erase(found);
    for (const auto &[id, s] : _subscriptions)
        if (s.vendorID == device->vendorID && s.productID == device->productID)
            s.left(device);
}

int EmulatedHIDBus::subscribe(uint16_t vendorID, uint16_t productID, Arrived arrived, Left left) {
    std::lock_guard guard(_lock);
    for (const auto &device : _devices)
        if (device->vendorID == vendorID && device->productID == productID)
            arrived(device);
    _subscriptions.emplace(++_next, Subscription{vendorID, productID, std::move(arrived), std::move(left)});
    return _next;
}

void EmulatedHIDBus::unsubscribe(int subscription) {
    std::lock_guard guard(_lock);
    _subscriptions.erase(subscription);
}

void SXWheelEmulator::received(uint8_t, const std::vector<uint8_t> &data) {
    if (!data.empty() && data[0] > 0x80) {
        _target = data[0] - 0x80;
        _turning = turnQueries;
        sendInputReport({uint8_t(position), uint8_t(slotCount)});
        position = 0;
        return;
    }
    if (_turning > 0 && --_turning == 0)
        position = _target;
    sendInputReport({uint8_t(position), uint8_t(slotCount)});
}

void EFW2Emulator::received(uint8_t, const std::vector<uint8_t> &data) {
    if (data.size() >= 2 && data[0] == 0x80) {
        _target = data[1];
        return;
    }
    if (data.empty() || data[0] != 0x37)
        return;
    if (_target >= 0 && position != _target)
        position = (position + 1) % slotCount;
    std::vector<uint8_t> report(64, 0);
    report[4] = uint8_t(position);
    report[5] = uint8_t(slotCount);
    sendInputReport(report);
}
