/*
 * Provides the USB transport through FtdiLibrary, keeping one handle (0 when closed). ListDevices
 * sets each QSI id pair as the library's VID/PID before listing, because listing finds only the
 * last pair set. It keeps QSI records and drops channel B, so each camera appears once, keyed by
 * the serial without its channel letter. Open applies a fixed setup sequence on the channel-A
 * serial. Every later operation forwards to the library on the handle, records the result in
 * `status` and logs it, with hex dumps capped at dumpLimit bytes.
 */
#include "HostIO_USB.h"

#include "QSIPlatform.h"
#include "QSIRegistry.h"

#include <algorithm>
#include <cctype>

namespace {
// These ids are packed as vendor << 16 | product, matching FtdiDeviceInfo::ID.
constexpr uint32_t cameraIdEB48 = 0x0403EB48;
constexpr uint32_t cameraIdEB49 = 0x0403EB49;
constexpr int dumpLimit = 256;

// Every trailing copy is removed. For example, "QSI 683 A" loses the 'A' and then, trimmed for '
// ', becomes "QSI 683".
void trimTrailing(std::string &text, char c) {
    while (!text.empty() && text.back() == c)
        text.pop_back();
}
} // namespace

HostIO_USB::HostIO_USB(std::shared_ptr<FtdiLibrary> library)
    : IHostIO("LOGUSBTOFILE", "USB"), library_(std::move(library)) {}

int HostIO_USB::ListDevices(std::vector<CameraID> &cameras) {
    log->Log(2, "List All Devices Started");
    cameras.clear();
    for (const VidPid &ids : idList_) {
        uint32_t count = 0;
        // The pair must be set first, because the listing finds the devices of the last pair
        // given.
        status =
            library_->SetVIDPID(static_cast<uint32_t>(ids.VendorID), static_cast<uint32_t>(ids.ProductID));
        status = library_->ListDevicesCount(count);
        status = library_->CreateDeviceInfoList(count);
        // A failed listing is treated as finding no devices for this pair.
        if (status != 0)
            count = 0;
        if (count == 0)
            continue;
        std::vector<FtdiDeviceInfo> records;
        // `room` is one more than the count just reported.
        uint32_t room = count + 1;
        status = library_->GetDeviceInfoList(records, room);
        if (status != 0)
            continue;
        for (size_t j = 0; j < records.size(); ++j) {
            const FtdiDeviceInfo &record = records[j];
            if (record.ID == 0)
                continue;
            // A record with a problem has no serial, so it is only logged and then skipped by the
            // check below.
            if (!record.Problem.empty())
                log->Log(2, "USB ListDevices device at index: %d not listed: %s", static_cast<int>(j),
                         record.Problem.c_str());
            std::string serial = record.SerialNumber;
            // The serial is upper-cased so the channel-letter checks match either case. openSerial
            // is that upper-cased copy, still carrying its letter, and Open uses it.
            std::transform(serial.begin(), serial.end(), serial.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            std::string openSerial = serial;
            std::string description = record.Description;
            // This skips other ids, records without a serial, and channel B of the same chip,
            // which would otherwise list one camera twice.
            if ((record.ID != cameraIdEB48 && record.ID != cameraIdEB49) || serial.empty() ||
                serial.back() == 'B')
                continue;
            log->Log(2,
                     "USB ListDevices GetDeviceInfoList found QSI device at index: %d, Serial Number: %s, "
                     "Description: %s",
                     static_cast<int>(j), record.SerialNumber.c_str(), record.Description.c_str());
            // The listed serial drops every trailing 'A', so "00512345A" becomes "00512345".
            trimTrailing(serial, 'A');
            if (!description.empty() && description.back() == 'A') {
                trimTrailing(description, 'A');
                trimTrailing(description, ' ');
            }
            // The packed id is split back into its parts, so 0x0403EB49 gives vendor 0x0403 and
            // product 0xEB49.
            cameras.emplace_back(serial, openSerial, description, static_cast<int32_t>(record.ID >> 16),
                                 static_cast<int32_t>(record.ID & 0xFFFF));
        }
    }
    log->Log(2, "List All Devices done %x", status);
    // This returns the status left by the last library call of the listing.
    return status;
}

int HostIO_USB::Open(const CameraID &camera) {
    log->Log(2, "OpenEx name: %s", camera.Description.c_str());
    // The camera's own pair is set before opening, since the library finds only devices of the
    // last pair set.
    library_->SetVIDPID(static_cast<uint32_t>(camera.VendorID), static_cast<uint32_t>(camera.ProductID));
    int result = library_->OpenBySerialNumber(camera.OpenSerialNumber, handle_);
    // 0xEB49 chips have their bit mode reset, then set to 0x40 after a 20 ms pause.
    if (camera.ProductID == 0xEB49) {
        result |= library_->SetBitMode(handle_, 0xFF, 0x00);
        QSIPlatform::SleepMs(20);
        result |= library_->SetBitMode(handle_, 0xFF, 0x40);
        log->Log(2, "SetBitMode (HS) Done status: %x", result);
    }
    result |= library_->SetFlowControl(handle_, 0x0100, 0, 0);
    result |= library_->SetChars(handle_, 0, 0, 0, 0);
    // Step statuses are OR-combined, so the result is nonzero when any step failed. The failure
    // returns before any purge or reset.
    if (result != 0) {
        status = result;
        log->Log(2, "OpenEx Failed status: %x", result);
        return result;
    }
    result |= Purge();
    {
        QSIRegistry registry;
        // Registry sizes default to 65536. Anything below 1000 is passed as 0, and
        // SetUSBParameters only logs the sizes.
        auto inSize = static_cast<uint32_t>(registry.GetUSBInSize(65536));
        auto outSize = static_cast<uint32_t>(registry.GetUSBOutSize(65536));
        result |= SetUSBParameters(inSize < 1000 ? 0 : inSize, outSize < 1000 ? 0 : outSize);
    }
    result |= ResetDevice();
    result |= SetLatencyTimer(16);
    // This is the same 15000/5000 pair the TCP transport starts with, floored to 1000 ms by
    // SetTimeouts.
    result |= SetTimeouts(15000, 5000);
    status = result;
    log->Log(2, result != 0 ? "OpenEx Failed status: %x" : "OpenEx Done status: %x", result);
    return result;
}

int HostIO_USB::SetUSBParameters(uint32_t inSize, uint32_t outSize) {
    // The sizes are only reported: the chip's defaults serve every transfer the kit makes.
    log->Log(2, "SetUSBParamters %d In Size, %d Out Size", static_cast<int>(inSize),
             static_cast<int>(outSize));
    log->Log(2, "SetUSBParamters Done status: %x", status);
    return 0;
}

int HostIO_USB::SetLatencyTimer(uint8_t milliseconds) {
    log->Log(2, "SetLatencyTimer %0hx", static_cast<unsigned short>(milliseconds));
    status = library_->SetLatencyTimer(handle_, milliseconds);
    log->Log(2, "SetLatencyTimer Done status: %x", status);
    return status;
}

int HostIO_USB::SetTimeouts(int readTimeout, int writeTimeout) {
    log->Log(2, "SetTimeouts %d ReadTimeout %d WriteTimeout", readTimeout, writeTimeout);
    // A floor of 1000 ms applies to both, so 0 becomes 1000.
    readTimeout = std::max(readTimeout, 1000);
    writeTimeout = std::max(writeTimeout, 1000);
    log->Log(2, "SetTimeouts set to %d ReadTimeout %d WriteTimeout", readTimeout, writeTimeout);
    status = library_->SetTimeouts(handle_, static_cast<uint32_t>(readTimeout),
                                   static_cast<uint32_t>(writeTimeout));
    log->Log(2, "SetTimeouts Done %x", status);
    return status;
}

int HostIO_USB::Close() {
    log->Log(2, "Close");
    // A zero handle is never passed to the library. Resetting it to 0 makes Gone report false and
    // makes a second Close return 0.
    status = handle_ != 0 ? library_->Close(handle_) : 0;
    handle_ = 0;
    log->Log(2, "Close Done status: %x", status);
    log->Close();
    log->ReadSwitch();
    return status;
}

int HostIO_USB::Write(const uint8_t *bytes, int count, int &written) {
    log->Log(2, "Write %d bytes, Data:", count);
    log->HexDump(2, bytes, count, count, dumpLimit);
    uint32_t done = 0;
    // A negative count becomes a request for zero bytes.
    status = library_->Write(handle_, bytes, static_cast<uint32_t>(std::max(count, 0)), done);
    written = static_cast<int>(done);
    log->Log(2, "Write Done %d bytes written, status: %x", written, status);
    return status;
}

int HostIO_USB::Read(uint8_t *buffer, int count, int &read) {
    log->Log(2, "Read buffer size: %d bytes", count);
    uint32_t done = 0;
    // A short read at the read time-out is still a success, and `read` holds what arrived.
    status = library_->Read(handle_, buffer, static_cast<uint32_t>(std::max(count, 0)), done);
    read = static_cast<int>(done);
    log->Log(2, "Read Done %d bytes read, status: %x, data: ", read, status);
    log->HexDump(2, buffer, count, read, dumpLimit);
    return status;
}

int HostIO_USB::GetReadQueueStatus(int &readCount) {
    log->Log(2, "GetQueueStatus");
    uint32_t rx = 0;
    status = library_->GetQueueStatus(handle_, rx);
    readCount = static_cast<int>(rx);
    log->Log(2, "GetQueueStatus Done %d in Rx queue, status: %x", readCount, status);
    return status;
}

int HostIO_USB::GetReadWriteQueueStatus(int &readCount, int &writeCount) {
    log->Log(2, "GetStatus of RX TX queues");
    uint32_t rx = 0, tx = 0, events = 0;
    status = library_->GetStatus(handle_, rx, tx, events);
    readCount = static_cast<int>(rx);
    writeCount = static_cast<int>(tx);
    log->Log(2, "GetStatus of RX TX queues done %d bytes read queue, %d bytes write queue, status: %x",
             readCount, writeCount, status);
    return status;
}

int HostIO_USB::ResetDevice() {
    log->Log(2, "ResetDevice");
    status = library_->ResetDevice(handle_);
    log->Log(2, "ResetDevice Done status: %x", status);
    return status;
}

int HostIO_USB::Purge() {
    log->Log(2, "Purge() started.");
    status = library_->Purge(handle_, 3);
    log->Log(2, "Purge Done status: %x", status);
    return status;
}

int HostIO_USB::SetStandardReadTimeouts(int milliseconds) {
    StandardReadTimeout = milliseconds;
    // The stored value is applied together with the current write time-out, under the same floor.
    return SetTimeouts(StandardReadTimeout, StandardWriteTimeout);
}

int HostIO_USB::SetStandardWriteTimeouts(int milliseconds) {
    StandardWriteTimeout = milliseconds;
    return SetTimeouts(StandardReadTimeout, StandardWriteTimeout);
}

int HostIO_USB::SetIOTimeouts(int mode) {
    int readTimeout = 0, writeTimeout = 0;
    // PairFor fills in the pair for `mode`, and SetTimeouts floors it and passes it to the
    // library.
    PairFor(mode, readTimeout, writeTimeout);
    return SetTimeouts(readTimeout, writeTimeout);
}
