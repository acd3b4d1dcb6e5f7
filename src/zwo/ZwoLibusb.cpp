// The libusb-1.0 implementation of the kit's USB seam: each call passed straight through on the
// default context.

#include "ZwoUsb.h"

#include <libusb.h>

#include <atomic>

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

void LIBUSB_CALL onComplete(libusb_transfer *native) {
    auto *t = static_cast<LibusbTransfer *>(native->user_data);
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
    void close(UsbHandle *handle) override { libusb_close(hdl(handle)); }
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
        return libusb_control_transfer(hdl(handle), requestType, request, value, index, data, length,
                                       timeoutMs);
    }
    int bulkTransfer(UsbHandle *handle, unsigned char endpoint, unsigned char *data, int length,
                     int *transferred, unsigned timeoutMs) override {
        return libusb_bulk_transfer(hdl(handle), endpoint, data, length, transferred, timeoutMs);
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
        return libusb_submit_transfer(t->native);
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
