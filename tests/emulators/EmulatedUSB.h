#pragma once
// The emulated USB bus and the base of every emulated USB device. A test creates the bus (which
// puts itself in place of libusb for the device layer until it goes), plugs and unplugs devices,
// and reads back every transfer the host made.
//
// A device answers the host's writes on its read pipes: a subclass's `received` runs for every
// bulk write (with the device lock held) and queues answers with `answer`, optionally after a
// delay of device time (a camera timing its own exposure). A host read waits for an answer, for
// its time-out, or for the unplug, which ends every wait at once with NoDevice. An interrupt
// (setInterrupted) ends every wait at once with Timeout, as the platform's cancel does.
//
// Threads: transfers come from any host thread; plug, unplug and the inspection calls from the
// test's thread. The bus reports arrivals and removals on the caller's thread.

#include "usb/USBTransport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QString>

class EmulatedUSBDevice : public USBTransport {
public:
    // One transfer the host made.
    struct Transfer {
        bool control = false; // false: a bulk write
        int pipe = 0;
        uint8_t requestType = 0, request = 0;
        uint16_t value = 0, index = 0;
        std::vector<uint8_t> data;
    };

    EmulatedUSBDevice(uint16_t vendorID, uint16_t productID, int pipeCount, uint32_t locationID = 0x01100000);

    USBDeviceIdentity identity() const { return _identity; }

    USBResult open() override;
    void close() override;
    USBResult controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                              std::span<uint8_t> data, unsigned timeoutMs) override;
    USBResult bulkWrite(int pipe, std::span<const uint8_t> data, unsigned timeoutMs) override;
    USBResult bulkRead(int pipe, std::span<uint8_t> data, unsigned timeoutMs) override;
    USBResult setAlternateSetting(int setting) override;
    USBResult clearHalt(int pipe) override;
    std::vector<USBPipeInfo> pipes() override;
    QString node() const override { return nodePath; }
    // While interrupted every transfer, waiting or new, fails at once with Timeout and reaches
    // nothing of the device (a control transfer cut while silent never arrived).
    void setInterrupted(bool interrupted) override;

    // The unplug as the device sees it: every wait ends, every later transfer fails.
    void pull();
    // A hung device: while silent, every transfer (control, bulk write or read) waits out its
    // time-out and fails with Timeout, and no answer is delivered; the unplug still ends it.
    void setSilent(bool silent);
    // Transfers that have waited in silence so far.
    int silentTransfers() const;
    // Holds what the device sends on `pipe` (a camera whose frame is not ready until the test says
    // so): a read of the pipe finds nothing ready and waits, for the release or its own time-out,
    // and the answers stay queued; releaseAnswers lets them and every later one go.
    void holdAnswers(int pipe);
    void releaseAnswers();
    // The time the host has asked to wait in silence so far: the sum of the time-outs of the
    // transfers that found the device silent, each in seconds of a give-up bound under the limit
    // factor (QKTime::limitFactor) of its start. A figure of the host's waits that no scheduling delay of a
    // loaded machine changes.
    double silentDeviceSeconds() const;
    // Transfers an interrupt has ended or refused so far.
    int interruptedTransfers() const;
    // The thread of every call the host made on the device (open, close, each transfer, even one
    // that waited in silence or was refused), in order.
    std::vector<std::thread::id> callerThreads() const;
    // When the host last closed the device; none before its first close.
    std::optional<std::chrono::steady_clock::time_point> lastClosed() const;
    // The calls the host made on the device after its last close (open and transfers).
    int callsSinceLastClose() const;
    bool isOpen() const;
    int opens() const;
    int clearedHalts() const;
    // The pipes whose halt the host cleared, in order.
    std::vector<int> clearedPipes() const;
    int alternateSetting() const;
    // The transfers made so far, and clearing them.
    std::vector<Transfer> transfers() const;
    std::vector<Transfer> takeTransfers();

    // Faults: the open fails; the user may not open the node; the next `n` reads stall; the next
    // read gets only its first `n` bytes and fails, the rest staying queued for later reads.
    std::atomic<bool> refuseOpen{false};
    std::atomic<bool> noPermission{false};
    std::atomic<int> stallReads{0};
    std::atomic<int> cutRead{-1};
    // A clear of a pipe's halt leaves what the device holds for the pipe (else it is dropped).
    std::atomic<bool> clearKeepsData{false};
    // The next answer the device queues on pipe `junkPipe` (a reply, a frame; 0: on any pipe) is
    // followed by `junkAfterNextAnswer` stray bytes, which the host never asked for.
    std::atomic<int> junkAfterNextAnswer{0};
    // Every answer on `junkPipe` is followed by this many stray bytes.
    std::atomic<int> junkAfterEveryAnswer{0};
    std::atomic<int> junkPipe{0};
    QString nodePath = QStringLiteral("/dev/bus/usb/001/007");

protected:
    // A bulk write arrived; called with _lock held.
    virtual void received(int pipe, const std::vector<uint8_t> &data) = 0;
    // A control transfer arrived; called with _lock held. Stalls unless a family answers it.
    virtual USBResult control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                              std::span<uint8_t> data);
    // Queues bytes for the host to read on `pipe`, ready `delaySeconds` of device time from now.
    // Call with _lock held.
    void answer(int pipe, std::vector<uint8_t> bytes, double delaySeconds = 0);
    // Whether pipe n (from 1) sends to the host; the odd ones unless a device says otherwise.
    virtual bool inPipe(int pipe) const { return pipe % 2; }
    // Drops every queued answer. Call with _lock held.
    void clearAnswers();
    // Goes silent (setSilent) from a family's own handler. Call with _lock held.
    void goSilentLocked() { _silent = true; }

    mutable std::mutex _lock;

private:
    struct Answer {
        int pipe;
        std::vector<uint8_t> bytes;
        size_t taken = 0;
        std::chrono::steady_clock::time_point ready;
    };

    // Waits out `timeoutMs` while the device is silent; true when the transfer is to fail with
    // Timeout (still silent at its end, or interrupted before or during the wait).
    bool waitSilent(std::unique_lock<std::mutex> &lock, unsigned timeoutMs);
    // Adds a silent transfer's time-out to silentDeviceSeconds. Call with _lock held.
    void noteSilentWait(unsigned timeoutMs);
    // Counts a transfer the interrupt ends when it is interrupted. Call with _lock held.
    bool cutByInterrupt();

    const USBDeviceIdentity _identity;
    const int _pipeCount;
    std::condition_variable _changed;
    std::deque<Answer> _answers;
    std::vector<Transfer> _transfers;
    // Records the calling thread; call with _lock held.
    void noteCaller() {
        _callers.push_back(std::this_thread::get_id());
        ++_callsSinceClose;
    }

    std::vector<std::thread::id> _callers;
    int _callsSinceClose = 0; // calls after the last close (all calls before the first)
    std::optional<std::chrono::steady_clock::time_point> _lastClosed;
    bool _open = false;
    bool _pulled = false;
    bool _silent = false;
    int _heldPipe = 0; // the pipe whose answers are held (0: none)
    int _silentTransfers = 0;
    double _silentDeviceSeconds = 0;
    bool _interrupted = false;
    int _interruptedTransfers = 0;
    int _opens = 0;
    int _clearedHalts = 0;
    std::vector<int> _clearedPipes;
    int _alternateSetting = 0;
};

class EmulatedUSBBus : public USBBus {
public:
    // Puts itself in place of the platform's bus; the drivers that watch it must go first.
    EmulatedUSBBus();
    ~EmulatedUSBBus() override;

    void plug(const std::shared_ptr<EmulatedUSBDevice> &device);
    // Pulls the device (transfers in flight fail at once) and reports it gone.
    void unplug(const std::shared_ptr<EmulatedUSBDevice> &device);

    int subscribe(Arrived arrived, Left left) override;
    void unsubscribe(int subscription) override;

private:
    struct Subscription {
        Arrived arrived;
        Left left;
    };
    std::mutex _lock;
    std::map<int, Subscription> _subscriptions;
    std::vector<std::shared_ptr<EmulatedUSBDevice>> _devices;
    int _next = 0;
};
