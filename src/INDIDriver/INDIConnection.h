#pragma once
// INDIConnection: one client of the program's INDI server. It owns the client's stream, parses what
// the client sends on a thread of its own and turns "getProperties" and the "newTextVector",
// "newNumberVector" and "newSwitchVector" requests into the server's request operations; every other
// element is read and ignored. A second thread sends the texts queued for this client, in order.
//
// Limits: a client's elements may nest 8 deep, markup is capped at 64 KiB and an item's text at
// 64 KiB (the server takes no BLOBs); one value request holds at most `maxRequestItems` items and
// `maxRequestBytes` bytes of item names and texts together. A client that exceeds them, sends
// malformed XML, sends no request within `idleSeconds` of connecting, asks faster than
// `requestRate` a second for longer than a burst of `requestBurst` requests, falls more than the
// server's queue limit behind, or has more than `maxPendingRequests` requests waiting for the main
// thread is dropped: it is told why in an INDI message when its socket takes it at once, its socket
// is shut down, both threads end, its requests still waiting are skipped, and the connection takes
// itself out of the server's table. The other clients go on. (A client that leaves of its own accord
// keeps its requests: indi_setprop sends and hangs up.) Times are device time (QKTime).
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

class INDIConnection : public std::enable_shared_from_this<INDIConnection>, private INDIParserDelegate {
public:
    INDIConnection(INDIApplicationServer &server, std::unique_ptr<QKStream> stream);
    // Closes the stream and joins both threads (never called on one of them).
    ~INDIConnection();
    INDIConnection(const INDIConnection &) = delete;
    INDIConnection &operator=(const INDIConnection &) = delete;

    // Starts the reading and writing threads.
    void start();
    // Queues a text for the client; Behind when the queue would pass `limit` bytes (the caller then
    // drops the client). Never blocks on the client.
    enum class Queued { Yes, Ended, Behind };
    Queued write(const QByteArray &text, std::size_t limit);
    // Shuts the client's socket down: the reader ends with end of data, the writer stops.
    void close();
    // Logs why, tells the client in an INDI message (only if its socket takes it at once) and
    // closes; its requests still waiting are skipped. Any thread; once.
    void drop(const QString &why);
    // Whether the client has sent a request (getProperties or a value request). Any thread.
    bool hasSpoken() const { return spoke_.load(); }

    static XMLLimits limits();
    // Requests of one client parsed but not yet applied on the main thread, at most.
    static constexpr int maxPendingRequests = 256;
    // Device seconds a new client has to send its first request: a silent one holds a place that a
    // client that speaks may need.
    static constexpr double idleSeconds = 5;
    // Requests of one client a device second, kept up for good, and the burst allowed on top.
    static constexpr double requestRate = 100;
    static constexpr int requestBurst = 200;
    // Items, and bytes of item names and texts, in one value request.
    static constexpr int maxRequestItems = 128;
    static constexpr int maxRequestBytes = 1 << 16;

private:
    // The count of this client's requests on their way to the main thread; shared with them so that
    // they can count down and see a drop after the connection is gone.
    struct Pending {
        std::atomic<int> count{0};
        std::atomic<bool> dropped{false};
    };
    class Source;
    // Hands a request to the server's main thread, or drops the client that has too many waiting.
    void queue(std::function<void()> work);
    void read();
    void send();
    // Takes one request from the client's allowance; false (the client dropped) when it is spent.
    bool allowed();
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
    std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();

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

    // The send queue.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<QByteArray> queue_;
    std::size_t queued_ = 0;
    bool closing_ = false;

    std::thread reader_;
    std::thread writer_;
};
