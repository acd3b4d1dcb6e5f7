// Fuzzes what ZWO devices send back through the kits' seams: the cameras' USB replies (vendor
// requests, synchronous and asynchronous bulk frames) and the EFW wheel's HID status reports.
// First byte even: one camera is on the bus, its product ID picked by the second byte among those the
// kit knows; it is listed, opened, initialised, described, every control is read, and a small
// single exposure is taken and read. First byte odd: one wheel is on the bus; it is listed, opened,
// described, asked its position, moved, and sent a command with a status read.
// Every read of the device takes the next piece of the input: a tag byte, then the bytes it says.
// Tag 0xff: the request fails (a stall; for the wheel, -1 unplugged when the tag's follower is odd,
// else -2); 0xf0 to 0xfe: the whole buffer, filled from the input round and round; other tags: that
// many bytes (fewer when the buffer is smaller). Once the input is used up, every read times out (the
// wheel answers -2). Writes go through. Nothing may crash, hang, leak or touch memory it does not own.
// Fuzz links: zwo

#include "EfwHid.h"
#include "ZWOCameraKit.h"
#include "ZWOEFWKit.h"
#include "ZwoUsb.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The next pieces of the input, shared by every thread the kit runs.
class FuzzReplies {
public:
    void reset(const uint8_t *data, size_t size) {
        std::lock_guard lock(mutex_);
        data_ = data;
        size_ = size;
        at_ = 0;
    }
    // Fills up to `length` bytes: the count, or -1 for a failed request, or -2 once the input is used
    // up. `unplugged` tells the failure's kind for the wheel.
    int next(unsigned char *buffer, size_t length, bool *unplugged = nullptr) {
        std::lock_guard lock(mutex_);
        if (at_ >= size_)
            return -2;
        const uint8_t tag = data_[at_++];
        if (tag == 0xff) {
            const bool gone = at_ < size_ && (data_[at_++] & 1);
            if (unplugged)
                *unplugged = gone;
            return -1;
        }
        const size_t n = tag >= 0xf0 ? length : std::min<size_t>(tag, length);
        for (size_t i = 0; i < n; ++i)
            buffer[i] = data_[(at_ + i) % size_];
        if (tag < 0xf0)
            at_ += std::min(n, size_ - at_);
        return int(n);
    }

private:
    std::mutex mutex_;
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t at_ = 0;
};

FuzzReplies &replies() {
    static FuzzReplies r;
    return r;
}

// One camera on the bus, whose answers are the input.
class FuzzUsb : public zwo::UsbBackend {
public:
    int productId = 0;

    int init() override { return zwo::USB_SUCCESS; }
    void exit() override {}
    void setDebug(int) override {}
    int getDeviceList(std::vector<zwo::UsbDevice *> &list) override {
        list.assign(1, reinterpret_cast<zwo::UsbDevice *>(&device_));
        return 1;
    }
    void freeDeviceList(std::vector<zwo::UsbDevice *> &list) override { list.clear(); }
    int getDeviceDescriptor(zwo::UsbDevice *, zwo::UsbDeviceDescriptor &descriptor) override {
        descriptor.idVendor = 0x03C3;
        descriptor.idProduct = uint16_t(productId);
        return zwo::USB_SUCCESS;
    }
    int getBusNumber(zwo::UsbDevice *) override { return 1; }
    int getPortNumbers(zwo::UsbDevice *, uint8_t *ports, int length) override {
        if (length < 1)
            return zwo::USB_ERROR_OVERFLOW;
        ports[0] = 1;
        return 1;
    }
    int getMaxPacketSize(zwo::UsbDevice *, unsigned char) override { return 512; }
    int open(zwo::UsbDevice *, zwo::UsbHandle **handle) override {
        *handle = reinterpret_cast<zwo::UsbHandle *>(&handle_);
        return zwo::USB_SUCCESS;
    }
    void close(zwo::UsbHandle *) override {}
    int setConfiguration(zwo::UsbHandle *, int) override { return zwo::USB_SUCCESS; }
    int claimInterface(zwo::UsbHandle *, int) override { return zwo::USB_SUCCESS; }
    int resetDevice(zwo::UsbHandle *) override { return zwo::USB_SUCCESS; }
    int clearHalt(zwo::UsbHandle *, unsigned char) override { return zwo::USB_SUCCESS; }

    int controlTransfer(zwo::UsbHandle *, uint8_t requestType, uint8_t, uint16_t, uint16_t,
                        unsigned char *data, uint16_t length, unsigned) override {
        if (!(requestType & 0x80))
            return length;
        const int n = replies().next(data, length);
        return n == -1 ? zwo::USB_ERROR_PIPE : n < 0 ? zwo::USB_ERROR_TIMEOUT : n;
    }
    int bulkTransfer(zwo::UsbHandle *, unsigned char endpoint, unsigned char *data, int length,
                     int *transferred, unsigned) override {
        *transferred = 0;
        if (!(endpoint & 0x80)) {
            *transferred = length;
            return zwo::USB_SUCCESS;
        }
        const int n = replies().next(data, size_t(std::max(length, 0)));
        if (n < 0)
            return n == -1 ? zwo::USB_ERROR_PIPE : zwo::USB_ERROR_TIMEOUT;
        *transferred = n;
        return zwo::USB_SUCCESS;
    }

    zwo::UsbTransfer *allocTransfer() override { return new zwo::UsbTransfer(); }
    void freeTransfer(zwo::UsbTransfer *transfer) override {
        {
            std::lock_guard lock(mutex_);
            pending_.erase(std::remove(pending_.begin(), pending_.end(), transfer), pending_.end());
        }
        delete transfer;
    }
    int submitTransfer(zwo::UsbTransfer *transfer) override {
        std::lock_guard lock(mutex_);
        pending_.push_back(transfer);
        return zwo::USB_SUCCESS;
    }
    int cancelTransfer(zwo::UsbTransfer *transfer) override {
        std::lock_guard lock(mutex_);
        if (std::find(pending_.begin(), pending_.end(), transfer) == pending_.end())
            return zwo::USB_ERROR_NOT_FOUND;
        cancelled_.push_back(transfer);
        return zwo::USB_SUCCESS;
    }
    // Completes the oldest transfer in flight: cancelled ones as cancelled, others from the input.
    // The replies are the input: nothing waits, so there is nothing to cut.
    void setInterrupted(zwo::UsbHandle *, bool) override {}
    int handleEventsTimeout(unsigned) override {
        zwo::UsbTransfer *transfer = nullptr;
        bool cancelled = false;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty())
                return zwo::USB_SUCCESS;
            transfer = pending_.front();
            pending_.pop_front();
            const auto c = std::find(cancelled_.begin(), cancelled_.end(), transfer);
            cancelled = c != cancelled_.end();
            if (cancelled)
                cancelled_.erase(c);
        }
        transfer->actualLength = 0;
        if (cancelled) {
            transfer->status = zwo::USB_TRANSFER_CANCELLED;
        } else {
            const int n = replies().next(transfer->buffer, size_t(std::max(transfer->length, 0)));
            if (n == -2) {
                // Nothing more comes; the transfer stays in flight until the kit cancels it.
                std::lock_guard lock(mutex_);
                pending_.push_back(transfer);
                return zwo::USB_SUCCESS;
            }
            transfer->status = n < 0 ? zwo::USB_TRANSFER_STALL : zwo::USB_TRANSFER_COMPLETED;
            transfer->actualLength = std::max(n, 0);
        }
        transfer->callback(transfer);
        return zwo::USB_SUCCESS;
    }

private:
    int device_ = 0, handle_ = 0;
    std::mutex mutex_;
    std::deque<zwo::UsbTransfer *> pending_;
    std::vector<zwo::UsbTransfer *> cancelled_;
};

class FuzzWheel : public zwo::EfwHidDevice {};

// One wheel on the bus, whose status reports are the input.
class FuzzHid : public zwo::EfwHidBackend {
public:
    int init() override { return 0; }
    int exit() override { return 0; }
    std::vector<std::string> enumerate(unsigned short, unsigned short) override {
        return {"/dev/hidraw-fuzz"};
    }
    zwo::EfwHidDevice *openPath(const char *) override { return new FuzzWheel(); }
    int sendFeatureReport(zwo::EfwHidDevice *, const unsigned char *, size_t length) override {
        return int(length);
    }
    int getFeatureReport(zwo::EfwHidDevice *, unsigned char *data, size_t length) override {
        bool unplugged = false;
        // The report ID stays where the caller put it, as hidapi leaves it.
        const int n = length > 1 ? replies().next(data + 1, length - 1, &unplugged) : 0;
        if (n == -1)
            return unplugged ? -1 : -2;
        return n < 0 ? -2 : n + 1;
    }
    void close(zwo::EfwHidDevice *device) override { delete device; }
};

FuzzUsb &usbBus() {
    static FuzzUsb *bus = [] {
        auto *b = new FuzzUsb();
        zwo::setUsbBackend(b);
        ASISetTimeScale(0.001);
        ASISetLimitScale(0.001); // a transfer the input does not answer gives up at once too
        ASISetMakerDataFolder(QB_ZWO_MAKER_DATA);
        return b;
    }();
    return *bus;
}

void installWheelBus() {
    static FuzzHid *bus = [] {
        auto *b = new FuzzHid();
        zwo::setEfwHidBackend(b);
        ASISetTimeScale(0.001);
        ASISetLimitScale(0.001); // a transfer the input does not answer gives up at once too
        return b;
    }();
    (void)bus;
}

void runCamera(uint8_t pick) {
    int ids[64] = {};
    const int count = ASIGetProductIDs(ids);
    usbBus().productId = ids[pick % count];
    if (ASIGetNumOfConnectedCameras() < 1)
        return;
    ASI_CAMERA_PROPERTY property{};
    if (ASIGetCameraProperty(&property, 0) != ASI_OK)
        return;
    const int id = property.CameraID;
    if (ASIOpenCamera(id) == ASI_OK && ASIInitCamera(id) == ASI_OK) {
        ASIGetCameraProperty(&property, 0);
        int controls = 0;
        ASIGetNumOfControls(id, &controls);
        for (int i = 0; i < controls; ++i) {
            ASI_CONTROL_INFO info{};
            if (ASIGetControlInfo(id, i, &info) != ASI_OK)
                continue;
            long value = 0;
            ASI_BOOL automatic = ASI_FALSE;
            ASIGetControlValue(id, info.ControlType, &value, &automatic);
        }
        unsigned char cameraId[8];
        ASIGetCameraID(id, cameraId);
        int offsets[4];
        ASIGetGainOffset(id, &offsets[0], &offsets[1], &offsets[2], &offsets[3]);

        // A short exposure of a small frame.
        ASISetControlValue(id, ASI_EXPOSURE, 100, ASI_FALSE);
        ASISetROIFormat(id, 64, 48, 1, ASI_FMT_RAW16);
        int width = 0, height = 0, bin = 0, format = 0;
        if (ASIGetROIFormat(id, &width, &height, &bin, &format) == ASI_OK && width > 0 && height > 0 &&
            long(width) * height <= 64L * 1024 * 1024 && ASIStartExposure(id, ASI_FALSE) == ASI_OK) {
            int state = EXP_WORKING;
            for (int polls = 0; polls < 2000 && state == EXP_WORKING; ++polls) {
                if (ASIGetExpStatus(id, &state) != ASI_OK)
                    break;
                if (state == EXP_WORKING)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            if (state == EXP_WORKING)
                ASIStopExposure(id);
            if (state == EXP_SUCCESS) {
                std::vector<unsigned char> frame(size_t(width) * size_t(height) * 3);
                ASIGetDataAfterExp(id, frame.data(), long(frame.size()));
            }
        }
    }
    ASICloseCamera(id);
}

void runWheel() {
    installWheelBus();
    if (EFWGetNum() < 1)
        return;
    if (EFWOpen(0) != EFW_SUCCESS)
        return;
    int id = -1;
    if (EFWGetID(0, &id) == EFW_SUCCESS && id >= 0) {
        EFWInfo info{};
        EFWGetProperty(id, &info);
        int slot = 0;
        EFWGetPosition(id, &slot);
        int flag = 0;
        EFWGetDirection(id, &flag);
        EFWSetDirection(id, !flag);
        if (info.slotNum > 0)
            EFWSetPosition(id, info.slotNum - 1);
        EFWGetPosition(id, &slot);
        const unsigned char command[16] = {3, 0x7E, 0x5A, 2, 1};
        unsigned char status[17] = {};
        EFWSendCommand(id, command, int(sizeof command), 1, status);
        EFWClose(id);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    replies().reset(data + 2, size - 2);
    if (data[0] % 2 == 0)
        runCamera(data[1]);
    else
        runWheel();
    replies().reset(nullptr, 0);
    return 0;
}
