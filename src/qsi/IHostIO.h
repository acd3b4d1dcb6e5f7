#pragma once
// A transport to one QSI camera: lists the cameras it can reach, opens one, moves bytes with
// time-outs, reports its queues and closes. Every operation returns 0 for success or a code of
// the transport's own. All of it blocks on the calling thread; calls come one at a time from the
// thread that holds the camera lock.
//
// Time-outs are device milliseconds; a transport applies them under QSIPlatform's time scale.

#include "CameraID.h"
#include "QSILog.h"

#include <cstdint>
#include <memory>
#include <vector>

class IHostIO {
public:
    virtual ~IHostIO() = default;

    virtual int ListDevices(std::vector<CameraID> &cameras) = 0;
    virtual int Open(const CameraID &camera) = 0;
    virtual int SetTimeouts(int readTimeout, int writeTimeout) = 0;
    virtual int Close() = 0;
    virtual int Write(const uint8_t *bytes, int count, int &written) = 0;
    // Reads up to `count` bytes, waiting up to the read time-out for all of them.
    virtual int Read(uint8_t *buffer, int count, int &read) = 0;
    virtual int GetReadWriteQueueStatus(int &readCount, int &writeCount) = 0;
    virtual int ResetDevice() = 0;
    virtual int Purge() = 0;
    virtual int GetReadQueueStatus(int &readCount) = 0;
    virtual int SetStandardReadTimeouts(int milliseconds) = 0;
    virtual int SetStandardWriteTimeouts(int milliseconds) = 0;
    // 0 standard pair, 1 short pair, 2 extended pair; anything else the standard pair.
    virtual int SetIOTimeouts(int mode) = 0;
    // True while the transport's waits are cut (see FtdiLibrary::Interrupt): a read then ends at
    // once, so an exchange under way fails and none should start.
    virtual bool Interrupted() const { return false; }
    // True once the device has left the bus (see FtdiLibrary::Gone): no exchange can succeed.
    virtual bool Gone() const { return false; }

    // The time-out pairs, in milliseconds.
    int ShortReadTimeout = 1000;
    int ShortWriteTimeout = 1000;
    int StandardReadTimeout = 15000;
    int StandardWriteTimeout = 5000;
    int ExtendedReadTimeout = 20000;
    int ExtendedWriteTimeout = 20000;

protected:
    // Reads the standard and extended pairs from the settings store and creates the log.
    IHostIO(const std::string &switchName, const std::string &tag);
    // The pair of a time-out mode.
    void PairFor(int mode, int &readTimeout, int &writeTimeout) const;

    std::unique_ptr<QSILog> log;
};
