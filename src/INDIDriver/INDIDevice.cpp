#include "INDIDriver/INDIDevice.h"

#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIEnums.h"
#include "INDIDriver/INDIProperty.h"

INDIGroup::INDIGroup(std::shared_ptr<INDIDevice> device, const QString &name)
    : device_(std::move(device)), name_(name) {}

std::shared_ptr<INDIDevice> INDIGroup::device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

void INDIGroup::setDevice(std::shared_ptr<INDIDevice> device) {
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
}

QString INDIGroup::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void INDIGroup::setName(const QString &name) {
    std::lock_guard lock(mutex_);
    name_ = name;
}

std::vector<std::shared_ptr<INDIProperty>> INDIGroup::properties() const {
    std::lock_guard lock(propertiesLock_);
    return properties_;
}

void INDIGroup::setProperties(std::vector<std::shared_ptr<INDIProperty>> properties) {
    std::lock_guard lock(propertiesLock_);
    properties_ = std::move(properties);
}

void INDIGroup::appendProperty(std::shared_ptr<INDIProperty> property) {
    std::lock_guard lock(propertiesLock_);
    properties_.push_back(std::move(property));
}

std::shared_ptr<INDIProperty> INDIGroup::property(const QString &name) const {
    std::lock_guard lock(propertiesLock_);
    for (const auto &property : properties_) {
        if (property->name() == name)
            return property;
    }
    return nullptr;
}

INDIDevice::INDIDevice(std::shared_ptr<INDIWriter> client, const QString &name, bool isLocal)
    : client_(std::move(client)), name_(name) {
    const QString host = client_ ? client_->host() : QString();
    isLocal_ = isLocal || localHosts().contains(host);
    if (isLocal_) {
        alias_ = name + QLatin1String(" [local]");
    } else {
        const qint64 port = client_ ? client_->port() : 0;
        alias_ = name + QLatin1String(" [") + host +
                 (port == 7624 ? QString() : u':' + QString::number(port)) + u']';
    }
}

std::shared_ptr<INDIWriter> INDIDevice::client() const {
    std::lock_guard lock(mutex_);
    return client_;
}

void INDIDevice::setClient(std::shared_ptr<INDIWriter> client) {
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
}

QString INDIDevice::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void INDIDevice::setName(const QString &name) {
    std::lock_guard lock(mutex_);
    name_ = name;
}

QString INDIDevice::alias() const {
    std::lock_guard lock(mutex_);
    return alias_;
}

void INDIDevice::setAlias(const QString &alias) {
    std::lock_guard lock(mutex_);
    alias_ = alias;
}

bool INDIDevice::isLocal() const {
    std::lock_guard lock(mutex_);
    return isLocal_;
}

void INDIDevice::setIsLocal(bool isLocal) {
    std::lock_guard lock(mutex_);
    isLocal_ = isLocal;
}

std::vector<std::shared_ptr<INDIGroup>> INDIDevice::groups() const {
    std::lock_guard lock(groupsLock_);
    return groups_;
}

void INDIDevice::setGroups(std::vector<std::shared_ptr<INDIGroup>> groups) {
    std::lock_guard lock(groupsLock_);
    groups_ = std::move(groups);
}

void INDIDevice::appendGroup(std::shared_ptr<INDIGroup> group) {
    std::lock_guard lock(groupsLock_);
    groups_.push_back(std::move(group));
}

std::shared_ptr<INDIGroup> INDIDevice::group(const QString &name) const {
    std::lock_guard lock(groupsLock_);
    for (const auto &group : groups_) {
        if (group->name() == name)
            return group;
    }
    return nullptr;
}

std::shared_ptr<INDIProperty> INDIDevice::property(const QString &name) const {
    for (const auto &group : groups()) {
        if (auto found = group->property(name))
            return found;
    }
    return nullptr;
}

void INDIDevice::send(const QString &text) const {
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
