/*
 * Drives one USB camera through the shared usb() backend. A reference-counted library context is
 * shared by all cameras, and a device is found by its bus and port path or by its place among
 * matching devices. Every control request goes through control(), which holds m_requestLock and is
 * refused once the handle is closed or interrupted. A no-device result marks the camera as gone,
 * and that is logged only once. A frame is read either by BulkRead or by the async set:
 * initAsyncXfer splits one buffer into transfers, startAsyncXfer submits them and waits for them
 * each time a frame is read, and releaseAsyncXfer frees them.
 */
#include "CameraFX3.h"

#include "ZwoLog.h"
#include "ZwoTime.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

using namespace zwo;

namespace {
// USB bmRequestType values for a vendor request to the device: host-to-device here, and
// device-to-host, with the 0x80 direction bit, below.
constexpr uint8_t kOut = 0x40;
constexpr uint8_t kIn = 0xC0;
// Time-outs of a control request (give-up bounds: see limitTimeoutMs).
constexpr unsigned kRequestTimeoutMs = 500;
constexpr unsigned kCommandTimeoutMs = 200;
// An erase that never reports done is given up after this long (a give-up bound).
constexpr unsigned kEraseLimitMs = 5000;
constexpr unsigned kErasePollMs = 10;

// g_contextUsers counts the holders of the library context: the first acquire initialises it and
// the last release exits it, both under g_contextLock.
std::mutex g_contextLock;
int g_contextUsers = 0;
} // namespace

namespace zwo {

// A failed init is not counted, so a caller that got false must not call releaseUsbContext.
bool acquireUsbContext() {
    std::lock_guard lock(g_contextLock);
    if (g_contextUsers == 0 && usb().init() != USB_SUCCESS)
        return false;
    ++g_contextUsers;
    return true;
}

void releaseUsbContext() {
    std::lock_guard lock(g_contextLock);
    if (g_contextUsers > 0 && --g_contextUsers == 0)
        usb().exit();
}

// Builds a name such as "bus3.port:1,4," with a comma after every port, so OpenDeviceByPath
// matches only a name built the same way.
std::string devicePathName(UsbDevice *device) {
    std::string path = "bus" + std::to_string(usb().getBusNumber(device)) + ".port:";
    uint8_t ports[8];
    int n = usb().getPortNumbers(device, ports, 8);
    for (int i = 0; i < n; ++i)
        path += std::to_string(ports[i]) + ",";
    return path;
}

// Opens only the first device that matches vendor, product and the predicate, and returns nullptr
// when none matches. A failed open is not retried on later devices, and one failed descriptor read
// stops the scan. The list is freed on every path once it was obtained.
static UsbHandle *openMatching(int vendorId, int productId, const std::function<bool(UsbDevice *)> &wanted) {
    std::vector<UsbDevice *> list;
    if (usb().getDeviceList(list) < 0)
        return nullptr;
    UsbHandle *handle = nullptr;
    for (UsbDevice *d : list) {
        UsbDeviceDescriptor descriptor;
        if (usb().getDeviceDescriptor(d, descriptor) != USB_SUCCESS)
            break;
        if (descriptor.idVendor != vendorId || descriptor.idProduct != productId || !wanted(d))
            continue;
        if (usb().open(d, &handle) != USB_SUCCESS)
            handle = nullptr;
        break;
    }
    usb().freeDeviceList(list);
    return handle;
}

UsbHandle *OpenDeviceByPath(int vendorId, int productId, const std::string &path) {
    return openMatching(vendorId, productId, [&](UsbDevice *d) { return devicePathName(d) == path; });
}

// The predicate runs only after the vendor and product checks, so only matching devices are
// counted, from 1: n = 1 opens the first one. n is cut to 8 bits, so 257 behaves as 1.
UsbHandle *OpenDeviceByIndex(int vendorId, int productId, int n) {
    int seen = 0;
    uint8_t wantedIndex = static_cast<uint8_t>(n);
    return openMatching(vendorId, productId, [&](UsbDevice *) { return ++seen == wantedIndex; });
}

std::string frameLengthText(int64_t surplus) {
    // The magnitude is negated as unsigned, so even INT64_MIN has no signed overflow; -1234567
    // gives "the camera sent 1,234,567 bytes fewer than the frame".
    const uint64_t count = surplus < 0 ? uint64_t(0) - uint64_t(surplus) : uint64_t(surplus);
    std::string digits = std::to_string(count), grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return "the camera sent " + grouped + (surplus < 0 ? " bytes fewer" : " bytes more") + " than the frame";
}

} // namespace zwo

// done and length are stored by onXferComplete on the event-handling path and read by the wait
// loop in startAsyncXfer, hence the atomics. A length of -1 means the transfer did not complete.
struct CCameraFX3::Xfer {
    UsbTransfer *transfer = nullptr;
    std::atomic<bool> done{false};
    std::atomic<int> length{-1};
};

CCameraFX3::CCameraFX3() {
    // The context is released in the destructor only when this acquire succeeded, which keeps the
    // shared count balanced.
    m_contextHeld = acquireUsbContext();
    if (!m_contextHeld)
        printf("failed to initialise libusb\n");
}

CCameraFX3::~CCameraFX3() {
    // The transfers refer to the handle, so they are freed before it is closed.
    releaseAsyncXfer();
    closeHandle();
    DbgPrint("~CCameraFX3", "~CCameraFX3\n");
    if (m_contextHeld)
        releaseUsbContext();
}

void CCameraFX3::setOpenHandle(UsbHandle *h) {
    std::lock_guard lock(m_handleLock);
    m_handle = h;
    // The backend that opened the handle is kept, so closeHandle closes the handle through that
    // same backend.
    m_handleBackend = h ? &usb() : nullptr;
    m_bOpen = h != nullptr;
    // A handle just opened is a camera on the bus (a first-generation camera reopened after its
    // firmware load left the bus on purpose).
    if (h)
        m_gone = false;
    // An interruption set while no handle was open is applied to the new handle as well.
    if (h && m_interrupted)
        usb().setInterrupted(h, true);
}

void CCameraFX3::closeHandle() {
    // Taking the request lock first means no control request is in flight while the handle is
    // closed and cleared.
    std::lock_guard lock(m_requestLock);
    std::lock_guard handleLock(m_handleLock);
    m_bOpen = false;
    if (m_handle && m_handleBackend)
        m_handleBackend->close(m_handle);
    m_handle = nullptr;
    m_handleBackend = nullptr;
}

void CCameraFX3::SetInterrupted(bool interrupted) {
    std::lock_guard lock(m_handleLock);
    m_interrupted = interrupted;
    if (m_handle)
        usb().setInterrupted(m_handle, interrupted);
}

bool CCameraFX3::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         unsigned char *data, uint16_t length, unsigned timeoutMs) {
    std::lock_guard lock(m_requestLock);
    if (!m_bOpen || !m_handle || m_interrupted)
        return false;
    int r = usb().controlTransfer(m_handle, requestType, request, value, index, data, length,
                                  limitTimeoutMs(timeoutMs));
    if (r < 0) {
        noteGone(r);
        return false;
    }
    // A short IN reply leaves part of the output unwritten: it is a failed request.
    return !(requestType & 0x80) || r >= length;
}

bool CCameraFX3::SendVendorCmd(uint8_t request) {
    return control(kOut, request, 0, 0, nullptr, 0, kCommandTimeoutMs);
}

bool CCameraFX3::VendorRequest(uint8_t request, uint16_t value, uint16_t index, bool in, unsigned char *data,
                               uint16_t length) {
    return control(in ? kIn : kOut, request, value, index, data, length, kRequestTimeoutMs);
}

bool CCameraFX3::WriteCMOSReg16(uint16_t reg, uint16_t value) {
    return control(kOut, 0xA6, reg, value, nullptr, 0, kRequestTimeoutMs);
}

bool CCameraFX3::ReadCMOSReg16(uint16_t reg, uint16_t &value) {
    unsigned char b[2] = {0, 0};
    bool ok = control(kIn, 0xA7, reg, 0, b, 2, kRequestTimeoutMs);
    // The two reply bytes are big-endian; on failure the value is 0.
    value = ok ? static_cast<uint16_t>(b[0] << 8 | b[1]) : 0;
    return ok;
}

// `old` with bits first..last (none when first > last) replaced by `value` shifted to bit `first`.
static uint32_t withBits(uint32_t old, int first, int last, uint32_t value) {
    // Example: old 0xFFFF, bits 4..7, value 3 gives mask 0xF0 and shifted 0x30, so the result is
    // 0xFF3F. Bits of value that fall past `last` are masked off.
    uint32_t mask = 0;
    for (int b = first; b <= last && b < 32; ++b)
        if (b >= 0)
            mask |= 1u << b;
    uint32_t shifted = first >= 0 && first < 32 ? value << first : 0;
    return (mask & shifted) | (~mask & old);
}

bool CCameraFX3::ModifyCMOSReg16(uint16_t reg, int firstBit, int lastBit, uint16_t value) {
    // m_regLock keeps this read and write together against other modify calls. When the read
    // fails, old stays 0, and the bits outside the range are written as 0.
    std::lock_guard group(m_regLock);
    uint16_t old = 0;
    ReadCMOSReg16(reg, old);
    return WriteCMOSReg16(reg, static_cast<uint16_t>(withBits(old, firstBit, lastBit, value)));
}

bool CCameraFX3::WriteCMOSReg8(uint16_t reg, uint8_t value) {
    // Only the low byte of value is sent, in the index field.
    return control(kOut, 0xB6, reg, value & 0xFF, nullptr, 0, kRequestTimeoutMs);
}

bool CCameraFX3::ReadCMOSReg8(uint16_t reg, uint8_t &value) {
    unsigned char b = 0;
    bool ok = control(kIn, 0xB7, reg, 0, &b, 1, kRequestTimeoutMs);
    value = ok ? b : 0;
    return ok;
}

bool CCameraFX3::ModifyCMOSReg8(uint16_t reg, int firstBit, int lastBit, uint8_t value) {
    std::lock_guard group(m_regLock);
    uint8_t old = 0;
    ReadCMOSReg8(reg, old);
    return WriteCMOSReg8(reg, static_cast<uint8_t>(withBits(old, firstBit, lastBit, value)));
}

bool CCameraFX3::WriteCamReg(uint16_t reg, uint16_t value) {
    return control(kOut, 0xBD, reg, value, nullptr, 0, kRequestTimeoutMs);
}

bool CCameraFX3::ReadCamReg(uint16_t reg, uint8_t &value) {
    unsigned char b = 0;
    bool ok = control(kIn, 0xBC, reg, 0, &b, 1, kRequestTimeoutMs);
    // Unlike the sensor reads, a failed read leaves value untouched. GetCamVersion therefore
    // resets its own defaults.
    if (ok)
        value = b;
    return ok;
}

bool CCameraFX3::GetFirmwareVer(uint8_t &version) {
    if (!m_bOpen) {
        // A closed camera reports 0x10, the same value as a reply that does not start with 'V' (1,
        // shifted).
        version = 0x10;
        m_firmwareVersion = version;
        DbgPrint("GetFirmwareVer", "Ver return %d: 0x%02X\n", 0, version);
        return false;
    }
    unsigned char b[2] = {0, 0};
    bool ok = control(kIn, 0xAD, 0, 0, b, 2, kRequestTimeoutMs);
    uint8_t v = ok && b[0] == 'V' ? b[1] : 1;
    // Versions below 16 move into the high nibble: a reply of 3 is kept as 0x30.
    if (v < 16)
        v = static_cast<uint8_t>(v << 4);
    version = v;
    m_firmwareVersion = v;
    DbgPrint("GetFirmwareVer", "Ver return %d: 0x%02X\n", ok ? 1 : 0, v);
    return ok;
}

bool CCameraFX3::GetCamVersion(uint8_t &version, uint8_t digits[4]) {
    uint8_t v = 0, a = 0, b = 0;
    bool ok = ReadCamReg(29, v);
    if (!ok)
        v = 0;
    if (!ReadCamReg(30, a))
        a = 0;
    // Only the read of register 31 decides the result; failures on 29 or 30 just leave zeros. Each
    // version byte yields two digits, for example 0x12 gives 1 and 2.
    ok = ReadCamReg(31, b);
    if (!ok)
        b = 0;
    version = v;
    digits[0] = a >> 4;
    digits[1] = a & 0x0F;
    digits[2] = b >> 4;
    digits[3] = b & 0x0F;
    m_camVersion = v;
    memcpy(m_camVersionDigits, digits, 4);
    return ok;
}

bool CCameraFX3::IsUSB3Host() {
    unsigned char b = 0;
    return control(kIn, 0xB4, 0, 0, &b, 1, kRequestTimeoutMs) && b == 1;
}

bool CCameraFX3::SendFlashCmd(uint8_t value) {
    return control(kOut, 0xBE, value & 0xFF, 0, nullptr, 0, kRequestTimeoutMs);
}

bool CCameraFX3::ReadBlock(unsigned char *buffer, int length, uint32_t address, uint8_t request) {
    // The length has to fit the 16-bit wLength field, and the address is sent in 256-byte units,
    // so its low byte is dropped.
    if (length < 0 || length > 0xFFFF)
        return false;
    return control(kIn, request, 0, static_cast<uint16_t>(address / 256), buffer,
                   static_cast<uint16_t>(length), kRequestTimeoutMs);
}

bool CCameraFX3::WriteBlock(const unsigned char *buffer, int length, uint32_t address, uint8_t request) {
    if (length < 0 || length > 0xFFFF)
        return false;
    return control(kOut, request, 0, static_cast<uint16_t>(address / 256),
                   const_cast<unsigned char *>(buffer), static_cast<uint16_t>(length), kRequestTimeoutMs);
}

// Returns 0 when the erase is reported done, and 1 when a request fails or the status stays
// non-zero for kEraseLimitMs. The status is polled every kErasePollMs; the start request carries
// value 1 and each poll carries value 0.
int CCameraFX3::EraseSector(uint16_t sector, uint8_t request) {
    if (!control(kOut, request, 1, sector, nullptr, 0, kRequestTimeoutMs))
        return 1;
    const auto deadline = limitDeadline(kEraseLimitMs);
    for (;;) {
        unsigned char status = 0xFF;
        if (!control(kIn, request, 0, sector, &status, 1, kRequestTimeoutMs))
            return 1;
        if (status == 0)
            return 0;
        if (std::chrono::steady_clock::now() >= deadline)
            return 1;
        sleepMs(kErasePollMs);
    }
}

bool CCameraFX3::ClearHalt(unsigned char endpoint) {
    // Neither this nor a reset can be cancelled: a cut camera gets neither.
    if (!m_bOpen || m_interrupted)
        return false;
    return usb().clearHalt(m_handle, endpoint) == USB_SUCCESS;
}

bool CCameraFX3::ResetDevice() {
    if (!m_bOpen || m_interrupted)
        return false;
    DbgPrint("ResetDevice", "ResetDevice\n");
    return usb().resetDevice(m_handle) == USB_SUCCESS;
}

// Walks the records that follow an 8-byte header. Each record has a 2-byte big-endian length, a
// 2-byte address and its data, up to the four-byte terminating record. True means that record lies
// inside the buffer, so the upload loop can walk without bounds checks.
bool CCameraFX3::CheckFX2Image(const unsigned char *image, size_t size) {
    if (!image || size < 8)
        return false;
    size_t pos = 8;
    while (pos + 4 <= size) {
        if (image[pos] == 0x80 && image[pos + 1] == 0x01 && image[pos + 2] == 0xE6 && image[pos + 3] == 0x00)
            return true;
        size_t length = static_cast<size_t>(image[pos]) << 8 | image[pos + 1];
        if (pos + 4 + length > size)
            return false;
        pos += 4 + length;
    }
    return false;
}

bool CCameraFX3::UploadFX2Image(const unsigned char *image, size_t size) {
    if (!CheckFX2Image(image, size)) {
        DbgPrint("UploadFX2Image", "firmware image malformed\n");
        return false;
    }
    unsigned char one = 1;
    // The upload is bracketed by writing 1 to address 0xE600 first and 0 to it last; a failure in
    // between leaves the first write in place.
    if (!control(kOut, 0xA0, 0xE600, 0, &one, 1, kRequestTimeoutMs))
        return false;
    size_t pos = 8;
    while (
        !(image[pos] == 0x80 && image[pos + 1] == 0x01 && image[pos + 2] == 0xE6 && image[pos + 3] == 0x00)) {
        uint16_t length = static_cast<uint16_t>(image[pos] << 8 | image[pos + 1]);
        uint16_t address = static_cast<uint16_t>(image[pos + 2] << 8 | image[pos + 3]);
        if (!control(kOut, 0xA0, address, 0, const_cast<unsigned char *>(image + pos + 4), length,
                     kRequestTimeoutMs))
            return false;
        pos += 4 + length;
    }
    unsigned char zero = 0;
    return control(kOut, 0xA0, 0xE600, 0, &zero, 1, kRequestTimeoutMs);
}

int CCameraFX3::BulkRead(unsigned char endpoint, unsigned char *data, int length, int *transferred,
                         unsigned timeoutMs) {
    *transferred = 0;
    if (!m_bOpen)
        return USB_ERROR_NO_DEVICE;
    if (m_interrupted)
        return USB_ERROR_INTERRUPTED;
    const int r =
        usb().bulkTransfer(m_handle, endpoint, data, length, transferred, limitTimeoutMs(timeoutMs));
    noteGone(r);
    return r;
}

void CCameraFX3::noteGone(int usbResult) {
    // exchange makes only the first no-device result log the message.
    if (usbResult == USB_ERROR_NO_DEVICE && !m_gone.exchange(true))
        DbgPrint("CCameraFX3", "the camera has left the bus\n");
}

int64_t CCameraFX3::DrainEndpoint(unsigned char endpoint) {
    // Bytes already on their way arrive within a few milliseconds; a multiple of every packet size.
    constexpr int kScratch = 64 * 1024;
    constexpr unsigned kShortWaitMs = 50;
    std::vector<unsigned char> scratch(kScratch);
    int64_t total = 0;
    // Reads stop at the first empty read, at any error other than timeout or overflow, or once
    // kDrainLimit bytes have been discarded; the discarded count is returned.
    while (total < kDrainLimit) {
        int got = 0;
        const int r = BulkRead(endpoint, scratch.data(), kScratch, &got, kShortWaitMs);
        total += got;
        if (got <= 0 || (r != USB_SUCCESS && r != USB_ERROR_TIMEOUT && r != USB_ERROR_OVERFLOW))
            break;
    }
    if (total > 0)
        DbgPrint("DrainEndpoint", "read off %lld bytes\n", static_cast<long long>(total));
    return total;
}

static void onXferComplete(UsbTransfer *transfer) {
    auto *xfer = static_cast<CCameraFX3::Xfer *>(transfer->userData);
    // The byte count is kept only for a completed transfer; every other status stores -1.
    xfer->length.store(transfer->status == USB_TRANSFER_COMPLETED ? transfer->actualLength : -1);
    xfer->done.store(true);
}

// Splits one buffer into count consecutive transfers, and the last gets the remainder: total
// 10000, count 3, chunk 4096 gives 4096, 4096 and 1808. If any allocation fails, all are freed and
// the set is empty. The time-out is left unlimited; startAsyncXfer bounds the wait itself.
void CCameraFX3::initAsyncXfer(int totalLength, int count, int chunkSize, unsigned char endpoint,
                               unsigned char *buffer) {
    releaseAsyncXfer();
    if (count <= 0 || chunkSize <= 0 || totalLength <= 0)
        return;
    for (int i = 0; i < count; ++i) {
        auto *x = new Xfer;
        x->transfer = usb().allocTransfer();
        if (!x->transfer) {
            delete x;
            releaseAsyncXfer();
            return;
        }
        UsbTransfer *t = x->transfer;
        t->handle = m_handle;
        t->endpoint = endpoint;
        t->buffer = buffer + static_cast<size_t>(i) * chunkSize;
        t->length = i == count - 1 ? totalLength - (count - 1) * chunkSize : chunkSize;
        t->timeoutMs = 0xFFFFFFFFu;
        t->callback = onXferComplete;
        t->userData = x;
        m_xfers.push_back(x);
    }
}

bool CCameraFX3::startAsyncXfer(unsigned firstWaitMs, unsigned laterWaitMs, int *received,
                                const std::atomic<bool> &run) {
    int total = 0;
    for (size_t i = 0; i < m_xfers.size(); ++i) {
        Xfer *x = m_xfers[i];
        x->done = false;
        x->length = -1;
        // The handle is refreshed on each call, so a reopened camera is used.
        x->transfer->handle = m_handle;
        int r = !m_bOpen        ? USB_ERROR_NO_DEVICE
                : m_interrupted ? USB_ERROR_INTERRUPTED
                                : usb().submitTransfer(x->transfer);
        if (m_bOpen)
            noteGone(r);
        if (r != USB_SUCCESS) {
            DbgPrint("startAsyncXfer", "submit Xfer %d error: %d\n", static_cast<int>(i), r);
            // Never in flight: it counts as a failed transfer at once.
            x->done = true;
        }
    }
    // The first transfer is polled every firstWaitMs and later ones every laterWaitMs, but each
    // transfer's give-up deadline is firstWaitMs.
    unsigned pollMs = firstWaitMs;
    bool waiting = true;
    // A transfer that completed short ended the frame (a short packet): what later transfers of the
    // set received is the next frame's start, not this frame's, and is not counted, so the length
    // tells how many bytes the camera withheld.
    bool ended = false;
    for (size_t i = 0; i < m_xfers.size(); ++i) {
        Xfer *x = m_xfers[i];
        // How long a transfer is waited for is a give-up bound; the poll is only a period.
        const auto deadline = limitDeadline(firstWaitMs);
        if (waiting) {
            while (run.load() && !x->done.load() && !m_interrupted &&
                   std::chrono::steady_clock::now() < deadline)
                usb().handleEventsTimeout(scaledTimeoutMs(pollMs));
        }
        bool done = x->done.load();
        int length = x->length.load();
        if (done && x->transfer->status == USB_TRANSFER_NO_DEVICE)
            noteGone(USB_ERROR_NO_DEVICE);
        // Example with 4096-byte transfers: if the second delivers 1000 bytes, ended is set and
        // whatever the third gets is not added to total.
        if (done && length >= 0 && !ended) {
            total += length;
            ended = length < x->transfer->length;
        } else {
            // After the first failed, not-done or post-end transfer, later transfers are no longer
            // waited for, only checked and cancelled if still pending.
            waiting = false;
        }
        if (!done) {
            // After a cancel, events are handled for up to 500 ms so the callback can run before
            // the transfer is resubmitted or freed.
            usb().cancelTransfer(x->transfer);
            const auto cancelDeadline = limitDeadline(500);
            while (!x->done.load() && std::chrono::steady_clock::now() < cancelDeadline)
                usb().handleEventsTimeout(scaledTimeoutMs(100));
        }
        pollMs = laterWaitMs;
    }
    *received = total;
    // The result is always true; callers learn how the frame went only from *received.
    return true;
}

void CCameraFX3::releaseAsyncXfer() {
    if (m_xfers.empty())
        return;
    for (Xfer *x : m_xfers) {
        // Transfers are freed without being cancelled, so none may still be in flight here.
        usb().freeTransfer(x->transfer);
        delete x;
    }
    m_xfers.clear();
    DbgPrint("releaseAsyncXfer", "free transfer!\n");
}
