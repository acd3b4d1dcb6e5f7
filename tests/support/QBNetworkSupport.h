#pragma once
// Network helpers of the peer tests: a private network namespace for the test process, free
// loopback ports, a scripted TCP peer, and a private Avahi (with its own D-Bus) on a veth pair in
// that namespace, so Bonjour announcements and browsing never reach the real network.

#include "QBTestSupport.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A scripted INDI peer: listens on 127.0.0.1 (or every address) on a free port, accepts any number of
// connections and keeps what each sends. Everything it does is driven by the test; nothing is sent unless
// asked.
class FakeServer {
public:
    explicit FakeServer(bool everyAddress = false);
    ~FakeServer();
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // Everything received on connection `index` (0-based, in accept order) so far.
    QByteArray received(int index = 0) const;
    // Waits (bounded, real time) until connection `index` has received text containing `needle`.
    bool waitForReceived(const QByteArray &needle, int index = 0, int timeoutMs = kHangMs) const;
    // Sends on connection `index`; false when it is not (or no longer) open.
    bool send(const QByteArray &bytes, int index = 0);
    // Closes connection `index`.
    void drop(int index = 0);
    // Stops reading connection `index` (its socket buffers then fill up).
    void stopReading(int index = 0);

private:
    struct Peer {
        int fd = -1;
        QByteArray received;
        bool reading = true;
        std::thread reader;
    };
    void acceptLoop();

    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::thread acceptor_;
};

// Moves this process (once) into a network namespace of its own with the loopback interface up; the
// reason when it cannot (not root, no namespaces).
QString enterPrivateNetwork();

// A raw client of a server on the loopback interface: connects (optionally with a small receive
// buffer, so a client that never reads falls behind soon) and reads only when asked.
class LoopbackClient {
public:
    explicit LoopbackClient(int port, int receiveBuffer = 0);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient &) = delete;
    LoopbackClient &operator=(const LoopbackClient &) = delete;
    bool isConnected() const { return connected_; }
    // Sends all of `text`; false when the connection refuses it.
    bool send(const QByteArray &text);
    // Reads what has arrived (without waiting) and tells whether `needle` has.
    bool has(const QByteArray &needle);
    // Whether the server has closed the connection (reads what has arrived first).
    bool closedByPeer();
    const QByteArray &received() const { return received_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    QByteArray received_;
};

// A free TCP port on the loopback interface (free when asked), and whether something accepts
// connections on it.
int freePort();
bool acceptsConnections(int port);

// A private Avahi for Bonjour tests, inside the private network namespace: a veth pair with
// multicast, a D-Bus of its own (DBUS_SYSTEM_BUS_ADDRESS points at it) and an avahi-daemon in a
// mount namespace of its own, so its pid file and service folder never touch the system's.
class AvahiNetwork {
public:
    struct Service {
        QString name;
        QString type; // "_indi._tcp"
        int port;
    };
    AvahiNetwork() = default;
    ~AvahiNetwork();
    // Starts the daemon announcing `services`; the reason to skip when the tools, root or namespaces
    // are missing (empty on success). Fails the test when a started part does not come up.
    QString start(const std::vector<Service> &services);
    // Announces or withdraws a service while the daemon runs (it rereads its service folder).
    void announce(const Service &service);
    void withdraw(const QString &name);
    void stop();

private:
    void writeService(const Service &service);
    QTemporaryDir dir_;
    QProcess dbus_;
    QProcess avahi_;
    bool linked_ = false;
};
