#include "Common/QKUserDefaults.h"

#include "Common/QKText.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSysInfo>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace {
enum class Kind { Absent, Text, Number, Other };

Kind kindOf(const QVariant &v) {
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return Kind::Absent;
    case QMetaType::QString:
        return Kind::Text;
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return Kind::Number;
    default:
        return Kind::Other;
    }
}

// The decimal text in which a number is stored: integers as they are, booleans "1"/"0", reals in
// their shortest round-trip text without an exponent, so that the integer read of the text (its
// leading integer) is the real cut toward zero, saturated beyond the 64-bit range (with an exponent,
// 1e20 would read back as the integer 1).
QString storedNumberText(const QVariant &v) {
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
        const double d = v.toDouble();
        if (std::isfinite(d)) {
            // At most a sign and 309 integer digits (1.8e308), or "0." and 324 fraction digits
            // (5e-324); to_chars reports a buffer too small and never writes past it.
            std::array<char, 512> buffer{};
            const auto r =
                std::to_chars(buffer.data(), buffer.data() + buffer.size(), d, std::chars_format::fixed);
            if (r.ec == std::errc())
                return QString::fromLatin1(buffer.data(), r.ptr - buffer.data());
        }
        return shortestText(d);
    }
    return v.toString();
}

std::mutex localHostsMutex;
QStringList &localHostsList() {
    static auto *list = new QStringList();
    return *list;
}
} // namespace

QKUserDefaults::QKUserDefaults() = default;
QKUserDefaults::~QKUserDefaults() = default;

QSettings &QKUserDefaults::settings() const {
    if (!settings_) {
        if (storeFile_.isEmpty())
            settings_ = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                    QCoreApplication::organizationName(),
                                                    QCoreApplication::applicationName());
        else
            settings_ = std::make_unique<QSettings>(storeFile_, QSettings::IniFormat);
        // No thread affinity: QSettings would otherwise sync itself from its thread's event loop,
        // outside mutex_. The store is written by synchronize() and when the application ends.
        settings_->moveToThread(nullptr);
    }
    return *settings_;
}

QVariant QKUserDefaults::value(const QString &key) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return settings().value(key);
}

// --- Reads with a default ---

QString QKUserDefaults::stringForKeyDefaultValue(const QString &key, const QString &defaultValue) const {
    return stringForKey(key).value_or(defaultValue);
}

double QKUserDefaults::doubleForKeyDefaultValue(const QString &key, double defaultValue) const {
    const QVariant v = value(key);
    switch (kindOf(v)) {
    case Kind::Text:
        return doubleValue(v.toString());
    case Kind::Number:
        return v.toDouble();
    default:
        return defaultValue;
    }
}

qint64 QKUserDefaults::integerForKeyDefaultValue(const QString &key, qint64 defaultValue) const {
    const QVariant v = value(key);
    switch (kindOf(v)) {
    case Kind::Text:
        return integerValue(v.toString());
    case Kind::Number:
        if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
            return truncatedInteger(v.toDouble());
        // An unsigned number beyond the signed range saturates, as its decimal text reads.
        if ((v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong) &&
            v.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            return std::numeric_limits<qint64>::max();
        return v.toLongLong(); // booleans give 1 and 0
    default:
        return defaultValue;
    }
}

bool QKUserDefaults::boolForKeyDefaultValue(const QString &key, bool defaultValue) const {
    const QVariant v = value(key);
    switch (kindOf(v)) {
    case Kind::Text:
        return boolValue(v.toString());
    case Kind::Number:
        return v.toDouble() != 0.0;
    default:
        return defaultValue;
    }
}

QKColor QKUserDefaults::colorForKeyDefaultValue(const QString &key, const QKColor &defaultValue) const {
    const auto text = stringForKey(key);
    if (!text)
        return defaultValue;
    return colorFromText(*text).value_or(defaultValue);
}

void QKUserDefaults::setColorForKey(const QKColor &color, const QString &key) {
    setObjectForKey(colorText(color), key);
}

bool QKUserDefaults::initialize() {
    QStringList hosts{QStringLiteral("localhost")};
    const QString hostName = QSysInfo::machineHostName();
    if (!hostName.isEmpty())
        hosts.prepend(hostName);
    {
        std::lock_guard<std::mutex> guard(localHostsMutex);
        localHostsList() = hosts;
    }
    const QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        return false;
    const QString key = QStringLiteral("initialized_") + version;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (stringForKey(key))
        return false;
    setObjectForKey(QStringLiteral("YES"), key);
    return true;
}

// --- Plain reads ---

bool QKUserDefaults::boolForKey(const QString &key) const {
    return boolForKeyDefaultValue(key, false);
}

qint64 QKUserDefaults::integerForKey(const QString &key) const {
    return integerForKeyDefaultValue(key, 0);
}

double QKUserDefaults::doubleForKey(const QString &key) const {
    return doubleForKeyDefaultValue(key, 0.0);
}

std::optional<QString> QKUserDefaults::stringForKey(const QString &key) const {
    const QVariant v = value(key);
    switch (kindOf(v)) {
    case Kind::Text:
        return v.toString();
    case Kind::Number:
        return storedNumberText(v);
    default:
        return std::nullopt;
    }
}

QVariant QKUserDefaults::objectForKey(const QString &key) const {
    return value(key);
}

bool QKUserDefaults::hasKey(const QString &key) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return settings().contains(key);
}

// --- Writes ---

void QKUserDefaults::setObjectForKey(const QVariant &value, const QString &key) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    switch (kindOf(value)) {
    case Kind::Absent:
        settings().remove(key);
        break;
    case Kind::Number:
        settings().setValue(key, storedNumberText(value));
        break;
    default:
        settings().setValue(key, value);
        break;
    }
}

void QKUserDefaults::setBoolForKey(bool value, const QString &key) {
    setObjectForKey(QVariant(value), key);
}

void QKUserDefaults::setIntegerForKey(qint64 value, const QString &key) {
    setObjectForKey(QVariant(static_cast<qlonglong>(value)), key);
}

void QKUserDefaults::setDoubleForKey(double value, const QString &key) {
    setObjectForKey(QVariant(value), key);
}

void QKUserDefaults::removeObjectForKey(const QString &key) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    settings().remove(key);
}

bool QKUserDefaults::synchronize() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    settings().sync();
    return settings().status() == QSettings::NoError;
}

QString QKUserDefaults::storeFile() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return settings().fileName();
}

void QKUserDefaults::setStoreFile(const QString &path) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (settings_)
        settings_->sync();
    settings_.reset();
    storeFile_ = path;
}

// --- Process-wide values ---

QKUserDefaults &standardDefaults() {
    static QKUserDefaults *store = [] {
        auto *s = new QKUserDefaults(); // never deleted; written to disk when the application ends
        if (QCoreApplication::instance())
            qAddPostRoutine([] { standardDefaults().synchronize(); });
        return s;
    }();
    return *store;
}

const QString &keywordPadding() {
    static const QString padding(8, u' ');
    return padding;
}

QStringList localHosts() {
    std::lock_guard<std::mutex> guard(localHostsMutex);
    return localHostsList();
}

QString colorText(const QKColor &color) {
    return shortestText(color.red) + u' ' + shortestText(color.green) + u' ' + shortestText(color.blue);
}

std::optional<QKColor> colorFromText(const QString &text) {
    const QStringList fields = text.split(u' ', Qt::KeepEmptyParts);
    if (fields.size() < 3)
        return std::nullopt;
    QKColor color;
    double *components[] = {&color.red, &color.green, &color.blue};
    for (int i = 0; i < 3; ++i) {
        // A component beyond the reals would be stored as "inf", which reads as no colour.
        if (!scanWholeDouble(fields[i], components[i]) || !std::isfinite(*components[i]))
            return std::nullopt;
    }
    color.alpha = 1.0;
    return color;
}
