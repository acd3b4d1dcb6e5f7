#pragma once
// A found network (Bonjour / DNS-SD) service as the rest of the system sees it, and the name of its
// host. The Avahi browser fills these records.

#include <QString>

struct QKNetService {
    QString name;     // the service's instance name, e.g. "indiserver" or "localhost"
    QString type;     // e.g. "_indi._tcp."
    QString domain;   // e.g. "local." (with its closing dot, as the platform reports it)
    QString hostName; // the resolved host name with its closing dot ("nova.local."); empty until resolved
    int port = 0;     // the resolved port; 0 until resolved

    // The host of the service: the resolved host name without its last character; else "localhost"
    // for a service named "localhost"; else name + "." + the domain without its last character
    // ("local." gives "local").
    QString host() const;
};
