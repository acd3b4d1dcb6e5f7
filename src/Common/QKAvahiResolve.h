#pragma once
// How Avahi's answers become the service records the rest of the system uses: the part of the Avahi
// browser that reads what the daemon (and through it any responder on the network) reports. Called
// on Avahi's poll thread; no state.

#include "Common/QKNetService.h"

#include <avahi-common/address.h>

#include <cstdint>

// A browsed service: name, type and domain as Avahi reports them (UTF-8; invalid sequences become
// U+FFFD). The domain gets a closing dot when it has none, as the platform reports domains. A null
// text reads as empty.
QKNetService avahiBrowsedService(const char *name, const char *type, const char *domain);

// A resolved service: the browsed fields, the host name with a closing dot (added when missing), the
// port, and the address in text form when Avahi gave one ("192.168.1.5"; empty otherwise).
QKNetService avahiResolvedService(const char *name, const char *type, const char *domain,
                                  const char *hostName, const AvahiAddress *address, uint16_t port);
