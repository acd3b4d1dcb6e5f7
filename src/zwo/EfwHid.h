#pragma once
// The EFW kit's HID seam: exactly the hidapi calls the kit makes, as one small interface. The
// application runs on hidapi's hidraw backend (EfwHidapi.cpp); the tests install the wheel emulator of
// tests/emulators/ instead.
//
// Results follow hidapi, with one distinction the kit relies on: a failed feature-report send or get
// returns -1 only when the wheel has been unplugged, and -2 for any other failure.
//
// Threads: calls for one device come under that wheel's lock; the others from the kit's caller.

#include <cstddef>
#include <string>
#include <vector>

namespace zwo {

// One open HID device, made by openPath and freed by close.
class EfwHidDevice {
public:
    virtual ~EfwHidDevice() = default;
};

class EfwHidBackend {
public:
    virtual ~EfwHidBackend() = default;

    // hid_init, hid_exit.
    virtual int init() = 0;
    virtual int exit() = 0;
    // hid_enumerate for the IDs, then hid_free_enumeration: each entry's path, in hidapi's order.
    virtual std::vector<std::string> enumerate(unsigned short vendorID, unsigned short productID) = 0;
    // hid_open_path: the device, or null.
    virtual EfwHidDevice *openPath(const char *path) = 0;
    // hid_send_feature_report, hid_get_feature_report: bytes sent or read; -1 unplugged; -2 other.
    virtual int sendFeatureReport(EfwHidDevice *device, const unsigned char *data, size_t length) = 0;
    virtual int getFeatureReport(EfwHidDevice *device, unsigned char *data, size_t length) = 0;
    // hid_close; `device` is freed.
    virtual void close(EfwHidDevice *device) = 0;
};

// The implementation the kit uses now: hidapi unless a test installed another.
EfwHidBackend &efwHid();
// Installs `backend` (not owned; it must outlive every open wheel); null restores hidapi.
void setEfwHidBackend(EfwHidBackend *backend);

// How the hidapi side reports a failed feature-report exchange: -1 when the wheel is gone (`error` is
// ENODEV, or the device node `path` no longer exists); otherwise prints "<tag> Err: %X\n" with the
// platform's error code to standard output and returns -2. `tag` is "SREPORT" or "GREPORT".
int efwHidFailure(const char *tag, int error, const char *path);

} // namespace zwo
