// The USB bus over libusb-1.0. One context per bus; one hot-plug callback registered with
// LIBUSB_HOTPLUG_ENUMERATE keeps the table of present devices (the callback runs on the event
// thread, and on the registering thread for the devices present then); one event thread serves
// the callbacks until the bus is destroyed. Transfers are libusb's synchronous ones, run on the
// caller's thread; an unplug makes a transfer in flight fail with LIBUSB_ERROR_NO_DEVICE.

#include "usb/USBLog.h"
#include "usb/USBPlatformBuses.h"

#include <libusb-1.0/libusb.h>

#include <atomic>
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

class LibusbTransport : public USBTransport {
public:
    explicit LibusbTransport(libusb_device *device) : _device(libusb_ref_device(device)) {}
    ~LibusbTransport() override {
        close();
        libusb_unref_device(_device);
    }

    USBResult open() override {
        std::lock_guard guard(_lock);
        if (_handle)
            return fromLibusb(LIBUSB_SUCCESS);
        int code = libusb_open(_device, &_handle);
        if (code != LIBUSB_SUCCESS) {
            _handle = nullptr;
            return fromLibusb(code);
        }
        libusb_config_descriptor *config = nullptr;
        _interface = 0;
        if (libusb_get_config_descriptor(_device, 0, &config) == LIBUSB_SUCCESS && config) {
            if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0)
                _interface = config->interface[0].altsetting[0].bInterfaceNumber;
            const int value = config->bConfigurationValue;
            libusb_free_config_descriptor(config);
            if (libusb_kernel_driver_active(_handle, _interface) == 1)
                libusb_detach_kernel_driver(_handle, _interface);
            // As the device comes: its outcome is not tested (a configured device may refuse).
            libusb_set_configuration(_handle, value);
        }
        code = libusb_claim_interface(_handle, _interface);
        if (code != LIBUSB_SUCCESS) {
            libusb_close(_handle);
            _handle = nullptr;
            return fromLibusb(code);
        }
        loadEndpoints(0);
        return fromLibusb(LIBUSB_SUCCESS);
    }

    void close() override {
        std::lock_guard guard(_lock);
        if (!_handle)
            return;
        libusb_release_interface(_handle, _interface);
        libusb_close(_handle);
        _handle = nullptr;
        _pipes.clear();
    }

    USBResult controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                              std::span<uint8_t> data, unsigned timeoutMs) override {
        libusb_device_handle *handle = current();
        if (!handle || data.size() > 0xffff)
            return fromLibusb(LIBUSB_ERROR_NO_DEVICE);
        const int n = libusb_control_transfer(handle, requestType, request, value, index, data.data(),
                                              uint16_t(data.size()), timeoutMs);
        return n < 0 ? fromLibusb(n) : fromLibusb(LIBUSB_SUCCESS, size_t(n));
    }

    USBResult bulkWrite(int pipe, std::span<const uint8_t> data, unsigned timeoutMs) override {
        return transfer(pipe, const_cast<uint8_t *>(data.data()), data.size(), timeoutMs);
    }

    USBResult bulkRead(int pipe, std::span<uint8_t> data, unsigned timeoutMs) override {
        return transfer(pipe, data.data(), data.size(), timeoutMs);
    }

    USBResult setAlternateSetting(int setting) override {
        std::lock_guard guard(_lock);
        if (!_handle)
            return fromLibusb(LIBUSB_ERROR_NO_DEVICE);
        const int code = libusb_set_interface_alt_setting(_handle, _interface, setting);
        if (code == LIBUSB_SUCCESS)
            loadEndpoints(setting);
        return fromLibusb(code);
    }

    USBResult clearHalt(int pipe) override {
        USBPipeInfo info;
        libusb_device_handle *handle = current(pipe, &info);
        if (!handle)
            return fromLibusb(LIBUSB_ERROR_NOT_FOUND);
        return fromLibusb(libusb_clear_halt(handle, info.address));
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

private:
    // The open handle (and the pipe's endpoint when `pipe` names one); null when not open or the
    // pipe does not exist.
    libusb_device_handle *current(int pipe = 0, USBPipeInfo *info = nullptr) {
        std::lock_guard guard(_lock);
        if (pipe > 0) {
            if (size_t(pipe) > _pipes.size())
                return nullptr;
            *info = _pipes[size_t(pipe) - 1];
        }
        return _handle;
    }

    USBResult transfer(int pipe, uint8_t *data, size_t length, unsigned timeoutMs) {
        USBPipeInfo info;
        libusb_device_handle *handle = current(pipe, &info);
        if (!handle || pipe < 1 || length > size_t(INT32_MAX))
            return fromLibusb(LIBUSB_ERROR_NOT_FOUND);
        int transferred = 0;
        const int code =
            info.transferType == LIBUSB_TRANSFER_TYPE_INTERRUPT
                ? libusb_interrupt_transfer(handle, info.address, data, int(length), &transferred, timeoutMs)
                : libusb_bulk_transfer(handle, info.address, data, int(length), &transferred, timeoutMs);
        return fromLibusb(code, size_t(std::max(transferred, 0)));
    }

    // The endpoints of `setting` of the claimed interface, in descriptor order. Under _lock.
    void loadEndpoints(int setting) {
        _pipes.clear();
        libusb_config_descriptor *config = nullptr;
        if (libusb_get_active_config_descriptor(_device, &config) != LIBUSB_SUCCESS || !config)
            return;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface &interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor &alt = interface.altsetting[a];
                if (alt.bInterfaceNumber != _interface || alt.bAlternateSetting != setting)
                    continue;
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor &ep = alt.endpoint[e];
                    _pipes.push_back(USBPipeInfo{ep.bEndpointAddress, uint8_t(ep.bmAttributes & 3),
                                                 ep.wMaxPacketSize, ep.bInterval});
                }
            }
        }
        libusb_free_config_descriptor(config);
    }

    libusb_device *const _device;
    std::mutex _lock; // guards the three fields below (open and close against transfers)
    libusb_device_handle *_handle = nullptr;
    int _interface = 0;
    std::vector<USBPipeInfo> _pipes;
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
            Present present{std::make_shared<LibusbTransport>(device), {}};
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
