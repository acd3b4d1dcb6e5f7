#pragma once
// INDIConnection: one client of the program's INDI server. It owns the client's stream, parses what
// the client sends on a thread of its own and turns "getProperties" and the "newTextVector",
// "newNumberVector" and "newSwitchVector" requests into the server's request operations; every other
// element is read and ignored. A second thread sends the texts queued for this client, in order.
//
// Limits: a client's elements may nest 8 deep, markup is capped at 64 KiB and an item's text at
// 64 KiB (the server takes no BLOBs); a client that exceeds them, sends malformed XML, falls more
// than the server's queue limit behind, or has more than `maxPendingRequests` requests waiting for
// the main thread is dropped: its socket is shut down, both threads end, its requests still waiting
// are skipped, and the connection takes itself out of the server's table. The other clients go on.
// (A client that leaves of its own accord keeps its requests: indi_setprop sends and hangs up.)
//
// Numbers are read as sexagesimal text ("5:30:00" is 5.5; a plain decimal reads as itself; a text
// that is not a number reads 0); a switch is on exactly when its text is "On". Item texts lose white
// space at both ends.

#include "INDIDriver/INDIParser.h"

#include <QMap>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class INDIApplicationServer;
class QKStream;

class INDIConnection : private INDIParserDelegate {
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

    static XMLLimits limits();
    // Requests of one client parsed but not yet applied on the main thread, at most.
    static constexpr int maxPendingRequests = 256;

private:
    // The count of this client's requests on their way to the main thread; shared with them so that
    // they can count down and see a drop after the connection is gone.
    struct Pending {
        std::atomic<int> count{0};
        std::atomic<bool> dropped{false};
    };
    // Hands a request to the server's main thread, or drops the client that has too many waiting.
    void queue(std::function<void()> work);
    void read();
    void send();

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

    // The send queue.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<QByteArray> queue_;
    std::size_t queued_ = 0;
    bool closing_ = false;

    std::thread reader_;
    std::thread writer_;
};
