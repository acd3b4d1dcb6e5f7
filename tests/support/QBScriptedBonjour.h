#pragma once
// A Bonjour browser the test drives: it keeps the events of each browser made, the service types
// browsed and the services asked to resolve. Announce a service with events.back().found(...).

#include "Common/QKServiceBrowser.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

struct QBScriptedBonjour {
    std::vector<QKServiceBrowser::Events> events;
    QStringList types;
    QStringList resolving;

    std::function<std::unique_ptr<QKServiceBrowser>(QKServiceBrowser::Events)> factory() {
        return [this](QKServiceBrowser::Events e) -> std::unique_ptr<QKServiceBrowser> {
            struct Browser : QKServiceBrowser {
                QBScriptedBonjour *owner;
                explicit Browser(QBScriptedBonjour *o) : owner(o) {}
                bool browse(const QString &type) override {
                    owner->types << type;
                    return true;
                }
                void resolve(const QKNetService &service) override { owner->resolving << service.name; }
            };
            events.push_back(std::move(e));
            return std::make_unique<Browser>(this);
        };
    }
};
