/*
 * Keeps the table of INDI servers, both those found by service browsing and those typed in, and
 * runs one parser thread for each connection attempt. Browser events and typed input update
 * `services_` (record and whether it is wanted). `addServer` starts a thread that runs `run`: it
 * connects, registers the client in `servers_`, parses until the stream ends and unregisters. A
 * monitor thread restarts wanted servers that have no attempt and no client once a period, and
 * reaps finished threads. Typed records carry a negative port and discovered ones a port of zero
 * or more; `lock_` guards every table, and the list is redrawn on the main thread through
 * `reloadList`.
 */
#include "INDIDriver/INDIController.h"

#include "Common/QKText.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIClient.h"
#include "INDIDriver/INDIClientDelegate.h"
#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIParser.h"
#include "INDIDriver/QKStream.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcINDI, "quillbarrow.indi")

namespace {
// Typed records hold their port negated, so the absolute value is the real TCP port.
QString endpoint(const QKNetService &record) {
    return record.host() + u':' + QString::number(std::abs(record.port));
}
} // namespace

INDIController::INDIController(bool enableBLOB, BrowserFactory browserFactory)
    : enableBLOB_(enableBLOB), browserFactory_(std::move(browserFactory)) {
    // With no factory given, browsing uses Avahi; tests may pass their own.
    if (!browserFactory_)
        browserFactory_ = [](QKServiceBrowser::Events events) {
            return QKServiceBrowser::makeAvahi(std::move(events));
        };
    // The monitor starts at construction, so wanted records added later are retried without any
    // further call.
    monitor_ = std::thread([this] { monitor(); });
}

INDIController::~INDIController() {
    stopping_ = true;
    { std::lock_guard lock(monitorMutex_); }
    monitorWake_.notify_all();
    monitor_.join();
    // Browsers go before the connections, so no found or resolved event can start a new attempt
    // while they are being joined.
    browsers_.clear();
    {
        std::lock_guard lock(lock_);
        for (const auto &connection : connections_) {
            // Closing each stream ends its parser, so every `run` reaches its end and its thread
            // can be joined.
            if (connection->stream)
                connection->stream->close();
        }
    }
    // Connection threads may still take the lock to unregister; join them without holding it.
    for (;;) {
        // Each connection is taken out under the lock and joined outside it, because the end of
        // `run` takes `lock_` to mark itself done.
        std::unique_ptr<Connection> connection;
        {
            std::lock_guard lock(lock_);
            if (connections_.empty())
                break;
            connection = std::move(connections_.front());
            connections_.pop_front();
        }
        connection->thread.join();
    }
}

void INDIController::addDelegate(INDIClientDelegate *delegate) {
    std::lock_guard lock(lock_);
    delegates_.push_back(delegate);
}

void INDIController::removeDelegate(INDIClientDelegate *delegate) {
    std::lock_guard lock(lock_);
    delegates_.erase(std::remove(delegates_.begin(), delegates_.end(), delegate), delegates_.end());
}

void INDIController::notifyDelegates(const std::function<void(INDIClientDelegate &)> &call) {
    std::lock_guard lock(lock_);
    // The listeners are copied first, so one that adds or removes itself during a call does not
    // disturb the loop.
    const auto listeners = delegates_;
    for (INDIClientDelegate *listener : listeners)
        call(*listener);
}

void INDIController::nameApart(const std::shared_ptr<INDIDevice> &device) {
    std::lock_guard lock(lock_);
    const auto taken = [&](const QString &alias) {
        return std::any_of(aliases_.begin(), aliases_.end(), [&](const auto &entry) {
            return entry.first != device.get() && entry.second == alias;
        });
    };
    QString alias = device->alias();
    // Example: a second "CCD Simulator" from host b on 7624 is renamed "CCD Simulator [b:7624]",
    // or "[local:7624]" when the device is local.
    if (taken(alias)) {
        const std::shared_ptr<INDIWriter> writer = device->client();
        const qint64 port = writer ? writer->port() : 0;
        const QString where =
            device->isLocal() ? QStringLiteral("local") : (writer ? writer->host() : QString());
        const QString apart =
            device->name() + QLatin1String(" [") + where + u':' + QString::number(port) + u']';
        // A third device of the name through the same port has nothing left to tell it apart.
        if (!taken(apart))
            alias = apart;
        device->setAlias(alias);
    }
    // Any earlier entry of this device is dropped first, so each device holds exactly one alias in
    // the table.
    releaseAlias(device.get());
    aliases_.emplace_back(device.get(), alias);
}

void INDIController::releaseAlias(const INDIDevice *device) {
    std::lock_guard lock(lock_);
    aliases_.erase(std::remove_if(aliases_.begin(), aliases_.end(),
                                  [&](const auto &entry) { return entry.first == device; }),
                   aliases_.end());
}

void INDIController::write(const QString &text) {
    std::lock_guard lock(lock_);
    // The text goes to every client now connected; a server still connecting receives nothing.
    for (const auto &entry : servers_)
        entry.second->write(text);
}

void INDIController::addServer(const Record &record) {
    std::lock_guard lock(lock_);
    // Only one attempt per record runs at a time; the monitor and browser events may both ask for
    // one.
    if (stopping_ || std::find(attempts_.begin(), attempts_.end(), record.get()) != attempts_.end())
        return;
    // Finished threads are joined and removed here as well as in the monitor, so the list does not
    // grow between monitor periods.
    reapConnections();
    attempts_.push_back(record.get());
    auto connection = std::make_unique<Connection>();
    connection->record = record;
    Connection *raw = connection.get();
    connections_.push_back(std::move(connection));
    // The raw pointer stays valid for the whole thread, because its entry is only removed after
    // `done` is set, and the thread is joined then.
    raw->thread = std::thread([this, raw] { run(raw); });
}

void INDIController::removeServer(const Record &) {
    reloadList();
}

void INDIController::reloadList() {
    // The weak pointer to `alive_` lets posted work that runs after the controller is gone do
    // nothing.
    dispatchMain(0, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock() && reloadHandler)
            reloadHandler();
    });
}

void INDIController::reapConnections() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done.load()) {
            (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// One connection attempt: connect, register the client, parse until the stream ends, unregister.
void INDIController::run(Connection *connection) {
    const Record record = connection->record;
    // The record is copied under `lock_`, the same lock `serviceResolved` holds while it
    // overwrites the record.
    QKNetService target; // a copy: Bonjour may update the record on the main thread meanwhile
    {
        std::lock_guard lock(lock_);
        target = *record;
    }
    // A resolved address is used when there is one; otherwise the host name is used.
    const QString host = target.address.isEmpty() ? target.host() : target.address;
    const int port = std::abs(target.port);
    qCInfo(lcINDI, "INDI parser thread for %s started ", indiLogged(endpoint(target)).constData());
    QString why;
    // `stopping_` is passed so that shutdown can end a connect that is still waiting, before
    // `connectTimeout`.
    std::shared_ptr<QKStream> stream = QKStream::openHost(host, port, connectTimeout, &stopping_, &why);
    {
        // The servers panel shows why a wanted server stays unconnected.
        std::lock_guard lock(lock_);
        // The last failure per record is kept for `rows`, and it is cleared as soon as a
        // connection succeeds.
        if (stream)
            problems_.erase(record.get());
        else if (!stopping_)
            problems_[record.get()] = why;
    }
    if (!stream && !stopping_) {
        qCInfo(lcINDI, "Cannot connect to %s: %s", indiLogged(endpoint(target)).constData(), qPrintable(why));
        reloadList();
    }
    if (stream) {
        auto client = std::make_shared<INDIClient>(this, target.host(), port, stream, enableBLOB_);
        // A connection to a record that was unwanted or dropped meanwhile, or made during
        // shutdown, is closed without parsing.
        bool wanted = false;
        {
            std::lock_guard lock(lock_);
            for (const auto &entry : services_) {
                if (entry.first == record && entry.second)
                    wanted = !stopping_;
            }
            if (wanted)
                servers_[record.get()] = client;
            // The stream is kept on the connection so the destructor can close it and end the
            // parse.
            connection->stream = stream;
        }
        if (wanted) {
            reloadList();
            client->write(QStringLiteral("<getProperties version='1.7'/>"));
            INDIParser parser(*stream, INDIClient::parserLimits());
            parser.parseWithDelegate(*client);
            {
                std::lock_guard lock(lock_);
                const auto it = servers_.find(record.get());
                // The entry is erased only if it is still this client, because a newer entry for
                // the same record must stay.
                if (it != servers_.end() && it->second == client)
                    servers_.erase(it);
            }
            reloadList();
        }
        stream->close();
    }
    qCInfo(lcINDI, "INDI parser thread %s finished", qPrintable(endpoint(target)));
    std::lock_guard lock(lock_);
    // Leaving `attempts_` and setting `done` under the same lock lets the monitor restart this
    // record on its next period and reap this thread.
    attempts_.erase(std::remove(attempts_.begin(), attempts_.end(), record.get()), attempts_.end());
    connection->done = true;
}

void INDIController::monitor() {
    qCInfo(lcINDI, "INDI monitor thread started");
    while (!stopping_) {
        {
            std::lock_guard lock(lock_);
            for (const auto &[record, wanted] : services_) {
                const bool busy =
                    std::find(attempts_.begin(), attempts_.end(), record.get()) != attempts_.end();
                // A wanted record with no running attempt and no client is connected again; one
                // that is busy or connected is left alone.
                if (wanted && !busy && !servers_.count(record.get())) {
                    qCInfo(lcINDI, "Restarting parser thread for %s",
                           indiLogged(endpoint(*record)).constData());
                    addServer(record);
                }
            }
            reapConnections();
        }
        std::unique_lock wait(monitorMutex_);
        // The wait ends early only when stopping; the period is in device time, scaled by
        // `QKTime`.
        monitorWake_.wait_for(wait, QKTime::scaled(monitorPeriod), [this] { return stopping_.load(); });
    }
}

INDIController::Record INDIController::findBonjourRecord(const QKNetService &service) const {
    std::lock_guard lock(lock_);
    for (const auto &entry : services_) {
        const QKNetService &r = *entry.first;
        // Only discovered records (port zero or more) match, so a typed server of the same name is
        // never taken for a browsed one.
        if (r.port >= 0 && r.name == service.name && r.type == service.type && r.domain == service.domain)
            return entry.first;
    }
    return nullptr;
}

void INDIController::setWanted(const Record &record, bool wanted) {
    std::lock_guard lock(lock_);
    for (auto &entry : services_) {
        if (entry.first == record) {
            // An existing record keeps its place and only its flag changes; a new record is
            // appended.
            entry.second = wanted;
            return;
        }
    }
    services_.emplace_back(record, wanted);
}

void INDIController::dropRecord(const Record &record) {
    std::lock_guard lock(lock_);
    problems_.erase(record.get());
    services_.erase(std::remove_if(services_.begin(), services_.end(),
                                   [&](const auto &entry) { return entry.first == record; }),
                    services_.end());
}

void INDIController::serviceFound(const QKNetService &service) {
    Record record = findBonjourRecord(service);
    if (!record) {
        record = std::make_shared<QKNetService>(service);
        // A negative port marks a typed record, so a found service is kept at zero or above.
        record->port = std::max(record->port, 0);
    }
    // A found service is listed but not connected until it resolves.
    setWanted(record, false);
    reloadList();
    for (const auto &browser : browsers_)
        browser->resolve(service);
}

bool INDIController::isOwnService(const QKNetService &service) {
    if (service.domain != QLatin1String("local."))
        return false;
    // A resolved service is ours when it is in the local domain and has the same port and host
    // name (ignoring case) as one that this program publishes.
    for (const QKNetService &own : publishedServices()) {
        // A record of ours without a host was never announced (no daemon, or tests): no server
        // found on the network can be it.
        if (own.port != service.port || own.hostName.isEmpty() || service.hostName.isEmpty())
            continue;
        if (service.host().compare(own.host(), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void INDIController::serviceResolved(const QKNetService &service) {
    Record record = findBonjourRecord(service);
    if (!record)
        record = std::make_shared<QKNetService>(service);
    {
        std::lock_guard lock(lock_);
        *record = service;
    }
    if (isOwnService(service)) {
        // The program's own published server is removed from the list and never connected to.
        dropRecord(record);
        reloadList();
        return;
    }
    setWanted(record, true);
    addServer(record);
    reloadList();
}

void INDIController::serviceRemoved(const QKNetService &service) {
    const Record record = findBonjourRecord(service);
    if (!record)
        return;
    bool wanted = false;
    {
        std::lock_guard lock(lock_);
        for (const auto &entry : services_) {
            if (entry.first == record)
                wanted = entry.second;
        }
        // The client leaves the table at once; its parser thread still ends on its own, and its
        // own erase then finds no entry.
        servers_.erase(record.get());
    }
    dropRecord(record);
    if (wanted)
        removeServer(record);
    reloadList();
}

std::vector<INDIController::Row> INDIController::rows() const {
    std::lock_guard lock(lock_);
    std::vector<Row> rows;
    for (const auto &[record, wanted] : services_) {
        // Example: a wanted record whose connect failed is Wanted and shows its failure text; a
        // connected one is Connected with no text.
        const RowStatus status = servers_.count(record.get())
                                     ? RowStatus::Connected
                                     : (wanted ? RowStatus::Wanted : RowStatus::Found);
        const auto problem = problems_.find(record.get());
        rows.push_back(
            {record, status,
             status == RowStatus::Wanted && problem != problems_.end() ? problem->second : QString()});
    }
    return rows;
}

INDIController::Record INDIController::addTypedServer(const QString &hostText, const QString &portText,
                                                      QString *error) {
    auto fail = [&](const QString &message) {
        if (error)
            *error = message;
        return nullptr;
    };
    const QString host = hostText.trimmed();
    if (host.isEmpty())
        return fail(QStringLiteral("Type the host name of the INDI server"));
    const QString typed = portText.trimmed();
    // Example: "" or a text that does not start like a number gives the default 7624; "0" or "-5"
    // starts like a number and is refused as no TCP port.
    qint64 port = integerValue(typed);
    // An empty or unreadable field means the default port; a 0 typed as a number is refused like
    // any other number that is no TCP port.
    const bool number =
        !typed.isEmpty() &&
        (typed.front().isDigit() ||
         (typed.size() > 1 && (typed.front() == u'+' || typed.front() == u'-') && typed.at(1).isDigit()));
    if (port == 0 && !number)
        port = 7624;
    if (port < 1 || port > 65535)
        return fail(QStringLiteral("%1 is not a TCP port").arg(typed));
    auto record = std::make_shared<QKNetService>();
    // Example: "scope.example.org" becomes name "scope" and domain "example.org."; a bare "scope"
    // gets domain "local.".
    const qsizetype dot = host.indexOf(u'.');
    record->name = dot < 0 ? host : host.left(dot);
    record->domain = dot < 0 ? QStringLiteral("local.") : host.mid(dot + 1) + u'.';
    record->type = QStringLiteral("_indi._tcp");
    // The port is stored negated to mark the record as typed in.
    record->port = -int(port);
    std::lock_guard lock(lock_);
    const QString server = record->host();
    // A duplicate is looked for among all records, discovered ones included, by host name ignoring
    // case and by real port.
    const bool listed = std::any_of(services_.begin(), services_.end(), [&](const auto &e) {
        return std::abs(e.first->port) == port && e.first->host().compare(server, Qt::CaseInsensitive) == 0;
    });
    if (listed)
        return fail(QStringLiteral("%1:%2 is in the list already").arg(server).arg(port));
    const auto typedIn =
        std::count_if(services_.begin(), services_.end(), [](const auto &e) { return e.first->port < 0; });
    if (typedIn >= maxTypedServers)
        return fail(limitText());
    setWanted(record, true);
    addServer(record);
    reloadList();
    // Kept at once: a server typed in is the observer's input, not a preference waiting for the
    // preferences sheet to be confirmed.
    saveTypedServers();
    return record;
}

QString INDIController::limitText() {
    return QStringLiteral("At most %1 INDI servers can be added; remove one first").arg(maxTypedServers);
}

bool INDIController::removeTypedServer(const Record &record) {
    // Only typed records (negative port) can be removed; a null or discovered record gives false.
    if (!record || record->port >= 0)
        return false;
    std::lock_guard lock(lock_);
    const bool known =
        std::any_of(services_.begin(), services_.end(), [&](const auto &e) { return e.first == record; });
    dropRecord(record);
    if (known) {
        const auto it = servers_.find(record.get());
        // Closing the client's stream ends its parse; `run` then unregisters the client and
        // finishes the attempt.
        if (it != servers_.end())
            it->second->stream()->close();
        saveTypedServers();
    }
    reloadList();
    return known;
}

void INDIController::initialize() {
    auto &defaults = standardDefaults();
    for (int i = 1; i <= maxTypedServers; ++i) {
        const auto name = defaults.stringForKey(QStringLiteral("indiName%1").arg(i));
        const auto domain = defaults.stringForKey(QStringLiteral("indiDomain%1").arg(i));
        // Slots with no name or no domain are skipped; a missing port reads as 7624, and any port
        // is clamped to 1…65535.
        if (!name || !domain)
            continue;
        const qint64 port = defaults.integerForKeyDefaultValue(QStringLiteral("indiPort%1").arg(i), 7624);
        auto record = std::make_shared<QKNetService>();
        record->name = *name;
        record->domain = *domain;
        record->type = QStringLiteral("_indi._tcp");
        record->port = -int(std::clamp<qint64>(std::abs(port), 1, 65535));
        std::lock_guard lock(lock_);
        setWanted(record, true);
        addServer(record);
    }
    startBrowsing();
}

void INDIController::startBrowsing() {
    // Browsing starts only once; a second call does nothing.
    if (!browsers_.empty())
        return;
    QKServiceBrowser::Events events;
    auto alive = std::weak_ptr<bool>(alive_);
    events.found = [this, alive](const QKNetService &s) {
        if (alive.lock())
            serviceFound(s);
    };
    events.resolved = [this, alive](const QKNetService &s) {
        if (alive.lock())
            serviceResolved(s);
    };
    events.removed = [this, alive](const QKNetService &s) {
        if (alive.lock())
            serviceRemoved(s);
    };
    // One browser is made for each service type, and it is kept only when its browse starts.
    for (const char *type : {"_indi._tcp", "_indigo._tcp"}) {
        if (auto browser = browserFactory_(events)) {
            if (browser->browse(QLatin1String(type)))
                browsers_.push_back(std::move(browser));
        }
    }
}

void INDIController::loadPreferences() {
    reloadList();
}

void INDIController::savePreferences() {
    saveTypedServers();
}

void INDIController::saveTypedServers() {
    auto &defaults = standardDefaults();
    int i = 1;
    {
        std::lock_guard lock(lock_);
        for (const auto &entry : services_) {
            const QKNetService &record = *entry.first;
            // Typed records fill the numbered slots from 1 in list order; discovered ones and
            // those past `maxTypedServers` are not saved.
            if (record.port >= 0 || i > maxTypedServers)
                continue;
            defaults.setObjectForKey(record.name, QStringLiteral("indiName%1").arg(i));
            defaults.setObjectForKey(record.domain, QStringLiteral("indiDomain%1").arg(i));
            defaults.setIntegerForKey(-record.port, QStringLiteral("indiPort%1").arg(i));
            ++i;
        }
    }
    // Slots left over from a longer earlier list are removed, so a server removed now is not read
    // back by `initialize`.
    for (; i <= maxTypedServers; ++i) {
        defaults.removeObjectForKey(QStringLiteral("indiName%1").arg(i));
        defaults.removeObjectForKey(QStringLiteral("indiDomain%1").arg(i));
        defaults.removeObjectForKey(QStringLiteral("indiPort%1").arg(i));
    }
    // Written now, not only at exit: a program that ends without its exit (a crash, a kill) keeps
    // the servers typed in. The write runs in the background; nothing waits for the disk.
    defaults.synchronize();
}

std::shared_ptr<INDIClient> INDIController::client(const Record &record) const {
    std::lock_guard lock(lock_);
    const auto it = servers_.find(record.get());
    // A record with no connected client gives null.
    return it == servers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<INDIClient>> INDIController::clients() const {
    std::lock_guard lock(lock_);
    // The snapshot is taken under the lock, so callers can use the clients after the table
    // changes.
    std::vector<std::shared_ptr<INDIClient>> out;
    for (const auto &entry : servers_)
        out.push_back(entry.second);
    return out;
}
