#pragma once
// QKStream: a blocking byte stream over one file descriptor: a TCP connection this program opens,
// a socket a server accepted, or a serial line. It carries every INDI connection, client and server
// side alike.
//
// Opening a TCP connection resolves the host with getaddrinfo (thread-safe), tries each address in
// turn and gives up on one after a time-out (a give-up bound: QKTime::limit), so an unreachable
// host never blocks a connection thread for the system's own minutes.
//
// Threads: one thread reads (the parser, through `handle`) while others write. Writes are
// serialised by the stream's own mutex, so each text reaches the wire whole. `close` may be called
// from any thread: it shuts the socket down first, which wakes a reader blocked on it, and then
// points the descriptor at /dev/null, so the number cannot be reused by another open while that
// reader still holds it; the number itself is released when the stream is destroyed. Writes never
// raise SIGPIPE (send with MSG_NOSIGNAL; SIGPIPE is ignored for descriptors that are not sockets).

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class QKStream {
public:
    // A stream with no descriptor yet (handle 0); reads "serialTimeout" (5 when 0 or absent).
    QKStream();
    // Wraps a descriptor that is already connected (an accepted socket); no check, no system call.
    explicit QKStream(int handle);
    ~QKStream();
    QKStream(const QKStream &) = delete;
    QKStream &operator=(const QKStream &) = delete;

    // Opens a TCP connection; null when the host does not resolve or no address accepts within
    // `timeoutSeconds` each (a give-up bound: QKTime::limit), or when `cancel` becomes true
    // meanwhile. Leaves no descriptor open on failure. The port is taken modulo 65536. `why` gets the
    // reason of a failure in words ("the connection was refused", "no answer within 10 s", "the
    // host is not known: ...").
    static std::unique_ptr<QKStream> openHost(const QString &host, int port, double timeoutSeconds = 10.0,
                                              const std::atomic<bool> *cancel = nullptr,
                                              QString *why = nullptr);
    // Opens and configures a serial line (raw, 9600 baud, 8 data bits, modem lines set); null only
    // when the device cannot be opened. Configuration failures are logged.
    static std::unique_ptr<QKStream> openTTY(const QString &path);

    int handle() const { return handle_; }
    int serialTimeout() const { return serialTimeout_; }

    // Waits until the descriptor is readable (data or end of data) or `seconds` have passed (a
    // give-up bound: QKTime::limit); false on time-out or error.
    bool wait(int seconds) const;
    bool waitu(int microseconds) const;

    // Sends the bytes (a text as UTF-8), continuing after partial writes. On failure logs
    // "write() failed - %s (%d)" and drops the rest; returns whether every byte was sent.
    bool write(const QByteArray &bytes);
    bool write(const QString &text) { return write(text.toUtf8()); }
    // Sends what the socket takes at once without waiting for the peer, and only when no other
    // write is under way (a text is never cut into by another); whether every byte went. For a last
    // word to a client about to be closed, which may not be reading.
    bool writeNow(const QByteArray &bytes);
    void writeByte(int value);

    // Reads exactly `count` bytes; none on end of data, an error, or a count below 1.
    std::optional<QByteArray> read(int count);
    // Like read, waiting at most `seconds` before each read; an empty result when a wait runs out
    // (what arrived so far is dropped).
    std::optional<QByteArray> read(int count, int seconds);

    // Ends the stream: shuts the connection down (a blocked reader wakes with end of data) and makes
    // every later read see end of data and every later write fail. Safe to call more than once and
    // from any thread; `handle` keeps its value.
    void close();
    bool isClosed() const { return closed_.load(); }

private:
    // Reads exactly `count` bytes, waiting at most `seconds` before each read when given.
    std::optional<QByteArray> readCounted(int count, std::optional<int> seconds);

    int handle_ = 0;
    int serialTimeout_ = 5;
    bool isSocket_ = true;
    std::atomic<bool> closed_{false};
    std::mutex writeMutex_;
};
