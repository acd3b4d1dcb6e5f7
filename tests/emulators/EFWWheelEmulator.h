#pragma once
// ZWO EFW filter wheels at the EFW kit's HID seam. A test creates the bus (it puts itself in place of
// hidapi for the kit until it goes), plugs wheels, and reads back every command report the kit sent
// and the hidapi calls it made.
//
// A wheel of n slots answers status reports (17 bytes, report ID 1): byte 4 the state (1 idle, 6 error,
// 2 busy), bytes 6, 7 and 8 the slot counted from 1 (the target, then where the wheel stands), byte 9
// the slot count. A move (action 2 or 3 with the target counted from 1) turns the wheel for a fixed
// time per slot step, in the kit's device time; the wheel is busy meanwhile, then idle with bytes 6, 7
// and 8 at the target. The 0x0F action leaves the error state. Every command report must be 16 bytes
// beginning 3, 0x7E, 0x5A; any other counts as malformed.
//
// Faults: the error state (optionally one the 0x0F action does not clear), position bytes that
// disagree, a move that never ends, a path that cannot be opened, the seam's failures (-1 once
// unplugged, or any result chosen for every exchange), status reports cut short, and a wheel that
// stops answering (each exchange waits out the HID layer's time-out, then fails).
//
// Threads: any; each wheel and the bus guard their own state.

#include "EfwHid.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class EmulatedEFWWheel {
public:
    using Report = std::vector<uint8_t>;

    // `slot` counted from 1. The path is "efw-emulated-<n>" unless given.
    explicit EmulatedEFWWheel(int slotCount = 5, int slot = 1, std::string path = {});

    const std::string path;
    const int slotCount;

    // Device milliseconds per slot step of a move (400 by default).
    void setStepMs(double ms);
    // The error state; `sticky`: the 0x0F action does not leave it.
    void enterErrorState(bool sticky = false);
    // Bytes 6, 7 and 8 of an idle wheel's reports, in place of its own; none gives them back.
    void setPositionBytes(std::optional<std::array<uint8_t, 3>> bytes);
    // Moves never end (the wheel stays busy).
    void setStuck(bool stuck);
    // Above 0: every later move comes to rest at this slot (from 1), whichever was asked for.
    void setStopsAt(int slot);
    // hid_open_path fails for this wheel.
    void setOpenFails(bool fails);
    // Every exchange answers `result` (a negative seam result; 0 = normal again).
    void setFailure(int result);
    // Status reports carry only their first `bytes` bytes (0 = whole).
    void setShortStatus(int bytes);
    // Milliseconds an exchange with a silent wheel waits before it fails: the time-out of a feature
    // report in the HID layer, a give-up bound, so at the kit's give-up scale (zwo::limitFactor).
    static constexpr double kSilentTimeoutMs = 5000;
    // While silent, every exchange waits out kSilentTimeoutMs and fails with -1; ending the
    // silence or an unplug ends the waits at once.
    void setSilent(bool silent);
    // Exchanges that have met the silence so far, and those waiting now.
    int silentExchanges() const;
    int waitingExchanges() const;
    // Each exchange that met the silence: its thread, when it came and when its wait ended.
    struct SilentWait {
        std::thread::id thread;
        std::chrono::steady_clock::time_point came, ended;
    };
    std::vector<SilentWait> silentWaits() const;
    // Every later exchange answers -1, as hidapi does for an unplugged device. The bus no longer lists
    // the wheel (EmulatedEFWBus::unplug).
    void unplug();

    // Command reports received, in order.
    std::vector<Report> reports() const;
    std::vector<Report> takeReports();
    // Command reports that were not 16 bytes beginning 3, 0x7E, 0x5A.
    int malformedReports() const;
    // Slot counted from 1 where the wheel stands (its target once a move ended).
    int position() const;
    bool isOpen() const;
    bool isPlugged() const;
    // The moment of the last close of a handle of this wheel, if any.
    std::optional<std::chrono::steady_clock::time_point> lastClosed() const;

    // The seam's side, called by the bus.
    int received(const unsigned char *data, size_t length);
    int status(unsigned char *data, size_t length);
    bool open();
    void close();

private:
    void settle(); // under _lock: ends a move whose time has come

    // Waits out a silence (lock held on entry and return); true when the exchange is to fail.
    bool waitSilent(std::unique_lock<std::mutex> &lock);

    mutable std::mutex _lock;
    std::condition_variable _changed; // a silence ended or the wheel was unplugged
    bool _silent = false;
    int _silentExchanges = 0, _waitingExchanges = 0;
    double _stepMs = 400;
    int _position;
    int _target;
    int _stopsAt = 0;
    uint64_t _moveEnds = 0; // device tick at which the move in progress ends
    bool _moving = false;
    bool _error = false, _stickyError = false, _stuck = false, _openFails = false, _plugged = true;
    int _failure = 0, _shortStatus = 0, _opened = 0;
    std::optional<std::chrono::steady_clock::time_point> _lastClosed;
    std::vector<SilentWait> _silentWaits;
    std::optional<std::array<uint8_t, 3>> _positionBytes;
    std::vector<Report> _reports;
    int _malformed = 0;
};

class EmulatedEFWBus : public zwo::EfwHidBackend {
public:
    EmulatedEFWBus();
    ~EmulatedEFWBus() override;
    EmulatedEFWBus(const EmulatedEFWBus &) = delete;
    EmulatedEFWBus &operator=(const EmulatedEFWBus &) = delete;

    void plug(const std::shared_ptr<EmulatedEFWWheel> &wheel);
    // Takes the wheel off the bus; its open handles answer -1 from now on.
    void unplug(const std::shared_ptr<EmulatedEFWWheel> &wheel);

    // The hidapi calls made other than report exchanges, in order: "hid_init", "hid_exit",
    // "hid_enumerate", "hid_open_path <path>", "hid_close".
    std::vector<std::string> calls() const;
    std::vector<std::string> takeCalls();
    int count(const std::string &call) const;
    // When `call` was last made, if it was.
    std::optional<std::chrono::steady_clock::time_point> lastTimeOf(const std::string &call) const;
    // Feature-report exchanges `thread` has made.
    int exchangesOn(std::thread::id thread) const;
    // The thread of every feature-report exchange so far, in order.
    std::vector<std::thread::id> exchangeThreads() const;
    // hid_close calls made while an exchange was still under way on the device closed (hidapi
    // frees the device in hid_close).
    int closesInUse() const;

    int init() override;
    int exit() override;
    std::vector<std::string> enumerate(unsigned short vendorID, unsigned short productID) override;
    zwo::EfwHidDevice *openPath(const char *path) override;
    int sendFeatureReport(zwo::EfwHidDevice *device, const unsigned char *data, size_t length) override;
    int getFeatureReport(zwo::EfwHidDevice *device, unsigned char *data, size_t length) override;
    void close(zwo::EfwHidDevice *device) override;

private:
    void record(std::string call);
    void exchangeOn(std::thread::id thread);

    mutable std::mutex _lock;
    std::vector<std::shared_ptr<EmulatedEFWWheel>> _wheels;
    std::vector<std::string> _calls;
    std::vector<std::chrono::steady_clock::time_point> _callTimes;
    std::vector<std::thread::id> _exchangeThreads;
    std::atomic<int> _closesInUse{0};
};
