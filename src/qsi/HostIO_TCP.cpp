/*
 * Provides the TCP transport over one socket descriptor, with -1 meaning closed. Open connects
 * without blocking and waits at most a scaled five seconds, then switches back to blocking and
 * applies the standard time-outs as socket options. Read polls and receives without blocking
 * against one deadline taken from the last applied read time-out. Purge drains the input with
 * GetReadQueueStatus and Read. Every wait passes through QSIPlatform::Limit, so device
 * milliseconds follow the platform's time scale.
 */
#include "HostIO_TCP.h"

#include "QSIPlatform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// These limits are in device milliseconds: the connect wait and the purge budget. purgeChunk is
// the largest purge read in bytes.
constexpr int connectWaitMs = 5000;
constexpr int purgeLimitMs = 5000;
constexpr int purgeChunk = 9000;

using Clock = std::chrono::steady_clock;

// Whole milliseconds left to a deadline, rounded up so a wait never ends before it.
int remainingMs(Clock::time_point deadline) {
    // Rounding up means 0.3 ms left gives 1, so poll cannot return before the deadline. The cap at
    // 2^30 keeps the value within an int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// A socket time-out of `milliseconds`: a give-up bound, so under the limit factor.
timeval limitTimeval(int milliseconds) {
    auto limit = QSIPlatform::Limit(milliseconds);
    // At least one microsecond, because a zero socket time-out would mean waiting with no limit.
    auto usec = std::max<long long>(1, std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    // For example, 1500000 microseconds becomes 1 second and 500000 microseconds.
    return timeval{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
}
} // namespace

HostIO_TCP::HostIO_TCP() : IHostIO("LOGTCPTOFILE", "TCP") {
    log->ReadSwitch();
    log->Log(2, "TCP/IP Constructor Done.");
}

HostIO_TCP::~HostIO_TCP() {
    log->Log(2, "TCP/IP Destructor.");
    log->Close();
    log->ReadSwitch();
    closeSocket();
}

void HostIO_TCP::closeSocket() {
    if (socket_ >= 0)
        close(socket_);
    socket_ = -1;
}

int HostIO_TCP::ListDevices(std::vector<CameraID> &cameras) {
    cameras.clear();
    log->Log(2, "TCP/IP ListDevices Done.");
    return 0;
}

int HostIO_TCP::Open(const CameraID &camera) {
    // A zero address is refused before any socket is created.
    if (camera.IPAddress == 0) {
        log->Log(2, "TCP/IP address is zero. Open failed.");
        return 200;
    }
    closeSocket();
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket_ < 0) {
        log->Log(2, "TCP/IP: Error at socket(): %d.", socket_);
        socket_ = -1;
        return 200;
    }
    int on = 1;
    // Non-blocking mode makes connect return at once with EINPROGRESS, so the wait below is
    // bounded by poll.
    if (ioctl(socket_, FIONBIO, &on) != 0) {
        log->Log(2, "TCP/IP: Error at ioctl(FIONBIO): %d.", socket_);
        closeSocket();
        return 200;
    }
    log->Log(2, "TCP/IP: socket() is OK.");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(QSIPlatform::CameraTcpPort()));
    // IPAddress is held in host byte order, and htonl converts it.
    address.sin_addr.s_addr = htonl(static_cast<uint32_t>(camera.IPAddress));
    if (connect(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        log->Log(2, "TCP/IP: Failed to connect.");
        closeSocket();
        return 200;
    }
    auto deadline = Clock::now() + QSIPlatform::Limit(connectWaitMs);
    int ready = 0;
    do {
        pollfd wait{socket_, POLLIN | POLLOUT, 0};
        ready = poll(&wait, 1, remainingMs(deadline));
    } while ((ready < 0 && errno == EINTR) || (ready == 0 && remainingMs(deadline) > 0));
    if (ready == 0) {
        closeSocket();
        log->Log(2, "TCP/IP: Failed to connect after select timeout.");
        return 200;
    }
    if (ready < 0) {
        log->Log(2, "TCP/IP: Failed to select.");
        closeSocket();
        return 200;
    }
    // Ready also means refused: the socket's pending error tells.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        log->Log(2, "TCP/IP: Failed to connect.");
        closeSocket();
        return 200;
    }
    int off = 0;
    // Blocking mode is restored for send, which is bounded by SO_SNDTIMEO.
    ioctl(socket_, FIONBIO, &off);
    // Open returns 0 whatever this call returns.
    SetTimeouts(StandardReadTimeout, StandardWriteTimeout);
    log->Log(2, "TCP/IP: connect() is OK.");
    return 0;
}

int HostIO_TCP::SetTimeouts(int readTimeout, int writeTimeout) {
    log->Log(2, "TCP/IP SetTimeouts %d ReadTimeout %d WriteTimeout", readTimeout, writeTimeout);
    // A floor of 1000 ms applies, so 200 becomes 1000 before scaling.
    readTimeout = std::max(readTimeout, 1000);
    writeTimeout = std::max(writeTimeout, 1000);
    timeval receive = limitTimeval(readTimeout);
    if (socket_ < 0 || setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) != 0) {
        log->Log(2, "setsockopt SO_RCVTIMEO failed");
        return 300;
    }
    // The stored value changes only after the option is applied, so Read's deadline matches the
    // socket's.
    readTimeout_ = readTimeout;
    timeval send = limitTimeval(writeTimeout);
    if (setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) != 0) {
        log->Log(2, "setsockopt SO_SNDTIMEO failed");
        return 300;
    }
    writeTimeout_ = writeTimeout;
    log->Log(2, "TCP/IP SetTimeouts Done.");
    return 0;
}

int HostIO_TCP::Close() {
    closeSocket();
    log->Log(2, "TCP/IP Close Done.");
    return 0;
}

int HostIO_TCP::Write(const uint8_t *bytes, int count, int &written) {
    written = 0;
    ssize_t sent =
        socket_ >= 0 ? send(socket_, bytes, static_cast<size_t>(std::max(count, 0)), MSG_NOSIGNAL) : -1;
    if (sent < 0) {
        log->Log(2, "TCP/IP: write failed.");
        return 1700;
    }
    written = static_cast<int>(sent);
    log->Log(2, "TCP/IP: Bytes sent: %ld", static_cast<long>(sent));
    return 0;
}

int HostIO_TCP::Read(uint8_t *buffer, int count, int &read) {
    read = 0;
    // One deadline covers the whole call, so however many chunks arrive, the total wait stays
    // within the read time-out.
    auto deadline = Clock::now() + QSIPlatform::Limit(readTimeout_);
    // A closed socket starts as failure and returns 1700. On an open socket, a count of 0 or less
    // returns 0 with nothing read.
    ssize_t last = socket_ >= 0 ? 0 : -1;
    while (socket_ >= 0 && read < count) {
        pollfd wait{socket_, POLLIN, 0};
        int ready = poll(&wait, 1, remainingMs(deadline));
        if ((ready < 0 && errno == EINTR) || (ready == 0 && remainingMs(deadline) > 0))
            continue;
        if (ready <= 0) {
            last = -1; // the read time-out passed
            break;
        }
        // MSG_DONTWAIT keeps a readiness report with nothing behind it from blocking past the
        // deadline.
        last = recv(socket_, buffer + read, static_cast<size_t>(count - read), MSG_DONTWAIT);
        if (last < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A result of 0 means the peer closed the connection.
        if (last <= 0) {
            last = -1; // failed, or the peer closed the connection
            break;
        }
        read += static_cast<int>(last);
    }
    if (last < 0) {
        log->Log(2, "TCP/IP Read Failed. %d Status Returned.", -1);
        return 1700;
    }
    log->Log(2, "TCP/IP Read Done. %d Bytes Returned.", read);
    return 0;
}

int HostIO_TCP::GetReadQueueStatus(int &readCount) {
    readCount = 0;
    // A failed query also closes the socket, so later operations fail at once.
    if (socket_ < 0 || ioctl(socket_, FIONREAD, &readCount) != 0) {
        readCount = 0;
        log->Log(2, "TCP/IP: Failed to FIONREAD.");
        closeSocket();
        return 200;
    }
    log->Log(2, "TCP/IP ReadQueueStatus Done.");
    return 0;
}

// The write count is left untouched.
int HostIO_TCP::GetReadWriteQueueStatus(int &readCount, int &) {
    int result = GetReadQueueStatus(readCount);
    log->Log(2, "TCP/IP GetReadWriteQueueStatus Done.");
    return result;
}

int HostIO_TCP::ResetDevice() {
    log->Log(2, "TCP/IP ResetDevice Done.");
    return 0;
}

int HostIO_TCP::Purge() {
    // Bounded, so that a peer that never stops sending cannot hold the caller for ever.
    auto deadline = Clock::now() + QSIPlatform::Limit(purgeLimitMs);
    std::vector<uint8_t> scratch(purgeChunk);
    int waiting = 0;
    // The loop stops when nothing waits, when the query fails (which closes the socket), or when
    // the budget runs out. Each Read asks only for what is queued, at most purgeChunk bytes.
    while (GetReadQueueStatus(waiting) == 0 && waiting > 0 && remainingMs(deadline) > 0) {
        int got = 0;
        Read(scratch.data(), std::min(waiting, purgeChunk), got);
        if (got <= 0)
            break;
    }
    log->Log(2, "TCP/IP Purge Done.");
    return 0;
}

int HostIO_TCP::SetStandardReadTimeouts(int milliseconds) {
    StandardReadTimeout = milliseconds;
    log->Log(2, "TCP/IP SetStandardReadTimeouts Done.");
    return SetTimeouts(StandardReadTimeout, StandardWriteTimeout);
}

int HostIO_TCP::SetStandardWriteTimeouts(int milliseconds) {
    StandardWriteTimeout = milliseconds;
    log->Log(2, "TCP/IP SetStandardWriteTimeouts Done.");
    return SetTimeouts(StandardReadTimeout, StandardWriteTimeout);
}

int HostIO_TCP::SetIOTimeouts(int mode) {
    int readTimeout = 0, writeTimeout = 0;
    // PairFor fills in the read and write pair for `mode`, and SetTimeouts then applies the floor
    // and scaling.
    PairFor(mode, readTimeout, writeTimeout);
    log->Log(2, "TCP/IP SetIOTimeouts Done.");
    return SetTimeouts(readTimeout, writeTimeout);
}
