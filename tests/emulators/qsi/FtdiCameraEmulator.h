#pragma once
// An FTDI library with emulated QSI cameras behind it, for the USB transport's tests.
//
// It holds a table of emulated chips (ids, serial number and description per channel). Like the
// library the transport was designed for, listing gives one record per channel and finds the
// chips of the last id pair set together with any chip of the default ids (0x0403:0x6001), so
// the transport's own id filter is exercised. Every call is recorded with its arguments and the
// device time (QSIPlatform::DeviceNowMs) and the thread that made it. Each open channel plays a camera
// (QSICameraSide): bytes written are framed as requests and answered by the camera's handlers; reads honour
// the read time-out set, in device time. Faults: short or failed writes, a failing queue query, a stuck write
// queue, stale bytes, an endless sender, and unplugging, after which every call on the chip fails and it
// leaves the listing.

#include "FtdiLibrary.h"
#include "QSICameraSide.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct EmulatedChannel {
    std::string serialNumber;
    std::string description;
};

class EmulatedChip {
public:
    EmulatedChip(uint16_t vendorId, uint16_t productId, std::vector<EmulatedChannel> channels)
        : VendorId(vendorId), ProductId(productId), Channels(std::move(channels)) {}

    uint16_t VendorId;
    uint16_t ProductId;
    std::vector<EmulatedChannel> Channels;
    QSICameraSide Camera; // answers on channel A

    // Faults. Unplugged from any thread (a test's, or the camera's own handler) while the host
    // calls the library.
    std::atomic<bool> Plugged{true};
    int WriteStatus = 0;          // a non-zero library status fails every write
    int WriteLimit = -1;          // at most this many bytes accepted per write (-1: all)
    int QueueQueryStatus = 0;     // a non-zero status fails every queue query
    uint32_t StuckWriteQueue = 0; // bytes the write queue always reports
    bool EndlessSender = false;   // the read queue never runs empty

    // Bytes that arrive `delayMs` of device time from now, unasked.
    void Send(const std::vector<uint8_t> &bytes, double delayMs = 0);

    // Makes every byte still to come arrive now, in its order: a test that must see a late reply
    // come after a step need not wait out its delay. Called from the thread that reads the chip.
    void ArriveNow();

    // Bytes arrived and not yet read.
    size_t Waiting();
    // Bytes arrived by a device time and not yet read.
    size_t ArrivedBy(double time);

private:
    friend class FtdiCameraEmulator;
    struct Arrival {
        double time;
        uint8_t byte;
    };
    std::deque<Arrival> incoming_;
};

struct FtdiCall {
    std::string name;
    std::vector<long long> args;
    std::string text;
    double time;                                         // device milliseconds
    std::thread::id thread = std::this_thread::get_id(); // the thread that made the call
};

class FtdiCameraEmulator : public FtdiLibrary {
public:
    std::shared_ptr<EmulatedChip> AddChip(uint16_t vendorId, uint16_t productId,
                                          std::vector<EmulatedChannel> channels);
    // One two-channel QSI camera: serial + "A"/"B", description + " A"/" B".
    std::shared_ptr<EmulatedChip> AddCamera(const std::string &serial, const std::string &description,
                                            uint16_t productId = 0xEB48);

    std::vector<FtdiCall> Calls;
    std::vector<FtdiCall> CallsNamed(const std::string &name) const;
    // A copy of the calls made so far, safe to take while other threads call the library.
    std::vector<FtdiCall> CallsSoFar() const;

    int SetVIDPID(uint32_t vendorId, uint32_t productId) override;
    int ListDevicesCount(uint32_t &count) override;
    int CreateDeviceInfoList(uint32_t &count) override;
    int GetDeviceInfoList(std::vector<FtdiDeviceInfo> &records, uint32_t &count) override;
    int OpenBySerialNumber(const std::string &serialNumber, FtdiHandle &handle) override;
    int SetBitMode(FtdiHandle handle, uint8_t mask, uint8_t mode) override;
    int SetFlowControl(FtdiHandle handle, uint16_t flowControl, uint8_t xon, uint8_t xoff) override;
    int SetChars(FtdiHandle handle, uint8_t eventChar, uint8_t eventEnable, uint8_t errorChar,
                 uint8_t errorEnable) override;
    int Purge(FtdiHandle handle, uint32_t mask) override;
    int ResetDevice(FtdiHandle handle) override;
    int SetLatencyTimer(FtdiHandle handle, uint8_t milliseconds) override;
    int SetTimeouts(FtdiHandle handle, uint32_t readTimeout, uint32_t writeTimeout) override;
    int Read(FtdiHandle handle, uint8_t *buffer, uint32_t count, uint32_t &read) override;
    int Write(FtdiHandle handle, const uint8_t *bytes, uint32_t count, uint32_t &written) override;
    int GetQueueStatus(FtdiHandle handle, uint32_t &readCount) override;
    int GetStatus(FtdiHandle handle, uint32_t &readCount, uint32_t &writeCount,
                  uint32_t &eventStatus) override;
    int Close(FtdiHandle handle) override;

    std::vector<std::string> ListingProblems() override { return Problems; }
    // A call on the handle found its chip unplugged.
    bool Gone(FtdiHandle handle) override;

    uint32_t ReadTimeout = 5000;       // device milliseconds, as last set
    std::vector<std::string> Problems; // what ListingProblems reports
    uint32_t WriteTimeout = 5000;

private:
    struct Open {
        FtdiHandle handle;
        std::shared_ptr<EmulatedChip> chip;
        size_t channel;
    };
    void record(const std::string &name, std::vector<long long> args, const std::string &text = {});
    // Records a call that only sets something on the chip; the status of the chip behind the handle.
    int setting(const std::string &name, FtdiHandle handle, std::vector<long long> args);
    // The open chip of a handle, or null (with the status to return) when closed or unplugged.
    EmulatedChip *chipOf(FtdiHandle handle, int &status);
    std::vector<FtdiDeviceInfo> listing();

    mutable std::mutex callsLock_; // guards the growth of Calls
    std::vector<std::shared_ptr<EmulatedChip>> chips_;
    std::vector<Open> open_;
    std::vector<FtdiDeviceInfo> listed_;
    uint32_t vendorId_ = 0x0403;
    uint32_t productId_ = 0x6001;
    FtdiHandle lastHandle_ = 0;
    std::mutex goneLock_;
    std::vector<FtdiHandle> gone_; // handles a call found unplugged
};
