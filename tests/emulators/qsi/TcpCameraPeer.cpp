/*
 * Runs a loopback camera on its own thread. The constructor opens a listener on a port the system
 * picks and a wake pipe, then starts run, which accepts one connection at a time and keeps serving
 * it until it ends. serve frames the bytes it receives through Camera and sends each answer after
 * its delay. Under lock_, connection_ is shared with the test thread's Send and Disconnect. One
 * byte on the wake pipe, written by the destructor, ends every wait.
 */
#include "TcpCameraPeer.h"

#include "QSIPlatform.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// sin_port stays 0, so bind lets the system pick a port, which getsockname reads back. Any failure
// closes the socket and gives -1 with port 0.
int loopbackListener(int backlog, int &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        port = 0;
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}
} // namespace

TcpCameraPeer::TcpCameraPeer() {
    listener_ = loopbackListener(4, port_);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

TcpCameraPeer::~TcpCameraPeer() {
    // Shutting the active connection first makes a send blocked on a full socket return, so the
    // serving thread can reach its wake check.
    if (int active = activeConnection_.load(); active >= 0)
        shutdown(active, SHUT_RDWR);
    if (wake_[1] >= 0) {
        // The wake byte is never read, so the pipe stays readable and every later poll in run,
        // serve and waitUnlessWoken sees it.
        char byte = 1;
        (void)!write(wake_[1], &byte, 1);
    }
    thread_.join();
    for (int fd : {connection_, listener_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void TcpCameraPeer::run() {
    for (;;) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0)
            continue;
        // The wake pipe is checked before accepting, so the end wins over a connection that is
        // waiting.
        if (waits[1].revents != 0)
            return;
        int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        int on = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        {
            std::lock_guard guard(lock_);
            connection_ = connection;
            activeConnection_ = connection;
        }
        // Further connections wait in the backlog of four until serve returns.
        serve(connection);
    }
}

void TcpCameraPeer::serve(int connection) {
    uint8_t buffer[4096];
    for (;;) {
        pollfd waits[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0)
            continue;
        if (waits[1].revents != 0)
            return;
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        // Zero means the host closed, and an error is treated the same way. A Disconnect from the
        // test also ends up here and is counted.
        if (got <= 0) {
            ++hostClosed_;
            closeConnection(connection);
            return;
        }
        if (NeverAnswer)
            continue;
        // Answers go out in request order, and each delay starts after the previous answer is
        // sent: two answers of 100 ms go out about 100 and 200 ms after the bytes arrived.
        for (const CameraAnswer &answer : Camera.Receive(buffer, static_cast<size_t>(got))) {
            // The answer's delay; the peer's end cuts it, so an answer that comes far too late
            // (never, in a test's time) holds nothing up.
            if (waitUnlessWoken(answer.delayMs))
                return;
            sendBytes(connection, answer.bytes);
            if (answer.closeAfter) {
                closeConnection(connection);
                return;
            }
        }
    }
}

bool TcpCameraPeer::waitUnlessWoken(double delayMs) {
    const auto deadline = std::chrono::steady_clock::now() + QSIPlatform::Scaled(delayMs);
    for (;;) {
        // Rounding up keeps a remaining fraction of a millisecond from becoming a zero poll
        // time-out that would spin.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd wake{wake_[0], POLLIN, 0};
        // The time-out is capped to fit an int. A time-out or an interrupted poll loops and works
        // out again what is left.
        if (poll(&wake, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) > 0 &&
            wake.revents != 0)
            return true;
    }
}

void TcpCameraPeer::sendBytes(int connection, const std::vector<uint8_t> &bytes) {
    std::lock_guard guard(lock_);
    if (connection != connection_)
        return;
    if (!SplitIntoBytes) {
        (void)!send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return;
    }
    for (uint8_t byte : bytes) {
        (void)!send(connection, &byte, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // lets each byte leave on its own
    }
}

bool TcpCameraPeer::WaitForConnection() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60); // only a hang
    while (activeConnection_.load() < 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

bool TcpCameraPeer::Send(const std::vector<uint8_t> &bytes) {
    if (!WaitForConnection())
        return false;
    std::lock_guard guard(lock_);
    return connection_ >= 0 && send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0;
}

void TcpCameraPeer::Disconnect() {
    // Only the serving thread closes its descriptor; this wakes it and tells the host at once.
    std::lock_guard guard(lock_);
    // Shutting down rather than closing makes serve's recv return zero, so the serving thread
    // closes and clears the descriptor itself.
    if (connection_ >= 0)
        shutdown(connection_, SHUT_RDWR);
}

void TcpCameraPeer::closeConnection(int connection) {
    std::lock_guard guard(lock_);
    if (connection_ == connection) {
        connection_ = -1;
        activeConnection_ = -1;
    }
    shutdown(connection, SHUT_RDWR);
    close(connection);
}

// Binds a free port and closes it again, so a later connect there is refused.
int UnusedLoopbackPort() {
    int port = 0;
    int fd = loopbackListener(1, port);
    if (fd >= 0)
        close(fd);
    return port;
}

SaturatedListener::SaturatedListener() {
    listener_ = loopbackListener(0, port_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections that the listener never accepts fill its queue.
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            continue;
        (void)!connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        fillers_.push_back(fd);
    }
    // The first filler's handshake completes into the queue and fills it.
    if (!fillers_.empty()) {
        pollfd wait{fillers_.front(), POLLOUT, 0};
        // Waits up to 5 s for the first filler to become writable, that is, connected.
        poll(&wait, 1, 5000);
    }
}

SaturatedListener::~SaturatedListener() {
    for (int fd : fillers_)
        close(fd);
    if (listener_ >= 0)
        close(listener_);
}
