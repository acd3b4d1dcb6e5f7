#pragma once
// The HID transport of Linux: one hidraw device node. What the families send is written to the
// node as the kernel wants it, and the node's input reports are read by a thread of the
// transport's own. The node itself is behind HIDNode, so the application runs it over hidapi's
// hidraw backend (HidapiBus) and the tests over device emulators that see every byte written to
// the node (tests/emulators/EmulatedHID).
//
// Output reports: hidraw takes the first byte of a write as the report ID and strips it only when
// it is 0, so every report is written as a 0 and then the family's block; the device receives the
// block as it stands. The families' report IDs are the block's first byte (Starlight Xpress wheel,
// FCUSB) or belong to a device without numbered reports (EFW2), so nothing more needs to travel.
//
// Threads: output reports come from any thread (one write at a time); input reports are
// delivered on the reader thread until stopInputReports returns.

#include "usb/USBTransport.h"

#include <cstdint>
#include <memory>
#include <span>

// One open hidraw node.
class HIDNode {
public:
    virtual ~HIDNode() = default;
    // One write(2) of `bytes` to the node; false when it did not go out.
    virtual bool write(std::span<const uint8_t> bytes) = 0;
    // Reads one input report into `buffer`, waiting at most `timeoutMs`: its length, 0 after the
    // wait, -1 when the device has gone.
    virtual int read(std::span<uint8_t> buffer, int timeoutMs) = 0;
    // The transport starts reading, and stops: a read under way after stopReading may return at
    // once with 0, and so may every read until the next startReading.
    virtual void startReading() {}
    virtual void stopReading() {}
};

// The transport over `node`, which it owns.
std::shared_ptr<HIDTransport> makeHidrawTransport(std::unique_ptr<HIDNode> node);
