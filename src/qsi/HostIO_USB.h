#pragma once
// The USB transport: QSI cameras are FTDI chips with vendor id 0x0403 and product id 0xEB48 or
// 0xEB49 (the latter put into synchronous FIFO bit mode when opened). All library calls go
// through FtdiLibrary (libftdi1 in the program, a camera emulator in tests). Every operation
// returns the library's status, also kept in `status`; lines are logged at level 2 with switch
// "LOGUSBTOFILE" and tag "USB", whose switch is read at each close.

#include "FtdiLibrary.h"
#include "IHostIO.h"

#include <list>

class HostIO_USB : public IHostIO {
public:
    explicit HostIO_USB(std::shared_ptr<FtdiLibrary> library = MakeLibFtdiLibrary());
    ~HostIO_USB() override = default;

    int ListDevices(std::vector<CameraID> &cameras) override;
    int Open(const CameraID &camera) override;
    int SetTimeouts(int readTimeout, int writeTimeout) override;
    int Close() override;
    int Write(const uint8_t *bytes, int count, int &written) override;
    int Read(uint8_t *buffer, int count, int &read) override;
    int GetReadWriteQueueStatus(int &readCount, int &writeCount) override;
    int ResetDevice() override;
    int Purge() override;
    int GetReadQueueStatus(int &readCount) override;
    int SetStandardReadTimeouts(int milliseconds) override;
    int SetStandardWriteTimeouts(int milliseconds) override;
    int SetIOTimeouts(int mode) override;
    bool Interrupted() const override { return library_->Interrupted(); }
    bool Gone() const override { return handle_ != 0 && library_->Gone(handle_); }

    int SetLatencyTimer(uint8_t milliseconds);
    int SetUSBParameters(uint32_t inSize, uint32_t outSize);

    int status = 0;

private:
    std::shared_ptr<FtdiLibrary> library_;
    std::list<VidPid> idList_{VidPid(0x0403, 0xEB48), VidPid(0x0403, 0xEB49)};
    FtdiHandle handle_ = 0;
};
