#pragma once
// The HID device layer: finds the HID devices of one vendor and product ID, announces each to a
// driver, hands the driver the device's input reports through a small per-family handler, tells
// it when the device disappears, and lets the family code send output reports. It knows nothing
// of filter wheels or focusers; the transport seam (USBTransport.h) carries its traffic.
//
// Threads: everything the driver is told (added, removed, and the reports its handler turns into
// reportFilterFilterCount) arrives on the main thread, in the order it happened; the families send
// their output reports from the main thread too. An output report is written on the device's own
// lane (QKDeviceLane), in the order sent, so a device that stops taking reports (the platform's
// write then waits out its own time-out) never holds the main thread.
//
// Ownership: a HIDDeviceRecord is shared-owned (HIDHandle) by the layer while the device is
// plugged in and by the driver and device object that keep it. Removal marks it `gone`; an output
// report on a gone record sends nothing, so a status query or a delayed stop that fires after the
// unplug is harmless.

#include "DriverAPI/QKDeviceLane.h"
#include "usb/USBTransport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

class HIDDeviceRecord {
public:
    explicit HIDDeviceRecord(std::shared_ptr<HIDTransport> transport) : transport(std::move(transport)) {}

    const std::shared_ptr<HIDTransport> transport;
    // Set once on removal, never cleared.
    std::atomic<bool> gone{false};
    // Writes the output reports, one after the other.
    QKDeviceLane lane;
};

using HIDHandle = std::shared_ptr<HIDDeviceRecord>;

// What the layer and the families' report handlers tell a driver, always on the main thread.
class HIDDriverDelegate {
public:
    virtual ~HIDDriverDelegate() = default;
    // A device of the watched IDs is present (at watch start) or was plugged in.
    virtual void added(const HIDHandle &handle) = 0;
    // The device is gone; the layer has dropped its reference when the call returns.
    virtual void removed(const HIDHandle &handle) = 0;
    // Sent by a family's report handler (filter wheels): the reported slot and slot count.
    virtual void reportFilterFilterCount(const HIDHandle &, int /*filter*/, int /*filterCount*/) {}
    // A device of the watched IDs is plugged in but its node may not be opened; `message` names
    // the node and the missing permission, for the panel.
    virtual void refused(const QString & /*message*/) {}
};

// A family's input-report handler: `report` holds the bytes the device sent (at most the watch's
// report size, possibly fewer; a handler checks the bytes it reads are there).
using HIDReportHandler = void (*)(const HIDHandle &handle, HIDDriverDelegate *driver,
                                  std::span<const uint8_t> report);

// A running watch; the driver keeps it and destroying it stops the watch.
class HIDWatch {
public:
    struct State;
    HIDWatch(HIDBus &bus, std::shared_ptr<State> state, uint16_t vendorID, uint16_t productID);
    ~HIDWatch();
    HIDWatch(const HIDWatch &) = delete;
    HIDWatch &operator=(const HIDWatch &) = delete;

private:
    HIDBus &_bus;
    std::shared_ptr<State> _state;
    int _subscription = 0;
};

// Starts watching hidBus() for devices of the two IDs on behalf of `delegate`. With a handler,
// every device's input reports of up to `reportSize` bytes go to it; without one (null) no
// report is read.
std::unique_ptr<HIDWatch> hidWatchDevices(HIDDriverDelegate *delegate, uint16_t vendorID, uint16_t productID,
                                          HIDReportHandler handler, int reportSize);

// Sends an output report; nothing when the handle is empty or its device gone. Failures are not
// reported (the devices cannot tell either).
// Queues the report on the device's lane; nothing when the device is gone (then or when its turn
// comes).
void hidSendOutputReport(const HIDHandle &handle, uint8_t reportID, std::span<const uint8_t> data);
