#pragma once
// The real INDI peer for tests: indiserver with simulator drivers (from Debian's indi-bin), started on
// a free loopback port inside a private network namespace of the test process, so the server (which
// listens on every interface) never shows outside it. Tests that need it skip with the reason
// `unavailable()` gives: not root, no network namespaces, indiserver or a simulator not installed.

#include "QBNetworkSupport.h" // enterPrivateNetwork, freePort, acceptsConnections

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// Points TMPDIR (once per process) at a folder of this process's own, removed at exit. Received
// frames pass through the temporary folder under fixed names, so tests running side by side would
// otherwise take each other's. Call it before the first frame arrives.
void usePrivateTemporaryFolder();

// The home folder of the servers this process starts (once per process, removed at exit): the
// drivers keep their settings under it, apart from the user's and other test programs'.
QString serverHomeFolder();

class INDIServerPeer {
public:
    // indiserver running `drivers` ("indi_simulator_ccd", ..., or "Device@host:port" to chain the
    // device of another server) on a free port. Each server has its own local socket, so several may
    // run side by side.
    explicit INDIServerPeer(QStringList drivers);
    ~INDIServerPeer() { stop(); }
    INDIServerPeer(const INDIServerPeer &) = delete;
    INDIServerPeer &operator=(const INDIServerPeer &) = delete;

    // Why the peer cannot run here (enters the private network first); empty when it can.
    QString unavailable() const;
    // Starts the server and waits (bounded) until it accepts connections. The port is chosen at the
    // first start; a restart after stop() listens on the same one.
    bool start();
    // Kills the server and waits for it and for its port to be free.
    void stop();
    int port() const { return port_; }
    // Runs the server (from the next start) as that user and group, with no other groups, as a
    // service account would (through setpriv).
    void runAs(int uid) { uid_ = uid; }
    // The server's process id while it runs (for freezing it mid-transfer), else 0.
    qint64 processId() const { return process_ ? process_->processId() : 0; }

private:
    QStringList drivers_;
    int port_ = 0;
    int uid_ = -1;
    std::unique_ptr<QProcess> process_;
};
