/*
 * Emulates a handle-based FTDI driver API in process, over chips that the test adds and scripts.
 * Every call is recorded with its arguments, device time and thread. Listing gives one record per
 * channel of each plugged chip with matching ids, and OpenBySerialNumber hands out handles that
 * chipOf maps back to chips for every later call. Writes pass through the chip's camera side,
 * whose answers become time-stamped arrivals in the chip's sorted queue; Read, Purge and the
 * status calls consume or count the arrivals that are due by device time. GetDeviceInfoList serves
 * the snapshot that CreateDeviceInfoList last took.
 */
#include "FtdiCameraEmulator.h"

#include "QSIPlatform.h"

#include <algorithm>

namespace {
// Size of each refill an endless sender gets, and the queue length below which ArrivedBy refills
// it.
constexpr size_t endlessChunk = 64;
// The longest sleep of a waiting Read, in device milliseconds: about the chip's latency period.
constexpr double kReadSliceMs = 16;
} // namespace

void EmulatedChip::Send(const std::vector<uint8_t> &bytes, double delayMs) {
    // Kept in arrival order; bytes of one sending arrive together, after earlier ones of that time.
    const double at = QSIPlatform::DeviceNowMs() + delayMs;
    // upper_bound places the batch after every arrival at or before its time. Example: with queued
    // times 5, 10, 10 and 20, a send at 10 lands between the second 10 and 20.
    auto place = std::upper_bound(incoming_.begin(), incoming_.end(), at,
                                  [](double time, const Arrival &a) { return time < a.time; });
    std::vector<Arrival> arrivals;
    for (uint8_t byte : bytes)
        arrivals.push_back({at, byte});
    incoming_.insert(place, arrivals.begin(), arrivals.end());
}

// Moves every byte still in flight to now and leaves earlier bytes as they are; taking the min
// with one value keeps the queue sorted.
void EmulatedChip::ArriveNow() {
    const double now = QSIPlatform::DeviceNowMs();
    for (Arrival &arrival : incoming_)
        arrival.time = std::min(arrival.time, now);
}

size_t EmulatedChip::Waiting() {
    return ArrivedBy(QSIPlatform::DeviceNowMs());
}

// Counts the arrivals at or before time. An endless sender is first topped up whenever fewer than
// 64 bytes wait; the refill is stamped far in the past, so it sorts toward the front and counts as
// arrived at any time, and a reader never runs dry.
size_t EmulatedChip::ArrivedBy(double time) {
    if (EndlessSender && incoming_.size() < endlessChunk)
        Send(std::vector<uint8_t>(endlessChunk, 0x55), -1e12); // arrived long ago
    const double now = time;
    return static_cast<size_t>(
        std::count_if(incoming_.begin(), incoming_.end(), [now](const Arrival &a) { return a.time <= now; }));
}

std::shared_ptr<EmulatedChip> FtdiCameraEmulator::AddChip(uint16_t vendorId, uint16_t productId,
                                                          std::vector<EmulatedChannel> channels) {
    chips_.push_back(std::make_shared<EmulatedChip>(vendorId, productId, std::move(channels)));
    return chips_.back();
}

std::shared_ptr<EmulatedChip>
FtdiCameraEmulator::AddCamera(const std::string &serial, const std::string &description, uint16_t productId) {
    // Vendor 0x0403 with two channels whose serial and description take suffixes: serial "Q1"
    // gives "Q1A" and "Q1B".
    return AddChip(0x0403, productId,
                   {{serial + "A", description + " A"}, {serial + "B", description + " B"}});
}

// Returns copies of the matching entries, in call order.
std::vector<FtdiCall> FtdiCameraEmulator::CallsNamed(const std::string &name) const {
    std::vector<FtdiCall> found;
    std::copy_if(Calls.begin(), Calls.end(), std::back_inserter(found),
                 [&](const FtdiCall &call) { return call.name == name; });
    return found;
}

// Takes callsLock_ because calls may come from several threads.
void FtdiCameraEmulator::record(const std::string &name, std::vector<long long> args,
                                const std::string &text) {
    std::lock_guard guard(callsLock_);
    Calls.push_back({name, std::move(args), text, QSIPlatform::DeviceNowMs(), std::this_thread::get_id()});
}

std::vector<FtdiCall> FtdiCameraEmulator::CallsSoFar() const {
    std::lock_guard guard(callsLock_);
    return Calls;
}

// Puts the handle first among the recorded arguments. The status is chipOf's: Ok, InvalidHandle,
// or IoError for an unplugged chip; no setting is stored.
int FtdiCameraEmulator::setting(const std::string &name, FtdiHandle handle, std::vector<long long> args) {
    args.insert(args.begin(), static_cast<long long>(handle));
    record(name, std::move(args));
    int status = 0;
    chipOf(handle, status);
    return status;
}

// An unknown handle gives InvalidHandle. A handle on an unplugged chip gives IoError and is
// appended to gone_ on each such call, for Gone() to report.
EmulatedChip *FtdiCameraEmulator::chipOf(FtdiHandle handle, int &status) {
    auto found = std::find_if(open_.begin(), open_.end(), [&](const Open &o) { return o.handle == handle; });
    if (found == open_.end()) {
        status = FtdiStatus::InvalidHandle;
        return nullptr;
    }
    if (!found->chip->Plugged) {
        status = FtdiStatus::IoError;
        std::lock_guard guard(goneLock_);
        gone_.push_back(handle);
        return nullptr;
    }
    status = FtdiStatus::Ok;
    return found->chip.get();
}

// A chip is listed when it is plugged and carries either the default ids 0x0403/0x6001 or the ids
// last set by SetVIDPID. Each channel is its own record, with the vendor in the high 16 bits of
// the id: 0x0403 and 0x6001 make 0x04036001.
std::vector<FtdiDeviceInfo> FtdiCameraEmulator::listing() {
    std::vector<FtdiDeviceInfo> records;
    for (const auto &chip : chips_) {
        const bool defaultIds = chip->VendorId == 0x0403 && chip->ProductId == 0x6001;
        const bool setIds = chip->VendorId == vendorId_ && chip->ProductId == productId_;
        if (!chip->Plugged || !(defaultIds || setIds))
            continue;
        for (const auto &channel : chip->Channels)
            records.push_back({static_cast<uint32_t>(chip->VendorId) << 16 | chip->ProductId,
                               channel.serialNumber,
                               channel.description,
                               {}});
    }
    return records;
}

int FtdiCameraEmulator::SetVIDPID(uint32_t vendorId, uint32_t productId) {
    record("SetVIDPID", {vendorId, productId});
    vendorId_ = vendorId;
    productId_ = productId;
    return FtdiStatus::Ok;
}

int FtdiCameraEmulator::ListDevicesCount(uint32_t &count) {
    record("ListDevices", {});
    count = static_cast<uint32_t>(listing().size());
    return FtdiStatus::Ok;
}

// GetDeviceInfoList serves the snapshot taken here, so chips plugged or unplugged after it do not
// show until this is called again.
int FtdiCameraEmulator::CreateDeviceInfoList(uint32_t &count) {
    record("CreateDeviceInfoList", {});
    listed_ = listing();
    count = static_cast<uint32_t>(listed_.size());
    return FtdiStatus::Ok;
}

// count is both the room asked for and the number given back, clamped to the snapshot: room 5 with
// 2 listed gives 2, and before any CreateDeviceInfoList it gives 0.
int FtdiCameraEmulator::GetDeviceInfoList(std::vector<FtdiDeviceInfo> &records, uint32_t &count) {
    record("GetDeviceInfoList", {count});
    uint32_t given = std::min<uint32_t>(count, static_cast<uint32_t>(listed_.size()));
    records.assign(listed_.begin(), listed_.begin() + given);
    count = given;
    return FtdiStatus::Ok;
}

// The first plugged chip with a channel of that serial is opened. Each handle is one past the last
// one given, and opening a serial again gives a second handle to the same channel.
int FtdiCameraEmulator::OpenBySerialNumber(const std::string &serialNumber, FtdiHandle &handle) {
    record("OpenEx", {}, serialNumber);
    for (const auto &chip : chips_) {
        if (!chip->Plugged)
            continue;
        for (size_t channel = 0; channel < chip->Channels.size(); ++channel) {
            if (chip->Channels[channel].serialNumber == serialNumber) {
                handle = ++lastHandle_;
                open_.push_back({handle, chip, channel});
                return FtdiStatus::Ok;
            }
        }
    }
    return FtdiStatus::DeviceNotFound;
}

int FtdiCameraEmulator::SetBitMode(FtdiHandle handle, uint8_t mask, uint8_t mode) {
    return setting("SetBitMode", handle, {mask, mode});
}

int FtdiCameraEmulator::SetFlowControl(FtdiHandle handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) {
    return setting("SetFlowControl", handle, {flowControl, xon, xoff});
}

int FtdiCameraEmulator::SetChars(FtdiHandle handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                                 uint8_t errorEnable) {
    return setting("SetChars", handle, {eventChar, eventEnable, errorChar, errorEnable});
}

// The mask is only recorded; on a plugged chip every byte already arrived is dropped, while bytes
// in flight stay queued.
int FtdiCameraEmulator::Purge(FtdiHandle handle, uint32_t mask) {
    record("Purge", {static_cast<long long>(handle), mask});
    int status = 0;
    if (EmulatedChip *chip = chipOf(handle, status)) {
        const double now = QSIPlatform::DeviceNowMs();
        std::erase_if(chip->incoming_, [now](const EmulatedChip::Arrival &a) { return a.time <= now; });
    }
    return status;
}

int FtdiCameraEmulator::ResetDevice(FtdiHandle handle) {
    return setting("ResetDevice", handle, {});
}

int FtdiCameraEmulator::SetLatencyTimer(FtdiHandle handle, uint8_t milliseconds) {
    return setting("SetLatencyTimer", handle, {milliseconds});
}

// The time-outs are stored once for the whole emulator, not per handle, and only when the handle's
// chip is plugged.
int FtdiCameraEmulator::SetTimeouts(FtdiHandle handle, uint32_t readTimeout, uint32_t writeTimeout) {
    record("SetTimeouts", {static_cast<long long>(handle), readTimeout, writeTimeout});
    int status = 0;
    if (chipOf(handle, status) != nullptr) {
        ReadTimeout = readTimeout;
        WriteTimeout = writeTimeout;
    }
    return status;
}

int FtdiCameraEmulator::Read(FtdiHandle handle, uint8_t *buffer, uint32_t count, uint32_t &read) {
    record("Read", {static_cast<long long>(handle), count});
    read = 0;
    int status = 0;
    EmulatedChip *chip = chipOf(handle, status);
    if (chip == nullptr)
        return status;
    // Only bytes that arrived by the read time-out count, however late this thread wakes up. The
    // time-out is a give-up bound, as in the library: its real length is ReadTimeout times the
    // limit factor, which this clock of device time counts as that much more device time.
    const double deadline = QSIPlatform::DeviceNowMs() + ReadTimeout * QSIPlatform::LimitFactor() /
                                                             std::max(QSIPlatform::TimeScale(), 1e-9);
    // horizon is the time bytes are counted up to: now, but never past the deadline. Example:
    // ReadTimeout 100, limit factor 2 and time scale 0.5 put the deadline 400 device ms away.
    double horizon = 0;
    int result = FtdiStatus::Ok;
    for (;;) {
        const double now = QSIPlatform::DeviceNowMs();
        horizon = std::min(now, deadline);
        if (chip->ArrivedBy(horizon) >= count || now >= deadline)
            break;
        // An interrupt still returns the bytes that arrived by horizon, with status IoError.
        if (Interrupted()) {
            result = FtdiStatus::IoError;
            break;
        }
        // Sleep until the next byte in flight arrives, or to the read time-out, a slice at a time
        // so that an interrupt ends the wait as the library's own polling does.
        double next = deadline;
        for (const auto &arrival : chip->incoming_)
            if (arrival.time > now) {
                next = std::min(next, arrival.time);
                break; // the first one in flight is the earliest
            }
        QSIPlatform::SleepMs(std::clamp(next - now, 0.01, kReadSliceMs));
        // An unplug during the wait ends the read with nothing returned.
        if (!chip->Plugged)
            return FtdiStatus::IoError;
    }
    // Arrived bytes sit at the front of the time-sorted queue, so popping read bytes from the
    // front takes exactly the bytes counted.
    read = static_cast<uint32_t>(std::min<size_t>(count, chip->ArrivedBy(horizon)));
    for (uint32_t i = 0; i < read; ++i) {
        buffer[i] = chip->incoming_.front().byte;
        chip->incoming_.pop_front();
    }
    return result;
}

// A set WriteStatus fails the write before any byte is taken. A non-negative WriteLimit caps
// written, and only the accepted bytes reach the camera, whose answers are queued at their delays.
int FtdiCameraEmulator::Write(FtdiHandle handle, const uint8_t *bytes, uint32_t count, uint32_t &written) {
    record("Write", {static_cast<long long>(handle), count});
    written = 0;
    int status = 0;
    EmulatedChip *chip = chipOf(handle, status);
    if (chip == nullptr)
        return status;
    if (chip->WriteStatus != 0)
        return chip->WriteStatus;
    written =
        chip->WriteLimit < 0 ? count : std::min<uint32_t>(count, static_cast<uint32_t>(chip->WriteLimit));
    for (const CameraAnswer &answer : chip->Camera.Receive(bytes, written))
        chip->Send(answer.bytes, answer.delayMs);
    return FtdiStatus::Ok;
}

// QueueQueryStatus scripts a failure of this call and of GetStatus. The count is the bytes arrived
// by now, and for an endless sender the count also tops up its queue.
int FtdiCameraEmulator::GetQueueStatus(FtdiHandle handle, uint32_t &readCount) {
    record("GetQueueStatus", {static_cast<long long>(handle)});
    readCount = 0;
    int status = 0;
    EmulatedChip *chip = chipOf(handle, status);
    if (chip == nullptr)
        return status;
    if (chip->QueueQueryStatus != 0)
        return chip->QueueQueryStatus;
    readCount = static_cast<uint32_t>(chip->Waiting());
    return FtdiStatus::Ok;
}

// writeCount reports the scripted StuckWriteQueue; eventStatus is always 0.
int FtdiCameraEmulator::GetStatus(FtdiHandle handle, uint32_t &readCount, uint32_t &writeCount,
                                  uint32_t &eventStatus) {
    record("GetStatus", {static_cast<long long>(handle)});
    readCount = writeCount = eventStatus = 0;
    int status = 0;
    EmulatedChip *chip = chipOf(handle, status);
    if (chip == nullptr)
        return status;
    if (chip->QueueQueryStatus != 0)
        return chip->QueueQueryStatus;
    readCount = static_cast<uint32_t>(chip->Waiting());
    writeCount = chip->StuckWriteQueue;
    return FtdiStatus::Ok;
}

// Removes the handle but leaves gone_ as it is, so Gone() still answers for a closed handle.
int FtdiCameraEmulator::Close(FtdiHandle handle) {
    record("Close", {static_cast<long long>(handle)});
    auto found = std::find_if(open_.begin(), open_.end(), [&](const Open &o) { return o.handle == handle; });
    if (found == open_.end())
        return FtdiStatus::InvalidHandle;
    open_.erase(found);
    return FtdiStatus::Ok;
}

// True once any call on the handle found its chip unplugged.
bool FtdiCameraEmulator::Gone(FtdiHandle handle) {
    std::lock_guard guard(goneLock_);
    return std::find(gone_.begin(), gone_.end(), handle) != gone_.end();
}
