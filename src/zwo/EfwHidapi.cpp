// The EFW kit's HID seam over hidapi's hidraw backend. hidapi is shared with the direct-USB HID layer
// (usb/HidapiBus.cpp), so the kit's hid_init takes effect once per process and its hid_exit is left to
// the end of the process: shutting hidapi down under the other layer's open devices is not ours to do.
// hidapi answers every failed ioctl with -1; the platform's errno tells an unplugged wheel from the
// rest.

#include "EfwHid.h"

#include <hidapi/hidapi.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace zwo {

int efwHidFailure(const char *tag, int error, const char *path) {
    if (error == ENODEV || (path && access(path, F_OK) != 0 && errno == ENOENT))
        return -1;
    std::printf("%s Err: %X\n", tag, unsigned(error));
    std::fflush(stdout);
    return -2;
}

namespace {

class HidapiDevice : public EfwHidDevice {
public:
    HidapiDevice(hid_device *device, std::string path) : device(device), path(std::move(path)) {}
    hid_device *const device;
    const std::string path;
};

class HidapiBackend : public EfwHidBackend {
public:
    int init() override {
        static std::once_flag once;
        static int result = 0;
        std::call_once(once, [] { result = hid_init(); });
        return result;
    }
    int exit() override { return 0; }

    std::vector<std::string> enumerate(unsigned short vendorID, unsigned short productID) override {
        std::vector<std::string> paths;
        hid_device_info *list = hid_enumerate(vendorID, productID);
        for (hid_device_info *entry = list; entry; entry = entry->next)
            paths.emplace_back(entry->path ? entry->path : "");
        hid_free_enumeration(list);
        return paths;
    }

    EfwHidDevice *openPath(const char *path) override {
        hid_device *device = hid_open_path(path);
        return device ? new HidapiDevice(device, path) : nullptr;
    }

    int sendFeatureReport(EfwHidDevice *device, const unsigned char *data, size_t length) override {
        auto *d = static_cast<HidapiDevice *>(device);
        errno = 0;
        const int result = hid_send_feature_report(d->device, data, length);
        return result >= 0 ? result : efwHidFailure("SREPORT", errno, d->path.c_str());
    }

    int getFeatureReport(EfwHidDevice *device, unsigned char *data, size_t length) override {
        auto *d = static_cast<HidapiDevice *>(device);
        errno = 0;
        const int result = hid_get_feature_report(d->device, data, length);
        return result >= 0 ? result : efwHidFailure("GREPORT", errno, d->path.c_str());
    }

    void close(EfwHidDevice *device) override {
        auto *d = static_cast<HidapiDevice *>(device);
        hid_close(d->device);
        delete d;
    }
};

std::atomic<EfwHidBackend *> g_backend{nullptr};

// Made on first use and never destroyed: wheels left open are closed through it while the kit's own
// tables are destroyed at exit, in whatever order the statics go.
EfwHidBackend &hidapiBackend() {
    static EfwHidBackend *const backend = new HidapiBackend;
    return *backend;
}

} // namespace

EfwHidBackend &efwHid() {
    EfwHidBackend *backend = g_backend.load();
    return backend ? *backend : hidapiBackend();
}

void setEfwHidBackend(EfwHidBackend *backend) {
    g_backend.store(backend);
}

} // namespace zwo
