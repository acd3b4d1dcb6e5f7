// Feeds arbitrary bytes, as the settings store's file, to the settings accessors, and reads every key
// the file holds as a text, a real, an integer, a boolean and a colour. Nothing may crash, and the
// reads must agree with the store's rules: a stored number's text is its decimal text, whose leading
// real and integer are the number's own real and integer reads (the fraction cut toward zero,
// saturated at the ends of the 64-bit range) and whose boolean is the number's (for a finite one); a value
// that is neither a text nor a number reads as the default text; a colour read has opacity 1 and comes back
// unchanged from its stored text. Then each finite number read is written back, the store is
// synchronised and loaded again from disk, and each must read back the same.
// Fuzz links: Common

#include "Common/QKText.h"
#include "Common/QKUserDefaults.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <unistd.h>

namespace {
void require(bool condition) {
    if (!condition)
        std::abort();
}

bool sameReal(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool numberKind(const QVariant &v) {
    switch (v.typeId()) {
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
        return true;
    default:
        return false;
    }
}

bool realKind(const QVariant &v) {
    return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float;
}

// The integer read of a stored number, worked out here from the number itself.
qint64 expectedInteger(const QVariant &v) {
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    if (v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong)
        return v.toULongLong() > quint64(largest) ? largest : qint64(v.toULongLong());
    if (!realKind(v))
        return v.toLongLong();
    const double d = v.toDouble();
    if (d >= 0x1p63)
        return largest;
    if (d <= -0x1p63)
        return std::numeric_limits<qint64>::min();
    return qint64(std::trunc(d));
}

struct Reads {
    double real;
    qint64 integer;
    bool boolean;
    QKColor color;
    bool hasColor;
};

const QKColor noColor{0.25, 0.5, 0.75, 0.125};

Reads readKey(const QString &key) {
    QKUserDefaults &store = standardDefaults();
    const QVariant v = store.objectForKey(key);
    const std::optional<QString> text = store.stringForKey(key);
    Reads r{};
    r.real = store.doubleForKeyDefaultValue(key, -7.5);
    r.integer = store.integerForKeyDefaultValue(key, -7);
    r.boolean = store.boolForKeyDefaultValue(key, true);
    r.color = store.colorForKeyDefaultValue(key, noColor);
    r.hasColor = !(r.color == noColor);

    if (v.typeId() == QMetaType::QString) {
        require(text && *text == v.toString());
        require(sameReal(r.real, doubleValue(*text)));
        require(r.integer == integerValue(*text));
        require(r.boolean == boolValue(*text));
    } else if (numberKind(v)) {
        require(text.has_value());
        require(sameReal(r.real, v.toDouble()));
        if (!std::isnan(r.real))
            require(r.integer == expectedInteger(v));
        require(r.boolean == (v.toDouble() != 0.0));
        // The decimal text reads as the number does. An infinity or a NaN has no decimal text: its
        // text ("inf", "nan") starts with no number, so its text reads as 0.
        if (std::isfinite(r.real)) {
            require(sameReal(doubleValue(*text), r.real));
            require(integerValue(*text) == r.integer);
            require(boolValue(*text) == r.boolean);
        }
    } else {
        require(!text.has_value());
        require(store.stringForKeyDefaultValue(key, QStringLiteral("default")) == QLatin1String("default"));
        require(!r.hasColor);
    }
    if (r.hasColor) {
        require(r.color.alpha == 1.0);
        const std::optional<QKColor> again = colorFromText(colorText(r.color));
        require(again.has_value());
        require(sameReal(again->red, r.color.red) && sameReal(again->green, r.color.green) &&
                sameReal(again->blue, r.color.blue));
    }
    return r;
}

QString scratchFolder() {
    static const QString folder = [] {
        const QString path =
            QDir::tempPath() + QStringLiteral("/qb-fuzz-settings-") + QString::number(getpid());
        QDir().mkpath(path);
        return path;
    }();
    return folder;
}
} // namespace

// A "@Variant(...)" value may announce a list of billions of elements; Qt reserves room for them
// before it finds the data short. A process whose allocation fails that way loses that one value (Qt
// drops it), which the reads then treat as absent; here an allocation that large fails the same way
// instead of counting as running out of memory.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=2048";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A file of its own for every input: QSettings keeps parsed files by name.
    static quint64 serial = 0;
    const QString path = scratchFolder() + QStringLiteral("/store-%1.ini").arg(++serial);
    {
        QFile file(path);
        require(file.open(QIODevice::WriteOnly));
        require(file.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size));
    }
    QStringList keys;
    {
        const QSettings listing(path, QSettings::IniFormat);
        keys = listing.allKeys();
    }
    if (keys.size() > 16)
        keys.resize(16);

    QKUserDefaults &store = standardDefaults();
    store.setStoreFile(path);
    QList<Reads> reads;
    for (const QString &key : keys)
        reads.append(readKey(key));

    // Written back under keys of their own and read again after a reload from disk.
    for (qsizetype i = 0; i < reads.size(); ++i) {
        const QString prefix = QStringLiteral("back%1/").arg(i);
        if (std::isfinite(reads[i].real))
            store.setDoubleForKey(reads[i].real, prefix + QStringLiteral("real"));
        store.setIntegerForKey(reads[i].integer, prefix + QStringLiteral("integer"));
        store.setBoolForKey(reads[i].boolean, prefix + QStringLiteral("boolean"));
        const QKColor c = reads[i].color;
        if (reads[i].hasColor && std::isfinite(c.red) && std::isfinite(c.green) && std::isfinite(c.blue))
            store.setColorForKey(c, prefix + QStringLiteral("color"));
    }
    if (store.synchronize()) {
        store.setStoreFile(path);
        for (qsizetype i = 0; i < reads.size(); ++i) {
            const QString prefix = QStringLiteral("back%1/").arg(i);
            if (std::isfinite(reads[i].real))
                require(store.doubleForKey(prefix + QStringLiteral("real")) == reads[i].real);
            require(store.integerForKey(prefix + QStringLiteral("integer")) == reads[i].integer);
            require(store.boolForKey(prefix + QStringLiteral("boolean")) == reads[i].boolean);
            const QKColor c = reads[i].color;
            if (reads[i].hasColor && std::isfinite(c.red) && std::isfinite(c.green) && std::isfinite(c.blue))
                require(store.colorForKeyDefaultValue(prefix + QStringLiteral("color"), noColor) == c);
        }
    }
    store.setStoreFile(QString());
    QFile::remove(path);
    return 0;
}
