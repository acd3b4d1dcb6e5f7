/*
 * Emulates a USB device under the application's USB transport interface, and a bus that announces
 * plugs and unplugs to subscribers. Every transfer takes the device lock, then checks pull, open
 * state and the injected faults before it touches data. Faults cover silence, interruption,
 * stalled reads, a read cut short, a held pipe and trailing junk bytes. Answers are queued per
 * pipe with a ready time. `bulkRead` blocks on `_changed` until an answer is due, the deadline
 * passes or the state changes, and setters notify it. Subclasses reply from `received`, which
 * `bulkWrite` calls with the lock held.
 */
#include "EmulatedUSB.h"

#include "Common/QKThread.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {
USBResult result(USBStatus status, size_t transferred = 0) {
    // Any status other than Success carries error code -1.
    return USBResult{status, status == USBStatus::Success ? 0 : -1, transferred};
}
} // namespace

// The name is the IDs as four hex digits, e.g. vendor 0x0F18 and product 0x0002 give "Emulated
// 0f18:0002".
EmulatedUSBDevice::EmulatedUSBDevice(uint16_t vendorID, uint16_t productID, int pipeCount,
                                     uint32_t locationID)
    : _identity{vendorID, productID, locationID,
                QStringLiteral("Emulated %1:%2")
                    .arg(vendorID, 4, 16, QLatin1Char('0'))
                    .arg(productID, 4, 16, QLatin1Char('0'))},
      _pipeCount(pipeCount) {}

USBResult EmulatedUSBDevice::open() {
    std::lock_guard guard(_lock);
    noteCaller();
    // Permission is checked before pull, so an unplugged device without permission still reports
    // NoAccess.
    if (noPermission)
        return result(USBStatus::NoAccess);
    if (_pulled || refuseOpen)
        return result(_pulled ? USBStatus::NoDevice : USBStatus::Error);
    _open = true;
    ++_opens;
    // Each open starts again from alternate setting 0.
    _alternateSetting = 0;
    return result(USBStatus::Success);
}

void EmulatedUSBDevice::close() {
    std::lock_guard guard(_lock);
    noteCaller();
    // Closing restarts the calls-since-close count, and answers still queued are dropped with the
    // handle.
    _callsSinceClose = 0;
    _lastClosed = std::chrono::steady_clock::now();
    _open = false;
    _answers.clear();
}

USBResult EmulatedUSBDevice::control(uint8_t, uint8_t, uint16_t, uint16_t, std::span<uint8_t>) {
    // As shown, every control request is answered with a stall.
    return result(USBStatus::Stall);
}

bool EmulatedUSBDevice::cutByInterrupt() {
    if (!_interrupted)
        return false;
    ++_interruptedTransfers;
    return true;
}

// Lock held on entry and return. True means the transfer fails as a timeout: it was interrupted,
// or it is still silent and not pulled. A pull or the end of silence returns false, so the caller
// reports NoDevice or goes on.
bool EmulatedUSBDevice::waitSilent(std::unique_lock<std::mutex> &lock, unsigned timeoutMs) {
    if (cutByInterrupt())
        return true;
    if (!_silent)
        return false;
    ++_silentTransfers;
    noteSilentWait(timeoutMs);
    _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return _pulled || !_silent || _interrupted; });
    return cutByInterrupt() || (_silent && !_pulled);
}

void EmulatedUSBDevice::setInterrupted(bool interrupted) {
    {
        std::lock_guard guard(_lock);
        _interrupted = interrupted;
    }
    _changed.notify_all();
}

int EmulatedUSBDevice::interruptedTransfers() const {
    std::lock_guard guard(_lock);
    return _interruptedTransfers;
}

void EmulatedUSBDevice::setSilent(bool silent) {
    {
        std::lock_guard guard(_lock);
        _silent = silent;
    }
    _changed.notify_all();
}

void EmulatedUSBDevice::holdAnswers(int pipe) {
    std::lock_guard guard(_lock);
    _heldPipe = pipe;
}

void EmulatedUSBDevice::releaseAnswers() {
    {
        std::lock_guard guard(_lock);
        _heldPipe = 0;
    }
    _changed.notify_all();
}

std::vector<std::thread::id> EmulatedUSBDevice::callerThreads() const {
    std::lock_guard guard(_lock);
    return _callers;
}

std::optional<std::chrono::steady_clock::time_point> EmulatedUSBDevice::lastClosed() const {
    std::lock_guard guard(_lock);
    return _lastClosed;
}

void EmulatedUSBDevice::noteSilentWait(unsigned timeoutMs) {
    // Wall milliseconds become device seconds by dividing by the kit's limit factor, floored at
    // 1e-9. For example, 5000 ms with factor 0.01 gives 500 device seconds.
    _silentDeviceSeconds += timeoutMs / 1000.0 / std::max(QKTime::limitFactor(), 1e-9);
}

int EmulatedUSBDevice::callsSinceLastClose() const {
    std::lock_guard guard(_lock);
    return _callsSinceClose;
}

double EmulatedUSBDevice::silentDeviceSeconds() const {
    std::lock_guard guard(_lock);
    return _silentDeviceSeconds;
}

int EmulatedUSBDevice::silentTransfers() const {
    std::lock_guard guard(_lock);
    return _silentTransfers;
}

USBResult EmulatedUSBDevice::controlTransfer(uint8_t requestType, uint8_t request, uint16_t value,
                                             uint16_t index, std::span<uint8_t> data, unsigned timeoutMs) {
    std::unique_lock guard(_lock);
    noteCaller();
    // Silence is waited out only on a plugged, open device; otherwise the transfer fails at once
    // with NoDevice.
    if (!_pulled && _open && waitSilent(guard, timeoutMs))
        return result(USBStatus::Timeout);
    if (_pulled || !_open)
        return result(USBStatus::NoDevice);
    _transfers.push_back(Transfer{true, 0, requestType, request, value, index, {data.begin(), data.end()}});
    return control(requestType, request, value, index, data);
}

USBResult EmulatedUSBDevice::bulkWrite(int pipe, std::span<const uint8_t> data, unsigned timeoutMs) {
    std::unique_lock guard(_lock);
    noteCaller();
    if (!_pulled && _open && waitSilent(guard, timeoutMs))
        return result(USBStatus::Timeout);
    if (_pulled || !_open)
        return result(USBStatus::NoDevice);
    // Pipes are numbered from 1 to the pipe count; the transfer is checked before it is recorded.
    if (pipe < 1 || pipe > _pipeCount)
        return result(USBStatus::Error);
    std::vector<uint8_t> bytes(data.begin(), data.end());
    _transfers.push_back(Transfer{false, pipe, 0, 0, 0, 0, bytes});
    // Called with `_lock` held, which is why `answer` takes no lock of its own.
    received(pipe, bytes);
    // Wakes readers waiting for the answer the write may just have queued.
    _changed.notify_all();
    return result(USBStatus::Success, data.size());
}

USBResult EmulatedUSBDevice::bulkRead(int pipe, std::span<uint8_t> data, unsigned timeoutMs) {
    std::unique_lock lock(_lock);
    noteCaller();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool waitNoted = false;
    for (;;) {
        // Checked in this order on every wake: pulled or closed, interrupt, a stall left to give,
        // silence, then the queued answers.
        if (_pulled || !_open)
            return result(USBStatus::NoDevice);
        if (cutByInterrupt())
            return result(USBStatus::Timeout);
        if (stallReads > 0) {
            --stallReads;
            return result(USBStatus::Stall);
        }
        const auto now = std::chrono::steady_clock::now();
        if (_silent) {
            if (now >= deadline)
                return result(USBStatus::Timeout);
            ++_silentTransfers;
            // The device time of a silent wait is noted once per call, however often the wait
            // wakes.
            if (!std::exchange(waitNoted, true))
                noteSilentWait(timeoutMs);
            _changed.wait_until(lock, deadline);
            continue;
        }
        // A held pipe's answers stay queued but invisible, until `releaseAnswers` notifies the
        // waiting readers.
        const auto found = pipe == _heldPipe ? _answers.end()
                                             : std::find_if(_answers.begin(), _answers.end(),
                                                            [&](const Answer &a) { return a.pipe == pipe; });
        if (found != _answers.end() && found->ready <= now) {
            // A cut read is one-shot: it hands over at most `cut` bytes and reports Error with
            // them.
            const int cut = cutRead.exchange(-1);
            // Answers can be read in pieces, e.g. a 10-byte answer through a 4-byte buffer gives
            // 4, 4 and 2, and is erased after the last piece.
            size_t n = std::min(data.size(), found->bytes.size() - found->taken);
            if (cut >= 0)
                n = std::min(n, size_t(cut));
            std::memcpy(data.data(), found->bytes.data() + found->taken, n);
            found->taken += n;
            if (found->taken == found->bytes.size())
                _answers.erase(found);
            return result(cut >= 0 ? USBStatus::Error : USBStatus::Success, n);
        }
        if (now >= deadline)
            return result(USBStatus::Timeout);
        // Sleeps until the pipe's first answer is due or the deadline, whichever comes first.
        const auto wake = found != _answers.end() ? std::min(found->ready, deadline) : deadline;
        _changed.wait_until(lock, wake);
    }
}

USBResult EmulatedUSBDevice::setAlternateSetting(int setting) {
    std::lock_guard guard(_lock);
    noteCaller();
    if (_pulled || !_open)
        return result(USBStatus::NoDevice);
    _alternateSetting = setting;
    return result(USBStatus::Success);
}

USBResult EmulatedUSBDevice::clearHalt(int pipe) {
    std::lock_guard guard(_lock);
    noteCaller();
    if (_pulled || !_open)
        return result(USBStatus::NoDevice);
    ++_clearedHalts;
    _clearedPipes.push_back(pipe);
    // What the pipe held is gone with the stall, unless this device keeps it.
    if (!clearKeepsData)
        std::erase_if(_answers, [pipe](const Answer &a) { return a.pipe == pipe; });
    return result(USBStatus::Success);
}

std::vector<USBPipeInfo> EmulatedUSBDevice::pipes() {
    std::lock_guard guard(_lock);
    std::vector<USBPipeInfo> pipes;
    for (int i = 1; _open && i <= _pipeCount; ++i)
        pipes.push_back(USBPipeInfo{uint8_t(inPipe(i) ? 0x80 | i : i), 2, 512, 0});
    return pipes;
}

void EmulatedUSBDevice::pull() {
    std::lock_guard guard(_lock);
    _pulled = true;
    _changed.notify_all();
}

bool EmulatedUSBDevice::isOpen() const {
    std::lock_guard guard(_lock);
    return _open;
}

int EmulatedUSBDevice::opens() const {
    std::lock_guard guard(_lock);
    return _opens;
}

int EmulatedUSBDevice::clearedHalts() const {
    std::lock_guard guard(_lock);
    return _clearedHalts;
}

std::vector<int> EmulatedUSBDevice::clearedPipes() const {
    std::lock_guard guard(_lock);
    return _clearedPipes;
}

int EmulatedUSBDevice::alternateSetting() const {
    std::lock_guard guard(_lock);
    return _alternateSetting;
}

std::vector<EmulatedUSBDevice::Transfer> EmulatedUSBDevice::transfers() const {
    std::lock_guard guard(_lock);
    return _transfers;
}

std::vector<EmulatedUSBDevice::Transfer> EmulatedUSBDevice::takeTransfers() {
    std::lock_guard guard(_lock);
    return std::exchange(_transfers, {});
}

void EmulatedUSBDevice::answer(int pipe, std::vector<uint8_t> bytes, double delaySeconds) {
    // Junk goes onto every pipe's answers when `junkPipe` is 0, otherwise onto that pipe only; the
    // next-answer count is used up here.
    if (junkPipe == 0 || junkPipe == pipe) {
        for (int junk = junkAfterNextAnswer.exchange(0); junk > 0; --junk)
            bytes.push_back(uint8_t(0xA5 ^ junk));
        for (int junk = junkAfterEveryAnswer; junk > 0; --junk)
            bytes.push_back(uint8_t(0x5A ^ junk));
    }
    _answers.push_back(Answer{pipe, std::move(bytes), 0,
                              std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      QKTime::scaled(std::max(delaySeconds, 0.0)))});
    _changed.notify_all();
}

void EmulatedUSBDevice::clearAnswers() {
    _answers.clear();
}

EmulatedUSBBus::EmulatedUSBBus() {
    setUSBBus(this);
}

EmulatedUSBBus::~EmulatedUSBBus() {
    setUSBBus(nullptr);
}

void EmulatedUSBBus::plug(const std::shared_ptr<EmulatedUSBDevice> &device) {
    std::lock_guard guard(_lock);
    _devices.push_back(device);
    // `arrived` runs with the bus lock held.
    for (const auto &[id, subscription] : _subscriptions)
        subscription.arrived(device, device->identity());
}

void EmulatedUSBBus::unplug(const std::shared_ptr<EmulatedUSBDevice> &device) {
    // Pulled before the bus lock, so blocked transfers end even if the device is not on the bus.
    device->pull();
    std::lock_guard guard(_lock);
    const auto found = std::find(_devices.begin(), _devices.end(), device);
    if (found == _devices.end())
        return;
    _devices.erase(found);
    for (const auto &[id, subscription] : _subscriptions)
        subscription.left(device);
}

int EmulatedUSBBus::subscribe(Arrived arrived, Left left) {
    std::lock_guard guard(_lock);
    // Devices already plugged are announced before the subscription is stored, under the same
    // lock, so none is announced twice.
    for (const auto &device : _devices)
        arrived(device, device->identity());
    _subscriptions.emplace(++_next, Subscription{std::move(arrived), std::move(left)});
    return _next;
}

void EmulatedUSBBus::unsubscribe(int subscription) {
    std::lock_guard guard(_lock);
    _subscriptions.erase(subscription);
}
