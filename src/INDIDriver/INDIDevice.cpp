/*
 * Builds the device tree's lookups and the texts a device sends. Each group keeps its properties
 * in a locked list, and a device searches its groups in order to find a property by name. The
 * constructor fixes the device's local flag and display alias from its writer's host and port.
 * Every outgoing text, whether a definition, an update or a new-values command, goes through
 * send() to whatever writer the device holds at that moment.
 */
#include "INDIDriver/INDIDevice.h"

#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIItem.h"
#include "INDIDriver/INDIProperty.h"

#include <algorithm>

INDIGroup::INDIGroup(std::shared_ptr<INDIDevice> device, const QString &name)
    : device_(std::move(device)), name_(name) {}

void INDIGroup::setProperties(std::vector<std::shared_ptr<INDIProperty>> properties) {
    properties_.set(std::move(properties));
}

void INDIGroup::appendProperty(std::shared_ptr<INDIProperty> property) {
    properties_.append(std::move(property));
}

std::shared_ptr<INDIProperty> INDIGroup::property(const QString &name) const {
    return properties_.find(name);
}

INDIDevice::INDIDevice(std::shared_ptr<INDIWriter> client, const QString &name, bool isLocal)
    : client_(client), name_(name) {
    const QString host = client ? client->host() : QString();
    // An explicit isLocal skips the host check. Otherwise the writer's host must match an entry of
    // localHosts() exactly.
    const bool local = isLocal || localHosts().contains(host);
    isLocal_.set(local);
    if (local) {
        alias_.set(name + QLatin1String(" [local]"));
    } else {
        // For example, "CCD" on host "pi" at port 7625 becomes "CCD [pi:7625]", and at port 7624
        // it becomes "CCD [pi]".
        const qint64 port = client ? client->port() : 0;
        alias_.set(name + QLatin1String(" [") + host +
                   (port == 7624 ? QString() : u':' + QString::number(port)) + u']');
    }
}

std::shared_ptr<INDIProperty> INDIDevice::property(const QString &name) const {
    // groups() returns a copy, so the search runs without holding the groups lock while each group
    // takes its own properties lock.
    for (const auto &group : groups()) {
        if (auto found = group->property(name))
            return found;
    }
    return nullptr;
}

int INDIDevice::letGo() {
    int now = holders_.load();
    // On failure compare_exchange_weak reloads `now`, so the loop retries until it can decrement
    // or sees 0. Concurrent callers therefore never push the count below zero, and a call at 0
    // returns 0.
    while (now > 0 && !holders_.compare_exchange_weak(now, now - 1)) {
    }
    return std::max(0, now - 1);
}

bool INDIDevice::disconnectedAtServer() const {
    const auto connection = property(QStringLiteral("CONNECTION"));
    const auto item = connection ? connection->item(QStringLiteral("CONNECT")) : nullptr;
    // A CONNECT item that is not a switch counts as not disconnected, the same as a missing one.
    const auto *connect = dynamic_cast<const INDISwitchItem *>(item.get());
    return connect && !connect->value();
}

void INDIDevice::send(const QString &text) const {
    // Once the writer is gone, the text is dropped without notice.
    if (const auto writer = client())
        writer->write(text);
}

void INDIDevice::defineProperties() const {
    for (const auto &group : groups()) {
        for (const auto &property : group->properties())
            send(property->defXML());
    }
}

void INDIDevice::update(const INDIProperty &property) const {
    send(property.setXML());
}

namespace {
// One new<Kind>Vector command as a single text; `valueText` gives each entry's content.
template <typename Map, typename ValueText>
QString command(const QString &kind, const QString &device, const QString &property, const Map &values,
                ValueText valueText) {
    QString text = QLatin1String("<new") + kind + QLatin1String("Vector device='") + indiEscaped(device) +
                   QLatin1String("' name='") + indiEscaped(property) + QLatin1String("'>");
    // QMap iterates in key order, so the members appear sorted by name, not in the order they were
    // inserted.
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        text += QLatin1String("<one") + kind + QLatin1String(" name='") + indiEscaped(it.key()) +
                QLatin1String("'>") + valueText(it.value()) + QLatin1String("</one") + kind + u'>';
    }
    return text + QLatin1String("</new") + kind + QLatin1String("Vector>");
}
} // namespace

void INDIDevice::newTextVector(const QString &property, const QMap<QString, QString> &values) const {
    send(command(QStringLiteral("Text"), name(), property, values,
                 [](const QString &v) { return indiEscaped(v); }));
}

void INDIDevice::newSwitchVector(const QString &property, const QMap<QString, bool> &values) const {
    send(command(QStringLiteral("Switch"), name(), property, values,
                 [](bool v) { return v ? QStringLiteral("On") : QStringLiteral("Off"); }));
}

void INDIDevice::newNumberVector(const QString &property, const QMap<QString, double> &values) const {
    send(command(QStringLiteral("Number"), name(), property, values,
                 [](double v) { return indiDecimalText(v); }));
}
