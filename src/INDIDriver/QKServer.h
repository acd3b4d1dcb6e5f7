#pragma once
// QKServer: a TCP server on an IPv4 port (a fixed one, or one the system chooses) that announces
// itself by Bonjour and hands every accepted connection, wrapped in a QKStream, to `accept`. It knows
// nothing of INDI; INDIApplicationServer does the protocol work in its `accept`.
//
// Set-up happens in `listen`: socket, SO_REUSEADDR, bind to the wildcard address, read back of the
// bound port, listen with a backlog of 20, the Bonjour record (a failure to publish is logged and the
// server runs unannounced), then the accept thread. A failure before the record closes the socket,
// logs what failed ("bind() failed - %s (%d)" ...) and returns false.
//
// Threads: the accept thread is the only caller of `accept`, one connection at a time in the order
// accepted. `shutdown` (any thread; the destructor calls it) writes the closed mark (-1) before it
// shuts the listening socket down, so the accept thread, woken by the failed accept, sees the mark
// and ends quietly; the socket is closed once the thread has been joined. Subclasses call
// `shutdown` in their own destructor, before their `accept` goes away.

#include <QString>

#include <atomic>
#include <memory>
#include <thread>

class QKServicePublisher;
class QKStream;

class QKServer {
public:
    QKServer();
    virtual ~QKServer();
    QKServer(const QKServer &) = delete;
    QKServer &operator=(const QKServer &) = delete;

    // Listens on `port` (0: the system chooses) and publishes `name` of `type` in `domain` (empty:
    // the default domain) with the bound port. With `publish` false nothing is announced (tests).
    bool listen(int port, const QString &type, const QString &name, const QString &domain,
                bool publish = true);
    // The port listened on (never 0 once listening); 0 before.
    int port() const { return port_.load(); }
    bool isListening() const { return socket_.load() >= 0; }
    // Whether the Bonjour record was handed to the daemon.
    bool isPublished() const { return published_; }
    // The host name the Bonjour record carries ("nova.local."); empty when nothing was published.
    QString publishedHostName() const;
    // Stops listening and publishing; connections already accepted live on. Safe more than once.
    void shutdown();

protected:
    // One accepted connection, on the accept thread. The base drops it (the stream closes it).
    virtual void accept(std::unique_ptr<QKStream> stream);

private:
    void start();

    std::atomic<int> socket_{-1}; // -1: not listening, or shut down
    int listening_ = -1;          // the descriptor to close once the accept thread is gone
    std::atomic<int> port_{0};
    bool published_ = false;
    std::unique_ptr<QKServicePublisher> service_;
    std::thread thread_;
};
