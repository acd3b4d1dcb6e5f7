/*
 * Implements the libftdi1 and libusb entry points the adaptor calls, over an in-process bus of
 * scripted chips, with test hooks in the FakeFtdi namespace to plug, script and inspect those
 * chips. One mutex-guarded bus singleton holds the state of each chip: its device, its queue of
 * time-stamped incoming bytes, its latency timer and its plugged flag. It also holds one entry per
 * ftdi_context with the chip that context has open, its channel and the bytes left from its last
 * transfer. Writes on channel 0 go to the chip's camera side, whose answers join the incoming
 * queue at their delay; reads wait in device time for the latency timer, copy up to one transfer's
 * payload per pass and keep any surplus for the next read. A context must come from ftdi_new and
 * get its interface before ftdi_usb_open_dev, and reset() detaches every context from its chip
 * without freeing it.
 */
#include "FakeLibftdi.h"

#include "QSIPlatform.h"

#include <libftdi1/ftdi.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

// The opaque libusb device of the fake bus: the chip it stands for.
struct libusb_device {
    // Back pointer to the state that embeds this device, so that calls receiving only the device
    // can reach the chip.
    struct FakeFtdiChipState *state = nullptr;
};

// Owned by the bus through a unique_ptr, so its address, and the address of the embedded device
// handed out in device lists, stays fixed as more chips are plugged; reset() frees it.
struct FakeFtdiChipState {
    // A byte the chip sends and the device-time instant it reaches the host; ftdi_read_data counts
    // a byte as arrived once that instant is at or before now.
    struct Arrival {
        double time; // device milliseconds
        uint8_t byte;
    };
    std::shared_ptr<FakeFtdi::Chip> chip;
    libusb_device device;
    // Kept in time order by ftdi_write_data's sort; only a context on channel 0 reads from or
    // flushes this queue.
    std::deque<Arrival> incoming;
    int latency = 16; // the chip's default latency timer
    // Cleared by unplug and never set again; the chip stays on the bus so open contexts and listed
    // devices still point at it, but reads, writes and settings on it fail.
    bool plugged = true;
};

namespace {

// Vendor id matched, together with the default product ids, when ftdi_usb_find_all is asked for
// ids 0 and 0.
constexpr uint16_t fakeFtdiDefaultVendor = 0x0403;
// Payload one 4096-byte bulk transfer carries: 64-byte packets of 62 data bytes each.
constexpr size_t fakeFtdiTransferPayload = 4096 / 64 * 62;

// A null chip means not open: never opened, closed, or detached by reset(). Channel is 0 for
// interface A or ANY and counts up from there.
struct FakeFtdiContextState {
    FakeFtdiChipState *chip = nullptr;
    int channel = 0;
    std::deque<uint8_t> leftover; // the rest of the last transfer
};

// Each exported function takes lock before touching chips, contexts or counters; the counters
// count from the last reset().
struct FakeFtdiBus {
    std::mutex lock;
    std::vector<std::unique_ptr<FakeFtdiChipState>> chips; // plugged or not, until reset
    // Keyed by the context pointer; the entry lives from ftdi_new to ftdi_free, so liveContexts()
    // still counts contexts across reset().
    std::map<ftdi_context *, FakeFtdiContextState> contexts;
    // Reads that ended in LIBUSB_ERROR_TIMEOUT; lost holds the bytes those reads had already
    // copied and dropped.
    int timeouts = 0;
    int readCalls = 0;
    size_t lost = 0;
    int findAllStatus = 0; // non-zero: ftdi_usb_find_all fails with it
};

// Function-local static, so the bus is built on first use by whichever thread calls first.
FakeFtdiBus &fakeFtdiBus() {
    static FakeFtdiBus bus;
    return bus;
}

// Matches by pointer identity with the test's shared_ptr; after reset(), or for a chip never
// plugged, it returns null, and callers then do nothing or report zero. Caller holds the lock.
FakeFtdiChipState *fakeFtdiStateOf(const std::shared_ptr<FakeFtdi::Chip> &chip) {
    for (auto &state : fakeFtdiBus().chips)
        if (state->chip == chip)
            return state.get();
    return nullptr;
}

// Release 0x0500 and 0x0700 give 2 channels, 0x0800 gives 4, any other value gives 1;
// ftdi_usb_open_dev refuses a context whose channel is at or past this count.
int fakeFtdiChannels(uint16_t release) {
    switch (release) {
    case 0x0500:
    case 0x0700:
        return 2;
    case 0x0800:
        return 4;
    default:
        return 1;
    }
}

bool fakeFtdiIsDefaultProduct(uint16_t productId) {
    return productId == 0x6001 || productId == 0x6010 || productId == 0x6011 || productId == 0x6014 ||
           productId == 0x6015;
}

// Copies at most room - 1 bytes and always terminates: with room 5, "QSI-CAM" becomes "QSI-", and
// room 1 gives an empty string. A null buffer or a non-positive room leaves the output untouched.
void fakeFtdiCopyString(const std::string &text, char *out, int room) {
    if (out == nullptr || room <= 0)
        return;
    const size_t n = std::min(text.size(), static_cast<size_t>(room - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Sleeps `ms` of device time with the bus unlocked.
void fakeFtdiWait(std::unique_lock<std::mutex> &held, double ms) {
    // Dropping the lock lets the test's send() and other threads' calls run during the sleep; any
    // pointer into bus state taken before the wait must be looked up again after it, since
    // ftdi_free or reset() may run meanwhile.
    held.unlock();
    QSIPlatform::SleepMs(std::max(ms, 0.0));
    held.lock();
}

// Returns the entry only while its context has a chip open; unknown, closed and reset contexts all
// give null. Caller holds the lock.
FakeFtdiContextState *fakeFtdiOpenContext(ftdi_context *ftdi) {
    auto found = fakeFtdiBus().contexts.find(ftdi);
    if (found == fakeFtdiBus().contexts.end() || found->second.chip == nullptr)
        return nullptr;
    return &found->second;
}

} // namespace

namespace FakeFtdi {

// Contexts stay in the map, since their owners still hold the ftdi_context and will free it, but
// they lose their chip, so later calls on them fail as on a closed context.
void reset() {
    FakeFtdiBus &bus = fakeFtdiBus();
    std::lock_guard guard(bus.lock);
    for (auto &[context, state] : bus.contexts)
        state.chip = nullptr;
    bus.chips.clear();
    bus.timeouts = 0;
    bus.readCalls = 0;
    bus.lost = 0;
    bus.findAllStatus = 0;
}

// Kept until reset(); ftdi_usb_find_all then returns this code and an empty list instead of
// scanning.
void failListing(int code) {
    FakeFtdiBus &bus = fakeFtdiBus();
    std::lock_guard guard(bus.lock);
    bus.findAllStatus = code;
}

// describe runs before the lock is taken, so it can use other FakeFtdi calls without deadlock.
std::shared_ptr<Chip> plug(const std::function<void(Chip &)> &describe) {
    auto made = std::make_shared<Chip>();
    if (describe)
        describe(*made);
    FakeFtdiBus &bus = fakeFtdiBus();
    std::lock_guard guard(bus.lock);
    auto state = std::make_unique<FakeFtdiChipState>();
    state->chip = made;
    // Links the embedded device to its owner before the state moves into the vector; moving the
    // unique_ptr keeps this address valid.
    state->device.state = state.get();
    bus.chips.push_back(std::move(state));
    return made;
}

// Only marks the chip: queued bytes and open contexts stay, so waiting() still counts them while
// reads and writes fail.
void unplug(const std::shared_ptr<Chip> &chip) {
    std::lock_guard guard(fakeFtdiBus().lock);
    if (auto *state = fakeFtdiStateOf(chip))
        state->plugged = false;
}

// Every byte gets the same instant, now plus delayMs, and is appended behind whatever is queued; a
// chip not on the bus ignores the call.
void send(const std::shared_ptr<Chip> &chip, const std::vector<uint8_t> &bytes, double delayMs) {
    std::lock_guard guard(fakeFtdiBus().lock);
    auto *state = fakeFtdiStateOf(chip);
    if (state == nullptr)
        return;
    const double at = QSIPlatform::DeviceNowMs() + delayMs;
    for (uint8_t byte : bytes)
        state->incoming.push_back({at, byte});
}

// Counts the chip's queued bytes, arrived or not, plus the leftovers of every context open on it;
// a chip not on the bus gives 0.
size_t waiting(const std::shared_ptr<Chip> &chip) {
    std::lock_guard guard(fakeFtdiBus().lock);
    auto *state = fakeFtdiStateOf(chip);
    size_t count = state ? state->incoming.size() : 0;
    for (auto &[context, open] : fakeFtdiBus().contexts)
        if (state != nullptr && open.chip == state)
            count += open.leftover.size();
    return count;
}

// Gives 0 for a chip not on the bus.
int latencyTimer(const std::shared_ptr<Chip> &chip) {
    std::lock_guard guard(fakeFtdiBus().lock);
    auto *state = fakeFtdiStateOf(chip);
    return state ? state->latency : 0;
}

int readTimeouts() {
    std::lock_guard guard(fakeFtdiBus().lock);
    return fakeFtdiBus().timeouts;
}

size_t bytesLostInTimeouts() {
    std::lock_guard guard(fakeFtdiBus().lock);
    return fakeFtdiBus().lost;
}

int liveContexts() {
    std::lock_guard guard(fakeFtdiBus().lock);
    return static_cast<int>(fakeFtdiBus().contexts.size());
}

int readCalls() {
    std::lock_guard guard(fakeFtdiBus().lock);
    return fakeFtdiBus().readCalls;
}

} // namespace FakeFtdi

// ---- libusb ----

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
    // Fills only the ids, the release as bcdDevice and one configuration; the rest of the
    // descriptor stays zeroed.
    if (dev == nullptr || dev->state == nullptr || desc == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard guard(fakeFtdiBus().lock);
    *desc = {};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = dev->state->chip->vendorId;
    desc->idProduct = dev->state->chip->productId;
    desc->bcdDevice = dev->state->chip->release;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

// ---- libftdi1 ----

struct ftdi_context *ftdi_new(void) {
    // Heap context with 5000 ms USB time-outs, in real milliseconds, and interface 0; its bus
    // entry starts unopened on channel 0.
    auto *ftdi = new ftdi_context{};
    ftdi->usb_read_timeout = 5000;
    ftdi->usb_write_timeout = 5000;
    ftdi->interface = 0;
    std::lock_guard guard(fakeFtdiBus().lock);
    fakeFtdiBus().contexts[ftdi] = {};
    return ftdi;
}

// Erases the bus entry under the lock before deleting, so no other call can find the context once
// its memory is gone; null is ignored.
void ftdi_free(struct ftdi_context *ftdi) {
    if (ftdi == nullptr)
        return;
    {
        std::lock_guard guard(fakeFtdiBus().lock);
        fakeFtdiBus().contexts.erase(ftdi);
    }
    delete ftdi;
}

// Allowed only before opening: -3 for a context not from ftdi_new, -2 once a chip is open, -1 for
// an out-of-range value. INTERFACE_ANY and INTERFACE_A both become channel 0 and INTERFACE_D
// becomes channel 3, and the result is mirrored into ftdi->interface.
int ftdi_set_interface(struct ftdi_context *ftdi, enum ftdi_interface interface) {
    std::lock_guard guard(fakeFtdiBus().lock);
    auto found = fakeFtdiBus().contexts.find(ftdi);
    if (found == fakeFtdiBus().contexts.end())
        return -3;
    if (found->second.chip != nullptr)
        return -2; // already open
    if (interface < INTERFACE_ANY || interface > INTERFACE_D)
        return -1;
    found->second.channel = interface == INTERFACE_ANY ? 0 : interface - INTERFACE_A;
    ftdi->interface = found->second.channel;
    return 0;
}

// Builds a singly linked list of the plugged, matching chips in plug order, appending through
// tail; each node points at the chip's embedded device. Ids 0/0 match vendor 0x0403 with a default
// product id; other ids must both match exactly. Returns the count, -3 for null arguments, or the
// scripted listing failure with *devlist left null.
int ftdi_usb_find_all(struct ftdi_context *ftdi, struct ftdi_device_list **devlist, int vendor, int product) {
    if (ftdi == nullptr || devlist == nullptr)
        return -3;
    std::lock_guard guard(fakeFtdiBus().lock);
    *devlist = nullptr;
    if (fakeFtdiBus().findAllStatus != 0)
        return fakeFtdiBus().findAllStatus;
    ftdi_device_list **tail = devlist;
    int count = 0;
    for (auto &state : fakeFtdiBus().chips) {
        if (!state->plugged)
            continue;
        const FakeFtdi::Chip &chip = *state->chip;
        const bool wanted =
            vendor == 0 && product == 0
                ? chip.vendorId == fakeFtdiDefaultVendor && fakeFtdiIsDefaultProduct(chip.productId)
                : chip.vendorId == vendor && chip.productId == product;
        if (!wanted)
            continue;
        *tail = new ftdi_device_list{nullptr, &state->device};
        tail = &(*tail)->next;
        ++count;
    }
    return count;
}

// Saves each node's next before deleting it, then nulls the caller's pointer; the devices the
// nodes point at belong to the bus and stay.
void ftdi_list_free(struct ftdi_device_list **devlist) {
    if (devlist == nullptr)
        return;
    for (ftdi_device_list *item = *devlist; item != nullptr;) {
        ftdi_device_list *next = item->next;
        delete item;
        item = next;
    }
    *devlist = nullptr;
}

// Checks the plugged flag before the scripted stringsStatus, so an unplugged chip gives -4; on any
// failure no output buffer is written.
int ftdi_usb_get_strings(struct ftdi_context *ftdi, struct libusb_device *dev, char *manufacturer,
                         int mnf_len, char *description, int desc_len, char *serial, int serial_len) {
    if (ftdi == nullptr || dev == nullptr || dev->state == nullptr)
        return -1;
    std::lock_guard guard(fakeFtdiBus().lock);
    const FakeFtdi::Chip &chip = *dev->state->chip;
    if (!dev->state->plugged)
        return -4;
    if (chip.stringsStatus != 0)
        return chip.stringsStatus;
    fakeFtdiCopyString(chip.manufacturer, manufacturer, mnf_len);
    fakeFtdiCopyString(chip.description, description, desc_len);
    fakeFtdiCopyString(chip.serial, serial, serial_len);
    return 0;
}

// Checks run in order: null context -8, null device -4, unknown context -8, unplugged -4, scripted
// openStatus, then the channel count. Example: release 0x0700 has two channels, so a context set
// to INTERFACE_C (channel 2) gets -5. Opening clears the leftover from any earlier open.
int ftdi_usb_open_dev(struct ftdi_context *ftdi, struct libusb_device *dev) {
    if (ftdi == nullptr)
        return -8;
    if (dev == nullptr || dev->state == nullptr)
        return -4;
    std::lock_guard guard(fakeFtdiBus().lock);
    auto found = fakeFtdiBus().contexts.find(ftdi);
    if (found == fakeFtdiBus().contexts.end())
        return -8;
    FakeFtdiChipState *state = dev->state;
    if (!state->plugged)
        return -4;
    if (state->chip->openStatus != 0)
        return state->chip->openStatus;
    if (found->second.channel >= fakeFtdiChannels(state->chip->release))
        return -5; // no such interface to claim
    found->second.chip = state;
    found->second.leftover.clear();
    return 0;
}

// Succeeds for any context from ftdi_new, open or not; the chip's queued bytes stay for the next
// open.
int ftdi_usb_close(struct ftdi_context *ftdi) {
    std::lock_guard guard(fakeFtdiBus().lock);
    auto found = fakeFtdiBus().contexts.find(ftdi);
    if (found == fakeFtdiBus().contexts.end())
        return -3;
    found->second.chip = nullptr;
    found->second.leftover.clear();
    return 0;
}

namespace {
// The settings calls: succeed on a plugged open chip, fail with `failure` otherwise.
int fakeFtdiSetting(ftdi_context *ftdi, int failure) {
    // Returns -3 for a context that is not open, failure for an unplugged chip and 0 otherwise;
    // the callers ignore their other arguments, so no setting is stored.
    std::lock_guard guard(fakeFtdiBus().lock);
    FakeFtdiContextState *open = fakeFtdiOpenContext(ftdi);
    if (open == nullptr)
        return -3;
    return open->chip->plugged ? 0 : failure;
}
} // namespace

int ftdi_set_bitmode(struct ftdi_context *ftdi, unsigned char, unsigned char) {
    return fakeFtdiSetting(ftdi, -1);
}

int ftdi_setflowctrl(struct ftdi_context *ftdi, int) {
    return fakeFtdiSetting(ftdi, -1);
}

int ftdi_set_event_char(struct ftdi_context *ftdi, unsigned char, unsigned char) {
    return fakeFtdiSetting(ftdi, -1);
}

int ftdi_set_error_char(struct ftdi_context *ftdi, unsigned char, unsigned char) {
    return fakeFtdiSetting(ftdi, -1);
}

int ftdi_usb_reset(struct ftdi_context *ftdi) {
    return fakeFtdiSetting(ftdi, -1);
}

// Drops the context's leftover and, on channel 0 only, the bytes already arrived; bytes still in
// flight stay queued and arrive later.
int ftdi_tcioflush(struct ftdi_context *ftdi) {
    std::lock_guard guard(fakeFtdiBus().lock);
    FakeFtdiContextState *open = fakeFtdiOpenContext(ftdi);
    if (open == nullptr)
        return -3;
    if (!open->chip->plugged)
        return -1;
    open->leftover.clear();
    if (open->channel == 0) {
        const double now = QSIPlatform::DeviceNowMs();
        auto &incoming = open->chip->incoming;
        incoming.erase(std::remove_if(incoming.begin(), incoming.end(),
                                      [&](const FakeFtdiChipState::Arrival &a) { return a.time <= now; }),
                       incoming.end());
    }
    return 0;
}

// Zero is rejected before any lookup; the value is stored on the chip, so it is shared by every
// channel and read back by latencyTimer().
int ftdi_set_latency_timer(struct ftdi_context *ftdi, unsigned char latency) {
    if (latency < 1)
        return -1;
    std::lock_guard guard(fakeFtdiBus().lock);
    FakeFtdiContextState *open = fakeFtdiOpenContext(ftdi);
    if (open == nullptr)
        return -3;
    if (!open->chip->plugged)
        return -2;
    open->chip->latency = latency;
    return 0;
}

// Order of checks: not open gives -666, unplugged gives LIBUSB_ERROR_NO_DEVICE, an empty write
// gives 0, and a channel other than 0 drops the bytes but reports them all written.
int ftdi_write_data(struct ftdi_context *ftdi, const unsigned char *buf, int size) {
    std::unique_lock held(fakeFtdiBus().lock);
    FakeFtdiContextState *open = fakeFtdiOpenContext(ftdi);
    if (open == nullptr)
        return -666;
    if (!open->chip->plugged)
        return LIBUSB_ERROR_NO_DEVICE;
    if (size <= 0)
        return 0;
    if (open->channel != 0)
        return size;
    FakeFtdiChipState *state = open->chip;
    // The camera's handlers may take the test's own locks: frame the request unlocked.
    std::shared_ptr<FakeFtdi::Chip> chip = state->chip;
    held.unlock();
    std::vector<CameraAnswer> answers = chip->Camera.Receive(buf, static_cast<size_t>(size));
    held.lock();
    // Answers are stamped from the time after Receive returns, each byte at now plus its answer's
    // delay.
    const double now = QSIPlatform::DeviceNowMs();
    for (const CameraAnswer &answer : answers)
        for (uint8_t byte : answer.bytes)
            state->incoming.push_back({now + answer.delayMs, byte});
    // Answers with short delays may fall before bytes queued earlier; the sort restores the time
    // order that the read loop's front-first scan relies on, and stability keeps equal-time bytes
    // in queue order.
    std::stable_sort(state->incoming.begin(), state->incoming.end(),
                     [](const auto &a, const auto &b) { return a.time < b.time; });
    return size;
}

// Each pass of the outer loop emulates one bulk transfer of up to 3968 payload bytes (64 packets
// of 62). Leftover from the last call is served first without waiting; then each pass waits until
// the chip would answer, takes every byte due by then, puts bytes beyond size into leftover, and
// stops after a transfer that brought nothing. readCalls counts every call, failed ones too.
int ftdi_read_data(struct ftdi_context *ftdi, unsigned char *buf, int size) {
    std::unique_lock held(fakeFtdiBus().lock);
    ++fakeFtdiBus().readCalls;
    FakeFtdiContextState *open = fakeFtdiOpenContext(ftdi);
    if (open == nullptr)
        return -666;
    if (size <= 0)
        return 0;
    int offset = 0;
    while (offset < size && !open->leftover.empty()) {
        buf[offset++] = open->leftover.front();
        open->leftover.pop_front();
    }
    while (offset < size) {
        FakeFtdiChipState *state = open->chip;
        if (!state->plugged)
            return LIBUSB_ERROR_NO_DEVICE;
        const double now = QSIPlatform::DeviceNowMs();
        const double scale = std::max(QSIPlatform::TimeScale(), 1e-9);
        // Example: usb_read_timeout 5000 at time scale 0.5 allows 10000 ms of device time.
        const double timeout = ftdi->usb_read_timeout / scale; // real milliseconds, as device time
        std::deque<FakeFtdiChipState::Arrival> none;
        auto &incoming = open->channel == 0 ? state->incoming : none;
        size_t arrived = 0;
        while (arrived < incoming.size() && incoming[arrived].time <= now)
            ++arrived;
        // With nothing arrived, a status-only packet comes at now plus latency; with a full
        // payload arrived, at once; otherwise one latency period after the first queued byte.
        // Example: now 100, first byte at 90 and latency 16 give 106, a 6 ms wait.
        double answerAt = now + state->latency; // status-only packet, or what arrives before it
        if (arrived >= fakeFtdiTransferPayload)
            answerAt = now;
        else if (arrived > 0)
            answerAt = std::max(now, incoming.front().time + state->latency);
        // A timed-out read first sleeps the whole time-out, as the USB transfer would, then drops
        // what this call copied, leftover bytes included.
        if (answerAt - now > timeout) {
            fakeFtdiWait(held, timeout);
            // The transfer failed: libftdi's loop returns its error, and whatever this call had
            // already copied is gone.
            ++fakeFtdiBus().timeouts;
            fakeFtdiBus().lost += static_cast<size_t>(offset);
            return LIBUSB_ERROR_TIMEOUT;
        }
        fakeFtdiWait(held, answerAt - now);
        // Looked up again because the bus was unlocked during the wait.
        open = fakeFtdiOpenContext(ftdi);
        if (open == nullptr)
            return -666;
        if (!open->chip->plugged)
            return LIBUSB_ERROR_NO_DEVICE;
        auto &queue = open->channel == 0 ? open->chip->incoming : none;
        size_t taken = 0;
        // Takes the bytes due by answerAt, so bytes arriving during the latency wait ride in the
        // same transfer; the payload cap leaves the rest for the next pass.
        while (!queue.empty() && queue.front().time <= answerAt && taken < fakeFtdiTransferPayload) {
            if (offset < size)
                buf[offset++] = queue.front().byte;
            else
                open->leftover.push_back(queue.front().byte);
            queue.pop_front();
            ++taken;
        }
        // A transfer with no data ends the call: 0 when nothing was copied, otherwise the bytes
        // gathered so far.
        if (taken == 0)
            return offset; // status bytes only: the chip has nothing more
    }
    return offset;
}
