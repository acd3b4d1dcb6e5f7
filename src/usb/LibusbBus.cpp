// The USB bus over libusb-1.0. One context per bus; one hot-plug callback registered with
// LIBUSB_HOTPLUG_ENUMERATE keeps the table of present devices (the callback runs on the event
// thread, and on the registering thread for the devices present then); one event thread serves
// the callbacks until the bus is destroyed. Transfers run on the caller's thread (see
// LibusbTransport); an unplug makes a transfer in flight fail with LIBUSB_ERROR_NO_DEVICE, an
// interrupt cancels it.

#include "usb/USBLog.h"
#include "usb/USBPlatformBuses.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace {

USBResult fromLibusb(int code, size_t transferred = 0) {
    USBResult result;
    result.code = code;
    result.transferred = transferred;
    switch (code) {
    case LIBUSB_SUCCESS:
        result.status = USBStatus::Success;
        break;
    case LIBUSB_ERROR_TIMEOUT:
        result.status = USBStatus::Timeout;
        break;
    case LIBUSB_ERROR_PIPE:
        result.status = USBStatus::Stall;
        break;
    case LIBUSB_ERROR_NO_DEVICE:
        result.status = USBStatus::NoDevice;
        break;
    case LIBUSB_ERROR_OVERFLOW:
        result.status = USBStatus::Overflow;
        break;
    case LIBUSB_ERROR_ACCESS:
        result.status = USBStatus::NoAccess;
        break;
    default:
        result.status = USBStatus::Error;
        break;
    }
    return result;
}

// One device over libusb. Transfers are libusb's asynchronous ones, waited for on the caller's
// thread as libusb's synchronous calls wait (handling events until the transfer's own flag is set,
// while the bus's event thread may be handling them too), so an interrupt can cancel the one in
// flight: libusb then completes it with LIBUSB_TRANSFER_CANCELLED. A transfer is freed only after
// it has completed (cancelled, timed out, failed, or ended by the unplug with
// LIBUSB_TRANSFER_NO_DEVICE), and is cancelled only while it is listed in flight, under the lock
// its waiter takes to remove it; close cancels what is in flight and waits until every use of the
// handle has ended before closing it, since libusb must not close a handle with transfers pending.
class LibusbTransport : public USBTransport {
public:
    LibusbTransport(libusb_context *context, libusb_device *device)
        : _context(context), _device(libusb_ref_device(device)) {}
    ~LibusbTransport() override {
        close();
        libusb_unref_device(_device);
    }

    // The blocking set-up runs without the lock, so an interrupt meanwhile never waits for it.
    USBResult open() override {
        if (current())
            return fromLibusb(LIBUSB_SUCCESS);
        libusb_device_handle *handle = nullptr;
        int code = libusb_open(_device, &handle);
        if (code != LIBUSB_SUCCESS)
            return fromLibusb(code);
        libusb_config_descriptor *config = nullptr;
        int interface = 0;
        if (libusb_get_config_descriptor(_device, 0, &config) == LIBUSB_SUCCESS && config) {
            if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0)
                interface = config->interface[0].altsetting[0].bInterfaceNumber;
            const int value = config->bConfigurationValue;
            libusb_free_config_descriptor(config);
            if (libusb_kernel_driver_active(handle, interface) == 1)
                libusb_detach_kernel_driver(handle, interface);
            // As the device comes: its outcome is not tested (a configured device may refuse).
            libusb_set_configuration(handle, value);
        }
        code = libusb_claim_interface(handle, interface);
        if (code != LIBUSB_SUCCESS) {
            libusb_close(handle);
            return fromLibusb(code);
        }
        std::vector<USBPipeInfo> pipes = endpoints(interface, 0);
        std::lock_guard guard(_lock);
        if (_handle) {
            // Opened meanwhile by another caller: that one stays.
            libusb_release_interface(handle, interface);
            libusb_close(handle);
            return fromLibusb(LIBUSB_SUCCESS);
        }
        _handle = handle;
        _interface = interface;
        _pipes = std::move(pipes);
        return fromLibusb(LIBUSB_SUCCESS);
    }

    void close() override {
        libusb_device_handle *handle = nullptr;
        int interface = 0;
        {
            std::unique_lock lock(_lock);
            if (!_handle)
                return;
            // No new use of the handle from here on; what is in flight is cancelled and waited for.
            handle = std::exchange(_handle, nullptr);
            interface = _interface;
            _pipes.clear();
            for (libusb_transfer *transfer : _inFlight)
                libusb_cancel_transfer(transfer);
            _idle.wait(lock, [this] { return _users == 0; });
        }
        libusb_release_interface(handle, interface);
        libusb_close(handle);
    }

    USBResult controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                              std::span<uint8_t> data, unsigned timeoutMs) override {
        if (data.size() > 0xffff)
            return fromLibusb(LIBUSB_ERROR_INVALID_PARAM);
        // The setup packet, then the data stage (sent from, or received into, the same buffer).
        std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + data.size());
        libusb_fill_control_setup(buffer.data(), requestType, request, value, index, uint16_t(data.size()));
        const bool in = (requestType & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
        if (!in && !data.empty())
            std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data.data(), data.size());
        OwnedTransfer owned;
        if (!owned)
            return fromLibusb(LIBUSB_ERROR_NO_MEM);
        libusb_fill_control_transfer(owned.get(), nullptr, buffer.data(), nullptr, nullptr, timeoutMs);
        const USBResult result = run(owned.get());
        // actual_length counts the data stage only, never more than its wLength.
        if (in && result.transferred > 0)
            std::memcpy(data.data(), buffer.data() + LIBUSB_CONTROL_SETUP_SIZE,
                        std::min(result.transferred, data.size()));
        return result;
    }

    USBResult bulkWrite(int pipe, std::span<const uint8_t> data, unsigned timeoutMs) override {
        return pipeTransfer(pipe, const_cast<uint8_t *>(data.data()), data.size(), timeoutMs);
    }

    USBResult bulkRead(int pipe, std::span<uint8_t> data, unsigned timeoutMs) override {
        return pipeTransfer(pipe, data.data(), data.size(), timeoutMs);
    }

    USBResult setAlternateSetting(int setting) override {
        int interface = 0;
        libusb_device_handle *handle = use(&interface);
        if (!handle)
            return fromLibusb(LIBUSB_ERROR_NO_DEVICE);
        const int code = libusb_set_interface_alt_setting(handle, interface, setting);
        std::vector<USBPipeInfo> pipes;
        if (code == LIBUSB_SUCCESS)
            pipes = endpoints(interface, setting);
        {
            std::lock_guard guard(_lock);
            if (code == LIBUSB_SUCCESS && _handle == handle)
                _pipes = std::move(pipes);
        }
        release();
        return fromLibusb(code);
    }

    USBResult clearHalt(int pipe) override {
        USBPipeInfo info;
        libusb_device_handle *handle = use(nullptr, pipe, &info);
        if (!handle)
            return fromLibusb(LIBUSB_ERROR_NOT_FOUND);
        // A request of its own inside libusb: not cancellable, it ends by the system's time-out.
        const int code = libusb_clear_halt(handle, info.address);
        release();
        return fromLibusb(code);
    }

    std::vector<USBPipeInfo> pipes() override {
        std::lock_guard guard(_lock);
        return _pipes;
    }

    QString node() const override {
        return QStringLiteral("/dev/bus/usb/%1/%2")
            .arg(libusb_get_bus_number(_device), 3, 10, QLatin1Char('0'))
            .arg(libusb_get_device_address(_device), 3, 10, QLatin1Char('0'));
    }

    void setInterrupted(bool interrupted) override {
        std::lock_guard guard(_lock);
        _interrupted = interrupted;
        if (interrupted)
            for (libusb_transfer *transfer : _inFlight)
                libusb_cancel_transfer(transfer); // LIBUSB_ERROR_NOT_FOUND once it has ended
    }

private:
    // An allocated transfer, freed when it goes (only ever after it has completed).
    struct OwnedTransfer : std::unique_ptr<libusb_transfer, void (*)(libusb_transfer *)> {
        OwnedTransfer() : unique_ptr(libusb_alloc_transfer(0), &libusb_free_transfer) {}
    };

    // What a transfer that an interrupt refused or cancelled reports: a time-out, as a bulk
    // transfer cut between its slices does.
    static USBResult interruptedResult(size_t transferred = 0) {
        USBResult result = fromLibusb(LIBUSB_ERROR_INTERRUPTED, transferred);
        result.status = USBStatus::Timeout;
        return result;
    }

    static void LIBUSB_CALL completed(libusb_transfer *transfer) {
        // The only thing done on the event-handling thread: the waiter does the rest.
        *static_cast<int *>(transfer->user_data) = 1;
    }

    // True when the handle is open (for open's first check).
    bool current() {
        std::lock_guard guard(_lock);
        return _handle != nullptr;
    }

    // The open handle for one use outside the lock, which close waits for (end it with release);
    // null when not open or the pipe does not exist.
    libusb_device_handle *use(int *interface, int pipe = 0, USBPipeInfo *info = nullptr) {
        std::lock_guard guard(_lock);
        if (!_handle)
            return nullptr;
        if (pipe > 0) {
            if (size_t(pipe) > _pipes.size())
                return nullptr;
            *info = _pipes[size_t(pipe) - 1];
        }
        if (interface)
            *interface = _interface;
        ++_users;
        return _handle;
    }

    void release() {
        {
            std::lock_guard guard(_lock);
            --_users;
        }
        _idle.notify_all();
    }

    // Submits `transfer` (filled, but for its handle, callback and user data) on the open handle
    // and waits until libusb has completed it.
    USBResult run(libusb_transfer *transfer) {
        int done = 0;
        transfer->callback = &LibusbTransport::completed;
        transfer->user_data = &done;
        {
            // Submitted under the lock, so an interrupt either finds it in flight or comes first
            // and refuses it here.
            std::lock_guard guard(_lock);
            if (!_handle)
                return fromLibusb(LIBUSB_ERROR_NO_DEVICE);
            if (_interrupted)
                return interruptedResult();
            transfer->dev_handle = _handle;
            const int code = libusb_submit_transfer(transfer);
            if (code != LIBUSB_SUCCESS)
                return fromLibusb(code);
            _inFlight.push_back(transfer);
            ++_users;
        }
        while (!done) {
            const int code = libusb_handle_events_completed(_context, &done);
            // As libusb's synchronous calls do when event handling fails: cancel, and wait on for
            // the completion that follows.
            if (code < 0 && code != LIBUSB_ERROR_INTERRUPTED)
                libusb_cancel_transfer(transfer);
        }
        {
            std::lock_guard guard(_lock);
            std::erase(_inFlight, transfer);
            --_users;
        }
        _idle.notify_all();
        const size_t moved = size_t(std::max(transfer->actual_length, 0));
        switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return fromLibusb(LIBUSB_SUCCESS, moved);
        case LIBUSB_TRANSFER_TIMED_OUT:
            return fromLibusb(LIBUSB_ERROR_TIMEOUT, moved);
        case LIBUSB_TRANSFER_CANCELLED:
            return interruptedResult(moved);
        case LIBUSB_TRANSFER_STALL:
            return fromLibusb(LIBUSB_ERROR_PIPE, moved);
        case LIBUSB_TRANSFER_NO_DEVICE:
            return fromLibusb(LIBUSB_ERROR_NO_DEVICE, moved);
        case LIBUSB_TRANSFER_OVERFLOW:
            return fromLibusb(LIBUSB_ERROR_OVERFLOW, moved);
        default:
            return fromLibusb(LIBUSB_ERROR_IO, moved);
        }
    }

    USBResult pipeTransfer(int pipe, uint8_t *data, size_t length, unsigned timeoutMs) {
        USBPipeInfo info;
        {
            std::lock_guard guard(_lock);
            if (!_handle || pipe < 1 || size_t(pipe) > _pipes.size() || length > size_t(INT32_MAX))
                return fromLibusb(LIBUSB_ERROR_NOT_FOUND);
            info = _pipes[size_t(pipe) - 1];
        }
        OwnedTransfer owned;
        if (!owned)
            return fromLibusb(LIBUSB_ERROR_NO_MEM);
        if (info.transferType == LIBUSB_TRANSFER_TYPE_INTERRUPT)
            libusb_fill_interrupt_transfer(owned.get(), nullptr, info.address, data, int(length), nullptr,
                                           nullptr, timeoutMs);
        else
            libusb_fill_bulk_transfer(owned.get(), nullptr, info.address, data, int(length), nullptr, nullptr,
                                      timeoutMs);
        return run(owned.get());
    }

    // The endpoints of `setting` of `interface`, in descriptor order.
    std::vector<USBPipeInfo> endpoints(int interface, int setting) {
        std::vector<USBPipeInfo> pipes;
        libusb_config_descriptor *config = nullptr;
        if (libusb_get_active_config_descriptor(_device, &config) != LIBUSB_SUCCESS || !config)
            return pipes;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface &alternates = config->interface[i];
            for (int a = 0; a < alternates.num_altsetting; ++a) {
                const libusb_interface_descriptor &alt = alternates.altsetting[a];
                if (alt.bInterfaceNumber != interface || alt.bAlternateSetting != setting)
                    continue;
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor &ep = alt.endpoint[e];
                    pipes.push_back(USBPipeInfo{ep.bEndpointAddress, uint8_t(ep.bmAttributes & 3),
                                                ep.wMaxPacketSize, ep.bInterval});
                }
            }
        }
        libusb_free_config_descriptor(config);
        return pipes;
    }

    libusb_context *const _context;
    libusb_device *const _device;
    std::mutex _lock;              // guards the fields below; never held across a wait for the device
    std::condition_variable _idle; // a use of the handle has ended
    libusb_device_handle *_handle = nullptr;
    int _interface = 0;
    std::vector<USBPipeInfo> _pipes;
    bool _interrupted = false;
    std::vector<libusb_transfer *> _inFlight; // submitted and not yet completed
    int _users = 0;                           // uses of _handle outside the lock
};

class LibusbBus : public USBBus {
public:
    explicit LibusbBus(USBDiscovery discovery) {
        int code = libusb_init(&_context);
        if (code != LIBUSB_SUCCESS) {
            qCWarning(lcUSB, "Failed to start USB access (0x%08x)", unsigned(code));
            _context = nullptr;
            return;
        }
        if (discovery == USBDiscovery::EnumerateOnce || !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            // Without hot-plug the devices present now are still found; later ones are not.
            if (discovery != USBDiscovery::EnumerateOnce)
                qCWarning(lcUSB, "USB hot-plug is not available; only devices present at start are found");
            enumerate();
            return;
        }
        code = libusb_hotplug_register_callback(
            _context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &LibusbBus::hotplug, this, &_callback);
        if (code != LIBUSB_SUCCESS) {
            qCWarning(lcUSB, "Failed to add service notification (0x%08x)", unsigned(code));
            return;
        }
        _registered = true;
        _thread = std::thread([this] {
            while (!_stop) {
                timeval tv{0, 250000};
                libusb_handle_events_timeout_completed(_context, &tv, nullptr);
            }
        });
    }

    ~LibusbBus() override {
        if (!_context)
            return;
        _stop = true;
        if (_registered)
            libusb_hotplug_deregister_callback(_context, _callback);
        libusb_interrupt_event_handler(_context);
        if (_thread.joinable())
            _thread.join();
        _devices.clear();
        libusb_exit(_context);
    }

    int subscribe(Arrived arrived, Left left) override {
        std::lock_guard guard(_lock);
        const int id = ++_next;
        for (const auto &[device, present] : _devices)
            arrived(present.transport, present.identity);
        _subscriptions.emplace(id, Subscription{std::move(arrived), std::move(left)});
        return id;
    }

    void unsubscribe(int subscription) override {
        std::lock_guard guard(_lock);
        _subscriptions.erase(subscription);
    }

private:
    struct Subscription {
        Arrived arrived;
        Left left;
    };
    struct Present {
        std::shared_ptr<USBTransport> transport;
        USBDeviceIdentity identity;
    };

    // Announces every device present now, as the hot-plug callback would.
    void enumerate() {
        libusb_device **list = nullptr;
        const ssize_t count = libusb_get_device_list(_context, &list);
        if (count < 0) {
            qCWarning(lcUSB, "Failed to list USB devices (0x%08x)", unsigned(count));
            return;
        }
        for (ssize_t i = 0; i < count; ++i)
            changed(list[i], LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        libusb_free_device_list(list, 1);
    }

    static int LIBUSB_CALL hotplug(libusb_context *, libusb_device *device, libusb_hotplug_event event,
                                   void *context) {
        static_cast<LibusbBus *>(context)->changed(device, event);
        return 0; // stay registered
    }

    void changed(libusb_device *device, libusb_hotplug_event event) {
        std::lock_guard guard(_lock);
        if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
            libusb_device_descriptor descriptor;
            if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
                return;
            Present present{std::make_shared<LibusbTransport>(_context, device), {}};
            present.identity.vendorID = descriptor.idVendor;
            present.identity.productID = descriptor.idProduct;
            uint8_t ports[8];
            const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
            uint32_t location = uint32_t(libusb_get_bus_number(device)) << 24;
            for (int i = 0; i < depth && i < 6; ++i)
                location |= uint32_t(ports[i] & 0xf) << (20 - 4 * i);
            present.identity.locationID = location;
            present.identity.registryName = QStringLiteral("USB device %1:%2")
                                                .arg(descriptor.idVendor, 4, 16, QLatin1Char('0'))
                                                .arg(descriptor.idProduct, 4, 16, QLatin1Char('0'));
            for (const auto &[id, subscription] : _subscriptions)
                subscription.arrived(present.transport, present.identity);
            _devices[device] = std::move(present);
        } else {
            const auto found = _devices.find(device);
            if (found == _devices.end())
                return;
            for (const auto &[id, subscription] : _subscriptions)
                subscription.left(found->second.transport);
            _devices.erase(found);
        }
    }

    libusb_context *_context = nullptr;
    libusb_hotplug_callback_handle _callback = 0;
    bool _registered = false;
    std::atomic<bool> _stop{false};
    std::thread _thread;

    std::mutex _lock; // guards the three fields below (event thread against subscribers)
    std::map<int, Subscription> _subscriptions;
    std::map<libusb_device *, Present> _devices;
    int _next = 0;
};

} // namespace

std::unique_ptr<USBBus> makeLibusbBus(USBDiscovery discovery) {
    return std::make_unique<LibusbBus>(discovery);
}
