#include "usb/USBDeviceLayer.h"

#include "Common/QKThread.h"
#include "usb/USBLog.h"

#include <QLocale>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

struct USBWatch::State {
    USBDriverDelegate *delegate;
    const USBModelEntry *models;
    // The records of announced devices, by transport; main thread only.
    std::map<const USBTransport *, USBHandle> records;

    void arrive(const std::shared_ptr<USBTransport> &transport, const USBDeviceIdentity &identity) {
        const USBModelEntry *row = usbFindModel(models, identity.vendorID, identity.productID);
        if (!row || records.count(transport.get()))
            return;
        auto record = std::make_shared<USBDeviceRecord>(transport, identity);
        records.emplace(transport.get(), record);
        delegate->addedName(record, row->model ? QString::fromUtf8(row->model) : identity.registryName);
    }

    void leave(const std::shared_ptr<USBTransport> &transport) {
        const auto found = records.find(transport.get());
        if (found == records.end())
            return;
        const USBHandle record = found->second;
        records.erase(found);
        record->gone = true;
        delegate->removed(record);
    }
};

const USBModelEntry *usbFindModel(const USBModelEntry *models, uint16_t vendorID, uint16_t productID) {
    for (const USBModelEntry *row = models; row && row->vendorID != 0; ++row)
        if (row->vendorID == vendorID && row->productID == productID)
            return row;
    return nullptr;
}

namespace {
// Longest piece of a bulk transfer, in seconds of device time: an interrupt waits at most this.
constexpr double kUSBSliceSeconds = 0.25;

// The bus's transport with bulk transfers moved in slices, each checking the record's interrupt.
class USBCuttableTransport : public USBTransport {
public:
    USBCuttableTransport(std::shared_ptr<USBTransport> inner, std::shared_ptr<USBInterruptState> state,
                         std::shared_ptr<USBExchangeTally> tally)
        : _inner(std::move(inner)), _state(std::move(state)), _tally(std::move(tally)) {}

    USBResult open() override { return _inner->open(); }
    void close() override { _inner->close(); }
    USBResult controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                              std::span<uint8_t> data, unsigned timeoutMs) override {
        if (_state->interrupted)
            return cut();
        return counted(_inner->controlTransfer(requestType, request, value, index, data, timeoutMs), true);
    }
    USBResult bulkWrite(int pipe, std::span<const uint8_t> data, unsigned timeoutMs) override {
        return sliced(timeoutMs, data.size(), false, [&](size_t done, unsigned slice) {
            return _inner->bulkWrite(pipe, data.subspan(done), slice);
        });
    }
    USBResult bulkRead(int pipe, std::span<uint8_t> data, unsigned timeoutMs) override {
        return sliced(timeoutMs, data.size(), true, [&](size_t done, unsigned slice) {
            return _inner->bulkRead(pipe, data.subspan(done), slice);
        });
    }
    USBResult setAlternateSetting(int setting) override { return _inner->setAlternateSetting(setting); }
    USBResult clearHalt(int pipe) override {
        if (_state->interrupted)
            return cut();
        return _inner->clearHalt(pipe);
    }
    std::vector<USBPipeInfo> pipes() override { return _inner->pipes(); }
    QString node() const override { return _inner->node(); }
    void setInterrupted(bool interrupted) override { _inner->setInterrupted(interrupted); }

private:
    static USBResult cut(size_t transferred = 0) {
        USBResult result;
        result.status = USBStatus::Timeout;
        result.transferred = transferred;
        return result;
    }

    // Notes whether the device answered the transfer (`answers`: a control transfer or a read
    // that brought bytes; a write the bus took says nothing of the camera) or left it to run out
    // (an interrupt's cut is neither).
    USBResult counted(const USBResult &result, bool answers) {
        if (result.ok() && answers && result.transferred > 0)
            ++_tally->answered;
        else if (result.status == USBStatus::Timeout && result.transferred == 0 && !_state->interrupted)
            ++_tally->timedOut;
        return result;
    }

    // One transfer as slices of at most kUSBSliceSeconds until it succeeds (a short packet ends a
    // read as it would unsliced), fails, reaches its time-out or is interrupted.
    template <class Piece> USBResult sliced(unsigned timeoutMs, size_t length, bool answers, Piece piece) {
        return counted(slices(timeoutMs, length, piece), answers);
    }
    template <class Piece> USBResult slices(unsigned timeoutMs, size_t length, Piece piece) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        const unsigned sliceMs = usbTimeoutMs(kUSBSliceSeconds);
        size_t done = 0;
        for (;;) {
            if (_state->interrupted)
                return cut(done);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            const unsigned slice = unsigned(std::clamp<int64_t>(left, 1, sliceMs));
            USBResult result = piece(done, slice);
            done += result.transferred;
            result.transferred = done;
            if (result.status != USBStatus::Timeout || done >= length || left <= int64_t(sliceMs))
                return result;
        }
    }

    const std::shared_ptr<USBTransport> _inner;
    const std::shared_ptr<USBInterruptState> _state;
    const std::shared_ptr<USBExchangeTally> _tally;
};
} // namespace

USBDeviceRecord::USBDeviceRecord(std::shared_ptr<USBTransport> transport, const USBDeviceIdentity &identity)
    : interrupt(std::make_shared<USBInterruptState>()), tally(std::make_shared<USBExchangeTally>()),
      transport(std::make_shared<USBCuttableTransport>(std::move(transport), interrupt, tally)),
      locationID(identity.locationID), vendorID(identity.vendorID), productID(identity.productID),
      registryName(identity.registryName) {}

USBWatch::USBWatch(USBBus &bus, std::shared_ptr<State> state) : _bus(bus), _state(std::move(state)) {
    const std::weak_ptr<State> weak = _state;
    // The bus may report on its own thread; every report moves to the main thread in order and is
    // dropped there once the watch has gone.
    _subscription = _bus.subscribe(
        [weak](const std::shared_ptr<USBTransport> &transport, const USBDeviceIdentity &identity) {
            dispatchMain(0, [weak, transport, identity] {
                if (const std::shared_ptr<State> state = weak.lock())
                    state->arrive(transport, identity);
            });
        },
        [weak](const std::shared_ptr<USBTransport> &transport) {
            dispatchMain(0, [weak, transport] {
                if (const std::shared_ptr<State> state = weak.lock())
                    state->leave(transport);
            });
        });
}

USBWatch::~USBWatch() {
    _bus.unsubscribe(_subscription);
}

std::unique_ptr<USBWatch> usbWatchDevices(USBDriverDelegate *delegate, const USBModelEntry *models) {
    auto state = std::make_shared<USBWatch::State>();
    state->delegate = delegate;
    state->models = models;
    return std::make_unique<USBWatch>(usbBus(), std::move(state));
}

bool usbOpenDevice(USBDeviceRecord &record) {
    std::lock_guard guard(record.mutex);
    if (record.gone)
        return false;
    if (record.isOpen)
        return true;
    const USBResult result = record.transport->open();
    record.openFailure = result.ok() ? QString() : usbOpenFailureText(result, record.transport->node());
    if (!result.ok()) {
        qCWarning(lcUSB, "Failed to open USB device (0x%08x)", unsigned(result.code));
        if (!record.openFailure.isEmpty())
            qCWarning(lcUSB, "%s", qPrintable(record.openFailure));
        return false;
    }
    record.isOpen = true;
    record.tally->answered = 0;
    record.tally->timedOut = 0;
    return true;
}

void usbCloseDevice(USBDeviceRecord &record) {
    std::lock_guard guard(record.mutex);
    if (record.isOpen)
        record.transport->close();
    record.isOpen = false;
    record.familyRecord.reset();
    record.delegate = nullptr;
}

void usbListPipes(USBDeviceRecord &record) {
    std::lock_guard guard(record.mutex);
    if (!record.usable())
        return;
    const std::vector<USBPipeInfo> pipes = record.transport->pipes();
    for (size_t i = 0; i < pipes.size(); ++i)
        qCInfo(lcUSB, "Pipe %d address %04x packet size %d", int(i + 1), unsigned(pipes[i].address),
               int(pipes[i].maxPacketSize));
}

void usbInterrupt(USBDeviceRecord &record) {
    {
        // The record's flag first: a transfer that passed it before is in the transport's hands
        // by the time the transport is interrupted, and the transport cancels it there. Under
        // the lock, so an interrupt and a resume never cross.
        std::lock_guard guard(record.interrupt->lock);
        record.interrupt->interrupted = true;
        record.transport->setInterrupted(true);
    }
    record.interrupt->wake.notify_all();
}

void usbResume(USBDeviceRecord &record) {
    std::lock_guard guard(record.interrupt->lock);
    // The transport first: until the flag below clears, a new transfer still fails at the record.
    record.transport->setInterrupted(false);
    record.interrupt->interrupted = false;
}

bool usbInterrupted(const USBDeviceRecord &record) {
    return record.interrupt->interrupted;
}

bool usbPause(USBDeviceRecord &record, double seconds) {
    std::unique_lock lock(record.interrupt->lock);
    return !record.interrupt->wake.wait_for(lock, QKTime::scaled(seconds),
                                            [&] { return record.interrupt->interrupted.load(); });
}

void usbDrainInputs(USBDeviceRecord &record) {
    std::vector<uint8_t> scratch(64 * 1024);
    const std::vector<USBPipeInfo> pipes = record.transport->pipes();
    for (size_t i = 0; i < pipes.size(); ++i) {
        if (!(pipes[i].address & 0x80) || pipes[i].transferType != 2)
            continue;
        // Bounded, so a device that streams without end cannot hold the caller.
        for (int round = 0; round < 1024; ++round) {
            const USBResult result = record.transport->bulkRead(int(i + 1), scratch, 2);
            if (result.transferred == 0)
                break;
            qCInfo(lcUSB, "Dropped %zu stale bytes from pipe %d", result.transferred, int(i + 1));
        }
    }
}

size_t usbDrainPipe(USBDeviceRecord &record, int pipe) {
    if (!record.usable())
        return 0;
    // A short wait per read: what is left of an answer is already in the device's buffer.
    constexpr double kDrainWait = 0.1;
    // The largest frame: 2^27 pixels of 2 bytes.
    constexpr size_t kDrainLimit = size_t(1) << 28;
    std::vector<uint8_t> sink(size_t(1) << 16);
    size_t drained = 0;
    while (drained < kDrainLimit && !record.gone) {
        const USBResult result = record.transport->bulkRead(pipe, sink, usbTimeoutMs(kDrainWait));
        drained += result.transferred;
        if (!result.ok() || result.transferred == 0)
            break;
    }
    if (drained > 0)
        qCInfo(lcUSB, "Dropped %zu stale bytes from pipe %d", drained, pipe);
    return drained;
}

void usbClearAndDrain(USBDeviceRecord &record, int pipe) {
    if (!record.usable())
        return;
    const USBResult cleared = record.transport->clearHalt(pipe);
    if (!cleared.ok())
        qCWarning(lcUSB, "Failed to clear pipe %d (0x%08x)", pipe, unsigned(cleared.code));
    usbDrainPipe(record, pipe);
}

bool usbFrameEndsClean(USBDeviceRecord &record, int pipe) {
    const size_t surplus = usbDrainPipe(record, pipe);
    if (surplus == 0)
        return true;
    record.readFault = usbFrameLengthText(int64_t(surplus));
    qCWarning(lcUSB, "%s", qPrintable(record.readFault));
    return false;
}

void usbNoteShortFrame(USBDeviceRecord &record, size_t expected, size_t received) {
    // Nothing at all is a camera that did not answer, not a frame of the wrong length.
    if (received == 0 || received >= expected)
        return;
    record.readFault = usbFrameLengthText(int64_t(received) - int64_t(expected));
    qCWarning(lcUSB, "%s", qPrintable(record.readFault));
}

QString usbFrameLengthText(int64_t surplus) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QString count = english.toString(qlonglong(surplus < 0 ? -surplus : surplus));
    return surplus < 0 ? QStringLiteral("the camera sent %1 bytes fewer than the frame").arg(count)
                       : QStringLiteral("the camera sent %1 bytes more than the frame").arg(count);
}

namespace {
unsigned wholeMs(std::chrono::nanoseconds duration) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return unsigned(std::clamp<int64_t>(ms, 1, 0x7fffffff));
}
} // namespace

unsigned usbTimeoutMs(double seconds) {
    return wholeMs(QKTime::scaled(seconds));
}

unsigned usbLimitMs(double seconds) {
    return wholeMs(QKTime::limit(seconds));
}
