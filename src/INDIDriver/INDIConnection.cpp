#include "INDIDriver/INDIConnection.h"

#include "Common/QKText.h"
#include "INDIDriver/INDIApplicationServer.h"
#include "INDIDriver/QKStream.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcServer)

INDIConnection::INDIConnection(INDIApplicationServer &server, std::unique_ptr<QKStream> stream)
    : server_(server), stream_(std::move(stream)) {}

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
    reader_ = std::thread([this] { read(); });
    writer_ = std::thread([this] { send(); });
}

INDIConnection::Queued INDIConnection::write(const QByteArray &text, std::size_t limit) {
    {
        std::lock_guard lock(queueMutex_);
        if (closing_)
            return Queued::Ended;
        if (queued_ + std::size_t(text.size()) > limit)
            return Queued::Behind;
        queue_.push_back(text);
        queued_ += std::size_t(text.size());
    }
    queueChanged_.notify_one();
    return Queued::Yes;
}

void INDIConnection::close() {
    {
        std::lock_guard lock(queueMutex_);
        closing_ = true;
        queue_.clear();
        queued_ = 0;
    }
    queueChanged_.notify_all();
    stream_->close();
}

void INDIConnection::queue(std::function<void()> work) {
    if (pending_->dropped.load())
        return;
    if (pending_->count.fetch_add(1) >= maxPendingRequests) {
        // Requests arrive faster than the main thread applies them: queued without bound they would
        // hold up every other client's requests behind them, and memory with them.
        pending_->dropped = true;
        qCWarning(lcServer, "An INDI client has more than %d requests waiting; it is dropped",
                  maxPendingRequests);
        close();
        return;
    }
    server_.request([pending = pending_, work = std::move(work)] {
        pending->count.fetch_sub(1);
        if (!pending->dropped.load())
            work();
    });
}

void INDIConnection::read() {
    INDIParser parser(*stream_, limits());
    parser.parseWithDelegate(*this);
    // The socket goes with the parse: a client that left or sent what we cannot read is done.
    close();
    server_.ended(this);
}

void INDIConnection::send() {
    for (;;) {
        QByteArray text;
        {
            std::unique_lock lock(queueMutex_);
            queueChanged_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (closing_)
                return;
            text = std::move(queue_.front());
            queue_.pop_front();
            queued_ -= std::size_t(text.size());
        }
        if (!stream_->write(text)) {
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
    }
}

void INDIConnection::parserDidStartElementAttributes(const QString &element,
                                                     const INDIAttributes &attributes) {
    auto attribute = [&](const char *name) -> std::optional<QString> {
        const auto it = attributes.find(QLatin1String(name));
        return it == attributes.end() ? std::nullopt : std::optional<QString>(*it);
    };
    if (element == QLatin1String("getProperties")) {
        queue([server = &server_, device = attribute("device"), property = attribute("name")] {
            server->getProperties(device, property);
        });
    } else if (element == QLatin1String("newTextVector") || element == QLatin1String("newNumberVector") ||
               element == QLatin1String("newSwitchVector")) {
        device_ = attribute("device");
        property_ = attribute("name");
        message_ = attribute("message");
        textValues_.clear();
        numberValues_.clear();
        switchValues_.clear();
        text_.reset();
    } else if (element == QLatin1String("oneText") || element == QLatin1String("oneNumber") ||
               element == QLatin1String("oneSwitch")) {
        item_ = attribute("name");
        text_ = QByteArray();
    }
}

void INDIConnection::parserFoundCharacters(std::string_view text) {
    if (!text_)
        return;
    if (std::size_t(text_->size()) + text.size() > limits().maxText) {
        // An item value no INDI client sends: the client is dropped, like one whose markup is too long.
        qCWarning(lcServer, "An INDI client sent an item value over %zu bytes; it is dropped",
                  limits().maxText);
        close();
        return;
    }
    text_->append(text.data(), qsizetype(text.size()));
}

void INDIConnection::parserDidEndElement(const QString &element) {
    const bool text = element == QLatin1String("oneText"), number = element == QLatin1String("oneNumber"),
               toggle = element == QLatin1String("oneSwitch");
    if (text || number || toggle) {
        if (item_ && text_) {
            const QString value = QString::fromUtf8(*text_).trimmed();
            if (text)
                textValues_[*item_] = value;
            else if (number)
                numberValues_[*item_] = sexagesimalValue(value);
            else
                switchValues_[*item_] = value == QLatin1String("On");
        }
        text_.reset();
        return;
    }
    if (!device_ || !property_)
        return;
    INDIApplicationServer *server = &server_;
    if (element == QLatin1String("newTextVector")) {
        queue([server, d = *device_, p = *property_, v = textValues_, m = message_] {
            server->newTextVector(d, p, v, m);
        });
    } else if (element == QLatin1String("newNumberVector")) {
        queue([server, d = *device_, p = *property_, v = numberValues_, m = message_] {
            server->newNumberVector(d, p, v, m);
        });
    } else if (element == QLatin1String("newSwitchVector")) {
        queue([server, d = *device_, p = *property_, v = switchValues_, m = message_] {
            server->newSwitchVector(d, p, v, m);
        });
    }
}

void INDIConnection::parserDidFinishStream(const QString &) {}
