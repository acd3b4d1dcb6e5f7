#pragma once
// A found network (Bonjour / DNS-SD) service as the rest of the system sees it, and the name of its
// host. The Avahi browser fills these records.

#include <QList>
#include <QString>

struct QKNetService {
    QString name;     // the service's instance name, e.g. "indiserver" or "localhost"
    QString type;     // e.g. "_indi._tcp."
    QString domain;   // e.g. "local." (with its closing dot, as the platform reports it)
    QString hostName; // the resolved host name with its closing dot ("nova.local."); empty until resolved
    int port = 0;     // the resolved port; 0 until resolved
    QString address;  // the resolved address in text form ("192.168.1.5"); empty until resolved.
                      // Connections go to it, since ".local" names need not resolve on this system.

    // The host of the service: the resolved host name without its last character; else "localhost"
    // for a service named "localhost"; else name + "." + the domain without its last character
    // ("local." gives "local").
    QString host() const;
};

// The services this program publishes itself (its own INDI server), so that the INDI connection
// manager never connects to them. Any thread.
QList<QKNetService> publishedServices();
void addPublishedService(const QKNetService &service);
