/*
 * Derives a service's host text and keeps a list of the program's own published services under one
 * mutex.
 */
#include "Common/QKNetService.h"

#include <mutex>

// Each chopped(1) drops the closing dot: "nova.local." gives "nova.local", and name "Scope" in
// "local." gives "Scope.local".
QString QKNetService::host() const {
    if (!hostName.isEmpty())
        return hostName.chopped(1);
    if (name == QStringLiteral("localhost"))
        return name;
    return name + u'.' + (domain.isEmpty() ? QString() : domain.chopped(1));
}

namespace {
std::mutex publishedMutex;
QList<QKNetService> &published() {
    static QList<QKNetService> services;
    return services;
}
} // namespace

QList<QKNetService> publishedServices() {
    std::lock_guard lock(publishedMutex);
    return published();
}

void addPublishedService(const QKNetService &service) {
    std::lock_guard lock(publishedMutex);
    published().append(service);
}
