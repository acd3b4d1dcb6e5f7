/*
 * Builds the INDI XML texts for a property vector. `attributes` assembles the shared attribute
 * list and `vectorXML` wraps it in a def or set element named from `type`, with one line per item.
 * Subclasses change the text only by overriding `type` and `attributes`, so `defXML` and `setXML`
 * serve every kind. `delXML` needs only the device and property names.
 */
#include "INDIDriver/INDIProperty.h"

#include "INDIDriver/INDIDevice.h"
#include "INDIDriver/INDIItem.h"

INDIProperty::INDIProperty(std::shared_ptr<INDIGroup> group, const QString &name, INDIState state,
                           INDIPermission permission, const std::optional<QString> &label)
    : group_(std::move(group)), name_(name), permission_(permission), state_(state), label_(label) {}

void INDIProperty::setItems(std::vector<std::shared_ptr<INDIItem>> items) {
    items_.set(std::move(items));
}

void INDIProperty::appendItem(std::shared_ptr<INDIItem> item) {
    items_.append(std::move(item));
}

std::shared_ptr<INDIItem> INDIProperty::item(const QString &name) const {
    return items_.find(name);
}

QString INDIProperty::type() const {
    return QStringLiteral("Undefined");
}

// The group is held weakly and the device is reached through it, so either one being gone yields
// an empty device name rather than a failure.
QString INDIProperty::deviceName() const {
    const auto g = group();
    const auto d = g ? g->device() : nullptr;
    return d ? d->name() : QString();
}

// The result ends on the closing apostrophe of perm, so an override can append further attributes
// such as " rule='…'" directly. The label attribute appears only when a label is set, and an
// absent group gives group=''.
QString INDIProperty::attributes() const {
    const auto g = group();
    QString text = QLatin1String("device='") + indiEscaped(deviceName()) + QLatin1String("' name='") +
                   indiEscaped(name()) + QLatin1String("' group='") + indiEscaped(g ? g->name() : QString());
    if (const auto l = label())
        text += QLatin1String("' label='") + indiEscaped(*l);
    return text + QLatin1String("' state='") + rawValue(state()) + QLatin1String("' perm='") +
           rawValue(permission()) + u'\'';
}

// For a Switch definition this gives "<defSwitchVector device='D' … rule='OneOfMany'>\n", the
// items, then "</defSwitchVector>\n". The verb and `type()` are used in both tags, so they always
// match.
QString INDIProperty::vectorXML(const char *verb, bool definition, const QString &message) const {
    const QString type = this->type();
    QString text = u'<' + QLatin1String(verb) + type + QLatin1String("Vector ") + attributes();
    // An empty message adds no attribute, so defXML and a plain setXML carry none.
    if (!message.isEmpty())
        text += QLatin1String(" message='") + indiEscaped(message) + u'\'';
    text += QLatin1String(">\n");
    // `items()` returns its own vector, so items appended while the text is being built do not
    // appear in it.
    for (const auto &item : items())
        text += QLatin1String("  ") + (definition ? item->defXML() : item->oneXML());
    return text + QLatin1String("</") + QLatin1String(verb) + type + QLatin1String("Vector>\n");
}

QString INDIProperty::defXML() const {
    return vectorXML("def", true);
}

QString INDIProperty::setXML(const QString &message) const {
    return vectorXML("set", false, message);
}

QString INDIProperty::delXML() const {
    return QLatin1String("<delProperty device='") + indiEscaped(deviceName()) + QLatin1String("' name='") +
           indiEscaped(name()) + QLatin1String("'/>\n");
}

INDISwitchProperty::INDISwitchProperty(std::shared_ptr<INDIGroup> group, const QString &name, INDIState state,
                                       INDIPermission permission, INDIRule rule,
                                       const std::optional<QString> &label)
    : INDIProperty(std::move(group), name, state, permission, label), rule_(rule) {}

QString INDISwitchProperty::attributes() const {
    return INDIProperty::attributes() + QLatin1String(" rule='") + rawValue(rule()) + u'\'';
}
