#include "INDIDriver/INDIProperty.h"

#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIItem.h"

INDIProperty::INDIProperty(std::shared_ptr<INDIGroup> group, const QString &name, INDIState state,
                           INDIPermission permission, const std::optional<QString> &label)
    : group_(std::move(group)), name_(name), permission_(permission), state_(state), label_(label) {}

std::shared_ptr<INDIGroup> INDIProperty::group() const {
    std::lock_guard lock(mutex_);
    return group_;
}

void INDIProperty::setGroup(std::shared_ptr<INDIGroup> group) {
    std::lock_guard lock(mutex_);
    group_ = std::move(group);
}

QString INDIProperty::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void INDIProperty::setName(const QString &name) {
    std::lock_guard lock(mutex_);
    name_ = name;
}

INDIPermission INDIProperty::permission() const {
    std::lock_guard lock(mutex_);
    return permission_;
}

void INDIProperty::setPermission(INDIPermission permission) {
    std::lock_guard lock(mutex_);
    permission_ = permission;
}

INDIState INDIProperty::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void INDIProperty::setState(INDIState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

std::optional<QString> INDIProperty::label() const {
    std::lock_guard lock(mutex_);
    return label_;
}

void INDIProperty::setLabel(const std::optional<QString> &label) {
    std::lock_guard lock(mutex_);
    label_ = label;
}

std::vector<std::shared_ptr<INDIItem>> INDIProperty::items() const {
    std::lock_guard lock(itemsLock_);
    return items_;
}

void INDIProperty::setItems(std::vector<std::shared_ptr<INDIItem>> items) {
    std::lock_guard lock(itemsLock_);
    items_ = std::move(items);
}

void INDIProperty::appendItem(std::shared_ptr<INDIItem> item) {
    std::lock_guard lock(itemsLock_);
    items_.push_back(std::move(item));
}

std::shared_ptr<INDIItem> INDIProperty::item(const QString &name) const {
    std::lock_guard lock(itemsLock_);
    for (const auto &item : items_) {
        if (item->name() == name)
            return item;
    }
    return nullptr;
}

QString INDIProperty::type() const {
    return QStringLiteral("Undefined");
}

QString INDIProperty::deviceName() const {
    const auto g = group();
    const auto d = g ? g->device() : nullptr;
    return d ? d->name() : QString();
}

QString INDIProperty::attributes() const {
    const auto g = group();
    QString text = QLatin1String("device='") + indiEscaped(deviceName()) + QLatin1String("' name='") +
                   indiEscaped(name()) + QLatin1String("' group='") + indiEscaped(g ? g->name() : QString());
    if (const auto l = label())
        text += QLatin1String("' label='") + indiEscaped(*l);
    return text + QLatin1String("' state='") + rawValue(state()) + QLatin1String("' perm='") +
           rawValue(permission()) + u'\'';
}

QString INDIProperty::vectorXML(const char *verb, bool definition) const {
    const QString type = this->type();
    QString text =
        u'<' + QLatin1String(verb) + type + QLatin1String("Vector ") + attributes() + QLatin1String(">\n");
    for (const auto &item : items())
        text += QLatin1String("  ") + (definition ? item->defXML() : item->oneXML());
    return text + QLatin1String("</") + QLatin1String(verb) + type + QLatin1String("Vector>\n");
}

QString INDIProperty::defXML() const {
    return vectorXML("def", true);
}

QString INDIProperty::setXML() const {
    return vectorXML("set", false);
}

QString INDIProperty::delXML() const {
    return QLatin1String("<delProperty device='") + indiEscaped(deviceName()) + QLatin1String("' name='") +
           indiEscaped(name()) + QLatin1String("'/>\n");
}

INDISwitchProperty::INDISwitchProperty(std::shared_ptr<INDIGroup> group, const QString &name, INDIState state,
                                       INDIPermission permission, INDIRule rule,
                                       const std::optional<QString> &label)
    : INDIProperty(std::move(group), name, state, permission, label), rule_(rule) {}

INDIRule INDISwitchProperty::rule() const {
    std::lock_guard lock(mutex_);
    return rule_;
}

void INDISwitchProperty::setRule(INDIRule rule) {
    std::lock_guard lock(mutex_);
    rule_ = rule;
}

QString INDISwitchProperty::attributes() const {
    return INDIProperty::attributes() + QLatin1String(" rule='") + rawValue(rule()) + u'\'';
}
