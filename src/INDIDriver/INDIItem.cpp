#include "INDIDriver/INDIItem.h"

#include "INDIDriver/INDIProperty.h"

INDIItem::INDIItem(std::shared_ptr<INDIProperty> property, const QString &name,
                   const std::optional<QString> &label)
    : property_(std::move(property)), name_(name), label_(label) {}

std::shared_ptr<INDIProperty> INDIItem::property() const {
    std::lock_guard lock(mutex_);
    return property_;
}

void INDIItem::setProperty(std::shared_ptr<INDIProperty> property) {
    std::lock_guard lock(mutex_);
    property_ = std::move(property);
}

QString INDIItem::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void INDIItem::setName(const QString &name) {
    std::lock_guard lock(mutex_);
    name_ = name;
}

std::optional<QString> INDIItem::label() const {
    std::lock_guard lock(mutex_);
    return label_;
}

void INDIItem::setLabel(const std::optional<QString> &label) {
    std::lock_guard lock(mutex_);
    label_ = label;
}

QString INDIItem::fullName() const {
    const auto owner = property();
    return (owner ? owner->name() : QString()) + u'.' + name();
}

QString INDIItem::stringValue() const {
    return QStringLiteral("Undefined");
}

QString INDIItem::typeText() const {
    const auto owner = property();
    return owner ? owner->type() : QStringLiteral("Undefined");
}

QString INDIItem::defXML() const {
    const QString type = typeText();
    QString text = QLatin1String("<def") + type + QLatin1String(" name='") + indiEscaped(name());
    if (const auto l = label())
        text += QLatin1String("' label='") + indiEscaped(*l);
    return text + QLatin1String("'>") + indiEscaped(stringValue()) + QLatin1String("</def") + type +
           QLatin1String(">\n");
}

QString INDIItem::oneXML() const {
    const QString type = typeText();
    return QLatin1String("<one") + type + QLatin1String(" name='") + indiEscaped(name()) +
           QLatin1String("'>") + indiEscaped(stringValue()) + QLatin1String("</one") + type +
           QLatin1String(">\n");
}

QString INDITextItem::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void INDITextItem::setValue(const QString &value) {
    std::lock_guard lock(mutex_);
    value_ = value;
}

QString INDITextItem::stringValue() const {
    return value();
}

bool INDISwitchItem::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void INDISwitchItem::setValue(bool value) {
    std::lock_guard lock(mutex_);
    value_ = value;
}

QString INDISwitchItem::stringValue() const {
    return value() ? QStringLiteral("On") : QStringLiteral("Off");
}

INDINumberItem::INDINumberItem(std::shared_ptr<INDIProperty> property, const QString &name,
                               const QString &format, double min, double max, double step,
                               const std::optional<QString> &label)
    : INDIItem(std::move(property), name, label), format_(format), min_(min), max_(max), step_(step) {}

QString INDINumberItem::format() const {
    std::lock_guard lock(mutex_);
    return format_;
}

void INDINumberItem::setFormat(const QString &format) {
    std::lock_guard lock(mutex_);
    format_ = format;
}

double INDINumberItem::min() const {
    std::lock_guard lock(mutex_);
    return min_;
}

void INDINumberItem::setMin(double min) {
    std::lock_guard lock(mutex_);
    min_ = min;
}

double INDINumberItem::max() const {
    std::lock_guard lock(mutex_);
    return max_;
}

void INDINumberItem::setMax(double max) {
    std::lock_guard lock(mutex_);
    max_ = max;
}

double INDINumberItem::step() const {
    std::lock_guard lock(mutex_);
    return step_;
}

void INDINumberItem::setStep(double step) {
    std::lock_guard lock(mutex_);
    step_ = step;
}

double INDINumberItem::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void INDINumberItem::setValue(double value) {
    std::lock_guard lock(mutex_);
    value_ = value;
}

QString INDINumberItem::stringValue() const {
    return indiNumberText(value());
}

QString INDINumberItem::defXML() const {
    QString text = QLatin1String("<defNumber name='") + indiEscaped(name()) + QLatin1String("' format='") +
                   indiEscaped(format()) + QLatin1String("' min='") + indiDecimalText(min()) +
                   QLatin1String("' max='") + indiDecimalText(max()) + QLatin1String("' step='") +
                   indiDecimalText(step());
    if (const auto l = label())
        text += QLatin1String("' label='") + indiEscaped(*l);
    return text + QLatin1String("'>") + stringValue() + QLatin1String("</defNumber>\n");
}

INDIState INDILightItem::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void INDILightItem::setValue(INDIState value) {
    std::lock_guard lock(mutex_);
    value_ = value;
}

QString INDILightItem::stringValue() const {
    return rawValue(value());
}

QString INDIBLOBItem::format() const {
    std::lock_guard lock(mutex_);
    return format_;
}

void INDIBLOBItem::setFormat(const QString &format) {
    std::lock_guard lock(mutex_);
    format_ = format;
}

qint64 INDIBLOBItem::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

void INDIBLOBItem::setSize(qint64 size) {
    std::lock_guard lock(mutex_);
    size_ = size;
}

bool INDIBLOBItem::downloading() const {
    std::lock_guard lock(mutex_);
    return downloading_;
}

void INDIBLOBItem::setDownloading(bool downloading) {
    std::lock_guard lock(mutex_);
    downloading_ = downloading;
}

std::optional<QString> INDIBLOBItem::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void INDIBLOBItem::setValue(const std::optional<QString> &value) {
    std::lock_guard lock(mutex_);
    value_ = value;
}

QString INDIBLOBItem::stringValue() const {
    return QString();
}
