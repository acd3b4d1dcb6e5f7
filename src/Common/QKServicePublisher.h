#pragma once
// QKServicePublisher: Bonjour (DNS-SD) publishing of one service record behind a small interface of
// our own, the publishing twin of QKServiceBrowser.
//
// The Avahi publisher talks to the system's avahi-daemon (over D-Bus) on a threaded poll of its own.
// A failure to publish (no daemon, a refused record, a name already taken on the network) is logged
// as "Service could not be published." followed by the reason on a line of its own; the record then
// stays unpublished and the caller carries on (its clients can still reach the port). Destroying the
// publisher withdraws the record.

#include <QString>

#include <memory>

class QKServicePublisher {
public:
    virtual ~QKServicePublisher() = default;

    // The host name the record is published under, with its closing dot ("nova.local."), as a
    // browser resolves it; empty when it is not known.
    virtual QString hostName() const { return {}; }

    // Publishes `name` of `type` ("_indi._tcp") on `port` in `domain` (empty: the default domain);
    // false when the daemon cannot be reached or refuses the record at once (already logged).
    static std::unique_ptr<QKServicePublisher> publishAvahi(const QString &type, const QString &name,
                                                            const QString &domain, int port,
                                                            bool *published = nullptr);
};
