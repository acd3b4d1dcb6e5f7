#pragma once
// One request packet and one reply packet per camera command, over an open transport.
//
// Request: command code, payload length n (0 to 124), payload. Reply: the command code echoed,
// payload length m (1 to 126), payload. Every failed step gives a numbered packet error (the
// transport's own code added to the step's base, see the constants below). Before a request the
// read queue must be empty: stale bytes are read, logged and the exchange fails with 700, so the
// caller's next attempt starts clean. While the transport's waits are cut (an abort or a
// disconnect) no exchange starts; after an exchange that failed while they were cut, the next one
// first purges both queues, so a late reply to the cut request cannot pass for its own. No
// thread, no retries, no lock: the camera engine serialises every command of the process.

#include "IHostIO.h"
#include "QSILog.h"

namespace QSIPacketError {
constexpr int QueueQuery = 500; // + transport code
constexpr int BothQueues = 600;
constexpr int StaleRead = 700;
constexpr int StaleWrite = 800;
constexpr int RequestTooLong = 1000;
constexpr int WriteFailed = 1100; // + transport code
constexpr int NothingWritten = 1200;
constexpr int ShortWrite = 1300;
constexpr int HeaderRead = 1400; // + transport code, or a header other than 2 bytes
constexpr int WrongEcho = 1500;
constexpr int ReplyTooLong = 1600;
constexpr int PayloadRead = 1700; // + transport code
constexpr int EmptyPayload = 1800;
constexpr int ShortPayload = 1900;
constexpr int BlockRead = 2200; // + transport code
constexpr int BlockOverrun = 2300;
constexpr int BlockStalled = 2400; // a block read call delivered no bytes
constexpr int Interrupted = 2500;  // the transport's waits are cut; nothing was sent
} // namespace QSIPacketError

class QSI_PacketLayer {
public:
    static constexpr int PacketBufferSize = 128;

    QSI_PacketLayer();

    // Sends `request` (PacketBufferSize bytes of room) and reads the reply into `reply` (same
    // room). timeoutMode: 0 standard, 1 short, 2 extended. With drainAfter, bytes beyond the
    // reply are read and discarded and the exchange gives 700.
    int Exchange(IHostIO &transport, const uint8_t *request, uint8_t *reply, bool drainAfter,
                 int timeoutMode);
    // 0 when both queues are empty, else 500 + code, 600, 700 or 800. Stops after a bounded
    // number of rounds, so a device that never stops sending cannot hold the caller for ever.
    // `dropped`, when given, gets the stale bytes read and discarded.
    int DrainReadQueue(IHostIO &transport, int *dropped = nullptr);
    // Reads exactly `count` raw bytes; 0, 2200 + code, 2300 or 2400.
    int ReadBlock(IHostIO &transport, uint8_t *buffer, int count, int &bytesRead);

    // Reads the log's switch ("LOGUSBTOFILE"); the command layer calls it at each camera open.
    void ReadLogSwitch();

    static constexpr int MaxDrainRounds = 50; // 100 ms of device time each

    int status = 0;
    // The bytes the last ReadBlock received, also those before a failure (a short image).
    int blockReceived = 0;

private:
    QSILog log_;
    bool cut_ = false; // an exchange failed while the transport's waits were cut
};
