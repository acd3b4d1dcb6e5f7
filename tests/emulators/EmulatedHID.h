#pragma once
// The emulated HID bus and the base of every emulated HID device. A test creates the bus (which
// puts itself in place of hidapi for the device layer until it goes), plugs and unplugs devices
// by vendor and product ID, and reads back every write the host made to the device's hidraw node.
// The host side is the application's own Linux HID transport (HidrawTransport) over the device's
// node, so the tests see the bytes that transport writes; the device receives them as the kernel
// passes them on (a leading 0 report ID stripped) and answers with input reports (the subclass's
// `received`).
//
// Threads: writes come from the host's thread (the main thread in the tests) and input reports
// are read by the transport's reader thread; the layer moves them to the main thread itself.

#include "usb/HidrawTransport.h"
#include "usb/USBTransport.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class EmulatedHIDDevice : public std::enable_shared_from_this<EmulatedHIDDevice> {
public:
    EmulatedHIDDevice(uint16_t vendorID, uint16_t productID) : vendorID(vendorID), productID(productID) {}
    virtual ~EmulatedHIDDevice() = default;

    const uint16_t vendorID;
    const uint16_t productID;

    // One opening of the node by the host's transport; guarded by the device's lock.
    struct Opening {
        bool reading = false; // it has read, and not stopped since
        bool stopped = false;
    };
    // The node as the host's transport uses it.
    bool nodeWrite(std::span<const uint8_t> bytes);
    int nodeRead(Opening &opening, std::span<uint8_t> buffer, int timeoutMs);
    void nodeStartReading(Opening &opening);
    void nodeStopReading(Opening &opening);
    void pull();

    // Sends an input report to the host (cut to the length the host reads).
    void sendInputReport(std::vector<uint8_t> bytes);
    // Every write the host made to the node, as written, and clearing them.
    std::vector<std::vector<uint8_t>> writes() const;
    std::vector<std::vector<uint8_t>> takeWrites();
    // The host is reading the node's input reports.
    bool readingReports() const;

    // Faults: answer nothing (atomic: a test turns it on and off while the host writes); the user
    // may not open the node (the bus refuses it).
    std::atomic<bool> silent{false};
    bool noPermission = false;
    QString nodePath = QStringLiteral("/dev/hidraw7");

protected:
    // The report the device received (the node's write with a leading 0 report ID stripped).
    virtual void received(const std::vector<uint8_t> &) {}

private:
    mutable std::mutex _lock;
    std::condition_variable _wake;
    std::vector<std::vector<uint8_t>> _writes;
    std::deque<std::vector<uint8_t>> _inputs;
    int _readers = 0; // openings reading
    bool _pulled = false;
};

class EmulatedHIDBus : public HIDBus {
public:
    EmulatedHIDBus();
    ~EmulatedHIDBus() override;

    void plug(const std::shared_ptr<EmulatedHIDDevice> &device);
    void unplug(const std::shared_ptr<EmulatedHIDDevice> &device);

    int subscribe(uint16_t vendorID, uint16_t productID, Arrived arrived, Left left,
                  Refused refused) override;
    void unsubscribe(int subscription) override;

private:
    struct Subscription {
        uint16_t vendorID, productID;
        Arrived arrived;
        Left left;
        Refused refused;
    };
    // Opens the device's node for a subscription, as the platform's bus does. Under _lock.
    void offer(int id, const Subscription &subscription, const std::shared_ptr<EmulatedHIDDevice> &device);

    std::mutex _lock;
    std::map<int, Subscription> _subscriptions;
    std::vector<std::shared_ptr<EmulatedHIDDevice>> _devices;
    // The transports opened on each device's node, with their subscription.
    std::multimap<const EmulatedHIDDevice *, std::pair<int, std::shared_ptr<HIDTransport>>> _open;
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
    // Answers nothing from the first move on, as a wheel that stopped answering (set before plug).
    bool silentAfterMove = false;
    // Above 0: every move comes to rest at this slot, whichever was asked for (set before plug).
    int stopsAt = 0;

protected:
    void received(const std::vector<uint8_t> &data) override;

private:
    int _target = 0;
    int _turning = 0;
    bool _silent = false;
};

// The Atik EFW2 wheel: a status query (byte 0 0x37) is answered with a 64-byte report, byte 4 the
// slot from 0, byte 5 the slot count; after a move (byte 0 0x80, byte 1 the slot from 0) each
// query finds the wheel one slot further on, until it is at the slot asked for. Faults (set before
// plug): a jam, where a move stops after some steps, or a wheel that cannot leave a slot once it is
// there, and the wheel keeps answering where it stands; and a wheel that answers nothing once asked
// to move.
class EFW2Emulator : public EmulatedHIDDevice {
public:
    explicit EFW2Emulator(int slotCount = 5) : EmulatedHIDDevice(0x04D8, 0x003F), slotCount(slotCount) {}
    const int slotCount;
    int position = 0;       // from 0
    int jamAfterSteps = -1; // a move turns at most this many steps (-1: no jam)
    int jammedAt = -1;      // from 0: no move leaves this slot (-1: none)
    bool silentAfterMove = false;

protected:
    void received(const std::vector<uint8_t> &data) override;

private:
    int _target = -1; // no move asked for yet
    int _steps = 0;   // steps of the move under way
    bool _moved = false;
};

// The Shoestring FCUSB focuser: takes its reports and says nothing.
class FCUSBEmulator : public EmulatedHIDDevice {
public:
    explicit FCUSBEmulator(uint16_t productID = 0x9023) : EmulatedHIDDevice(0x134A, productID) {}
};
