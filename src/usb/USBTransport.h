#pragma once
// The transport seam under the USB and HID device layers: what a layer needs of one device and of
// the bus that finds devices, and nothing more. The application runs it over libusb-1.0
// (LibusbBus) and hidapi with libudev (HidapiBus); the tests run the same layers and families
// over device emulators (tests/emulators) that play the device side of each protocol.
//
// Threads: a bus reports arrivals and removals on any thread (its own event thread, or the
// caller's); the layers move them to the main thread. Transfers are blocking and run on the
// caller's thread; a transfer in flight when the device is unplugged fails with NoDevice instead
// of waiting out its time-out, and one in flight when the transport is interrupted (from any
// thread) ends at once.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

// Why a transfer ended. `code` of USBResult keeps the platform's own code for the log.
enum class USBStatus {
    Success,
    Timeout,  // no (or not all) data within the time-out
    Stall,    // the endpoint answered with a stall; clearHalt lets it work again
    NoDevice, // unplugged, or never opened
    Overflow, // the device sent more than asked for
    NoAccess, // the device node may not be opened: no read and write permission
    Error,    // anything else
};

struct USBResult {
    USBStatus status = USBStatus::Error;
    int code = 0;           // the platform's code, logged as "(0x%08x)"
    size_t transferred = 0; // bytes moved, also on a time-out
    bool ok() const { return status == USBStatus::Success; }
};

// One endpoint of the claimed interface's current alternate setting.
struct USBPipeInfo {
    uint8_t address = 0;        // direction in bit 7, endpoint number in the low 4 bits
    uint8_t transferType = 0;   // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint16_t maxPacketSize = 0; // bytes
    uint8_t interval = 0;
};

// One USB device. Pipe n is the n-th endpoint (from 1) of the claimed interface's current
// alternate setting, in descriptor order; pipe 0 is the control pipe. Time-outs in milliseconds.
class USBTransport {
public:
    virtual ~USBTransport() = default;

    // Exclusive open: open the device, detach a kernel driver bound to the first interface, set
    // the first configuration, claim the first interface.
    virtual USBResult open() = 0;
    // Releases what open took; harmless when not open.
    virtual void close() = 0;

    virtual USBResult controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                      std::span<uint8_t> data, unsigned timeoutMs) = 0;
    virtual USBResult bulkWrite(int pipe, std::span<const uint8_t> data, unsigned timeoutMs) = 0;
    virtual USBResult bulkRead(int pipe, std::span<uint8_t> data, unsigned timeoutMs) = 0;
    virtual USBResult setAlternateSetting(int setting) = 0;
    // Clears a stall of the pipe on both ends.
    virtual USBResult clearHalt(int pipe) = 0;
    // The endpoints of the open interface, pipe 1 first; empty when not open.
    virtual std::vector<USBPipeInfo> pipes() = 0;
    // The device node the open goes through ("/dev/bus/usb/001/004"), for messages.
    virtual QString node() const = 0;
    // Any thread. While interrupted, a control, bulk or interrupt transfer in flight ends at once
    // and every later one fails at once, each with Timeout and the bytes it moved (an interrupted
    // control transfer may or may not have reached the device); setInterrupted(false) lets
    // transfers run again. Returns at once: it never waits for the device.
    virtual void setInterrupted(bool interrupted) = 0;
};

// The text that tells the user a device node may not be opened: it names the node, the
// permission that is missing, and the udev rules that grant it.
QString usbNoPermissionText(const QString &node);

// Why the open of the device at `node` failed with `result`, in words for the panel: the missing
// permission (usbNoPermissionText), the device gone, or the system's refusal with its code.
QString usbOpenFailureText(const USBResult &result, const QString &node);

// Who a USB device says it is.
struct USBDeviceIdentity {
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    uint32_t locationID = 0; // bus number in the high byte, port path below
    QString registryName;    // product string, or a name built from the IDs
};

// A source of USB devices. subscribe reports every device present now and every later arrival
// to `arrived`, and every removal to `left` with the same transport, until unsubscribe returns.
class USBBus {
public:
    using Arrived = std::function<void(const std::shared_ptr<USBTransport> &, const USBDeviceIdentity &)>;
    using Left = std::function<void(const std::shared_ptr<USBTransport> &)>;

    virtual ~USBBus() = default;
    virtual int subscribe(Arrived arrived, Left left) = 0;
    // After it returns no call of the subscription runs or starts.
    virtual void unsubscribe(int subscription) = 0;
};

// One HID device matched by vendor and product ID.
class HIDTransport {
public:
    using Report = std::function<void(std::span<const uint8_t>)>;

    virtual ~HIDTransport() = default;

    // Sends one output report; the device receives `data` (the report ID is named separately as
    // the families give it; for devices without numbered reports it does not travel). False when
    // the report did not go out.
    virtual bool sendOutputReport(uint8_t reportID, std::span<const uint8_t> data) = 0;
    // Delivers every input report (at most `size` bytes; a device may send fewer) to `report`
    // on any thread, until stopInputReports returns.
    virtual void startInputReports(size_t size, Report report) = 0;
    virtual void stopInputReports() = 0;
};

// A source of HID devices of one vendor and product ID; the same contract as USBBus.
// A device of the subscribed IDs whose node could not be opened for want of read and write
// permission is reported to `refused` with its node, once per arrival.
class HIDBus {
public:
    using Arrived = std::function<void(const std::shared_ptr<HIDTransport> &)>;
    using Left = std::function<void(const std::shared_ptr<HIDTransport> &)>;
    using Refused = std::function<void(const QString &node)>;

    virtual ~HIDBus() = default;
    virtual int subscribe(uint16_t vendorID, uint16_t productID, Arrived arrived, Left left,
                          Refused refused) = 0;
    virtual void unsubscribe(int subscription) = 0;
};

// The buses the layers watch: libusb and hidapi unless a test has put its emulated bus in place
// (before it creates the drivers). Null restores the default.
USBBus &usbBus();
void setUSBBus(USBBus *bus);
HIDBus &hidBus();
void setHIDBus(HIDBus *bus);
