/*
 * Builds the names and wire texts of INDI items. fullName joins the property name and the item
 * name, and defXML and oneXML wrap an item's stringValue in a def or one element whose kind word
 * comes from the property's type. Each item kind overrides stringValue, and number items also
 * override defXML to write their format and limits.
 */
#include "INDIDriver/INDIItem.h"

#include "INDIDriver/INDIProperty.h"

INDIItem::INDIItem(std::shared_ptr<INDIProperty> property, const QString &name,
                   const std::optional<QString> &label)
    : property_(std::move(property)), name_(name), label_(label) {}

QString INDIItem::fullName() const {
    // The property is held weakly; once it is gone the name starts with a bare dot, as in
    // ".CONNECT".
    const auto owner = property();
    return (owner ? owner->name() : QString()) + u'.' + name();
}

QString INDIItem::stringValue() const {
    return QStringLiteral("Undefined");
}

QString INDIItem::typeText() const {
    const auto owner = property();
    // Without a property the elements read defUndefined and oneUndefined.
    return owner ? owner->type() : QStringLiteral("Undefined");
}

QString INDIItem::defXML() const {
    const QString type = typeText();
    QString text = QLatin1String("<def") + type + QLatin1String(" name='") + indiEscaped(name());
    // The label attribute is written only when the item has one.
    if (const auto l = label())
        text += QLatin1String("' label='") + indiEscaped(*l);
    // The closing tag repeats the same kind word, so the opening and closing tags always match.
    return text + QLatin1String("'>") + indiEscaped(stringValue()) + QLatin1String("</def") + type +
           QLatin1String(">\n");
}

QString INDIItem::oneXML() const {
    const QString type = typeText();
    // Unlike defXML, this never writes a label.
    return QLatin1String("<one") + type + QLatin1String(" name='") + indiEscaped(name()) +
           QLatin1String("'>") + indiEscaped(stringValue()) + QLatin1String("</one") + type +
           QLatin1String(">\n");
}

QString INDITextItem::stringValue() const {
    return value();
}

QString INDISwitchItem::stringValue() const {
    return value() ? QStringLiteral("On") : QStringLiteral("Off");
}

INDINumberItem::INDINumberItem(std::shared_ptr<INDIProperty> property, const QString &name,
                               const QString &format, double min, double max, double step,
                               const std::optional<QString> &label)
    : INDIItem(std::move(property), name, label), format_(format), min_(min), max_(max), step_(step) {}

QString INDINumberItem::stringValue() const {
    return indiNumberText(value());
}

QString INDINumberItem::defXML() const {
    // The kind word is fixed to Number instead of coming from the property. The limits go through
    // indiDecimalText and the value through stringValue.
    QString text = QLatin1String("<defNumber name='") + indiEscaped(name()) + QLatin1String("' format='") +
                   indiEscaped(format()) + QLatin1String("' min='") + indiDecimalText(min()) +
                   QLatin1String("' max='") + indiDecimalText(max()) + QLatin1String("' step='") +
                   indiDecimalText(step());
    if (const auto l = label())
        text += QLatin1String("' label='") + indiEscaped(*l);
    // The number text is written as it is, without the escaping the base defXML applies.
    return text + QLatin1String("'>") + stringValue() + QLatin1String("</defNumber>\n");
}

QString INDILightItem::stringValue() const {
    // The state goes out as rawValue's text for it.
    return rawValue(value());
}

QString INDIBLOBItem::stringValue() const {
    // BLOB content never goes into the element text.
    return QString();
}
