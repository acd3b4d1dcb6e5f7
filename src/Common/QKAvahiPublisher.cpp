// QKServicePublisher over the system's avahi-daemon: one entry group with one service record, on a
// threaded poll of its own. Avahi calls back on the poll thread; the only thing done there is logging.

#include "Common/QKServicePublisher.h"

#include <QLoggingCategory>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

// Announces one service on the network through avahi-daemon for as long as the object lives.
// publishAvahi makes the object and calls publish(), which builds a threaded poll, a client and an
// entry group, adds one record on every interface and protocol, commits it, and only then starts
// the poll thread. A failure at any step is logged through lcBonjour and leaves what was built for
// the destructor, which stops the poll before freeing the group, the client and the poll.
Q_DECLARE_LOGGING_CATEGORY(lcBonjour)

namespace {
void logFailure(const char *reason) {
    qCWarning(lcBonjour, "Service could not be published.\n%s", reason);
}

class AvahiPublisher : public QKServicePublisher {
public:
    ~AvahiPublisher() override {
        if (poll_)
            avahi_threaded_poll_stop(poll_);
        if (group_)
            avahi_entry_group_free(group_);
        if (client_)
            avahi_client_free(client_);
        if (poll_)
            avahi_threaded_poll_free(poll_);
    }

    // Meant for one call per object. The port is cut to 16 bits, so 70000 becomes 4464; an empty
    // domain is passed as null, leaving the choice of domain to Avahi.
    bool publish(const QString &type, const QString &name, const QString &domain, int port) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) {
            logFailure("no Avahi poll");
            return false;
        }
        int error = 0;
        client_ =
            avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &error);
        if (!client_) {
            logFailure(avahi_strerror(error));
            return false;
        }
        group_ = avahi_entry_group_new(client_, &AvahiPublisher::groupChanged, this);
        const QByteArray n = name.toUtf8(), t = type.toUtf8(), d = domain.toUtf8();
        if (!group_ ||
            avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                          n.constData(), t.constData(), d.isEmpty() ? nullptr : d.constData(),
                                          nullptr, uint16_t(port), nullptr) < 0 ||
            avahi_entry_group_commit(group_) < 0) {
            logFailure(avahi_strerror(avahi_client_errno(client_)));
            return false;
        }
        // Everything above runs before the poll thread exists, so it needs no poll lock.
        if (avahi_threaded_poll_start(poll_) < 0) {
            logFailure("the Avahi poll did not start");
            return false;
        }
        return true;
    }

    // poll_ is set whenever client_ is, so the lock is valid; the closing dot matches the form of
    // resolved host names, and a missing or empty name gives the empty text.
    QString hostName() const override {
        if (!client_)
            return {};
        avahi_threaded_poll_lock(poll_);
        const char *fqdn = avahi_client_get_host_name_fqdn(client_);
        const QString name = fqdn && *fqdn ? QString::fromUtf8(fqdn) + u'.' : QString();
        avahi_threaded_poll_unlock(poll_);
        return name;
    }

private:
    // Poll thread: a name taken by another host, or a record the daemon refused later.
    static void groupChanged(AvahiEntryGroup *group, AvahiEntryGroupState state, void *) {
        // Other states, such as registering or established, pass silently.
        if (state == AVAHI_ENTRY_GROUP_COLLISION)
            logFailure("the name is already taken on the network");
        else if (state == AVAHI_ENTRY_GROUP_FAILURE)
            logFailure(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
    }

    AvahiThreadedPoll *poll_ = nullptr;
    AvahiClient *client_ = nullptr;
    AvahiEntryGroup *group_ = nullptr;
};
} // namespace

// The publisher is returned even when publishing failed; the outcome is reported only through
// `published`, when it is given.
std::unique_ptr<QKServicePublisher> QKServicePublisher::publishAvahi(const QString &type, const QString &name,
                                                                     const QString &domain, int port,
                                                                     bool *published) {
    auto publisher = std::make_unique<AvahiPublisher>();
    const bool ok = publisher->publish(type, name, domain, port);
    if (published)
        *published = ok;
    return publisher;
}
