#pragma once
// The emulated HID bus and the base of every emulated HID device. A test creates the bus (which
// puts itself in place of hidapi for the device layer until it goes), plugs and unplugs devices
// by vendor and product ID, and reads back every output report the host sent. A device answers
// an output report by sending input reports (the subclass's `received`).
//
// Threads: the test's (main) thread; the layer moves input reports to the main thread itself.

#include "usb/USBTransport.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

class EmulatedHIDDevice : public HIDTransport {
public:
    struct OutputReport {
        uint8_t reportID;
        std::vector<uint8_t> data;
        bool operator==(const OutputReport &) const = default;
    };

    EmulatedHIDDevice(uint16_t vendorID, uint16_t productID) : vendorID(vendorID), productID(productID) {}

    const uint16_t vendorID;
    const uint16_t productID;

    bool sendOutputReport(uint8_t reportID, std::span<const uint8_t> data) override;
    void startInputReports(size_t size, Report report) override;
    void stopInputReports() override;

    // Sends an input report to the host (cut to the report size the host reads).
    void sendInputReport(std::vector<uint8_t> bytes);
    std::vector<OutputReport> reports() const;
    std::vector<OutputReport> takeReports();
    bool readingReports() const;

    // Fault: answer nothing.
    bool silent = false;

protected:
    virtual void received(uint8_t, const std::vector<uint8_t> &) {}

private:
    mutable std::mutex _lock;
    std::vector<OutputReport> _reports;
    Report _report;
    size_t _size = 0;
};

class EmulatedHIDBus : public HIDBus {
public:
    EmulatedHIDBus();
    ~EmulatedHIDBus() override;

    void plug(const std::shared_ptr<EmulatedHIDDevice> &device);
    void unplug(const std::shared_ptr<EmulatedHIDDevice> &device);

    int subscribe(uint16_t vendorID, uint16_t productID, Arrived arrived, Left left) override;
    void unsubscribe(int subscription) override;

private:
    struct Subscription {
        uint16_t vendorID, productID;
        Arrived arrived;
        Left left;
    };
    std::mutex _lock;
    std::map<int, Subscription> _subscriptions;
    std::vector<std::shared_ptr<EmulatedHIDDevice>> _devices;
    int _next = 0;
};

// The Starlight Xpress filter wheel: every output report is answered with {slot, slotCount}, slot 0
// while turning. A move turns for `turnQueries` status queries before it reaches its slot; the
// answer to the move itself gives the slot the wheel is at.
class SXWheelEmulator : public EmulatedHIDDevice {
public:
    explicit SXWheelEmulator(int slotCount = 5) : EmulatedHIDDevice(0x1278, 0x0920), slotCount(slotCount) {}
    const int slotCount;
    int position = 1;
    int turnQueries = 2;

protected:
    void received(uint8_t reportID, const std::vector<uint8_t> &data) override;

private:
    int _target = 0;
    int _turning = 0;
};

// The Atik EFW2 wheel: a status query (byte 0 0x37) is answered with a 64-byte report, byte 4 the
// slot from 0, byte 5 the slot count; after a move (byte 0 0x80, byte 1 the slot from 0) each
// query finds the wheel one slot further on, until it is at the slot asked for.
class EFW2Emulator : public EmulatedHIDDevice {
public:
    explicit EFW2Emulator(int slotCount = 5) : EmulatedHIDDevice(0x04D8, 0x003F), slotCount(slotCount) {}
    const int slotCount;
    int position = 0; // from 0

protected:
    void received(uint8_t reportID, const std::vector<uint8_t> &data) override;

private:
    int _target = -1; // no move asked for yet
};

// The Shoestring FCUSB focuser: takes its reports and says nothing.
class FCUSBEmulator : public EmulatedHIDDevice {
public:
    explicit FCUSBEmulator(uint16_t productID = 0x9023) : EmulatedHIDDevice(0x134A, productID) {}
};
