#pragma once
// The USB device layer: watches the USB bus for the devices of a family's model table, announces
// each to the family's driver with its model name, opens a device for the family's protocol code
// (exclusive open, first configuration, first interface), gives every device the mutex the
// protocol code holds around each command sequence, closes it, and tells the driver when the
// device is unplugged. It knows nothing of cameras; the transport seam (USBTransport.h) carries
// its traffic.
//
// Threads:
// - usbWatchDevices is called on the main thread (a driver's constructor); arrivals and removals
//   reach the driver (addedName, removed) on the main thread, in the order they happened.
// - The protocol code runs on a camera's worker thread and on the shared background queue; each
//   whole command sequence holds the record's `mutex` (usbOpenDevice and usbCloseDevice take it
//   too), so the two never interleave on the wire.
//
// Cutting waits: a camera's abort, disconnect and unplug interrupt its record (usbInterrupt): the
// transfer in flight, control or bulk, ends at once (the transport cancels it on the device), and
// every later transfer and every usbPause fails at once, until usbResume. A cut transfer fails as
// a time-out does. The record's transport also moves bulk data in slices of a quarter second of
// device time, so a bulk wait ends that soon even on a transport that could not cancel it.
//
// Ownership: a USBDeviceRecord is shared-owned (USBHandle). The layer holds it while the device is
// plugged in, the driver's table and the device object hold it too. Removal marks it `gone` (a
// transfer in flight then fails at once, every later exchange fails cleanly) and drops the
// layer's reference; the record's memory, mutex and family record live until the last holder
// lets go, so a worker still inside an exchange never touches freed memory.

#include "usb/USBTransport.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// One row of a family's model table. A table ends with a row whose vendorID is 0; the first row
// with the device's vendor and product ID wins; a row without a model announces the device under
// its registry name.
struct USBModelEntry {
    uint16_t vendorID;
    uint16_t productID;
    const char *model;
};

// The model row of a device, or null when the table does not list it.
const USBModelEntry *usbFindModel(const USBModelEntry *models, uint16_t vendorID, uint16_t productID);

// A family's own record hung on a device record by its open (the Starlight Xpress SXInfo, ...).
class USBFamilyRecord {
public:
    virtual ~USBFamilyRecord() = default;
};

// What a family's protocol code reports to: the device object. An empty base so the layer can
// keep it without knowing the family.
class USBDeviceDelegate {
public:
    virtual ~USBDeviceDelegate() = default;
};

// The interrupt of one device record, shared with its transport.
struct USBInterruptState {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<bool> interrupted{false}; // written under `lock`
};

// What the transfers of one device record brought since its open: whether the device answered any
// of them, and whether any ran out its time-out (not cut by an interrupt). Shared with its transport.
struct USBExchangeTally {
    std::atomic<int> answered{0};
    std::atomic<int> timedOut{0};
};

class USBDeviceRecord {
public:
    USBDeviceRecord(std::shared_ptr<USBTransport> transport, const USBDeviceIdentity &identity);

    // The device's transport as the protocol code uses it: the bus's own, with bulk transfers
    // moved in slices, interrupted along with the record.
    const std::shared_ptr<USBInterruptState> interrupt;
    const std::shared_ptr<USBExchangeTally> tally;
    const std::shared_ptr<USBTransport> transport;
    const uint32_t locationID;
    const uint16_t vendorID;
    const uint16_t productID;
    const QString registryName;

    // Held by the protocol code for every whole command sequence, and by open and close.
    std::mutex mutex;
    // Set once on removal, never cleared.
    std::atomic<bool> gone{false};

    // Guarded by `mutex` (written by open, close and the family's open on the main thread):
    bool isOpen = false;
    // The device object, not owned; set by the family's open. The device object outlives every
    // protocol call it makes, so the callbacks always find it.
    USBDeviceDelegate *delegate = nullptr;
    std::unique_ptr<USBFamilyRecord> familyRecord;
    // Why the last open failed, for the panel, when the user can mend it (no permission on the
    // device node); empty otherwise.
    QString openFailure;
    // Why the last frame read was refused, in words for the panel ("the camera sent 1,392 bytes
    // more than the frame"); set by the family's readout, taken by the camera's failure report.
    QString readFault;

    // True when an exchange may use the transport; call with `mutex` held.
    bool usable() const { return isOpen && !gone; }
    // Since the last open, transfers ran out their time-outs and none was answered: the device is
    // there but does not answer. Any thread.
    bool neverAnswered() const { return tally->timedOut > 0 && tally->answered == 0; }
};

using USBHandle = std::shared_ptr<USBDeviceRecord>;

// What the layer tells a driver, always on the main thread.
class USBDriverDelegate {
public:
    virtual ~USBDriverDelegate() = default;
    // A listed device is present (at watch start) or was plugged in; `name` is its model name.
    virtual void addedName(const USBHandle &handle, const QString &name) = 0;
    // The device is gone; the layer has dropped its reference when the call returns.
    virtual void removed(const USBHandle &handle) = 0;
};

// A running watch; the driver keeps it and destroying it stops the watch (after which nothing
// more reaches the driver).
class USBWatch {
public:
    struct State;
    USBWatch(USBBus &bus, std::shared_ptr<State> state);
    ~USBWatch();
    USBWatch(const USBWatch &) = delete;
    USBWatch &operator=(const USBWatch &) = delete;

private:
    USBBus &_bus;
    std::shared_ptr<State> _state;
    int _subscription = 0;
};

// Starts watching usbBus() for the devices of `models` (which must outlive the watch) on behalf of
// `delegate`. Devices already present are announced soon after, on the main thread.
std::unique_ptr<USBWatch> usbWatchDevices(USBDriverDelegate *delegate, const USBModelEntry *models);

// Opens the device for exclusive use; false (logged with the platform's code) when it cannot be
// opened or is gone. Opening an open device succeeds at once.
bool usbOpenDevice(USBDeviceRecord &record);
// Waits for a command sequence in flight, then closes the device and drops the family record.
// Harmless on a closed or gone device.
void usbCloseDevice(USBDeviceRecord &record);
// Logs every pipe of the open interface.
void usbListPipes(USBDeviceRecord &record);

// Ends the device's waits (see "Cutting waits" above); any thread. usbResume lets it work again.
void usbInterrupt(USBDeviceRecord &record);
void usbResume(USBDeviceRecord &record);
bool usbInterrupted(const USBDeviceRecord &record);
// Waits `seconds` of device time; false when the record is (or gets) interrupted first.
bool usbPause(USBDeviceRecord &record, double seconds);
// Reads and drops what a cut exposure left queued on the device's input pipes (each read a few
// milliseconds at most); call with `mutex` held and the record usable.
void usbDrainInputs(USBDeviceRecord &record);
// After a failed or partial read on the in pipe `pipe`: clears its halt on both ends, then reads
// away (and drops) whatever the device still holds for it, until a read brings nothing within a
// short wait or the largest frame a camera sends has gone; so stale bytes of the failed answer
// never shift a later one. Nothing on a gone or closed device. Call with `mutex` held.
void usbClearAndDrain(USBDeviceRecord &record, int pipe);

// Reads off (and drops) what the device still sends on the in pipe `pipe`, each read waiting a
// short time, until a read brings nothing or the largest frame a camera sends has gone; returns
// the bytes dropped. Nothing on a gone or closed device. Call with `mutex` held.
size_t usbDrainPipe(USBDeviceRecord &record, int pipe);
// After a frame of `expected` bytes has been read whole from `pipe`: reads off what the device sent
// beyond it. True when nothing followed; otherwise the frame is not to be used, the pipe is back in
// step and `readFault` says how many bytes too many came. Call with `mutex` held.
bool usbFrameEndsClean(USBDeviceRecord &record, int pipe);
// A frame read that brought `received` bytes of `expected`: notes the shortfall in `readFault`.
void usbNoteShortFrame(USBDeviceRecord &record, size_t expected, size_t received);
// "the camera sent 1,392 bytes more than the frame" for a surplus of 1392 bytes, "... fewer than
// the frame" for a negative one.
QString usbFrameLengthText(int64_t surplus);

// Short waits in milliseconds of real time for `seconds` of device time (the time scale applies),
// never below 1: a slice of a transfer, a drain's read of what is already queued.
unsigned usbTimeoutMs(double seconds);
// A transfer's time-out, after which the device counts as not answering, in milliseconds of real
// time for `seconds` (QKTime::limit applies: a test running device time faster leaves it where
// only a hung device reaches it), never below 1.
unsigned usbLimitMs(double seconds);
