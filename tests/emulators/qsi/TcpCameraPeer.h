#pragma once
// A networked QSI camera on loopback for the TCP transport's tests: listens on 127.0.0.1 at a
// port of the system's choice, accepts one connection at a time and answers the requests it
// frames with the same camera side as the FTDI emulator. It can split its answers into one-byte
// segments, close mid-reply (CameraAnswer::closeAfter) or never answer. Nothing is sent to any
// other address.

#include "QSICameraSide.h"

#include <atomic>
#include <mutex>
#include <thread>

class TcpCameraPeer {
public:
    TcpCameraPeer();
    ~TcpCameraPeer();
    TcpCameraPeer(const TcpCameraPeer &) = delete;
    TcpCameraPeer &operator=(const TcpCameraPeer &) = delete;

    int Port() const { return port_; }

    // Set before the host connects; the peer thread uses them.
    QSICameraSide Camera;
    std::atomic<bool> SplitIntoBytes{false};
    std::atomic<bool> NeverAnswer{false};

    // Sends bytes on the current connection now (waits, bounded, for the connection); false
    // when there is none.
    bool Send(const std::vector<uint8_t> &bytes);
    // Waits (bounded) until a connection has been accepted; false when none came.
    bool WaitForConnection();
    // Drops the current connection.
    void Disconnect();
    // How many connections the host has closed so far.
    int HostClosedCount() const { return hostClosed_.load(); }

private:
    void run();
    void serve(int connection);
    void sendBytes(int connection, const std::vector<uint8_t> &bytes);
    // Waits `delayMs` of device time; true when the peer's end came first.
    bool waitUnlessWoken(double delayMs);
    void closeConnection(int connection); // the serving thread's own descriptor

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::mutex lock_; // guards connection_ and sends on it (test thread and serving thread)
    int connection_ = -1;
    std::atomic<int> activeConnection_{-1}; // for unblocking a send stuck on a full socket
    std::atomic<int> hostClosed_{0};
    std::thread thread_;
};

// A loopback port where nothing listens: connecting is refused.
int UnusedLoopbackPort();

// A listener on loopback whose accept queue is full, so a further connection attempt is never
// answered (its SYN is dropped): stands in for an address that does not answer.
class SaturatedListener {
public:
    SaturatedListener();
    ~SaturatedListener();
    int Port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};
