#include "INDIDriver/INDIConnection.h"

#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "INDIDriver/INDIApplicationServer.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/QKStream.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <poll.h>
#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcServer)

namespace {
// What a request costs in memory beside its texts: the element's names, the closure, the queue.
constexpr std::size_t requestOverhead = 512;

// The number a client's item text holds: a decimal ("-10.5", "1e3") or sexagesimal degrees,
// minutes and seconds ("12:30:00", "-5 30"); NaN for anything else, which the update refuses. A
// text with more after its number ("12abc") is no number: taken as 12 it would set what the client
// never asked for.
double requestNumber(const QString &text) {
    static const QRegularExpression number(
        QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?([:* ']+(\\d+\\.?\\d*|\\.\\d+)){0,2}$"));
    if (!number.match(text).hasMatch())
        return std::numeric_limits<double>::quiet_NaN();
    return sexagesimalValue(text);
}
} // namespace

INDIConnection::INDIConnection(INDIApplicationServer &server, std::unique_ptr<QKStream> stream)
    : server_(server), stream_(std::move(stream)),
      pending_(std::make_shared<INDIApplicationServerRequests>()) {
    touch();
    lastTaken_ = lastActive_.load();
}

INDIConnection::~INDIConnection() {
    close();
    if (reader_.joinable())
        reader_.join();
    if (writer_.joinable())
        writer_.join();
}

XMLLimits INDIConnection::limits() {
    XMLLimits limits;
    limits.maxMarkup = 1 << 16;
    limits.maxText = 1 << 16;
    limits.textPiece = 1 << 16;
    return limits;
}

void INDIConnection::start() {
    allowanceTime_ = std::chrono::steady_clock::now();
    reader_ = std::thread([this] { read(); });
    writer_ = std::thread([this] { send(); });
}

INDIConnection::Queued INDIConnection::write(const std::shared_ptr<const QByteArray> &text,
                                             std::size_t limit) {
    {
        std::lock_guard lock(queueMutex_);
        if (closing_)
            return Queued::Ended;
        if (queued_ + std::size_t(text->size()) > limit)
            return Queued::Behind;
        queue_.push_back(text);
        queued_ += std::size_t(text->size());
    }
    queueChanged_.notify_one();
    return Queued::Yes;
}

std::size_t INDIConnection::queuedBytes() {
    std::lock_guard lock(queueMutex_);
    return queued_;
}

int INDIConnection::waitingRequests() const {
    return pending_->count.load();
}

void INDIConnection::touch() {
    lastActive_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

std::chrono::steady_clock::time_point INDIConnection::lastTaken() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastTaken_.load()));
}

std::chrono::steady_clock::duration
INDIConnection::quietFor(std::chrono::steady_clock::time_point now) const {
    return now -
           std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastActive_.load()));
}

void INDIConnection::close() {
    {
        std::lock_guard lock(queueMutex_);
        closing_ = true;
        queue_.clear();
        queued_ = 0;
    }
    queueChanged_.notify_all();
    paceWake_.notify_all();
    stream_->close();
}

void INDIConnection::drop(const QString &why) {
    if (pending_->dropped.exchange(true))
        return;
    qCWarning(lcServer, "An INDI client is dropped: %s", qPrintable(why));
    server_.discard(*pending_);
    // A client that does not read cannot hold us here: what its socket does not take at once is
    // not sent.
    stream_->writeNow(QStringLiteral("<message message='%1'/>\n").arg(indiEscaped(why)).toUtf8());
    close();
}

void INDIConnection::shed() {
    if (!pending_->dropped.exchange(true))
        server_.discard(*pending_);
    close();
}

bool INDIConnection::paced() {
    // A steady flood keeps the main thread answering one connection, so its rate is bounded: an
    // allowance of requests that refills at `requestRate` a device second up to a burst. A
    // connection past it is read no more until the allowance has refilled: its requests wait in its
    // socket and it is answered at the rate, however long it keeps asking. It is never dropped for
    // its rate: a connection may carry many clients (a chained indiserver relays all of its own,
    // and restarts and finally gives up a chain we drop), and the rate already bounds what it costs.
    // One that does not read what it asked for is dropped when its queue passes the server's bound.
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const double deviceSecond = std::chrono::duration<double>(QKTime::scaled(1.0)).count();
        const double elapsed = std::chrono::duration<double>(now - allowanceTime_).count();
        allowanceTime_ = now;
        allowance_ = deviceSecond > 0
                         ? std::min<double>(requestBurst, allowance_ + elapsed / deviceSecond * requestRate)
                         : double(requestBurst);
        if (allowance_ >= 1)
            break;
        std::unique_lock lock(queueMutex_);
        if (paceWake_.wait_for(lock, QKTime::scaled((1 - allowance_) / requestRate),
                               [&] { return closing_; }))
            return false;
    }
    allowance_ -= 1;
    return true;
}

bool INDIConnection::counted(std::size_t bytes, int items) {
    requestItems_ += items;
    requestBytes_ += bytes;
    if (requestItems_ <= maxRequestItems && requestBytes_ <= std::size_t(maxRequestBytes))
        return true;
    drop(QStringLiteral("a request may hold at most %1 items and %2 bytes; connection closed")
             .arg(maxRequestItems)
             .arg(maxRequestBytes));
    return false;
}

void INDIConnection::queue(std::function<void()> work, std::size_t bytes) {
    if (pending_->dropped.load())
        return;
    spoke_ = true;
    touch();
    if (!paced())
        return;
    // Waits while the client's requests, or all clients' together, are at their bound: it is read no
    // more meanwhile, so its requests wait in its own socket, not in our memory.
    server_.submit(pending_, std::move(work), bytes);
    touch();
}

// The client's bytes for the parser. Until the client's first request, a wait for more bytes ends
// at the connection's idle deadline: a client that says nothing is closed then, since silent
// connections would otherwise fill every place the server has and lock out the clients that speak.
// The deadline is only looked at when everything received has been parsed, so a request that
// arrived in time is never lost to a slow reader thread.
class INDIConnection::Source : public XMLSource {
public:
    explicit Source(INDIConnection &connection)
        : connection_(connection), fd_(connection.stream_->handle()), descriptor_(fd_),
          deadline_(std::chrono::steady_clock::now() + QKTime::limit(idleSeconds)) {}

    ssize_t read(char *buffer, std::size_t size) override {
        while (!connection_.spoke_.load()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            pollfd wanted{fd_, POLLIN, 0};
            const int ready = ::poll(&wanted, 1, int(std::clamp<std::int64_t>(left.count(), 0, 1 << 30)));
            if (ready > 0)
                break;
            if (ready == 0) {
                connection_.drop(
                    QStringLiteral("no request within %1 seconds; connection closed").arg(idleSeconds));
                return 0;
            }
            if (errno != EINTR)
                break; // the read reports it
        }
        return descriptor_.read(buffer, size);
    }

private:
    INDIConnection &connection_;
    int fd_;
    XMLDescriptorSource descriptor_;
    std::chrono::steady_clock::time_point deadline_;
};

void INDIConnection::read() {
    INDIParser parser(std::make_unique<Source>(*this), limits());
    parser.parseWithDelegate(*this);
    // The socket goes with the parse: a client that left or sent what we cannot read is done.
    close();
    server_.ended(this);
}

void INDIConnection::send() {
    for (;;) {
        std::shared_ptr<const QByteArray> text;
        {
            std::unique_lock lock(queueMutex_);
            queueChanged_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (closing_)
                return;
            text = std::move(queue_.front());
            queue_.pop_front();
            queued_ -= std::size_t(text->size());
        }
        if (!stream_->write(*text)) {
            // Nothing more is written, but the socket stays open for the reader: a client such as
            // indi_setprop sends its request and leaves without reading our replies, and what it
            // sent before leaving is still to be read and applied. The reader closes the socket
            // when the client's side ends.
            {
                std::lock_guard lock(queueMutex_);
                closing_ = true;
                queue_.clear();
                queued_ = 0;
            }
            return;
        }
        text.reset();
        touch(); // the client took what we sent: it is reading
        lastTaken_ = lastActive_.load();
    }
}

void INDIConnection::parserDidStartElementAttributes(const QString &element,
                                                     const INDIAttributes &attributes) {
    auto attribute = [&](const char *name) -> std::optional<QString> {
        const auto it = attributes.find(QLatin1String(name));
        return it == attributes.end() ? std::nullopt : std::optional<QString>(*it);
    };
    if (element == QLatin1String("getProperties")) {
        // The definitions go to the client that asked: the others have theirs already, and a
        // client asking again and again must not fill every reader with them.
        queue(
            [server = &server_, asking = weak_from_this(), device = attribute("device"),
             property = attribute("name")] {
                server->getProperties(device, property, [server, asking](const QString &text) {
                    if (const auto connection = asking.lock())
                        server->answer(*connection, text);
                });
            },
            requestOverhead);
    } else if (element == QLatin1String("newTextVector") || element == QLatin1String("newNumberVector") ||
               element == QLatin1String("newSwitchVector")) {
        device_ = attribute("device");
        property_ = attribute("name");
        message_ = attribute("message");
        textValues_.clear();
        numberValues_.clear();
        switchValues_.clear();
        text_.reset();
        requestItems_ = 0;
        requestBytes_ = 0;
    } else if (element == QLatin1String("oneText") || element == QLatin1String("oneNumber") ||
               element == QLatin1String("oneSwitch")) {
        item_ = attribute("name");
        text_ = QByteArray();
    }
}

void INDIConnection::parserFoundCharacters(std::string_view text) {
    if (!text_ || pending_->dropped.load())
        return;
    if (std::size_t(text_->size()) + text.size() > limits().maxText) {
        // An item value no INDI client sends: the client is dropped, like one whose markup is too long.
        drop(QStringLiteral("an item value over %1 bytes; connection closed").arg(limits().maxText));
        return;
    }
    // The request's bound is checked as its text arrives, so memory never runs ahead of it.
    if (requestBytes_ + std::size_t(text_->size()) + text.size() > std::size_t(maxRequestBytes)) {
        counted(std::size_t(text_->size()) + text.size(), 0);
        return;
    }
    text_->append(text.data(), qsizetype(text.size()));
}

void INDIConnection::parserDidEndElement(const QString &element) {
    const bool text = element == QLatin1String("oneText"), number = element == QLatin1String("oneNumber"),
               toggle = element == QLatin1String("oneSwitch");
    if (text || number || toggle) {
        if (item_ && text_ && !pending_->dropped.load() &&
            counted(std::size_t(item_->toUtf8().size() + text_->size()), 1)) {
            const QString value = QString::fromUtf8(*text_).trimmed();
            if (text)
                textValues_[*item_] = value;
            else if (number)
                numberValues_[*item_] = requestNumber(value);
            else
                switchValues_[*item_] = value == QLatin1String("On");
        }
        text_.reset();
        return;
    }
    if (!device_ || !property_)
        return;
    INDIApplicationServer *server = &server_;
    // What the request holds in memory: its texts as QString (two bytes a character) and a little more.
    const std::size_t bytes = requestOverhead + 2 * requestBytes_;
    // The values are handed over, not copied: a copy would share its storage with the map this
    // thread clears and fills again for the next request while the main thread still reads it.
    if (element == QLatin1String("newTextVector")) {
        queue([server, d = *device_, p = *property_, v = std::exchange(textValues_, {}),
               m = message_] { server->newTextVector(d, p, v, m); },
              bytes);
    } else if (element == QLatin1String("newNumberVector")) {
        queue([server, d = *device_, p = *property_, v = std::exchange(numberValues_, {}),
               m = message_] { server->newNumberVector(d, p, v, m); },
              bytes);
    } else if (element == QLatin1String("newSwitchVector")) {
        queue([server, d = *device_, p = *property_, v = std::exchange(switchValues_, {}),
               m = message_] { server->newSwitchVector(d, p, v, m); },
              bytes);
    }
}

void INDIConnection::parserDidFinishStream(const QString &) {}
