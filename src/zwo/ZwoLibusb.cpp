// The libusb-1.0 implementation of the kit's USB seam: each call passed straight through on the
// default context, except that control and bulk transfers are libusb's asynchronous ones, waited
// for on the caller's thread as libusb's synchronous calls wait (handling events until the
// transfer's own completion flag is set). So a camera being let go of can cancel them
// (setInterrupted): every transfer in flight is listed under its handle while it flies, and a
// transfer is submitted under the same lock, so an interrupt either finds it listed or refuses it.

#include "ZwoUsb.h"

#include <libusb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace zwo {

namespace {

libusb_device *dev(UsbDevice *d) {
    return reinterpret_cast<libusb_device *>(d);
}
libusb_device_handle *hdl(UsbHandle *h) {
    return reinterpret_cast<libusb_device_handle *>(h);
}

// A seam transfer together with the libusb transfer that carries it.
struct LibusbTransfer {
    UsbTransfer seam;
    libusb_transfer *native = nullptr;
};

// The transfers in flight of each open handle, and whether its waits are cut. The lock is never
// held while waiting; libusb calls the completions below without holding a transfer's own lock, so
// taking this lock there cannot meet a cancel that holds it.
struct HandleState {
    bool interrupted = false;
    std::set<libusb_transfer *> inFlight;
};
std::mutex g_handlesLock;
std::map<libusb_device_handle *, HandleState> g_handles;

// Submits `native` unless its handle's waits are cut; listed while in flight.
int submitListed(libusb_transfer *native) {
    std::lock_guard lock(g_handlesLock);
    HandleState &state = g_handles[native->dev_handle];
    if (state.interrupted)
        return USB_ERROR_INTERRUPTED;
    const int r = libusb_submit_transfer(native);
    if (r == LIBUSB_SUCCESS)
        state.inFlight.insert(native);
    return r;
}

// `handle` is the one the transfer was submitted on (libusb clears the transfer's own when the
// device goes away under it).
void unlist(libusb_device_handle *handle, libusb_transfer *native) {
    std::lock_guard lock(g_handlesLock);
    const auto it = g_handles.find(handle);
    if (it != g_handles.end())
        it->second.inFlight.erase(native);
}

void LIBUSB_CALL onSyncComplete(libusb_transfer *native) {
    *static_cast<int *>(native->user_data) = 1;
}

// Submits a filled transfer and waits for it as libusb's synchronous calls do; the result is the
// transfer's status as a libusb error (cancelled: interrupted, since only an interrupt cancels these).
int runSync(libusb_transfer *native) {
    libusb_device_handle *const handle = native->dev_handle;
    int completed = 0;
    native->user_data = &completed;
    native->callback = onSyncComplete;
    const int submitted = submitListed(native);
    if (submitted != LIBUSB_SUCCESS)
        return submitted;
    while (!completed) {
        const int r = libusb_handle_events_completed(nullptr, &completed);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
            libusb_cancel_transfer(native);
            continue;
        }
        if (!native->dev_handle) { // the device went away under the transfer
            completed = 1;
            native->status = LIBUSB_TRANSFER_NO_DEVICE;
        }
    }
    unlist(handle, native);
    switch (native->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_CANCELLED:
        return USB_ERROR_INTERRUPTED;
    default:
        return LIBUSB_ERROR_IO;
    }
}

void LIBUSB_CALL onComplete(libusb_transfer *native) {
    auto *t = static_cast<LibusbTransfer *>(native->user_data);
    unlist(hdl(t->seam.handle), native);
    t->seam.status = native->status;
    t->seam.actualLength = native->actual_length;
    if (t->seam.callback)
        t->seam.callback(&t->seam);
}

class Libusb final : public UsbBackend {
public:
    int init() override { return libusb_init(nullptr); }
    void exit() override { libusb_exit(nullptr); }
    void setDebug(int level) override { libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, level); }

    int getDeviceList(std::vector<UsbDevice *> &list) override {
        list.clear();
        libusb_device **raw = nullptr;
        ssize_t n = libusb_get_device_list(nullptr, &raw);
        if (n < 0)
            return static_cast<int>(n);
        for (ssize_t i = 0; i < n; ++i)
            list.push_back(reinterpret_cast<UsbDevice *>(libusb_ref_device(raw[i])));
        libusb_free_device_list(raw, 1);
        return static_cast<int>(n);
    }
    void freeDeviceList(std::vector<UsbDevice *> &list) override {
        for (UsbDevice *d : list)
            libusb_unref_device(dev(d));
        list.clear();
    }
    int getDeviceDescriptor(UsbDevice *device, UsbDeviceDescriptor &descriptor) override {
        libusb_device_descriptor d{};
        int r = libusb_get_device_descriptor(dev(device), &d);
        descriptor.idVendor = d.idVendor;
        descriptor.idProduct = d.idProduct;
        return r;
    }
    int getBusNumber(UsbDevice *device) override { return libusb_get_bus_number(dev(device)); }
    int getPortNumbers(UsbDevice *device, uint8_t *ports, int length) override {
        return libusb_get_port_numbers(dev(device), ports, length);
    }
    int getMaxPacketSize(UsbDevice *device, unsigned char endpoint) override {
        return libusb_get_max_packet_size(dev(device), endpoint);
    }

    int open(UsbDevice *device, UsbHandle **handle) override {
        libusb_device_handle *h = nullptr;
        int r = libusb_open(dev(device), &h);
        *handle = reinterpret_cast<UsbHandle *>(h);
        return r;
    }
    void close(UsbHandle *handle) override {
        {
            std::lock_guard lock(g_handlesLock);
            g_handles.erase(hdl(handle));
        }
        libusb_close(hdl(handle));
    }
    int setConfiguration(UsbHandle *handle, int configuration) override {
        return libusb_set_configuration(hdl(handle), configuration);
    }
    int claimInterface(UsbHandle *handle, int interfaceNumber) override {
        return libusb_claim_interface(hdl(handle), interfaceNumber);
    }
    int resetDevice(UsbHandle *handle) override { return libusb_reset_device(hdl(handle)); }
    int clearHalt(UsbHandle *handle, unsigned char endpoint) override {
        return libusb_clear_halt(hdl(handle), endpoint);
    }

    int controlTransfer(UsbHandle *handle, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char *data, uint16_t length, unsigned timeoutMs) override {
        libusb_transfer *native = libusb_alloc_transfer(0);
        auto *buffer = static_cast<unsigned char *>(std::malloc(LIBUSB_CONTROL_SETUP_SIZE + size_t(length)));
        if (!native || !buffer) {
            libusb_free_transfer(native);
            std::free(buffer);
            return LIBUSB_ERROR_NO_MEM;
        }
        libusb_fill_control_setup(buffer, requestType, request, value, index, length);
        const bool in = requestType & LIBUSB_ENDPOINT_IN;
        if (!in && length)
            std::memcpy(buffer + LIBUSB_CONTROL_SETUP_SIZE, data, length);
        libusb_fill_control_transfer(native, hdl(handle), buffer, nullptr, nullptr, timeoutMs);
        int r = runSync(native);
        if (r == LIBUSB_SUCCESS) {
            r = native->actual_length;
            if (in && r > 0)
                std::memcpy(data, buffer + LIBUSB_CONTROL_SETUP_SIZE, size_t(r));
        }
        libusb_free_transfer(native);
        std::free(buffer);
        return r;
    }
    int bulkTransfer(UsbHandle *handle, unsigned char endpoint, unsigned char *data, int length,
                     int *transferred, unsigned timeoutMs) override {
        *transferred = 0;
        libusb_transfer *native = libusb_alloc_transfer(0);
        if (!native)
            return LIBUSB_ERROR_NO_MEM;
        libusb_fill_bulk_transfer(native, hdl(handle), endpoint, data, length, nullptr, nullptr, timeoutMs);
        const int r = runSync(native);
        // As libusb's own bulk call: what arrived before a time-out or a cut counts too.
        *transferred = native->actual_length;
        libusb_free_transfer(native);
        return r;
    }

    UsbTransfer *allocTransfer() override {
        auto *t = new LibusbTransfer;
        t->native = libusb_alloc_transfer(0);
        if (!t->native) {
            delete t;
            return nullptr;
        }
        return &t->seam;
    }
    int submitTransfer(UsbTransfer *transfer) override {
        auto *t = reinterpret_cast<LibusbTransfer *>(transfer);
        libusb_fill_bulk_transfer(t->native, hdl(transfer->handle), transfer->endpoint, transfer->buffer,
                                  transfer->length, onComplete, t, transfer->timeoutMs);
        return submitListed(t->native);
    }
    int cancelTransfer(UsbTransfer *transfer) override {
        return libusb_cancel_transfer(reinterpret_cast<LibusbTransfer *>(transfer)->native);
    }
    void freeTransfer(UsbTransfer *transfer) override {
        auto *t = reinterpret_cast<LibusbTransfer *>(transfer);
        if (!t)
            return;
        libusb_free_transfer(t->native);
        delete t;
    }
    int handleEventsTimeout(unsigned timeoutMs) override {
        timeval tv{static_cast<time_t>(timeoutMs / 1000),
                   static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
        return libusb_handle_events_timeout(nullptr, &tv);
    }
    void setInterrupted(UsbHandle *handle, bool interrupted) override {
        std::lock_guard lock(g_handlesLock);
        HandleState &state = g_handles[hdl(handle)];
        state.interrupted = interrupted;
        if (interrupted)
            for (libusb_transfer *native : state.inFlight)
                libusb_cancel_transfer(native);
    }
};

Libusb g_libusb;
std::atomic<UsbBackend *> g_backend{&g_libusb};

} // namespace

UsbBackend &usb() {
    return *g_backend.load();
}
void setUsbBackend(UsbBackend *backend) {
    g_backend.store(backend ? backend : &g_libusb);
}

} // namespace zwo
