#pragma once
// The TCP transport to a networked QSI camera at port QSIPlatform::CameraTcpPort() (27727). The
// host connection does not offer it, but it runs the same packet and command layers. Codes:
// 0 success, 200 open or queue query failed, 300 setting a time-out failed, 1700 a send or
// receive failed. Lines are logged at level 2 with switch "LOGTCPTOFILE" and tag "TCP".
//
// A closed socket is marked closed (-1): every operation on it fails with its code without
// touching a descriptor; an open closes a previous socket first; sends never raise SIGPIPE.

#include "IHostIO.h"

class HostIO_TCP : public IHostIO {
public:
    HostIO_TCP();
    ~HostIO_TCP() override;

    int ListDevices(std::vector<CameraID> &cameras) override;
    int Open(const CameraID &camera) override;
    int SetTimeouts(int readTimeout, int writeTimeout) override;
    int Close() override;
    int Write(const uint8_t *bytes, int count, int &written) override;
    // Receives until `count` bytes arrived or the read time-out passed; a time-out or a closed
    // peer gives 1700 with the count received so far.
    int Read(uint8_t *buffer, int count, int &read) override;
    int GetReadWriteQueueStatus(int &readCount, int &writeCount) override;
    int ResetDevice() override;
    // Reads and drops what waits to be read, for at most a few seconds of device time.
    int Purge() override;
    int GetReadQueueStatus(int &readCount) override;
    int SetStandardReadTimeouts(int milliseconds) override;
    int SetStandardWriteTimeouts(int milliseconds) override;
    int SetIOTimeouts(int mode) override;

    bool IsOpen() const { return socket_ >= 0; }

private:
    void closeSocket();

    int socket_ = -1;
    int readTimeout_ = 15000; // the pair last applied, device milliseconds
    int writeTimeout_ = 5000;
};
