// QKServiceBrowser over the system's avahi-daemon: the one place that sees Avahi handles. Avahi runs
// its callbacks on its own threaded-poll thread; each event is copied and handed to the main thread.

#include "Common/QKAvahiResolve.h"
#include "Common/QKServiceBrowser.h"
#include "Common/QKThread.h"

#include <QLoggingCategory>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <map>
#include <utility>

// Browses one DNS-SD service type through the avahi-daemon and reports found, removed and resolved
// services to the events given at construction. browse() builds a threaded poll, a client and a
// service browser, then starts the poll, whose thread runs browsed() and resolved(). browsed()
// counts sightings per name, type and domain in sightings_, so a service seen on several
// interfaces is reported found once and removed only when its last sighting goes. resolve() runs
// on the caller's thread under the poll lock. Each event is posted to the main thread and dropped
// if the browser is gone by then.
Q_LOGGING_CATEGORY(lcBonjour, "quillbarrow.bonjour")

namespace {
// A closing dot is added once: "local" gives "local.", and "local." stays as it is.
QString avahiTextWithDot(const char *text) {
    QString s = QString::fromUtf8(text);
    return s.endsWith(u'.') ? s : s + u'.';
}
} // namespace

// Only name, type and domain are set; host name, port and address keep their empty defaults until
// a resolver fills them.
QKNetService avahiBrowsedService(const char *name, const char *type, const char *domain) {
    QKNetService service;
    service.name = QString::fromUtf8(name);
    service.type = QString::fromUtf8(type);
    service.domain = avahiTextWithDot(domain);
    return service;
}

QKNetService avahiResolvedService(const char *name, const char *type, const char *domain,
                                  const char *hostName, const AvahiAddress *address, uint16_t port) {
    QKNetService service = avahiBrowsedService(name, type, domain);
    service.hostName = avahiTextWithDot(hostName);
    service.port = port;
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    if (address && avahi_address_snprint(text, sizeof text, address))
        service.address = QString::fromLatin1(text);
    return service;
}

namespace {
class AvahiBrowser : public QKServiceBrowser {
public:
    explicit AvahiBrowser(Events events) : events_(std::move(events)) {}

    // The poll thread is stopped first so that no callback runs into a half-freed object; the
    // browser goes before the client it was made from, and the poll goes last.
    ~AvahiBrowser() override {
        if (poll_)
            avahi_threaded_poll_stop(poll_);
        if (browser_)
            avahi_service_browser_free(browser_);
        if (client_)
            avahi_client_free(client_);
        if (poll_)
            avahi_threaded_poll_free(poll_);
    }

    // One browse per object: a second call finds poll_ set and fails. On a failure, the handles
    // made so far stay in place for the destructor. Browsing covers every interface but IPv4 only,
    // and `this` is the callback context, which the destructor keeps valid by stopping the poll
    // first.
    bool browse(const QString &type) override {
        if (poll_)
            return false;
        poll_ = avahi_threaded_poll_new();
        if (!poll_)
            return false;
        int error = 0;
        client_ =
            avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &error);
        if (!client_) {
            qCWarning(lcBonjour, "Bonjour browsing for %s is off: %s", qPrintable(type),
                      avahi_strerror(error));
            return false;
        }
        browser_ =
            avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.toUtf8().constData(),
                                      nullptr, AvahiLookupFlags(0), &AvahiBrowser::browsed, this);
        if (!browser_ || avahi_threaded_poll_start(poll_) < 0) {
            qCWarning(lcBonjour, "Bonjour browsing for %s is off: %s", qPrintable(type),
                      avahi_strerror(avahi_client_errno(client_)));
            return false;
        }
        return true;
    }

    void resolve(const QKNetService &service) override {
        if (!poll_ || !client_)
            return;
        // The lock keeps browsed() from changing sightings_ during the lookup and serializes this
        // call with the poll thread's use of the client.
        avahi_threaded_poll_lock(poll_);
        const auto it = sightings_.find(key(service));
        // A service never browsed, or removed since, is ignored; the resolver is not kept here
        // because resolved() frees it.
        if (it != sightings_.end()) {
            const auto &[interface, protocol] = it->second.second;
            avahi_service_resolver_new(client_, interface, protocol, service.name.toUtf8().constData(),
                                       service.type.toUtf8().constData(), service.domain.toUtf8().constData(),
                                       AVAHI_PROTO_INET, AvahiLookupFlags(0), &AvahiBrowser::resolved, this);
        }
        avahi_threaded_poll_unlock(poll_);
    }

private:
    using Key = std::tuple<QString, QString, QString>;
    static Key key(const QKNetService &s) { return {s.name, s.type, s.domain}; }

    void post(const std::function<void(const QKNetService &)> &event, const QKNetService &service) {
        if (!event)
            return;
        // The lambda holds copies of the event and the service and only a weak pointer to alive_,
        // which dies with the browser, so a posted event that runs after destruction does nothing.
        dispatchMain(0, [event, service, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock())
                event(service);
        });
    }

    // Poll thread.
    static void browsed(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                        AvahiLookupResultFlags, void *userdata) {
        auto *self = static_cast<AvahiBrowser *>(userdata);
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
            return;
        const QKNetService service = avahiBrowsedService(name, type, domain);
        auto &sighting = self->sightings_[key(service)];
        if (event == AVAHI_BROWSER_NEW) {
            // Example: NEW on one interface, then NEW on a second, gives count 2, one found event,
            // and the first interface kept; the first REMOVE leaves 1 and posts nothing, and the
            // second drops to 0, erases the entry and posts removed.
            if (sighting.first++ == 0) {
                sighting.second = {interface, protocol};
                self->post(self->events_.found, service);
            }
        } else if (--sighting.first <= 0) {
            self->sightings_.erase(key(service));
            self->post(self->events_.removed, service);
        }
    }

    static void resolved(AvahiServiceResolver *resolver, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                         const char *hostName, const AvahiAddress *address, uint16_t port, AvahiStringList *,
                         AvahiLookupResultFlags, void *userdata) {
        auto *self = static_cast<AvahiBrowser *>(userdata);
        if (event == AVAHI_RESOLVER_FOUND)
            self->post(self->events_.resolved,
                       avahiResolvedService(name, type, domain, hostName, address, port));
        // The resolver is freed on every event, so each resolve() call yields at most one resolved
        // event, and a failed one yields none.
        avahi_service_resolver_free(resolver);
    }

    Events events_;
    AvahiThreadedPoll *poll_ = nullptr;
    AvahiClient *client_ = nullptr;
    AvahiServiceBrowser *browser_ = nullptr;
    // Sightings per service (poll thread, or under the poll lock): count and where it was first seen.
    std::map<Key, std::pair<int, std::pair<AvahiIfIndex, AvahiProtocol>>> sightings_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
} // namespace

std::unique_ptr<QKServiceBrowser> QKServiceBrowser::makeAvahi(Events events) {
    return std::make_unique<AvahiBrowser>(std::move(events));
}
