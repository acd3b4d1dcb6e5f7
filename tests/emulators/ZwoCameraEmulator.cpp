/*
 * Stands in for the USB backend of the ZWO kit. install registers it with setUsbBackend; the kit
 * then lists m_bus, opens handles, and sends vendor control requests that are answered from
 * per-device registers and flash. Frames come either from blocking bulk reads or from asynchronous
 * transfers kept in m_pending and completed by handleEventsTimeout. One mutex, m_lock, guards all
 * state, and m_events wakes the waiters when a silence ends, a gate opens, frames are released, a
 * device leaves or a transfer becomes ready. Each frame comes from the device's frameSource or
 * from a generated pattern stamped with its frame count, and misfitFrame adds or removes rows.
 */
#include "ZwoCameraEmulator.h"

#include "SensorPattern.h"

#include "ZWOCameraKit.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cstring>

using namespace zwo;

ZwoCameraEmulator::ZwoCameraEmulator() = default;

ZwoCameraEmulator::~ZwoCameraEmulator() {
    // Only an emulator that installed itself clears the backend.
    if (m_installed)
        setUsbBackend(nullptr);
}

void ZwoCameraEmulator::install() {
    setUsbBackend(this);
    m_installed = true;
}

void ZwoCameraEmulator::releaseKit() {
    // Closes every camera ID from 0 to 127, then installs an empty emulator so the kit's rescan
    // finds no devices, and puts both scales back to 1. The local emulator's destructor clears the
    // backend again when the function returns.
    for (int id = 0; id < 128; ++id)
        ASICloseCamera(id);
    ZwoCameraEmulator empty;
    empty.install();
    ASIGetNumOfConnectedCameras();
    ASISetTimeScale(1.0);
    ASISetLimitScale(1.0);
}

ZwoCameraEmulator::Device &ZwoCameraEmulator::plug(int productId, int bus, std::vector<uint8_t> ports) {
    std::lock_guard lock(m_lock);
    // m_all owns every device for the emulator's lifetime, so the returned reference stays valid
    // after an unplug; m_bus holds only the plugged ones, in listing order. Serials count up from
    // m_nextSerial.
    auto d = std::make_unique<Device>();
    d->serial = m_nextSerial++;
    d->productId = productId;
    d->bus = bus;
    d->ports = std::move(ports);
    m_bus.push_back(d.get());
    m_all.push_back(std::move(d));
    return *m_all.back();
}

// The caller holds m_lock. Each unfinished transfer of the device fails with NO_DEVICE, and the
// notify wakes silent, gated and event waits so they see the device gone.
void ZwoCameraEmulator::unplugLocked(Device &d) {
    d.plugged = false;
    m_bus.erase(std::remove(m_bus.begin(), m_bus.end(), &d), m_bus.end());
    for (Pending &p : m_pending)
        if (p.device == &d && !p.ready) {
            p.ready = true;
            p.status = USB_TRANSFER_NO_DEVICE;
            p.actual = 0;
        }
    m_events.notify_all();
}

void ZwoCameraEmulator::unplug(Device &device) {
    std::lock_guard lock(m_lock);
    unplugLocked(device);
}

void ZwoCameraEmulator::reenumerate(Device &device) {
    std::lock_guard lock(m_lock);
    // The device's pending transfers fail as it leaves; it then comes back at the front of the
    // list, so a rescan finds it first.
    unplugLocked(device);
    device.plugged = true;
    m_bus.insert(m_bus.begin(), &device);
}

void ZwoCameraEmulator::with(Device &device, const std::function<void(Device &)> &change) {
    std::lock_guard lock(m_lock);
    // change runs under m_lock, which is not recursive, so it must not call locked members of the
    // emulator.
    change(device);
}

void ZwoCameraEmulator::setSilent(Device &device, bool silent) {
    std::lock_guard lock(m_lock);
    device.silent = silent;
    m_events.notify_all();
}

void ZwoCameraEmulator::releaseFrames(Device &device) {
    std::lock_guard lock(m_lock);
    device.holdFrames = false;
    m_events.notify_all();
}

void ZwoCameraEmulator::openFrameGate(Device &device) {
    std::lock_guard lock(m_lock);
    // The gate is cleared first because fillChunk leaves a chunk unfilled while the gate is set.
    device.frameGate = false;
    for (Pending &p : m_pending) // in submission order, as the frame stream runs
        if (p.device == &device && !p.ready)
            fillChunk(device, p);
    m_events.notify_all();
}

int ZwoCameraEmulator::silentTransfers(Device &device) {
    std::lock_guard lock(m_lock);
    return device.silentTransfers;
}

// A transfer of a silent device waits out its time-out (real milliseconds, as the kit passes
// them), or until the silence ends, the device leaves or the handle is cut; true when it is to fail
// with a time-out.
static bool waitOutSilence(std::unique_lock<std::mutex> &lock, std::condition_variable &events,
                           ZwoCameraEmulator::Device &d, const bool &interrupted, unsigned timeoutMs) {
    // A device that is not silent returns at once and is not counted.
    if (!d.silent)
        return false;
    ++d.silentTransfers;
    const auto came = std::chrono::steady_clock::now();
    events.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return !d.silent || !d.plugged || interrupted; });
    d.silentWaits.push_back({std::this_thread::get_id(), came, std::chrono::steady_clock::now()});
    // The call fails only if the device is still silent, plugged and not cut after the wait; if
    // setSilent(false) ends the wait, the transfer goes on normally.
    return d.silent && d.plugged && !interrupted;
}

// The handle's cut, read under the emulator's lock (a transfer without a handle is never cut).
static const bool &interruptedFlag(UsbHandle *handle) {
    // A static flag lets the caller keep a reference that is valid when there is no handle; any
    // other handle is taken to be a Handle made by open.
    static const bool never = false;
    return handle ? reinterpret_cast<ZwoCameraEmulator::Handle *>(handle)->interrupted : never;
}

int ZwoCameraEmulator::transfersOn(std::thread::id thread) {
    std::lock_guard lock(m_lock);
    // Control, bulk and submit calls each push their thread, failed calls included.
    return int(std::count(m_transferThreads.begin(), m_transferThreads.end(), thread));
}

std::vector<std::thread::id> ZwoCameraEmulator::transferThreads() {
    std::lock_guard lock(m_lock);
    return m_transferThreads;
}

void ZwoCameraEmulator::setInterrupted(UsbHandle *handle, bool interrupted) {
    std::lock_guard lock(m_lock);
    auto *h = reinterpret_cast<Handle *>(handle);
    h->interrupted = interrupted;
    // Clearing the cut only lets new calls through; setting it also cancels every unfinished
    // transfer of the handle.
    if (!interrupted)
        return;
    for (Pending &p : m_pending)
        if (p.transfer->handle == handle && !p.ready) {
            p.ready = true;
            p.cancelled = true;
            p.status = USB_TRANSFER_CANCELLED;
            p.actual = 0;
        }
    m_events.notify_all();
}

std::vector<ZwoCameraEmulator::Request> ZwoCameraEmulator::requests() {
    std::lock_guard lock(m_lock);
    return m_requests;
}

void ZwoCameraEmulator::clearRequests() {
    std::lock_guard lock(m_lock);
    m_requests.clear();
    // Submissions are cleared together with the requests.
    m_submissions.clear();
}

std::vector<int> ZwoCameraEmulator::submissions() {
    std::lock_guard lock(m_lock);
    return m_submissions;
}

std::string ZwoCameraEmulator::pathName(const Device &device) {
    // Bus 3 with ports {1, 4} gives "bus3.port:1,4,", with a trailing comma.
    std::string path = "bus" + std::to_string(device.bus) + ".port:";
    for (uint8_t port : device.ports)
        path += std::to_string(port) + ",";
    return path;
}

uint16_t ZwoCameraEmulator::framePixel(int x, int y, int count, int bytesPerPixel) {
    if (bytesPerPixel == 1)
        return static_cast<uint16_t>((x * 3 + y * 7 + count * 11) & 0xFF);
    return static_cast<uint16_t>(((x * 37 + y * 91 + count * 13) & 0x0FFF) << 4);
}

std::vector<uint8_t> ZwoCameraEmulator::frame(int width, int height, int bytesPerPixel, uint16_t count) {
    std::vector<uint8_t> f(static_cast<size_t>(width) * height * bytesPerPixel);
    // framePixel's pattern, copied a row at a time from one run of it: the full-sensor frames of the
    // large models are tens of millions of pixels, made for every frame the tests read, and must
    // keep pace with a video stream's frame windows in the sanitizer builds too. Along a row the
    // value steps by 3 (8 bits, modulo 256) or 37 (12 bits, modulo 4096); both steps are odd, so
    // every row is the same run started at an offset: row value c + step * x equals
    // step * (x + inverse * c), inverse being the step's inverse modulo the period.
    const bool wide = bytesPerPixel != 1;
    const unsigned period = wide ? 4096 : 256, step = wide ? 37 : 3;
    unsigned inverse = 1;
    // Searches for the step's inverse modulo the period: 3 × 171 = 513 = 2 × 256 + 1, so the
    // eight-bit inverse is 171.
    while ((inverse * step) % period != 1)
        ++inverse;
    const size_t pixelBytes = wide ? 2 : 1;
    // The run is width + period pixels long, so any offset below the period still leaves a whole
    // row to copy.
    std::vector<uint8_t> run((static_cast<size_t>(width) + period) * pixelBytes);
    for (size_t j = 0; j < run.size() / pixelBytes; ++j) {
        const unsigned v = static_cast<unsigned>(j * step) % period;
        if (wide) {
            // This stores v << 4 little-endian: the low byte is (v << 4) truncated and the high
            // byte is v >> 4, matching framePixel's wide value.
            run[2 * j] = static_cast<uint8_t>(v << 4);
            run[2 * j + 1] = static_cast<uint8_t>(v >> 4);
        } else {
            run[j] = static_cast<uint8_t>(v);
        }
    }
    const size_t rowBytes = static_cast<size_t>(width) * pixelBytes;
    for (int y = 0; y < height; ++y) {
        const unsigned c = static_cast<unsigned>(wide ? y * 91 + count * 13 : y * 7 + count * 11);
        // For an eight-bit row with y = 1 and count = 0, c = 7 and 171 × 7 mod 256 = 173; run[173]
        // = 519 mod 256 = 7, which is framePixel at x = 0.
        const size_t offset = static_cast<size_t>((inverse * c) % period) * pixelBytes;
        std::memcpy(f.data() + static_cast<size_t>(y) * rowBytes, run.data() + offset, rowBytes);
    }
    const size_t words = f.size() / 2;
    // Frames of at least eight bytes get fixed marker words at both ends and the frame count
    // twice, little-endian, written over the pattern's pixels there.
    if (words >= 4) {
        auto put = [&](size_t word, uint16_t v) {
            f[2 * word] = static_cast<uint8_t>(v);
            f[2 * word + 1] = static_cast<uint8_t>(v >> 8);
        };
        put(0, 0x5A7E);
        put(1, count);
        put(words - 2, count);
        put(words - 1, 0x3CF0);
    }
    return f;
}

// ---- Context and device list ----

int ZwoCameraEmulator::init() {
    std::lock_guard lock(m_lock);
    // init and exit only count their calls.
    ++m_inits;
    return USB_SUCCESS;
}

void ZwoCameraEmulator::exit() {
    std::lock_guard lock(m_lock);
    ++m_exits;
}

int ZwoCameraEmulator::getDeviceList(std::vector<UsbDevice *> &list) {
    std::lock_guard lock(m_lock);
    list.clear();
    // Device pointers go to the kit as opaque UsbDevice pointers; every other backend call casts
    // them back.
    for (Device *d : m_bus)
        list.push_back(reinterpret_cast<UsbDevice *>(d));
    return static_cast<int>(list.size());
}

int ZwoCameraEmulator::getDeviceDescriptor(UsbDevice *device, UsbDeviceDescriptor &descriptor) {
    std::lock_guard lock(m_lock);
    auto *d = reinterpret_cast<Device *>(device);
    descriptor.idVendor = static_cast<uint16_t>(d->vendorId);
    descriptor.idProduct = static_cast<uint16_t>(d->productId);
    return USB_SUCCESS;
}

int ZwoCameraEmulator::getBusNumber(UsbDevice *device) {
    return reinterpret_cast<Device *>(device)->bus;
}

int ZwoCameraEmulator::getPortNumbers(UsbDevice *device, uint8_t *ports, int length) {
    auto *d = reinterpret_cast<Device *>(device);
    // Copies at most `length` ports and returns how many were copied.
    int n = std::min<int>(length, static_cast<int>(d->ports.size()));
    std::copy_n(d->ports.begin(), n, ports);
    return n;
}

int ZwoCameraEmulator::getMaxPacketSize(UsbDevice *device, unsigned char) {
    return reinterpret_cast<Device *>(device)->maxPacketSize;
}

int ZwoCameraEmulator::open(UsbDevice *device, UsbHandle **handle) {
    std::lock_guard lock(m_lock);
    auto *d = reinterpret_cast<Device *>(device);
    // An unplugged device gets a null handle. Every successful open allocates a Handle that close
    // frees, and records the time of the open.
    if (!d->plugged) {
        *handle = nullptr;
        return USB_ERROR_NO_DEVICE;
    }
    ++d->opens;
    d->openTimes.push_back(std::chrono::steady_clock::now());
    *handle = reinterpret_cast<UsbHandle *>(new Handle{d});
    return USB_SUCCESS;
}

void ZwoCameraEmulator::close(UsbHandle *handle) {
    std::lock_guard lock(m_lock);
    // A null handle is tolerated: deviceOf gives null and deleting null does nothing. The close is
    // timed even when the device has left.
    if (Device *d = deviceOf(handle))
        d->closes.push_back(std::chrono::steady_clock::now());
    delete reinterpret_cast<Handle *>(handle);
}

ZwoCameraEmulator::Device *ZwoCameraEmulator::deviceOf(UsbHandle *handle) {
    return handle ? reinterpret_cast<Handle *>(handle)->device : nullptr;
}

int ZwoCameraEmulator::setConfiguration(UsbHandle *handle, int) {
    std::lock_guard lock(m_lock);
    Device *d = deviceOf(handle);
    // claimInterface shares this check: the handle must lead to a plugged device.
    return d && d->plugged ? USB_SUCCESS : USB_ERROR_NO_DEVICE;
}

int ZwoCameraEmulator::claimInterface(UsbHandle *handle, int) {
    return setConfiguration(handle, 0);
}

int ZwoCameraEmulator::resetDevice(UsbHandle *handle) {
    std::lock_guard lock(m_lock);
    Device *d = deviceOf(handle);
    if (!d || !d->plugged)
        return USB_ERROR_NO_DEVICE;
    ++d->resets;
    return USB_SUCCESS;
}

int ZwoCameraEmulator::clearHalt(UsbHandle *handle, unsigned char) {
    std::lock_guard lock(m_lock);
    Device *d = deviceOf(handle);
    if (!d || !d->plugged)
        return USB_ERROR_NO_DEVICE;
    ++d->clearHalts;
    return USB_SUCCESS;
}

// ---- Vendor requests ----

int ZwoCameraEmulator::controlTransfer(UsbHandle *handle, uint8_t requestType, uint8_t request,
                                       uint16_t value, uint16_t index, unsigned char *data, uint16_t length,
                                       unsigned timeoutMs) {
    std::unique_lock lock(m_lock);
    // The thread is recorded before any check, so calls that fail count too.
    m_transferThreads.push_back(std::this_thread::get_id());
    Device *d = deviceOf(handle);
    const bool &interrupted = interruptedFlag(handle);
    // The cut is checked before and after the silence, because setInterrupted may end the wait.
    if (interrupted)
        return USB_ERROR_INTERRUPTED;
    if (d && waitOutSilence(lock, m_events, *d, interrupted, timeoutMs))
        return USB_ERROR_TIMEOUT;
    if (interrupted)
        return USB_ERROR_INTERRUPTED;
    // The serial is 0 without a device. OUT data is logged before handling; IN data is logged
    // after it, with as many bytes as the result.
    Request logged{
        tickMs(), std::this_thread::get_id(), d ? d->serial : 0, requestType, request, value, index, {}};
    if (!(requestType & 0x80) && data)
        logged.data.assign(data, data + length);
    int result;
    // Order: no plugged device gives NO_DEVICE, a scripted failure gives PIPE, and otherwise the
    // test's handler runs, falling back to answer when it returns kNotHandled.
    if (!d || !d->plugged)
        result = USB_ERROR_NO_DEVICE;
    else if (d->failRequests.count(request))
        result = USB_ERROR_PIPE;
    else {
        result = d->requestHandler ? d->requestHandler(*d, requestType, request, value, index, data, length)
                                   : kNotHandled;
        if (result == kNotHandled)
            result = answer(*d, requestType, request, value, index, data, length);
        // One-shot: after this answer the device leaves, failing its pending transfers, and comes
        // back at the front of the list.
        if (d->reenumerating) {
            d->reenumerating = false;
            unplugLocked(*d);
            d->plugged = true;
            m_bus.insert(m_bus.begin(), d);
        }
    }
    // result > 0 only comes from the branch with a device, so d is set here. A scripted short
    // reply drops one byte, so a 2-byte answer returns 1.
    if ((requestType & 0x80) && result > 0 && d->shortReplies.count(request))
        result -= 1;
    if ((requestType & 0x80) && result > 0 && d->junkAfterNextReply > 0) {
        // The junk bytes wait in unread, which the next bulk read or chunk hands out before any
        // frame.
        d->unread.insert(d->unread.end(), static_cast<size_t>(d->junkAfterNextReply), 0xA5);
        d->junkAfterNextReply = 0;
    }
    // A successful OUT 0xAA sets stopped and 0xA9 clears it; while stopped, no new frame is made.
    if (!(requestType & 0x80) && result >= 0 && d && (request == 0xA9 || request == 0xAA))
        d->stopped = request == 0xAA;
    if ((requestType & 0x80) && result > 0 && data)
        logged.data.assign(data, data + result);
    m_requests.push_back(std::move(logged));
    return result;
}

int ZwoCameraEmulator::answer(Device &d, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                              unsigned char *data, uint16_t length) {
    const bool in = requestType & 0x80;
    auto reply = [&](const uint8_t *bytes, int n) {
        // reply copies no more than the host's buffer holds and returns the count copied.
        int m = std::min<int>(n, length);
        if (data)
            memcpy(data, bytes, static_cast<size_t>(m));
        return m;
    };
    switch (request) {
    case 0xA0:
        d.ram[value].assign(data, data + length);
        return length;
    case 0xA6:
        d.cmos16[value] = index;
        return 0;
    case 0xA7: {
        uint16_t v = d.cmos16[value];
        // 16-bit CMOS registers read back high byte first, while the 0xC7 thermistor reply below
        // is low byte first.
        uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return reply(b, 2);
    }
    case 0xB6:
        d.cmos8[value] = static_cast<uint8_t>(index);
        return 0;
    case 0xB7: {
        uint8_t b = d.cmos8[value];
        return reply(&b, 1);
    }
    case 0xBD:
        d.camRegs[value] = index;
        return 0;
    case 0xBC: {
        // Register reads return only the low byte of the stored value.
        uint8_t b = static_cast<uint8_t>(d.camRegs[value]);
        return reply(&b, 1);
    }
    case 0xAD:
        return reply(d.firmwareReply, 2);
    case 0xB4:
        return reply(&d.usb3Host, 1);
    case 0xB2:
        d.coolerDA = value;
        return 0;
    case 0xB3:
        return reply(d.temperature, 2);
    case 0xC7: {
        uint8_t b[2] = {static_cast<uint8_t>(d.thermistor), static_cast<uint8_t>(d.thermistor >> 8)};
        return reply(b, 2);
    }
    case 0xC2: {
        size_t address = static_cast<size_t>(index) * 256;
        // Flash is addressed in 256-byte pages by index; a page range past the end fails with
        // PIPE. While flashWritesToCorrupt is above zero, a write reports success but stores
        // nothing.
        if (address + length > d.flash.size())
            return USB_ERROR_PIPE;
        if (d.flashWritesToCorrupt > 0) {
            --d.flashWritesToCorrupt;
            return length;
        }
        memcpy(d.flash.data() + address, data, length);
        return length;
    }
    case 0xC3: {
        size_t address = static_cast<size_t>(index) * 256;
        if (address + length > d.flash.size())
            return USB_ERROR_PIPE;
        return reply(d.flash.data() + address, length);
    }
    case 0xC4:
        if (!in) {
            if (index >= 8)
                return USB_ERROR_PIPE;
            // An erase fills the 64 KiB sector `index` with 0xFF and arms the busy polls. Each IN
            // poll reports busy and counts down until zero; a negative erasePolls is never counted
            // down, so it stays busy.
            std::fill_n(d.flash.begin() + index * 0x10000, 0x10000, 0xFF);
            d.pendingErasePolls = d.erasePolls;
            return 0;
        } else {
            uint8_t busy = d.pendingErasePolls != 0 ? 1 : 0;
            if (d.pendingErasePolls > 0)
                --d.pendingErasePolls;
            return reply(&busy, 1);
        }
    case 0xA3:
    case 0xA4:
    case 0xA9:
    case 0xAA:
    case 0xAB:
    case 0xAC:
    case 0xAE:
    case 0xAF:
    case 0xB0:
    case 0xB1:
    case 0xB5:
    case 0xBE:
        // These requests are accepted as OUT with no effect here; as IN they fail.
        if (in)
            return USB_ERROR_PIPE;
        return length;
    default:
        return USB_ERROR_PIPE;
    }
}

// ---- Frames ----

int ZwoCameraEmulator::bulkTransfer(UsbHandle *handle, unsigned char endpoint, unsigned char *data,
                                    int length, int *transferred, unsigned timeoutMs) {
    *transferred = 0;
    // The delay is read under the lock but slept outside it, so other calls go on meanwhile.
    double delay = 0;
    {
        std::unique_lock lock(m_lock);
        m_transferThreads.push_back(std::this_thread::get_id());
        Device *d = deviceOf(handle);
        const bool &interrupted = interruptedFlag(handle);
        if (interrupted)
            return USB_ERROR_INTERRUPTED;
        if (d && waitOutSilence(lock, m_events, *d, interrupted, timeoutMs))
            return USB_ERROR_TIMEOUT;
        // A gated frame read waits for the gate to open, the device to leave or the cut; if none
        // comes within the time-out, it fails.
        if (d && endpoint == d->frameEndpoint && d->frameGate &&
            !m_events.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return !d->frameGate || !d->plugged || interrupted; }))
            return USB_ERROR_TIMEOUT;
        if (interrupted)
            return USB_ERROR_INTERRUPTED;
        if (!d || !d->plugged)
            return USB_ERROR_NO_DEVICE;
        if (endpoint != d->frameEndpoint)
            return USB_ERROR_PIPE;
        delay = d->frameDelayMs;
        if (delay > 0)
            ++d->delayedReadsWaiting;
    }
    const auto came = std::chrono::steady_clock::now();
    sleepMs(delay);
    std::unique_lock lock(m_lock);
    Device *d = deviceOf(handle);
    if (d->holdFrames) {
        // A transfer in flight: the cut of its handle does not end it.
        ++d->heldReads;
        m_events.wait(lock, [d] { return !d->holdFrames; });
    }
    // Delayed reads are recorded with their thread and times once the sleep and any hold are over.
    if (delay > 0) {
        --d->delayedReadsWaiting;
        d->delayedReads.push_back({std::this_thread::get_id(), came, std::chrono::steady_clock::now()});
    }
    if (!d->plugged)
        return USB_ERROR_NO_DEVICE;
    if (d->stallBulk)
        return USB_ERROR_TIMEOUT;
    if (d->emptyFrames)
        return USB_ERROR_TIMEOUT;
    // What the endpoint still holds comes first, as one burst: the rest of a frame longer than the
    // last read, or stray bytes.
    std::vector<uint8_t> &held = d->streamPos < d->streamFrame.size() ? d->streamFrame : d->unread;
    const size_t from = &held == &d->streamFrame ? d->streamPos : 0;
    if (from < held.size()) {
        const size_t n = std::min<size_t>(static_cast<size_t>(length), held.size() - from);
        memcpy(data, held.data() + from, n);
        if (&held == &d->streamFrame)
            d->streamPos += n;
        else
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
        *transferred = static_cast<int>(n);
        return USB_SUCCESS;
    }
    if (d->stopped)
        return USB_ERROR_TIMEOUT;
    std::vector<uint8_t> f = nextFrame(*d);
    // frameShortBy withholds bytes from the end, and n never drops below 0.
    int n = std::max(0, std::min<int>(length, static_cast<int>(f.size())) - d->frameShortBy);
    if (n)
        memcpy(data, f.data(), static_cast<size_t>(n));
    *transferred = n;
    // Only a frame with more bytes than were read or withheld keeps a rest on the endpoint.
    if (static_cast<size_t>(n) + static_cast<size_t>(d->frameShortBy) < f.size()) {
        // A frame longer than the read: its rest waits on the endpoint.
        d->streamFrame = std::move(f);
        d->streamPos = static_cast<size_t>(n);
        d->streamEndsShort = false;
    }
    return USB_SUCCESS;
}

std::vector<uint8_t> ZwoCameraEmulator::nextFrame(Device &d) {
    ++d.frameCount;
    std::vector<uint8_t> f;
    if (d.frameSource) {
        f = d.frameSource(d);
    } else {
        // Without a frameSource the frame is camRegs[1] wide and camRegs[2] high, with at least 1
        // byte per pixel. frameRowBytes is set for misfitFrame; with a frameSource the test's own
        // value stands.
        d.frameRowBytes = static_cast<size_t>(d.camRegs[1]) * std::max<int>(1, d.camRegs[3]);
        f = frame(d.camRegs[1], d.camRegs[2], std::max<int>(1, d.camRegs[3]), d.frameCount);
    }
    // Empty frames are left alone.
    if (!f.empty())
        misfitFrame(f, d.frameRowBytes, d.extraRows);
    return f;
}

UsbTransfer *ZwoCameraEmulator::allocTransfer() {
    std::lock_guard lock(m_lock);
    auto *t = new UsbTransfer;
    // freeTransfer removes the transfer's pending entries before deleting it, so
    // handleEventsTimeout never sees a freed transfer.
    m_transfers.insert(t);
    return t;
}

void ZwoCameraEmulator::freeTransfer(UsbTransfer *transfer) {
    std::lock_guard lock(m_lock);
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                   [transfer](const Pending &p) { return p.transfer == transfer; }),
                    m_pending.end());
    m_transfers.erase(transfer);
    delete transfer;
}

void ZwoCameraEmulator::fillChunk(Device &d, Pending &p) {
    if (d.stallBulk || d.silent || d.frameGate)
        return; // never completes until cancelled (or the gate opens)
    // After the last bytes of a frame cut short, the next chunk completes empty, as a short
    // packet.
    if (d.streamPos >= d.streamFrame.size() && d.streamEndsShort) {
        // A short frame ends with a short packet: this chunk gets nothing, the next starts a new frame.
        d.streamEndsShort = false;
        p.actual = 0;
        p.status = USB_TRANSFER_COMPLETED;
        p.ready = true;
        return;
    }
    if (d.streamPos >= d.streamFrame.size() && !d.unread.empty()) {
        // Stray bytes on the endpoint come first, as a burst of their own.
        d.streamFrame = std::move(d.unread);
        d.unread.clear();
        d.streamPos = 0;
        d.streamEndsShort = false;
    } else if (d.streamPos >= d.streamFrame.size()) {
        if (d.stopped)
            return; // nothing comes until cancelled
        // A frame is marked to end short only when bytes are cut from it.
        d.streamEndsShort = d.frameShortBy > 0;
        d.streamFrame = nextFrame(d);
        d.streamPos = 0;
        if (d.frameShortBy > 0) // cut from the end (a shrink only)
            d.streamFrame.erase(d.streamFrame.end() -
                                    std::ptrdiff_t(std::min<size_t>(d.frameShortBy, d.streamFrame.size())),
                                d.streamFrame.end());
    }
    // Each chunk takes what fits in the transfer; emptyFrames completes chunks with nothing.
    size_t n = std::min<size_t>(static_cast<size_t>(p.transfer->length), d.streamFrame.size() - d.streamPos);
    if (d.emptyFrames)
        n = 0;
    if (n)
        memcpy(p.transfer->buffer, d.streamFrame.data() + d.streamPos, n);
    d.streamPos += n;
    // A transfer of 512 with 300 bytes left gets those 300, and the stream counts as used up.
    if (n < static_cast<size_t>(p.transfer->length)) { // the frame ended: the next chunk starts a new one
        d.streamPos = d.streamFrame.size();
        d.streamEndsShort = false;
    }
    p.actual = static_cast<int>(n);
    p.status = USB_TRANSFER_COMPLETED;
    p.ready = true;
}

int ZwoCameraEmulator::submitTransfer(UsbTransfer *transfer) {
    std::lock_guard lock(m_lock);
    m_transferThreads.push_back(std::this_thread::get_id());
    Device *d = deviceOf(transfer->handle);
    if (!d || !d->plugged)
        return USB_ERROR_NO_DEVICE;
    if (reinterpret_cast<Handle *>(transfer->handle)->interrupted)
        return USB_ERROR_INTERRUPTED;
    m_submissions.push_back(transfer->length);
    // fillChunk may complete the chunk at once; otherwise it stays pending until the gate opens, a
    // cancel, a cut or an unplug.
    Pending p{transfer, d, false, false, USB_TRANSFER_COMPLETED, 0};
    fillChunk(*d, p);
    m_pending.push_back(p);
    m_events.notify_all();
    return USB_SUCCESS;
}

int ZwoCameraEmulator::cancelTransfer(UsbTransfer *transfer) {
    std::lock_guard lock(m_lock);
    for (Pending &p : m_pending)
        if (p.transfer == transfer && !p.ready) {
            p.ready = true;
            p.cancelled = true;
            p.status = USB_TRANSFER_CANCELLED;
            p.actual = 0;
            m_events.notify_all();
            return USB_SUCCESS;
        }
    return USB_ERROR_NOT_FOUND;
}

int ZwoCameraEmulator::handleEventsTimeout(unsigned timeoutMs) {
    std::vector<Pending> due;
    {
        std::unique_lock lock(m_lock);
        auto anyReady = [this] {
            return std::any_of(m_pending.begin(), m_pending.end(), [](const Pending &p) { return p.ready; });
        };
        // Waits up to timeoutMs for a ready chunk, and reports success even when none comes.
        m_events.wait_for(lock, std::chrono::milliseconds(timeoutMs), anyReady);
        // Without reversal chunks complete in submission order; with it the newest ready chunk of each
        // device completes first.
        std::vector<Pending> ready;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->ready) {
                ready.push_back(*it);
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
        // The first ready chunk's device decides the order for every ready chunk.
        if (!ready.empty() && ready.front().device->reverseChunks)
            std::reverse(ready.begin(), ready.end());
        for (Pending &p : ready) {
            Device &d = *p.device;
            // m_deliveredChunks counts across the whole emulator: with unplugAfterChunks 2, the
            // third completed chunk fails with NO_DEVICE and the device leaves.
            if (p.status == USB_TRANSFER_COMPLETED && d.unplugAfterChunks >= 0 &&
                m_deliveredChunks++ >= d.unplugAfterChunks) {
                unplugLocked(d);
                p.status = USB_TRANSFER_NO_DEVICE;
                p.actual = 0;
            }
            p.transfer->status = p.status;
            p.transfer->actualLength = p.actual;
            due.push_back(p);
        }
    }
    // Callbacks run after the lock is released, so they can resubmit or call other members.
    for (Pending &p : due)
        if (p.transfer->callback)
            p.transfer->callback(p.transfer);
    return USB_SUCCESS;
}
