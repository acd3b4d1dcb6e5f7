#pragma once
// INDIConnection: one client of the program's INDI server. It owns the client's stream, parses what
// the client sends on a thread of its own and turns "getProperties" and the "newTextVector",
// "newNumberVector" and "newSwitchVector" requests into the server's request operations; every other
// element is read and ignored. A second thread sends the texts queued for this client, in order.
//
// Limits: a client's elements may nest 8 deep, markup is capped at 64 KiB and an item's text at
// 64 KiB (the server takes no BLOBs); one value request holds at most `maxRequestItems` items and
// `maxRequestBytes` bytes of item names and texts together. A client that exceeds them, sends
// malformed XML, sends no request within `idleSeconds` of connecting or falls more than the server's
// queue limit behind is dropped: it is told why in an INDI message when its socket takes it at once,
// its socket is shut down, both threads end, its requests still waiting are skipped, and the
// connection takes itself out of the server's table. The other clients go on. (A client that leaves
// of its own accord keeps its requests: indi_setprop sends and hangs up.)
//
// A client that asks much is slowed, not dropped: one that asks faster than `requestRate` a second
// beyond a burst of `requestBurst` requests, or has `maxPendingRequests` requests (or the server's
// share of all clients' requests) waiting for the main thread, is read no more until it has room, so
// its requests wait in its own socket and it is answered at that rate, for as long as it asks. A
// connection may carry many clients (a chained indiserver relays all of its own), so its rate alone
// never drops it; one that does not read its answers is dropped when it falls behind the queue
// limit. The rate is in device time (QKTime::scaled); the idle bound is a give-up (QKTime::limit).
//
// Numbers are read as sexagesimal text ("5:30:00" is 5.5; a plain decimal reads as itself); a text
// that is not a number in either form ("abc", "12abc", "nan", "") reads as NaN, which the server's
// update refuses as not a number. A switch is on exactly when its text is "On". Item texts lose
// white space at both ends.

#include "INDIDriver/INDIParser.h"

#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class INDIApplicationServer;
class QKStream;
struct INDIApplicationServerRequests;

class INDIConnection : public std::enable_shared_from_this<INDIConnection>, private INDIParserDelegate {
public:
    INDIConnection(INDIApplicationServer &server, std::unique_ptr<QKStream> stream);
    // Closes the stream and joins both threads (never called on one of them).
    ~INDIConnection();
    INDIConnection(const INDIConnection &) = delete;
    INDIConnection &operator=(const INDIConnection &) = delete;

    // Starts the reading and writing threads.
    void start();
    // Queues a text for the client (the buffer is shared, not copied); Behind when the queue would
    // pass `limit` bytes (the caller then drops the client). Never blocks on the client.
    enum class Queued { Yes, Ended, Behind };
    Queued write(const std::shared_ptr<const QByteArray> &text, std::size_t limit);
    // Bytes queued for the client now. Any thread.
    std::size_t queuedBytes();
    // Requests of this client waiting for the main thread. Any thread.
    int waitingRequests() const;
    // How long the client has neither sent a request nor taken anything we sent, at `now`.
    std::chrono::steady_clock::duration quietFor(std::chrono::steady_clock::time_point now) const;
    // When the client last took something we sent (or connected).
    std::chrono::steady_clock::time_point lastTaken() const;
    // Shuts the client's socket down: the reader ends with end of data, the writer stops.
    void close();
    // Logs why, tells the client in an INDI message (only if its socket takes it at once) and
    // closes; its requests still waiting are skipped. Any thread; once.
    void drop(const QString &why);
    // Closes a client the server lets go (too far behind, or taking nothing while all are): its
    // requests still waiting are skipped, and a reader waiting for room for one stops waiting, so
    // the connection ends even while the main thread takes no requests. Any thread.
    void shed();
    // Whether the client has sent a request (getProperties or a value request). Any thread.
    bool hasSpoken() const { return spoke_.load(); }

    static XMLLimits limits();
    // Requests of one client parsed but not yet applied on the main thread, at most; a client with
    // that many waiting is read no more until one has been applied.
    static constexpr int maxPendingRequests = 256;
    // Seconds a new client has to send its first request (a give-up bound, QKTime::limit): a silent
    // one holds a place that a client that speaks may need.
    static constexpr double idleSeconds = 5;
    // Requests of one client a device second, kept up for good, and the burst allowed on top.
    static constexpr double requestRate = 100;
    static constexpr int requestBurst = 200;
    // Items, and bytes of item names and texts, in one value request.
    static constexpr int maxRequestItems = 128;
    static constexpr int maxRequestBytes = 1 << 16;

private:
    class Source;
    // Hands a request holding about `bytes` to the server's main thread, once the client's
    // allowance and the server have room for it.
    void queue(std::function<void()> work, std::size_t bytes);
    void read();
    void send();
    // Takes one request from the client's allowance, waiting (reading nothing meanwhile) while it is
    // spent; false when the client is dropped or closed meanwhile.
    bool paced();
    // The client asked or took something now.
    void touch();
    // Adds an item of `bytes` to the value request being read; false (the client dropped) past
    // the bounds of one request.
    bool counted(std::size_t bytes, int items);

    void parserDidStartStream() override {}
    void parserDidStartElementAttributes(const QString &element, const INDIAttributes &attributes) override;
    void parserFoundCharacters(std::string_view text) override;
    void parserDidEndElement(const QString &element) override;
    void parserDidFinishStream(const QString &error) override;

    INDIApplicationServer &server_;
    std::unique_ptr<QKStream> stream_;
    // This client's requests on their way to the main thread; shared with the server's turns, so
    // that they are applied (or skipped, after a drop) when the connection is gone.
    std::shared_ptr<INDIApplicationServerRequests> pending_;

    // Reader thread only.
    std::optional<QString> device_, property_, item_, message_;
    std::optional<QByteArray> text_;
    QMap<QString, QString> textValues_;
    QMap<QString, double> numberValues_;
    QMap<QString, bool> switchValues_;
    int requestItems_ = 0;            // items of the value request being read
    std::size_t requestBytes_ = 0;    // their names' and texts' bytes
    double allowance_ = requestBurst; // requests the client may still send at once
    std::chrono::steady_clock::time_point allowanceTime_;
    std::atomic<bool> spoke_{false}; // a request has come (reader thread; read by the accept thread)
    std::atomic<std::chrono::steady_clock::rep> lastActive_{0}; // a request came or a text went
    std::atomic<std::chrono::steady_clock::rep> lastTaken_{0};  // a text went

    // The send queue.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_; // the writer's
    std::condition_variable paceWake_;     // the reader's, while it waits for its allowance
    std::deque<std::shared_ptr<const QByteArray>> queue_;
    std::size_t queued_ = 0;
    bool closing_ = false;

    std::thread reader_;
    std::thread writer_;
};
