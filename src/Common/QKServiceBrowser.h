#pragma once
// QKServiceBrowser: Bonjour (DNS-SD) browsing and resolving behind a small interface of our own, so
// the INDI connection manager runs unchanged over Avahi or over a scripted browser in tests.
//
// Events arrive on the main thread (through dispatchMain). A service seen on several interfaces or
// address families is reported once: found at its first sighting, removed when its last sighting has
// gone. resolve() reports the service again, through `resolved`, with its host name, address and
// port filled in; a service that cannot be resolved is not reported again.
//
// The Avahi browser talks to the system's avahi-daemon (over D-Bus). Without a daemon, browse()
// logs why and returns false; the program carries on with the servers typed in by the user.

#include "Common/QKNetService.h"

#include <functional>
#include <memory>

class QKServiceBrowser {
public:
    struct Events {
        std::function<void(const QKNetService &)> found;
        std::function<void(const QKNetService &)> resolved;
        std::function<void(const QKNetService &)> removed;
    };

    virtual ~QKServiceBrowser() = default;
    // Starts browsing for `type` ("_indi._tcp") in the default domains; false when it cannot.
    virtual bool browse(const QString &type) = 0;
    // Asks for the host, address and port of a found service (no time-out).
    virtual void resolve(const QKNetService &service) = 0;

    // A browser over the system's avahi-daemon.
    static std::unique_ptr<QKServiceBrowser> makeAvahi(Events events);
};
