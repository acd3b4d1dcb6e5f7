#include "INDIDriver/INDIApplicationServer.h"

#include "Common/QKNetService.h"
#include "Common/QKThread.h"
#include "INDIDriver/INDIConnection.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"
#include "INDIDriver/QKStream.h"

#include <QLoggingCategory>

#include <QHash>

#include <algorithm>
#include <cmath>

Q_DECLARE_LOGGING_CATEGORY(lcServer)

// The served devices' writer. The devices keep it (they own their writer); it forwards to the
// server while the server exists.
class INDIApplicationServer::Broadcast : public INDIWriter {
public:
    explicit Broadcast(INDIApplicationServer *server) : server_(server) {}
    void write(const QString &text) override {
        std::lock_guard lock(mutex_);
        if (server_)
            server_->write(text);
    }
    QString host() const override { return QStringLiteral("localhost"); }
    qint64 port() const override { return 0; }
    void forget() {
        std::lock_guard lock(mutex_);
        server_ = nullptr;
    }

private:
    std::mutex mutex_;
    INDIApplicationServer *server_;
};

INDIApplicationServer::INDIApplicationServer() : writer_(std::make_shared<Broadcast>(this)) {}

INDIApplicationServer::~INDIApplicationServer() {
    shutdown();
    writer_->forget();
    {
        // A reader waiting for room for its request stops waiting.
        std::lock_guard lock(requestLock_);
        requestsStopping_ = true;
    }
    requestRoom_.notify_all();
    std::vector<std::shared_ptr<INDIConnection>> all;
    {
        std::lock_guard lock(tableLock_);
        stopping_ = true;
        all = std::move(connections_);
        connections_.clear();
        for (auto &c : ended_)
            all.push_back(std::move(c));
        ended_.clear();
    }
    for (const auto &c : all)
        c->close();
    all.clear(); // joins each connection's threads
    alive_.reset();
    std::lock_guard lock(requestLock_);
    light_.clear();
    fresh_.clear();
    backlog_.clear();
}

std::shared_ptr<INDIWriter> INDIApplicationServer::writer() const {
    return writer_;
}

bool INDIApplicationServer::start(const QString &name, bool publish) {
    if (!listen(0, QStringLiteral("_indi._tcp"), name, QString(), publish))
        return false;
    QKNetService own;
    own.name = name;
    own.type = QStringLiteral("_indi._tcp.");
    own.domain = QStringLiteral("local.");
    own.port = port();
    // The host the record is published under: the rule that keeps the manager off its own server
    // compares it, and a record without one would be taken for every server on this port.
    own.hostName = publishedHostName();
    addPublishedService(own);
    return true;
}

void INDIApplicationServer::accept(std::unique_ptr<QKStream> stream) {
    reap();
    {
        std::lock_guard lock(tableLock_);
        if (stopping_)
            return;
        if (connections_.size() >= std::size_t(maxClients)) {
            // A client that has not spoken yet gives its place: it may never speak, and the
            // newcomer may.
            const auto silent = std::find_if(connections_.begin(), connections_.end(),
                                             [](const auto &c) { return !c->hasSpoken(); });
            if (silent != connections_.end()) {
                (*silent)->drop(QStringLiteral("no request yet, and a new client needs the place; "
                                               "connection closed"));
                ended_.push_back(std::move(*silent));
                connections_.erase(silent);
            }
        }
        if (connections_.size() >= std::size_t(maxClients)) {
            // Failing that, the client quiet for longest: one that spoke once and then neither asks
            // nor reads holds a place as surely as one that never spoke.
            const auto now = std::chrono::steady_clock::now();
            auto quiet = connections_.end();
            auto longest =
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(QKTime::limit(quietSeconds));
            for (auto it = connections_.begin(); it != connections_.end(); ++it) {
                const auto still = (*it)->quietFor(now);
                if ((*it)->waitingRequests() == 0 && still >= longest) {
                    quiet = it;
                    longest = still;
                }
            }
            if (quiet != connections_.end()) {
                (*quiet)->drop(QStringLiteral("no request and nothing read for %1 seconds, and a new client "
                                              "needs the place; connection closed")
                                   .arg(quietSeconds));
                ended_.push_back(std::move(*quiet));
                connections_.erase(quiet);
            }
        }
        if (connections_.size() >= std::size_t(maxClients)) {
            // Each client costs two threads and its queues: beyond the cap a client is told why and
            // closed at once (a fresh socket takes the short text without blocking).
            qCWarning(lcServer, "An INDI client was refused: %d clients are connected already", maxClients);
            stream->write(QStringLiteral("<message message='Too many clients: this server takes at most %1; "
                                         "connection closed'/>\n")
                              .arg(maxClients));
            stream->close();
            return;
        }
    }
    auto connection = std::make_shared<INDIConnection>(*this, std::move(stream));
    std::lock_guard lock(tableLock_);
    if (stopping_)
        return;
    connections_.push_back(connection);
    connection->start();
}

void INDIApplicationServer::ended(INDIConnection *connection) {
    std::lock_guard lock(tableLock_);
    const auto it = std::find_if(connections_.begin(), connections_.end(),
                                 [&](const auto &c) { return c.get() == connection; });
    if (it != connections_.end()) {
        ended_.push_back(std::move(*it));
        connections_.erase(it);
    }
}

void INDIApplicationServer::reap() {
    std::vector<std::shared_ptr<INDIConnection>> done;
    {
        std::lock_guard lock(tableLock_);
        done.swap(ended_);
    }
    done.clear(); // joins their threads, which have finished or are finishing
}

int INDIApplicationServer::connectionCount() const {
    std::lock_guard lock(tableLock_);
    return int(connections_.size());
}

INDIApplicationServer::Chunk INDIApplicationServer::shared(QByteArray bytes) const {
    const std::size_t size = std::size_t(bytes.size());
    queuedTotal_->fetch_add(size);
    return Chunk(new const QByteArray(std::move(bytes)), [total = queuedTotal_, size](const QByteArray *b) {
        total->fetch_sub(size);
        delete b;
    });
}

INDIApplicationServer::Chunk INDIApplicationServer::sharedAnswer(const QString &text) {
    QByteArray bytes = text.toUtf8();
    const std::size_t key = qHash(bytes);
    if (const auto it = answers_.find(key); it != answers_.end()) {
        if (Chunk chunk = it->second.lock(); chunk && *chunk == bytes)
            return chunk;
    }
    if (answers_.size() >= 256) {
        // Only answers still queued somewhere are worth finding again.
        std::erase_if(answers_, [](const auto &entry) { return entry.second.expired(); });
        if (answers_.size() >= 256)
            answers_.clear();
    }
    Chunk chunk = shared(std::move(bytes));
    answers_[key] = chunk;
    return chunk;
}

void INDIApplicationServer::shedStuck(std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(tableLock_);
    int dropped = 0;
    for (const auto &connection : connections_) {
        // All at once: the texts are shared, so dropping one frees nothing while another holds them.
        if (connection->queuedBytes() > 0 && connection->lastTaken() < since) {
            connection->shed(); // its reader ends and takes it out of the table
            ++dropped;
        }
    }
    if (dropped > 0)
        qCWarning(
            lcServer,
            "The INDI clients together are more than %zu bytes behind; %d that took nothing meanwhile are "
            "dropped",
            std::size_t(totalQueueLimit_), dropped);
}

void INDIApplicationServer::boundQueues() {
    const std::size_t total = queuedTotal_->load(), limit = 2 * totalQueueLimit_;
    if (total <= limit)
        return;
    // One client a time: dropping it frees only what no other client still has queued.
    std::shared_ptr<INDIConnection> furthest;
    std::size_t most = 0;
    for (const auto &connection : connections_) {
        if (const std::size_t queued = connection->queuedBytes(); queued > most) {
            most = queued;
            furthest = connection;
        }
    }
    if (!furthest)
        return;
    qCWarning(lcServer,
              "The INDI clients together are more than %zu bytes behind; the one furthest behind (%zu bytes) "
              "is dropped",
              limit, most);
    furthest->shed(); // its reader ends and takes it out of the table
}

void INDIApplicationServer::write(const QString &text) {
    const Chunk chunk = shared(text.toUtf8());
    const std::size_t limit = queueLimit_;
    std::lock_guard lock(tableLock_);
    for (const auto &connection : connections_) {
        if (connection->write(chunk, limit) == INDIConnection::Queued::Behind) {
            qCWarning(lcServer, "An INDI client fell more than %zu bytes behind; it is dropped", limit);
            connection->shed(); // its reader ends and takes it out of the table
        }
    }
    boundQueues();
}

void INDIApplicationServer::answer(INDIConnection &connection, const QString &text) {
    const std::size_t limit = queueLimit_;
    if (connection.write(sharedAnswer(text), limit) == INDIConnection::Queued::Behind) {
        qCWarning(lcServer, "An INDI client fell more than %zu bytes behind; it is dropped", limit);
        connection.shed();
    }
    std::lock_guard lock(tableLock_);
    boundQueues();
}

std::size_t INDIApplicationServer::waitingRequestBytes() const {
    std::lock_guard lock(requestLock_);
    return waitingBytes_;
}

bool INDIApplicationServer::submit(const std::shared_ptr<Requests> &requests, std::function<void()> work,
                                   std::size_t bytes) {
    bool post = false;
    {
        std::unique_lock lock(requestLock_);
        // A client with nothing waiting always gets its request in, so one that asks one thing is
        // never held up by the others' flood; beyond that it is read no more (and so slows down)
        // while its own requests or everyone's together are at their bound.
        requestRoom_.wait(lock, [&] {
            return requests->dropped.load() || requestsStopping_ || requests->waiting.empty() ||
                   (waitingBytes_ + bytes <= maxWaitingBytes &&
                    requests->waiting.size() < std::size_t(INDIConnection::maxPendingRequests));
        });
        if (requests->dropped.load() || requestsStopping_)
            return false;
        requests->waiting.emplace_back(std::move(work), bytes);
        requests->bytes += bytes;
        waitingBytes_ += bytes;
        requests->count.fetch_add(1);
        if (!requests->inTurn) {
            // A small request (a property asked for, a number set) goes before a large one that came
            // earlier: a flood's first requests must not hold up a client that asks one thing.
            requests->inTurn = true;
            (bytes <= lightRequestBytes ? light_ : fresh_).push_back(requests);
        }
        if (!draining_) {
            draining_ = true;
            post = true;
        }
    }
    if (post)
        postDrain(std::chrono::nanoseconds(0));
    return true;
}

void INDIApplicationServer::discard(Requests &requests) {
    std::deque<std::pair<std::function<void()>, std::size_t>> forgotten;
    {
        std::lock_guard lock(requestLock_);
        waitingBytes_ -= requests.bytes;
        requests.bytes = 0;
        requests.count = 0;
        forgotten.swap(requests.waiting);
    }
    requestRoom_.notify_all();
}

void INDIApplicationServer::postDrain(std::chrono::nanoseconds pause) {
    // The pause is real time, whatever the device time scale.
    const double scale = QKTime::scale();
    dispatchMain(scale > 0 ? std::chrono::duration<double>(pause).count() / scale : 0,
                 [this, alive = std::weak_ptr<int>(alive_)] {
                     if (alive.lock())
                         drain();
                 });
}

void INDIApplicationServer::drain() {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Requests make most of what is sent: while the queues together are past the total, only the
        // clients with one request (a client asking one thing) are served, and once that has lasted
        // a tenth of a second the clients that took nothing meanwhile go.
        const bool over = queuedTotal_->load() > totalQueueLimit_;
        if (over) {
            const auto now = std::chrono::steady_clock::now();
            if (!overSince_)
                overSince_ = now;
            else if (now - *overSince_ >= std::chrono::milliseconds(100)) {
                shedStuck(*overSince_);
                // A new tenth of a second to judge by: a client that took something just after the
                // queues went past the total, and nothing since, would otherwise never be shed.
                overSince_ = now;
            }
        } else {
            overSince_.reset();
        }
        std::shared_ptr<Requests> turn;
        std::function<void()> work;
        {
            std::lock_guard lock(requestLock_);
            // Clients whose requests were all applied come first, in the order they asked; then the
            // clients with a backlog, one request each in turn.
            for (auto *line : {&light_, &fresh_, &backlog_}) {
                if (over && line == &backlog_)
                    break; // only the clients with a single request
                while (!turn && !line->empty()) {
                    std::shared_ptr<Requests> next = std::move(line->front());
                    line->pop_front();
                    if (next->waiting.empty())
                        next->inTurn = false; // a dropped client's, forgotten
                    else
                        turn = std::move(next);
                }
            }
            if (!turn && over && !backlog_.empty()) {
                postDrain(std::chrono::milliseconds(10));
                return;
            }
            if (!turn) {
                draining_ = false;
                return;
            }
            auto [taken, bytes] = std::move(turn->waiting.front());
            turn->waiting.pop_front();
            work = std::move(taken);
            turn->bytes -= bytes;
            waitingBytes_ -= bytes;
            turn->count.fetch_sub(1);
            if (turn->waiting.empty())
                turn->inTurn = false;
            else
                backlog_.push_back(turn);
        }
        requestRoom_.notify_all();
        if (!turn->dropped.load())
            work();
        work = nullptr;
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= requestSlice) {
            // As long again for everything else on the main thread (at most a tenth of a second).
            postDrain(std::min<std::chrono::nanoseconds>(spent, std::chrono::milliseconds(100)));
            return;
        }
    }
}

std::vector<std::shared_ptr<INDIDevice>> INDIApplicationServer::devices() const {
    return {};
}

void INDIApplicationServer::getProperties(const std::optional<QString> &device,
                                          const std::optional<QString> &property,
                                          const std::function<void(const QString &)> &answer) {
    for (const auto &d : devices()) {
        if (device && d->name() != *device)
            continue;
        for (const auto &g : d->groups()) {
            for (const auto &p : g->properties()) {
                if (!property || p->name() == *property)
                    answer(p->defXML());
            }
        }
    }
}

std::shared_ptr<INDIProperty> INDIApplicationServer::findProperty(const QString &device,
                                                                  const QString &property) const {
    for (const auto &d : devices()) {
        if (d->name() == device)
            return d->property(property);
    }
    return nullptr;
}

INDIApplicationServer::Update INDIApplicationServer::refuse(const std::shared_ptr<INDIProperty> &property,
                                                            const QString &reason) {
    qCWarning(lcServer, "Refused a client's request: %s", qPrintable(reason));
    if (property) {
        property->setState(INDIState::ALERT);
        write(property->setXML(reason));
    }
    return Update{property, reason};
}

namespace {
// The first name of `values` that no item of `property` carries, if any.
template <typename Values>
std::optional<QString> appServerUnknownItem(const INDIProperty &property, const Values &values) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (!property.item(it.key()))
            return it.key();
    }
    return std::nullopt;
}
} // namespace

// The common part of the three updates: the property named, checked for kind, permission and
// item names. A refusal goes out as Alert with its reason.
template <typename Values>
INDIApplicationServer::Update INDIApplicationServer::checked(const QString &device, const QString &property,
                                                             const char *kind, const Values &values) {
    const std::shared_ptr<INDIProperty> found = findProperty(device, property);
    if (!found)
        return Update{nullptr, {}};
    if (found->type() != QLatin1String(kind))
        return refuse(found,
                      QStringLiteral("%1 is not a %2 property").arg(found->name(), QLatin1String(kind)));
    if (found->permission() == INDIPermission::RO)
        return refuse(found, QStringLiteral("%1 is read-only").arg(found->name()));
    if (const auto unknown = appServerUnknownItem(*found, values))
        return refuse(found,
                      QStringLiteral("%1 has no %2 named %3")
                          .arg(found->name(),
                               QLatin1String(kind) == QLatin1String("Switch") ? QStringLiteral("switch")
                                                                              : QStringLiteral("item"),
                               indiQuoted(indiXMLText(*unknown))));
    return Update{found, {}};
}

void INDIApplicationServer::newTextVector(const QString &device, const QString &property,
                                          const QMap<QString, QString> &values,
                                          const std::optional<QString> &) {
    updateText(device, property, values);
}

void INDIApplicationServer::newNumberVector(const QString &device, const QString &property,
                                            const QMap<QString, double> &values,
                                            const std::optional<QString> &) {
    updateNumber(device, property, values);
}

void INDIApplicationServer::newSwitchVector(const QString &device, const QString &property,
                                            const QMap<QString, bool> &values,
                                            const std::optional<QString> &) {
    updateSwitch(device, property, values);
}

INDIApplicationServer::Update INDIApplicationServer::updateText(const QString &device,
                                                                const QString &property,
                                                                const QMap<QString, QString> &values,
                                                                Publish publish) {
    Update update = checked(device, property, "Text", values);
    if (!update.property || !update.refusal.isEmpty())
        return update;
    for (auto it = values.begin(); it != values.end(); ++it) {
        // Such a character would be sent back as it stands and break every client's XML reader.
        if (!indiIsXMLText(it.value()))
            return refuse(update.property,
                          QStringLiteral("%1 cannot hold control characters").arg(update.property->name()));
    }
    for (const auto &item : update.property->items()) {
        if (const auto text = std::dynamic_pointer_cast<INDITextItem>(item);
            text && values.contains(text->name()))
            text->setValue(values.value(text->name()));
    }
    update.property->setState(INDIState::OK);
    if (publish == Publish::Now)
        write(update.property->setXML());
    return update;
}

INDIApplicationServer::Update INDIApplicationServer::updateNumber(const QString &device,
                                                                  const QString &property,
                                                                  const QMap<QString, double> &values,
                                                                  Publish publish) {
    Update update = checked(device, property, "Number", values);
    if (!update.property || !update.refusal.isEmpty())
        return update;
    std::vector<std::pair<std::shared_ptr<INDINumberItem>, double>> changes;
    for (const auto &item : update.property->items()) {
        const auto number = std::dynamic_pointer_cast<INDINumberItem>(item);
        if (!number || !values.contains(number->name()))
            continue;
        const double value = values.value(number->name());
        // The connection reads a text that is not a number as NaN.
        if (std::isnan(value))
            return refuse(update.property, QStringLiteral("%1: not a number").arg(number->name()));
        if (!std::isfinite(value) || value < number->min() || value > number->max())
            return refuse(update.property, QStringLiteral("%1 must lie between %2 and %3")
                                               .arg(number->name(), indiNumberText(number->min()),
                                                    indiNumberText(number->max())));
        changes.emplace_back(number, value);
    }
    for (const auto &[number, value] : changes)
        number->setValue(value);
    update.property->setState(INDIState::OK);
    if (publish == Publish::Now)
        write(update.property->setXML());
    return update;
}

INDIApplicationServer::Update INDIApplicationServer::updateSwitch(const QString &device,
                                                                  const QString &property,
                                                                  const QMap<QString, bool> &values) {
    Update update = checked(device, property, "Switch", values);
    if (!update.property || !update.refusal.isEmpty())
        return update;
    const auto vector = std::dynamic_pointer_cast<INDISwitchProperty>(update.property);
    std::vector<std::shared_ptr<INDISwitchItem>> named;
    int on = 0;
    for (const auto &item : update.property->items()) {
        if (const auto s = std::dynamic_pointer_cast<INDISwitchItem>(item); s && values.contains(s->name())) {
            named.push_back(s);
            on += values.value(s->name()) ? 1 : 0;
        }
    }
    if (vector && vector->rule() == INDIRule::ONE_OF_MANY_RULE) {
        // Exactly one switch stays on: one named on turns the others off; a request that turns
        // only switches off, or more than one on, cannot keep that and is refused.
        if (on != 1)
            return refuse(update.property,
                          QStringLiteral("%1 takes exactly one switch on").arg(update.property->name()));
        for (const auto &item : update.property->items()) {
            if (const auto s = std::dynamic_pointer_cast<INDISwitchItem>(item))
                s->setValue(values.value(s->name(), false));
        }
    } else {
        if (vector && vector->rule() == INDIRule::AT_MOST_ONE_RULE && on > 1)
            return refuse(update.property,
                          QStringLiteral("%1 takes at most one switch on").arg(update.property->name()));
        if (vector && vector->rule() == INDIRule::AT_MOST_ONE_RULE && on == 1) {
            for (const auto &item : update.property->items()) {
                if (const auto s = std::dynamic_pointer_cast<INDISwitchItem>(item))
                    s->setValue(values.value(s->name(), false));
            }
        } else {
            for (const auto &s : named)
                s->setValue(values.value(s->name()));
        }
    }
    update.property->setState(INDIState::OK);
    write(update.property->setXML());
    return update;
}
