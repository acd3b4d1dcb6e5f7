/*
 * Stands in for the HID layer under the ZWO filter wheel kit. The bus installs itself as the kit's
 * backend, lists plugged wheels by path, opens them as handles and routes feature reports to the
 * wheel behind each one, logging every call with its time and every exchange with its thread. A
 * wheel keeps its state under one mutex. A move starts on a goto report and ends lazily, when a
 * later report, status or position read finds the tick past its end. Setters inject errors,
 * silence, failures, short status, and stuck or misplaced stops.
 */
#include "EFWWheelEmulator.h"

#include "ZWOEFWKit.h"
#include "ZwoTime.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

namespace {

// A process-wide counter gives each unnamed wheel a distinct path: efw-emulated-0, efw-emulated-1
// and so on.
std::string nextPath() {
    static std::atomic<int> next{0};
    return "efw-emulated-" + std::to_string(next++);
}

// The shared pointer keeps the wheel alive while a handle is open, even after unplugging.
class Handle : public zwo::EfwHidDevice {
public:
    explicit Handle(std::shared_ptr<EmulatedEFWWheel> wheel) : wheel(std::move(wheel)) {}
    const std::shared_ptr<EmulatedEFWWheel> wheel;
    std::atomic<int> inUse{0}; // exchanges under way on this handle
};

constexpr uint8_t kIdle = 1, kBusy = 2, kError = 6;

} // namespace

// An empty path takes a generated one; position and target both start at the given slot, so the
// wheel begins idle there.
EmulatedEFWWheel::EmulatedEFWWheel(int slotCount, int slot, std::string path)
    : path(path.empty() ? nextPath() : std::move(path)), slotCount(slotCount), _position(slot),
      _target(slot) {}

void EmulatedEFWWheel::setStepMs(double ms) {
    std::lock_guard guard(_lock);
    _stepMs = ms;
}

void EmulatedEFWWheel::enterErrorState(bool sticky) {
    std::lock_guard guard(_lock);
    _error = true;
    _stickyError = sticky;
}

void EmulatedEFWWheel::setPositionBytes(std::optional<std::array<uint8_t, 3>> bytes) {
    std::lock_guard guard(_lock);
    _positionBytes = bytes;
}

void EmulatedEFWWheel::setStuck(bool stuck) {
    std::lock_guard guard(_lock);
    _stuck = stuck;
}

void EmulatedEFWWheel::setStopsAt(int slot) {
    std::lock_guard guard(_lock);
    _stopsAt = slot;
}

void EmulatedEFWWheel::setOpenFails(bool fails) {
    std::lock_guard guard(_lock);
    _openFails = fails;
}

void EmulatedEFWWheel::setFailure(int result) {
    std::lock_guard guard(_lock);
    _failure = result;
}

void EmulatedEFWWheel::setShortStatus(int bytes) {
    std::lock_guard guard(_lock);
    _shortStatus = bytes;
}

void EmulatedEFWWheel::unplug() {
    {
        std::lock_guard guard(_lock);
        _plugged = false;
    }
    // Wakes exchanges held by silence, so they fail at once instead of waiting out the timeout.
    _changed.notify_all();
}

void EmulatedEFWWheel::setSilent(bool silent) {
    {
        std::lock_guard guard(_lock);
        _silent = silent;
    }
    _changed.notify_all();
}

int EmulatedEFWWheel::silentExchanges() const {
    std::lock_guard guard(_lock);
    return _silentExchanges;
}

int EmulatedEFWWheel::waitingExchanges() const {
    std::lock_guard guard(_lock);
    return _waitingExchanges;
}

// Returns false at once when the wheel is not silent, so the exchange goes on. Otherwise it counts
// the exchange and waits up to kSilentTimeoutMs for silence to lift or the wheel to go, then logs
// the wait with its thread and times. It returns true, failing the exchange, when the wait brought
// no answer or the wheel was unplugged.
bool EmulatedEFWWheel::waitSilent(std::unique_lock<std::mutex> &lock) {
    if (!_silent)
        return false;
    ++_silentExchanges;
    ++_waitingExchanges;
    const auto came = std::chrono::steady_clock::now();
    const bool answered =
        zwo::waitForAtLimit(_changed, lock, kSilentTimeoutMs, [this] { return !_silent || !_plugged; });
    _silentWaits.push_back({std::this_thread::get_id(), came, std::chrono::steady_clock::now()});
    --_waitingExchanges;
    return !answered || !_plugged;
}

std::vector<EmulatedEFWWheel::SilentWait> EmulatedEFWWheel::silentWaits() const {
    std::lock_guard guard(_lock);
    return _silentWaits;
}

std::vector<EmulatedEFWWheel::Report> EmulatedEFWWheel::reports() const {
    std::lock_guard guard(_lock);
    return _reports;
}

std::vector<EmulatedEFWWheel::Report> EmulatedEFWWheel::takeReports() {
    std::lock_guard guard(_lock);
    return std::exchange(_reports, {});
}

int EmulatedEFWWheel::malformedReports() const {
    std::lock_guard guard(_lock);
    return _malformed;
}

int EmulatedEFWWheel::position() const {
    std::lock_guard guard(_lock);
    // Settles first, so a move whose time has passed reads as arrived; the const_cast lets this
    // const reader finish the move.
    const_cast<EmulatedEFWWheel *>(this)->settle();
    return _position;
}

bool EmulatedEFWWheel::isOpen() const {
    std::lock_guard guard(_lock);
    return _opened > 0;
}

bool EmulatedEFWWheel::isPlugged() const {
    std::lock_guard guard(_lock);
    return _plugged;
}

void EmulatedEFWWheel::settle() {
    // A stuck wheel stays moving for good, since only this step ends a move.
    if (_moving && !_stuck && zwo::tickMs() >= _moveEnds) {
        _moving = false;
        _position = _target;
    }
}

int EmulatedEFWWheel::received(const unsigned char *data, size_t length) {
    std::unique_lock guard(_lock);
    if (waitSilent(guard) || !_plugged)
        return -1;
    if (_failure)
        return _failure;
    _reports.emplace_back(data, data + length);
    // A command must be 16 bytes starting 3, 0x7E, 0x5A; anything else is counted as malformed yet
    // still reported as fully written.
    if (length != 16 || data[0] != 3 || data[1] != 0x7E || data[2] != 0x5A) {
        ++_malformed;
        return int(length);
    }
    settle();
    if (data[3] != 1)
        return int(length); // a status request: the next status report answers it
    // 0x0F clears the error unless it was made sticky. A goto (2 or 3) is taken only when the
    // wheel is idle, free of error and given a slot from 1 to slotCount; any other is dropped
    // while the write still succeeds.
    if (data[4] == 0x0F) {
        if (!_stickyError)
            _error = false;
    } else if ((data[4] == 2 || data[4] == 3) && !_error && !_moving && data[5] >= 1 &&
               data[5] <= slotCount) {
        // setStopsAt makes every move end at its slot instead of the requested one.
        _target = _stopsAt > 0 ? _stopsAt : data[5];
        _moving = true;
        // Each slot crossed costs stepMs, with at least one step: with stepMs 100, a move from 2
        // to 5 ends after 300 ms, and a goto to the current slot ends after 100 ms.
        _moveEnds = zwo::tickMs() + uint64_t(_stepMs * std::max(std::abs(_target - _position), 1));
    }
    return int(length);
}

int EmulatedEFWWheel::status(unsigned char *data, size_t length) {
    std::unique_lock guard(_lock);
    if (waitSilent(guard) || !_plugged)
        return -1;
    if (_failure)
        return _failure;
    settle();
    // Seventeen bytes: report ID 1 first, status in byte 4, target in byte 6, position in bytes 7
    // and 8, slot count in byte 9.
    std::array<uint8_t, 17> report{};
    report[0] = 1;
    report[4] = _error ? kError : _moving ? kBusy : kIdle;
    report[6] = uint8_t(_target);
    report[7] = uint8_t(_position);
    report[8] = uint8_t(_position);
    // Injected position bytes replace bytes 6 to 8 only while the wheel is still.
    if (!_moving && _positionBytes)
        std::copy(_positionBytes->begin(), _positionBytes->end(), report.begin() + 6);
    report[9] = uint8_t(slotCount);
    // The copy is cut to the caller's buffer and then to the short-status limit: with 5, the host
    // gets only bytes 0 to 4 and 5 is returned.
    size_t n = std::min(length, report.size());
    if (_shortStatus > 0)
        n = std::min(n, size_t(_shortStatus));
    std::copy(report.begin(), report.begin() + long(n), data);
    return int(n);
}

bool EmulatedEFWWheel::open() {
    std::lock_guard guard(_lock);
    if (!_plugged || _openFails)
        return false;
    // Opens nest: isOpen stays true until as many closes have come.
    ++_opened;
    return true;
}

void EmulatedEFWWheel::close() {
    std::lock_guard guard(_lock);
    --_opened;
    _lastClosed = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> EmulatedEFWWheel::lastClosed() const {
    std::lock_guard guard(_lock);
    return _lastClosed;
}

EmulatedEFWBus::EmulatedEFWBus() {
    zwo::setEfwHidBackend(this);
}

EmulatedEFWBus::~EmulatedEFWBus() {
    // Wheels a test left open are closed while this bus still answers.
    for (int id = 0; id < 128; ++id)
        EFWClose(id);
    zwo::setEfwHidBackend(nullptr);
}

void EmulatedEFWBus::plug(const std::shared_ptr<EmulatedEFWWheel> &wheel) {
    std::lock_guard guard(_lock);
    _wheels.push_back(wheel);
}

void EmulatedEFWBus::unplug(const std::shared_ptr<EmulatedEFWWheel> &wheel) {
    // The wheel is marked unplugged first, which wakes silent waits, and is then dropped so
    // enumerate no longer offers it.
    wheel->unplug();
    std::lock_guard guard(_lock);
    std::erase(_wheels, wheel);
}

std::vector<std::string> EmulatedEFWBus::calls() const {
    std::lock_guard guard(_lock);
    return _calls;
}

std::vector<std::string> EmulatedEFWBus::takeCalls() {
    std::lock_guard guard(_lock);
    // Times are cleared with the calls, so both lists stay index-aligned for lastTimeOf.
    _callTimes.clear();
    return std::exchange(_calls, {});
}

int EmulatedEFWBus::count(const std::string &call) const {
    std::lock_guard guard(_lock);
    return int(std::count(_calls.begin(), _calls.end(), call));
}

void EmulatedEFWBus::record(std::string call) {
    std::lock_guard guard(_lock);
    _calls.push_back(std::move(call));
    _callTimes.push_back(std::chrono::steady_clock::now());
}

std::optional<std::chrono::steady_clock::time_point>
EmulatedEFWBus::lastTimeOf(const std::string &call) const {
    std::lock_guard guard(_lock);
    for (size_t i = _calls.size(); i-- > 0;)
        if (_calls[i] == call)
            return _callTimes[i];
    return std::nullopt;
}

int EmulatedEFWBus::init() {
    record("hid_init");
    return 0;
}

int EmulatedEFWBus::exit() {
    record("hid_exit");
    return 0;
}

std::vector<std::string> EmulatedEFWBus::enumerate(unsigned short vendorID, unsigned short productID) {
    // record takes _lock itself, so it runs before this function's guard.
    record("hid_enumerate");
    std::vector<std::string> paths;
    std::lock_guard guard(_lock);
    if (vendorID == EFW_VENDOR_ID && productID == EFW_PRODUCT_ID)
        for (const auto &wheel : _wheels)
            paths.push_back(wheel->path);
    return paths;
}

zwo::EfwHidDevice *EmulatedEFWBus::openPath(const char *path) {
    record(std::string("hid_open_path ") + path);
    std::shared_ptr<EmulatedEFWWheel> found;
    {
        std::lock_guard guard(_lock);
        for (const auto &wheel : _wheels)
            if (wheel->path == path)
                found = wheel;
    }
    // The wheel is opened after the bus lock is released. A failed open returns nullptr; otherwise
    // the caller owns a new Handle until close deletes it.
    return found && found->open() ? new Handle(found) : nullptr;
}

void EmulatedEFWBus::exchangeOn(std::thread::id thread) {
    std::lock_guard guard(_lock);
    _exchangeThreads.push_back(thread);
}

int EmulatedEFWBus::exchangesOn(std::thread::id thread) const {
    std::lock_guard guard(_lock);
    return int(std::count(_exchangeThreads.begin(), _exchangeThreads.end(), thread));
}

std::vector<std::thread::id> EmulatedEFWBus::exchangeThreads() const {
    std::lock_guard guard(_lock);
    return _exchangeThreads;
}

int EmulatedEFWBus::closesInUse() const {
    return _closesInUse;
}

int EmulatedEFWBus::sendFeatureReport(zwo::EfwHidDevice *device, const unsigned char *data, size_t length) {
    exchangeOn(std::this_thread::get_id());
    auto *handle = static_cast<Handle *>(device);
    // inUse brackets the exchange, so a close arriving meanwhile is counted by closesInUse.
    ++handle->inUse;
    const int result = handle->wheel->received(data, length);
    --handle->inUse;
    return result;
}

int EmulatedEFWBus::getFeatureReport(zwo::EfwHidDevice *device, unsigned char *data, size_t length) {
    exchangeOn(std::this_thread::get_id());
    // An empty buffer or another report ID fails with -2 without reaching the wheel or its in-use
    // count.
    if (length == 0 || data[0] != 1)
        return -2; // the kit always asks for report ID 1
    auto *handle = static_cast<Handle *>(device);
    ++handle->inUse;
    const int result = handle->wheel->status(data, length);
    --handle->inUse;
    return result;
}

void EmulatedEFWBus::close(zwo::EfwHidDevice *device) {
    record("hid_close");
    auto *handle = static_cast<Handle *>(device);
    // hidapi frees the device here: an exchange still under way on it would use freed memory.
    if (handle->inUse > 0)
        ++_closesInUse;
    handle->wheel->close();
    delete handle;
}
