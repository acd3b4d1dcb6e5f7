/*
 * Adapts emulated HID devices to the application's hidraw transport, and runs the bus that hands
 * those transports to subscribers. Each subscription gets its own node per matching device,
 * wrapped by makeHidrawTransport, and `_open` remembers which subscription owns it. Host writes
 * reach `nodeWrite`, which records them and passes the report to the subclass's `received`. The
 * subclass answers through `sendInputReport`, which queues input reports that `nodeRead` hands to
 * the reader thread. Pulling a device wakes every blocked read with -1. The last part holds the
 * wheel emulators' report handling.
 */
#include "EmulatedHID.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// The device's node as the host's transport holds it; the device lives on in the test.
class EmulatedHIDNode : public HIDNode {
public:
    explicit EmulatedHIDNode(std::shared_ptr<EmulatedHIDDevice> device) : _device(std::move(device)) {}
    // Stopping here wakes a read still blocked on this opening, so it returns 0 and the device's
    // reader count drops before the node goes.
    ~EmulatedHIDNode() override { _device->nodeStopReading(_opening); }
    bool write(std::span<const uint8_t> bytes) override { return _device->nodeWrite(bytes); }
    int read(std::span<uint8_t> buffer, int timeoutMs) override {
        return _device->nodeRead(_opening, buffer, timeoutMs);
    }
    void startReading() override { _device->nodeStartReading(_opening); }
    void stopReading() override { _device->nodeStopReading(_opening); }

private:
    const std::shared_ptr<EmulatedHIDDevice> _device;
    // Per-node read state, so closing one subscription's node does not stop another's reads of the
    // same device.
    EmulatedHIDDevice::Opening _opening;
};

} // namespace

bool EmulatedHIDDevice::nodeWrite(std::span<const uint8_t> bytes) {
    // The copy made here is what the device is shown; `_writes` keeps the bytes exactly as the
    // host wrote them, leading 0 included.
    std::vector<uint8_t> wire(bytes.begin(), bytes.end());
    {
        std::lock_guard guard(_lock);
        if (_pulled)
            return false;
        _writes.emplace_back(bytes.begin(), bytes.end());
    }
    // hidraw sends the first byte as the report ID, and drops it when it is 0.
    if (!wire.empty() && wire.front() == 0)
        wire.erase(wire.begin());
    // Called outside `_lock` because subclasses answer through `sendInputReport`, which takes the
    // same non-recursive mutex.
    if (!silent)
        received(wire);
    return true;
}

int EmulatedHIDDevice::nodeRead(Opening &opening, std::span<uint8_t> buffer, int timeoutMs) {
    std::unique_lock lock(_lock);
    // A stopped opening returns 0 at once until `nodeStartReading` clears the flag.
    if (opening.stopped)
        return 0;
    if (!opening.reading) {
        opening.reading = true;
        ++_readers;
    }
    // Returns early on pull, stop or a queued report, else after `timeoutMs`. A pull wins over
    // queued reports and gives -1.
    _wake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [&] { return _pulled || opening.stopped || !_inputs.empty(); });
    if (_pulled)
        return -1;
    if (opening.stopped || _inputs.empty())
        return 0;
    const std::vector<uint8_t> report = std::move(_inputs.front());
    _inputs.pop_front();
    // A report longer than the host's buffer is cut to the buffer and the rest is lost.
    const size_t n = std::min(report.size(), buffer.size());
    std::memcpy(buffer.data(), report.data(), n);
    return int(n);
}

void EmulatedHIDDevice::nodeStartReading(Opening &opening) {
    std::lock_guard guard(_lock);
    opening.stopped = false;
}

void EmulatedHIDDevice::nodeStopReading(Opening &opening) {
    std::lock_guard guard(_lock);
    if (opening.reading)
        --_readers;
    opening.reading = false;
    opening.stopped = true;
    _wake.notify_all();
}

void EmulatedHIDDevice::pull() {
    std::lock_guard guard(_lock);
    _pulled = true;
    _wake.notify_all();
}

void EmulatedHIDDevice::sendInputReport(std::vector<uint8_t> bytes) {
    std::lock_guard guard(_lock);
    if (_pulled)
        return;
    _inputs.push_back(std::move(bytes));
    _wake.notify_all();
}

std::vector<std::vector<uint8_t>> EmulatedHIDDevice::writes() const {
    std::lock_guard guard(_lock);
    return _writes;
}

std::vector<std::vector<uint8_t>> EmulatedHIDDevice::takeWrites() {
    std::lock_guard guard(_lock);
    return std::exchange(_writes, {});
}

bool EmulatedHIDDevice::readingReports() const {
    std::lock_guard guard(_lock);
    return _readers > 0;
}

EmulatedHIDBus::EmulatedHIDBus() {
    setHIDBus(this);
}

EmulatedHIDBus::~EmulatedHIDBus() {
    setHIDBus(nullptr);
    std::lock_guard guard(_lock);
    _open.clear();
}

void EmulatedHIDBus::offer(int id, const Subscription &s, const std::shared_ptr<EmulatedHIDDevice> &device) {
    // A device is offered only to subscriptions for its exact vendor and product ID.
    if (s.vendorID != device->vendorID || s.productID != device->productID)
        return;
    // A refused device gets no transport and no `_open` entry, so unplugging it reports no `left`.
    if (device->noPermission) {
        if (s.refused)
            s.refused(device->nodePath);
        return;
    }
    std::shared_ptr<HIDTransport> transport = makeHidrawTransport(std::make_unique<EmulatedHIDNode>(device));
    _open.emplace(device.get(), std::pair(id, transport));
    // Runs with the bus lock held, both from `plug` and from `subscribe`.
    s.arrived(transport);
}

void EmulatedHIDBus::plug(const std::shared_ptr<EmulatedHIDDevice> &device) {
    std::lock_guard guard(_lock);
    _devices.push_back(device);
    for (const auto &[id, s] : _subscriptions)
        offer(id, s, device);
}

void EmulatedHIDBus::unplug(const std::shared_ptr<EmulatedHIDDevice> &device) {
    // Pulled before the bus lock so reads blocked in the transports end with -1 even when the
    // device was never plugged.
    device->pull();
    std::lock_guard guard(_lock);
    const auto found = std::find(_devices.begin(), _devices.end(), device);
    if (found == _devices.end())
        return;
    _devices.erase(found);
    const auto [first, last] = _open.equal_range(device.get());
    // Each transport on the device is reported `left` to the subscription that opened it, if that
    // subscription still exists.
    for (auto it = first; it != last; ++it)
        if (const auto s = _subscriptions.find(it->second.first); s != _subscriptions.end())
            s->second.left(it->second.second);
    _open.erase(first, last);
}

int EmulatedHIDBus::subscribe(uint16_t vendorID, uint16_t productID, Arrived arrived, Left left,
                              Refused refused) {
    std::lock_guard guard(_lock);
    // Ids start at 1 and are never reused.
    const int id = ++_next;
    const Subscription &s = _subscriptions
                                .emplace(id, Subscription{vendorID, productID, std::move(arrived),
                                                          std::move(left), std::move(refused)})
                                .first->second;
    for (const auto &device : _devices)
        offer(id, s, device);
    return id;
}

void EmulatedHIDBus::unsubscribe(int subscription) {
    // Declared before the guard, so the removed transports are released only after the bus lock is
    // let go.
    std::vector<std::shared_ptr<HIDTransport>> closed;
    std::lock_guard guard(_lock);
    _subscriptions.erase(subscription);
    std::erase_if(_open, [&](const auto &entry) {
        if (entry.second.first != subscription)
            return false;
        closed.push_back(entry.second.second);
        return true;
    });
}

void SXWheelEmulator::received(const std::vector<uint8_t> &data) {
    // Any byte above 0x80 is a move; with `silentAfterMove` the first move turns the wheel silent
    // for good, before it is answered.
    if (!data.empty() && data[0] > 0x80 && silentAfterMove)
        _silent = true;
    if (_silent)
        return;
    if (!data.empty() && data[0] > 0x80) {
        // The move's slot is the byte less 0x80, e.g. 0x83 asks for slot 3.
        _target = stopsAt > 0 ? stopsAt : data[0] - 0x80;
        _turning = turnQueries;
        sendInputReport({uint8_t(position), uint8_t(slotCount)});
        position = 0;
        return;
    }
    // With `turnQueries` 2, the first query after a move answers slot 0 and the second answers the
    // target.
    if (_turning > 0 && --_turning == 0)
        position = _target;
    sendInputReport({uint8_t(position), uint8_t(slotCount)});
}

void EFW2Emulator::received(const std::vector<uint8_t> &data) {
    // A move resets the step count, so `jamAfterSteps` limits each move on its own.
    if (data.size() >= 2 && data[0] == 0x80) {
        _target = data[1];
        _steps = 0;
        _moved = true;
        return;
    }
    if (data.empty() || data[0] != 0x37 || (_moved && silentAfterMove))
        return;
    // Each query steps one slot, wrapping: in 5 slots from 4 to 1 the answers are 0, then 1.
    if (_target >= 0 && position != _target && (jamAfterSteps < 0 || _steps < jamAfterSteps) &&
        position != jammedAt) {
        position = (position + 1) % slotCount;
        ++_steps;
    }
    std::vector<uint8_t> report(64, 0);
    report[4] = uint8_t(position);
    report[5] = uint8_t(slotCount);
    sendInputReport(report);
}
