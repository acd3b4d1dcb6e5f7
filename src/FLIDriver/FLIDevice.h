#pragma once
// FLIDevice: one open libfli device as the FLI camera and filter wheel bridges share it, and the
// naming by which libfli finds a device the USB watcher announced.
//
// libfli is called only through FLIDevice::call: each call holds the device's lock (so the
// worker thread and the background queue never talk to one camera at once), and a device that
// was closed gets no call at all; the call then fails with kClosed. The lock is held for one
// call, never across a wait. The bridges hang their device on the USB device record's family
// record (shared, so a step in flight keeps it alive) and take it back at close; a device nobody
// closed (left open by a failed open, or unplugged while open) is closed when its last holder
// lets go.
//
// A libfli call cannot be cut: one made to a device that stopped answering waits out the
// library's USB time-out. So a disconnect lets the device go at once (letGo, from any thread,
// the main thread included, without waiting and without calling the library): every later call
// fails with kClosed at once, and the thread of the call under way, if any, closes the handle
// as that call returns; otherwise the bridge's close does. A new open of the same device runs
// after the threads that called it have ended, so after that close.
//
// Threads: any; the device's lock guards the handle and everything a bridge keeps beside it.

#include "usb/USBDeviceLayer.h"

#include <QByteArray>
#include <QLoggingCategory>

#include <libfli.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcFLI)

class FLIDevice {
public:
    // What a call on a closed device gives, and one made while the device is interrupted.
    static constexpr long kClosed = -ENODEV;
    static constexpr long kInterrupted = -EINTR;

    explicit FLIDevice(flidev_t handle) : _handle(handle) {}
    virtual ~FLIDevice() { close(); }
    FLIDevice(const FLIDevice &) = delete;
    FLIDevice &operator=(const FLIDevice &) = delete;

    // Runs `libfliCall(handle)` under the device's lock; kClosed without calling once closed or
    // let go. The call during which the device was let go closes it as it returns.
    template <typename Call> long call(Call &&libfliCall) {
        if (_lettingGo)
            return kClosed;
        if (_interrupted)
            return kInterrupted;
        std::lock_guard guard(_lock);
        if (_lettingGo)
            closeLocked();
        if (_closed)
            return kClosed;
        // A call that waited for the lock behind a silent one does not go on after an abort.
        if (_interrupted)
            return kInterrupted;
        const long code = libfliCall(_handle);
        if (_lettingGo) {
            closeLocked();
            return kClosed;
        }
        return code;
    }

    // No call after this one; the handle is closed by the call under way as it returns, or by
    // close(). Returns at once, calls nothing; any thread.
    void letGo() { _lettingGo = true; }
    bool lettingGo() const { return _lettingGo; }
    // An abort's cut: until resume, every call fails with kInterrupted at once, the one under
    // way ends as the library returns it. Any thread, without waiting.
    void interrupt() { _interrupted = true; }
    void resume() { _interrupted = false; }

    // Runs `block` under the device's lock (the fields a bridge keeps beside the handle).
    template <typename Block> auto locked(Block &&block) {
        std::lock_guard guard(_lock);
        return block();
    }

    // The library's close call, once; later calls get kClosed.
    void close();

private:
    // The library's close call, once; with the lock held.
    void closeLocked();

    std::mutex _lock;
    const flidev_t _handle;
    bool _closed = false;
    std::atomic<bool> _lettingGo{false};
    std::atomic<bool> _interrupted{false};
};

// The bridge's device hung on a USB device record.
class FLIFamilyRecord : public USBFamilyRecord {
public:
    explicit FLIFamilyRecord(std::shared_ptr<FLIDevice> device) : device(std::move(device)) {}
    const std::shared_ptr<FLIDevice> device;
};

// Hangs `device` on the record with `delegate` as the receiver of the bridge's callbacks.
void fliAttach(USBDeviceRecord &record, USBDeviceDelegate *delegate, std::shared_ptr<FLIDevice> device);
// The device hung on the record, or null.
std::shared_ptr<FLIDevice> fliDevice(USBDeviceRecord &record);
// Takes the device off the record (null when none was hung).
std::shared_ptr<FLIDevice> fliDetach(USBDeviceRecord &record);

template <typename Device> std::shared_ptr<Device> fliDeviceAs(USBDeviceRecord &record) {
    return std::dynamic_pointer_cast<Device>(fliDevice(record));
}

// The watched devices of each libfli domain (FLIDOMAIN_USB | device kind), by location ID, kept
// by the drivers as devices arrive and go (main thread).
void fliDeviceArrived(flidomain_t domain, uint32_t locationID);
void fliDeviceLeft(flidomain_t domain, uint32_t locationID);

// A driver's devices by USB device record, kept in step with the watched devices of its domain.
// Main thread only.
template <typename Device> class FLIDeviceTable {
public:
    explicit FLIDeviceTable(flidomain_t domain) : _domain(domain) {}
    ~FLIDeviceTable() {
        for (const auto &entry : _devices)
            fliDeviceLeft(_domain, entry.first->locationID);
    }
    FLIDeviceTable(const FLIDeviceTable &) = delete;
    FLIDeviceTable &operator=(const FLIDeviceTable &) = delete;

    // Makes the device of an arrival (the name is the model table's).
    std::shared_ptr<Device> add(const USBHandle &handle, const QString &name) {
        fliDeviceArrived(_domain, handle->locationID);
        auto device = std::make_shared<Device>(name, handle);
        _devices[handle.get()] = device;
        return device;
    }
    // Takes the device of a removal out; null when the record is not in the table.
    std::shared_ptr<Device> remove(const USBHandle &handle) {
        const auto found = _devices.find(handle.get());
        if (found == _devices.end())
            return nullptr;
        std::shared_ptr<Device> device = found->second;
        _devices.erase(found);
        fliDeviceLeft(_domain, handle->locationID);
        return device;
    }
    const std::map<const USBDeviceRecord *, std::shared_ptr<Device>> &devices() const { return _devices; }

private:
    const flidomain_t _domain;
    std::map<const USBDeviceRecord *, std::shared_ptr<Device>> _devices;
};

// The name FLIOpen takes for the watched device in `domain`: see docs/ARCHITECTURE.md ("FLI
// devices"). libfli's own listing names the device; a listed name that is the location ID in
// eight lower-case hexadecimal digits is that device; otherwise, when the listing holds one
// device and one is watched in the domain, that one; an empty listing gives the location ID in
// eight lower-case hexadecimal digits; anything else cannot be told apart: logged, empty, and
// `why` (when given) says so in words for the panel.
QByteArray fliDeviceName(const USBDeviceRecord &record, flidomain_t domain, QString *why = nullptr);

// How a bridge words the failure of an identity call: "FLIGetModel failed %ld" (camera) or
// "FLIGetModel failed -> %ld" (filter wheel).
enum class FLIFailureWording { Plain, Arrow };
// Reads and logs the model ("Model:       %s") and the hardware and firmware revisions; the model
// is empty when its call failed. Failures are logged and do not stop the caller.
QString fliReadIdentity(FLIDevice &device, FLIFailureWording wording);

// Turns the library's own diagnostics on (informational level, "localhost"); both bridges call it
// when their driver starts.
void fliSetDebugLevel();

// FLIOpen of the watched device; logs "FLIOpen failed %s -> %ld" and gives nothing on failure.
// `why` (when given) gets what the panel shows beside the failure: that the device could not be
// told apart from the others, that it does not answer (the library's USB time-out), or the
// library's error code.
std::optional<flidev_t> fliOpen(const USBDeviceRecord &record, flidomain_t domain, QString *why = nullptr);
