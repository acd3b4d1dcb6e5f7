#pragma once
// The kit's USB seam: the part of libusb-1.0 the kit uses, as one small interface. The application
// runs on the libusb implementation (each call passed straight through, on libusb's default
// context); tests install the camera emulator of tests/emulators/ instead. Numeric results,
// error codes and transfer statuses are libusb's.
//
// Threads: every call may come from any thread. Completions of asynchronous transfers are delivered
// inside handleEventsTimeout, on whichever thread calls it.

#include <cstdint>
#include <vector>

namespace zwo {

// libusb's error codes and transfer statuses, by value.
enum UsbError : int {
    USB_SUCCESS = 0,
    USB_ERROR_IO = -1,
    USB_ERROR_INVALID_PARAM = -2,
    USB_ERROR_ACCESS = -3,
    USB_ERROR_NO_DEVICE = -4,
    USB_ERROR_NOT_FOUND = -5,
    USB_ERROR_BUSY = -6,
    USB_ERROR_TIMEOUT = -7,
    USB_ERROR_OVERFLOW = -8,
    USB_ERROR_PIPE = -9,
    USB_ERROR_INTERRUPTED = -10,
    USB_ERROR_OTHER = -99,
};
enum UsbTransferStatus : int {
    USB_TRANSFER_COMPLETED = 0,
    USB_TRANSFER_ERROR = 1,
    USB_TRANSFER_TIMED_OUT = 2,
    USB_TRANSFER_CANCELLED = 3,
    USB_TRANSFER_STALL = 4,
    USB_TRANSFER_NO_DEVICE = 5,
    USB_TRANSFER_OVERFLOW = 6,
};

struct UsbDevice; // a device on the bus, owned by the implementation
struct UsbHandle; // an open device

struct UsbDeviceDescriptor {
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
};

// One asynchronous bulk transfer, filled by the caller before submitTransfer.
struct UsbTransfer {
    UsbHandle *handle = nullptr;
    unsigned char endpoint = 0;
    unsigned char *buffer = nullptr;
    int length = 0;
    unsigned timeoutMs = 0; // 0 = none
    void (*callback)(UsbTransfer *) = nullptr;
    void *userData = nullptr;
    // Written by the implementation before the callback runs.
    int status = USB_TRANSFER_COMPLETED;
    int actualLength = 0;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    // The default context.
    virtual int init() = 0;
    virtual void exit() = 0;
    virtual void setDebug(int level) = 0;

    // The device list; each listed device stays valid until freeDeviceList (and while it is open).
    virtual int getDeviceList(std::vector<UsbDevice *> &list) = 0;
    virtual void freeDeviceList(std::vector<UsbDevice *> &list) = 0;
    virtual int getDeviceDescriptor(UsbDevice *device, UsbDeviceDescriptor &descriptor) = 0;
    virtual int getBusNumber(UsbDevice *device) = 0;
    virtual int getPortNumbers(UsbDevice *device, uint8_t *ports, int length) = 0;
    virtual int getMaxPacketSize(UsbDevice *device, unsigned char endpoint) = 0;

    virtual int open(UsbDevice *device, UsbHandle **handle) = 0;
    virtual void close(UsbHandle *handle) = 0;
    virtual int setConfiguration(UsbHandle *handle, int configuration) = 0;
    virtual int claimInterface(UsbHandle *handle, int interfaceNumber) = 0;
    virtual int resetDevice(UsbHandle *handle) = 0;
    virtual int clearHalt(UsbHandle *handle, unsigned char endpoint) = 0;

    // Returns the bytes transferred, or a negative UsbError. timeoutMs is real time.
    virtual int controlTransfer(UsbHandle *handle, uint8_t requestType, uint8_t request, uint16_t value,
                                uint16_t index, unsigned char *data, uint16_t length, unsigned timeoutMs) = 0;
    virtual int bulkTransfer(UsbHandle *handle, unsigned char endpoint, unsigned char *data, int length,
                             int *transferred, unsigned timeoutMs) = 0;

    virtual UsbTransfer *allocTransfer() = 0;
    virtual int submitTransfer(UsbTransfer *transfer) = 0;
    virtual int cancelTransfer(UsbTransfer *transfer) = 0;
    virtual void freeTransfer(UsbTransfer *transfer) = 0;
    // Runs pending completions; waits up to timeoutMs (real time) for one when there is none.
    virtual int handleEventsTimeout(unsigned timeoutMs) = 0;

    // Cuts the waits on `handle` (a camera being let go of): while set, every control or bulk
    // transfer in flight on it ends at once (synchronous ones with USB_ERROR_INTERRUPTED,
    // asynchronous ones completing as cancelled), and every new one fails at once the same way.
    // Never waits for a transfer; the handle must be open. close forgets the setting.
    virtual void setInterrupted(UsbHandle *handle, bool interrupted) = 0;
};

// The implementation the kit uses now: libusb-1.0 unless a test installed another.
UsbBackend &usb();
// Installs `backend` (not owned; it must outlive every camera object); null restores libusb.
void setUsbBackend(UsbBackend *backend);

} // namespace zwo
