/*
 * Carries one camera command over an IHostIO transport as a request packet and a reply packet, and
 * reads raw blocks of bytes. Exchange refuses to start while the transport is interrupted, purges
 * after a cut exchange, drains stale read bytes, writes the request, reads a two-byte header and
 * then the payload, and can drain again afterwards. Each failing step stores its numbered error in
 * status and returns it. Exchange and ReadBlock share the cut_ flag: an interrupted failure sets
 * it, and only the next Exchange clears it after purging.
 */
#include "QSI_PacketLayer.h"

#include "QSIPlatform.h"

#include <algorithm>
#include <vector>

namespace {
constexpr int packetDumpLimit = 256;
constexpr int maxStaleRead = 1 << 20; // one round never allocates more, whatever the queue claims
} // namespace

QSI_PacketLayer::QSI_PacketLayer() : log_("QSIINTERFACELOG.TXT", "LOGUSBTOFILE", "PACKET") {}

void QSI_PacketLayer::ReadLogSwitch() {
    log_.Close();
    log_.ReadSwitch();
}

// Returns 0 only when both queues are empty. A pending write queue alone gives 800, and both
// queues pending gives 600. Any pending read bytes give 700, even when they are all drained, so
// the caller's exchange fails and its retry starts clean.
int QSI_PacketLayer::DrainReadQueue(IHostIO &transport, int *dropped) {
    if (dropped)
        *dropped = 0;
    int rx = 0, tx = 0;
    int result = transport.GetReadWriteQueueStatus(rx, tx);
    if (result != 0) {
        // status keeps the transport's raw code while the return adds the base. For example, code
        // 3 leaves status 3 and returns 503.
        status = result;
        return QSIPacketError::QueueQuery + result;
    }
    if (rx != 0 && tx != 0)
        return QSIPacketError::BothQueues;
    if (rx == 0)
        return tx != 0 ? QSIPacketError::StaleWrite : 0;
    for (int round = 0; rx > 0 && round < MaxDrainRounds; ++round) {
        // Caps each round's allocation. A queue claiming 3,000,000 bytes is read 1,048,576 bytes
        // at a time, for at most MaxDrainRounds rounds.
        const int want = std::min(rx, maxStaleRead);
        std::vector<uint8_t> stale(static_cast<size_t>(want));
        int got = 0;
        transport.Read(stale.data(), want, got);
        log_.Log(2, "*** Dirty Read Queue with %d pending in queue. Dumping data: ***", rx);
        log_.HexDump(2, stale.data(), want, got, packetDumpLimit);
        log_.Log(2, "*** End Dirty Single Read Queue Dump, (there may be more remaining...) ***");
        if (got <= 0)
            break; // nothing comes although something was announced
        if (dropped)
            *dropped += got;
        // Gives the device time to push more bytes before the queue is queried again.
        QSIPlatform::SleepMs(100);
        rx = tx = 0;
        result = transport.GetReadWriteQueueStatus(rx, tx);
        if (result != 0) {
            status = result;
            return QSIPacketError::QueueQuery + result;
        }
    }
    return QSIPacketError::StaleRead;
}

int QSI_PacketLayer::Exchange(IHostIO &transport, const uint8_t *request, uint8_t *reply, bool drainAfter,
                              int timeoutMode) {
    if (transport.Interrupted()) {
        cut_ = true;
        return status = QSIPacketError::Interrupted;
    }
    if (cut_) {
        log_.Log(2, "***Purge after a cut exchange***");
        transport.Purge();
        cut_ = false;
    }
    status = DrainReadQueue(transport);
    if (status == 0) {
        const uint8_t command = request[0];
        // The wire length is the payload byte plus the two header bytes. With request[1] = 10, 12
        // bytes are written. The check below accepts payloads of at most 124, since 125 gives 127
        // + 2 > 128.
        const int length = request[1] + 2;
        if (length + 2 > PacketBufferSize) {
            status = QSIPacketError::RequestTooLong;
        } else {
            log_.Log(2, "***Send Request Packet*** %d bytes total length. Packet Data Follows:", length);
            log_.HexDump(2, request, length, length, packetDumpLimit);
            log_.Log(2, "***Send Request Packet*** Done");
            if (timeoutMode != 0) {
                log_.Log(2, "***Reset timeout***");
                transport.SetIOTimeouts(timeoutMode);
            }
            int written = 0;
            int result = transport.Write(request, length, written);
            if (result != 0) {
                log_.Log(2, "***USB Write Error %d***", result);
                status = QSIPacketError::WriteFailed + result;
            } else if (written == 0) {
                log_.Log(2, "***Zero Bytes Written!***");
                status = QSIPacketError::NothingWritten;
            } else if (written < length) {
                log_.Log(2, "***Not Enough Bytes Written!*** Write Request: %d, Written %d", length, written);
                status = QSIPacketError::ShortWrite;
            } else {
                int got = 0;
                // The two-byte header is read on its own, so the echoed command and the payload
                // length can be checked before the payload read is sized from reply[1].
                result = transport.Read(reply, 2, got);
                if (result != 0) {
                    status = QSIPacketError::HeaderRead + result;
                } else if (got != 2) {
                    status = QSIPacketError::HeaderRead;
                } else if (reply[0] != command) {
                    status = QSIPacketError::WrongEcho;
                } else if (reply[1] + 2 > PacketBufferSize) {
                    status = QSIPacketError::ReplyTooLong;
                } else {
                    const int payload = reply[1];
                    result = transport.Read(reply + 2, payload, got);
                    if (result != 0)
                        status = QSIPacketError::PayloadRead + result;
                    else if (got == 0)
                        status = QSIPacketError::EmptyPayload;
                    else if (got < payload)
                        status = QSIPacketError::ShortPayload;
                    // status is still 0 here unless the payload read just failed, because reaching
                    // this branch needed a clean drain.
                    if (status == 0) {
                        log_.Log(
                            2,
                            "***Read Request Packet Response*** %d bytes total length. Packet Data Follows:",
                            got + 2);
                        log_.HexDump(2, reply, PacketBufferSize, got + 2, packetDumpLimit);
                        log_.Log(2, "***Read Request Packet Response*** Done.");
                        if (drainAfter)
                            status = DrainReadQueue(transport);
                    }
                }
            }
        }
    }
    // Standard time-outs come back after a non-standard mode, and also after any failure,
    // including one that happened before the mode was set.
    if (timeoutMode != 0 || status != 0)
        transport.SetIOTimeouts(0);
    // Only a failure that coincides with an interruption marks the exchange as cut. The purge is
    // deferred to the next Exchange.
    if (status != 0 && transport.Interrupted())
        cut_ = true;
    return status;
}

int QSI_PacketLayer::ReadBlock(IHostIO &transport, uint8_t *buffer, int count, int &bytesRead) {
    bytesRead = 0;
    // Reset first, so blockReceived never shows a previous block's count, even when count is 0.
    blockReceived = 0;
    if (count <= 0)
        return 0;
    // A block streams without pauses once it has begun, so its reads wait the short time-out: a
    // camera that stops short (a frame a row short) is found within two short time-outs, not after
    // two standard ones. Only before the block's first byte does an empty read get one more read
    // under the standard time-out (the camera may be slow to begin). The standard pair is back in
    // force when the call returns.
    struct Restore {
        IHostIO &transport;
        ~Restore() { transport.SetIOTimeouts(0); }
    } restore{transport};
    transport.SetIOTimeouts(1);
    bool waitedLong = false;
    int total = 0;
    while (total < count) {
        if (transport.Interrupted()) {
            cut_ = true;
            status = QSIPacketError::Interrupted;
            return QSIPacketError::Interrupted;
        }
        int got = 0;
        int result = transport.Read(buffer + total, count - total, got);
        if (result != 0) {
            // A negative got adds nothing, so blockReceived counts only bytes reported as
            // received.
            blockReceived = total + std::max(got, 0);
            status = result;
            return QSIPacketError::BlockRead + result;
        }
        if (got <= 0) {
            // Only one standard-time-out retry per call, and only before the first byte has
            // arrived.
            if (total == 0 && !waitedLong) {
                waitedLong = true;
                transport.SetIOTimeouts(0);
                continue;
            }
            // The camera sent nothing within the read time-out: no progress is possible.
            status = QSIPacketError::BlockStalled;
            return QSIPacketError::BlockStalled;
        }
        // Once the slow start has produced data, the rest of the block goes back to the short
        // time-out.
        if (waitedLong && total == 0)
            transport.SetIOTimeouts(1);
        total += got;
        blockReceived = total;
    }
    // total can only exceed count when the transport reports more bytes than it was asked for. In
    // that case bytesRead stays 0, while blockReceived holds the true total.
    if (total != count)
        return QSIPacketError::BlockOverrun;
    bytesRead = total;
    return 0;
}
