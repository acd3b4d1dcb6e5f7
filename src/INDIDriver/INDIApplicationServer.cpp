#include "INDIDriver/INDIApplicationServer.h"

#include "Common/QKNetService.h"
#include "Common/QKThread.h"
#include "INDIDriver/INDIConnection.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"
#include "INDIDriver/QKStream.h"

#include <QLoggingCategory>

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

void INDIApplicationServer::write(const QString &text) {
    const QByteArray bytes = text.toUtf8();
    const std::size_t limit = queueLimit_;
    std::lock_guard lock(tableLock_);
    for (const auto &connection : connections_) {
        if (connection->write(bytes, limit) == INDIConnection::Queued::Behind) {
            qCWarning(lcServer, "An INDI client fell more than %zu bytes behind; it is dropped", limit);
            connection->close(); // its reader ends and takes it out of the table
        }
    }
}

void INDIApplicationServer::answer(INDIConnection &connection, const QString &text) {
    const std::size_t limit = queueLimit_;
    if (connection.write(text.toUtf8(), limit) == INDIConnection::Queued::Behind) {
        qCWarning(lcServer, "An INDI client fell more than %zu bytes behind; it is dropped", limit);
        connection.close();
    }
}

void INDIApplicationServer::request(std::function<void()> work) {
    dispatchMain(0, [alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
        if (alive.lock())
            work();
    });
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
                               indiXMLText(*unknown)));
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
