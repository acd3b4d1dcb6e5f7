#pragma once
// The FTDI calls the USB transport makes, behind an interface of the kit's own so that the same
// listing, open sequence and exchanges run over libftdi1 (LibFtdiLibrary) or over a camera
// emulator in the tests. The operations follow the FTDI D2XX library the transport was designed
// for; every one returns an FtdiStatus value, 0 for success.
//
// What the transport relies on:
// - listing gives one record per channel of a multi-channel chip, "A", "B" ... appended to the
//   serial number and " A", " B" ... to the description; it finds the devices of the chip's
//   default ids and of the last pair given to SetVIDPID;
// - Open by a serial number with its channel letter opens that channel;
// - Read returns when `count` bytes arrived or the read time-out passed (success with fewer);
// - a listed device whose strings cannot be read (no permission to open it) is given with its
//   ids, no serial number and the reason in Problem;
// - time-outs are device milliseconds, applied under QSIPlatform's time scale;
// - a Read still waiting for bytes when Interrupt is called ends within a few milliseconds with
//   what has arrived and a failure status, and every Read until Resume that would wait does so at
//   once: the waits on a camera that stopped answering can be cut from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace FtdiStatus {
constexpr int Ok = 0;
constexpr int InvalidHandle = 1;
constexpr int DeviceNotFound = 2;
constexpr int DeviceNotOpened = 3;
constexpr int IoError = 4;
constexpr int InsufficientResources = 5;
constexpr int InvalidParameter = 6;
constexpr int OtherError = 18;
} // namespace FtdiStatus

using FtdiHandle = uint64_t; // 0 is no device

struct FtdiDeviceInfo {
    uint32_t ID = 0; // vendor id << 16 | product id
    std::string SerialNumber;
    std::string Description;
    // Why the serial number and description are missing (the device's strings could not be
    // read); empty when they were read.
    std::string Problem;
};

class FtdiLibrary {
public:
    virtual ~FtdiLibrary() = default;

    virtual int SetVIDPID(uint32_t vendorId, uint32_t productId) = 0;
    virtual int ListDevicesCount(uint32_t &count) = 0;
    virtual int CreateDeviceInfoList(uint32_t &count) = 0;
    // The records of the last CreateDeviceInfoList; `count` in: room, out: records given.
    virtual int GetDeviceInfoList(std::vector<FtdiDeviceInfo> &records, uint32_t &count) = 0;
    virtual int OpenBySerialNumber(const std::string &serialNumber, FtdiHandle &handle) = 0;
    virtual int SetBitMode(FtdiHandle handle, uint8_t mask, uint8_t mode) = 0;
    virtual int SetFlowControl(FtdiHandle handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) = 0;
    virtual int SetChars(FtdiHandle handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                         uint8_t errorEnable) = 0;
    virtual int Purge(FtdiHandle handle, uint32_t mask) = 0;
    virtual int ResetDevice(FtdiHandle handle) = 0;
    virtual int SetLatencyTimer(FtdiHandle handle, uint8_t milliseconds) = 0;
    virtual int SetTimeouts(FtdiHandle handle, uint32_t readTimeout, uint32_t writeTimeout) = 0;
    virtual int Read(FtdiHandle handle, uint8_t *buffer, uint32_t count, uint32_t &read) = 0;
    virtual int Write(FtdiHandle handle, const uint8_t *bytes, uint32_t count, uint32_t &written) = 0;
    virtual int GetQueueStatus(FtdiHandle handle, uint32_t &readCount) = 0;
    virtual int GetStatus(FtdiHandle handle, uint32_t &readCount, uint32_t &writeCount,
                          uint32_t &eventStatus) = 0;
    virtual int Close(FtdiHandle handle) = 0;

    // Why devices of the vendor and product ids set last could not be listed with their serial
    // numbers, one line per device, as of the last listing of those ids: what a user needs to
    // know when the camera they plugged in is not offered.
    virtual std::vector<std::string> ListingProblems() { return {}; }

    // Whether the device behind an open handle has left the bus: a call on it failed because the
    // device is no longer there. A transport then gives up at once instead of trying again.
    virtual bool Gone(FtdiHandle) { return false; }

    // Cuts the reads (see above) until Resume. Any thread.
    void Interrupt() { interrupted_ = true; }
    void Resume() { interrupted_ = false; }
    bool Interrupted() const { return interrupted_; }

private:
    std::atomic<bool> interrupted_{false};
};

// The libftdi1 implementation.
std::shared_ptr<FtdiLibrary> MakeLibFtdiLibrary();
