/*
 * Implements the printf-style formatter over QVariant arguments. formatImpl scans the format once,
 * copying plain text and parsing each directive into a Directive. Text and character conversions
 * are built here with descriptionOf and pad, while integer and real conversions get a rebuilt C
 * directive from cDirective and go through snprintf in the C locale via cFormat. nextArgument is
 * the one cursor over the arguments: every conversion or "*" without "n$" moves it, and positional
 * ones never do. stringWithFormatLocale differs only in swapping the decimal point of real
 * results.
 */
#include "Common/QKFormat.h"

#include "Common/QKText.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale.h>
#include <optional>
#include <string>

namespace {
locale_t formatCLocale() {
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// snprintf in the C locale whatever setlocale() says (the thread's locale is switched for the call).
template <typename T> std::string cFormat(const std::string &directive, T value) {
    // uselocale switches only this thread's locale, so formatting here never disturbs other
    // threads; the previous locale is put back before returning.
    const locale_t previous = uselocale(formatCLocale());
    std::array<char, 128> small{};
    int n = std::snprintf(small.data(), small.size(), directive.c_str(), value);
    std::string result;
    if (n < 0) {
        result.clear();
    } else if (static_cast<std::size_t>(n) < small.size()) {
        result.assign(small.data(), static_cast<std::size_t>(n));
    } else {
        // The first call's count gives the exact length: "%.200f" of 1.0 needs 202 characters, so
        // the buffer is sized 203 for the terminator, filled again, and cut back to 202. A
        // negative count, an output error, gives the empty text.
        result.resize(static_cast<std::size_t>(n) + 1);
        std::snprintf(result.data(), result.size(), directive.c_str(), value);
        result.resize(static_cast<std::size_t>(n));
    }
    uselocale(previous);
    return result;
}

// Bools give 1 or 0; unsigned 64-bit values are taken bit for bit, so 2^64-1 reads as -1; types
// that cannot convert give 0.
qint64 toInteger(const QVariant &v) {
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    case QMetaType::Double:
    case QMetaType::Float:
        return truncatedInteger(v.toDouble());
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        return static_cast<qint64>(v.toULongLong());
    case QMetaType::QString:
        return integerValue(v.toString());
    case QMetaType::QChar:
        return v.toChar().unicode();
    default:
        return v.canConvert<qlonglong>() ? v.toLongLong() : 0;
    }
}

double toReal(const QVariant &v) {
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? 1.0 : 0.0;
    case QMetaType::QString:
        return doubleValue(v.toString());
    default:
        return v.canConvert<double>() ? v.toDouble() : 0.0;
    }
}

struct Directive {
    QString flags;
    std::optional<int> width;
    std::optional<int> precision;
    QString length;
    QChar conversion;
};

// Pads a text to the width: blanks on the left, or on the right with the "-" flag.
QString pad(const QString &text, const Directive &directive) {
    if (!directive.width || text.size() >= *directive.width)
        return text;
    const QString blanks(*directive.width - text.size(), u' ');
    return directive.flags.contains(u'-') ? text + blanks : blanks + text;
}

// Flags are copied except "'", which is accepted but ignored. The caller's length replaces the
// parsed one so that the C type matches the value passed, as "%-8.3hx" becoming "%-8.3llx".
std::string cDirective(const Directive &directive, const char *length, char conversion) {
    std::string s = "%";
    for (const QChar f : directive.flags)
        if (f != u'\'')
            s += static_cast<char>(f.unicode());
    if (directive.width)
        s += std::to_string(*directive.width);
    if (directive.precision)
        s += "." + std::to_string(*directive.precision);
    s += length;
    s += conversion;
    return s;
}

QString formatImpl(const QString &format, const QVariantList &arguments, const QLocale *locale) {
    QString out;
    out.reserve(format.size() + 16);
    qsizetype nextArgument = 0;
    const qsizetype n = format.size();

    auto argumentAt = [&](qsizetype index) -> const QVariant * {
        if (index < 0 || index >= arguments.size())
            return nullptr;
        return &arguments[index];
    };
    // Reads digits at i; returns the number (capped) and moves i.
    auto readNumber = [&](qsizetype &i) -> std::optional<int> {
        if (i >= n || !(format[i] >= u'0' && format[i] <= u'9'))
            return std::nullopt;
        long long value = 0;
        while (i < n && format[i] >= u'0' && format[i] <= u'9') {
            // The cap keeps long digit runs from overflowing: "99999999999" reads as 100000.
            value = std::min<long long>(value * 10 + (format[i].unicode() - u'0'), 100000);
            ++i;
        }
        return static_cast<int>(value);
    };

    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = format[i];
        if (c != u'%') {
            out.append(c);
            continue;
        }
        const qsizetype start = i;
        qsizetype p = i + 1;
        if (p >= n) { // a lone "%" at the end stays
            out.append(c);
            break;
        }
        if (format[p] == u'%') {
            out.append(u'%');
            i = p;
            continue;
        }
        Directive directive;
        // Positional argument "%n$".
        std::optional<qsizetype> position;
        {
            qsizetype q = p;
            const auto number = readNumber(q);
            // Only digits followed by "$" and at least 1 make a position. Otherwise p is not moved
            // and the digits are read again as flags and width, so "%05d" keeps its "0" flag and
            // width 5, while "%2$@" takes the second argument.
            if (number && q < n && format[q] == u'$' && *number > 0) {
                position = *number - 1;
                p = q + 1;
            }
        }
        while (p < n && QStringView(u"-+ 0#'").contains(format[p]))
            directive.flags.append(format[p++]);
        // A "*" takes the width (or precision) from the arguments, or from "*n$".
        auto starValue = [&](qsizetype &q) -> std::optional<int> {
            ++q; // the "*"
            qsizetype index = nextArgument;
            qsizetype r = q;
            const auto number = readNumber(r);
            // With "*n$", the value comes from argument n and the cursor stays; a plain "*" takes
            // the next argument. A missing argument leaves the width or precision unset.
            if (number && r < n && format[r] == u'$' && *number > 0) {
                index = *number - 1;
                q = r + 1;
            } else {
                ++nextArgument;
            }
            const QVariant *arg = argumentAt(index);
            return arg ? std::optional<int>(
                             static_cast<int>(std::clamp<qint64>(toInteger(*arg), -100000, 100000)))
                       : std::nullopt;
        };
        if (p < n && format[p] == u'*') {
            const auto w = starValue(p);
            if (w) {
                // A negative width means left alignment, as in C: "*" with -5 gives the "-" flag
                // and width 5.
                if (*w < 0) {
                    directive.flags.append(u'-');
                    directive.width = -*w;
                } else {
                    directive.width = *w;
                }
            }
        } else {
            directive.width = readNumber(p);
        }
        // A "." without digits means precision 0, so "%.f" of 2.7 gives "3"; a negative "*"
        // precision is dropped, as in C.
        if (p < n && format[p] == u'.') {
            ++p;
            if (p < n && format[p] == u'*') {
                const auto pr = starValue(p);
                if (pr && *pr >= 0)
                    directive.precision = *pr;
            } else {
                directive.precision = readNumber(p).value_or(0);
            }
        }
        // Two-letter lengths come first so that "hh" is not taken as "h" followed by an "h"
        // conversion.
        static const QStringView lengths[] = {u"hh", u"ll", u"h", u"l", u"q", u"L", u"z", u"t", u"j"};
        for (const QStringView length : lengths) {
            if (QStringView(format).mid(p).startsWith(length)) {
                directive.length = length.toString();
                p += length.size();
                break;
            }
        }
        if (p >= n) { // incomplete conversion: copy it as it stands
            out.append(QStringView(format).mid(start));
            break;
        }
        directive.conversion = format[p];
        static const QStringView known = u"@sScCdiuoxXfFeEgGaAp";
        // The unknown directive is copied with its flags and width and consumes no argument: "%5k"
        // stays "%5k", and the next directive takes the argument it would have had.
        if (!known.contains(directive.conversion)) { // unknown conversion: copy it as it stands
            out.append(QStringView(format).mid(start, p - start + 1));
            i = p;
            continue;
        }
        i = p;
        const qsizetype index = position ? *position : nextArgument++;
        const QVariant *arg = argumentAt(index);
        const char16_t conv = directive.conversion.unicode();
        // Only a known conversion claims an argument, and a missing one still pads: "%5d" with no
        // arguments gives five blanks.
        if (!arg) { // a missing argument yields the empty text
            out.append(pad(QString(), directive));
            continue;
        }
        switch (conv) {
        case u'@':
        case u's':
        case u'S': {
            QString text = descriptionOf(*arg);
            // Precision cuts the text in UTF-16 units: "%.3@" of "Andromeda" gives "And".
            if (directive.precision && text.size() > *directive.precision)
                text.truncate(*directive.precision);
            out.append(pad(text, directive));
            break;
        }
        case u'c':
        case u'C': {
            char32_t code = 0;
            // A text gives its first UTF-16 unit; a number is cut to 21 bits; code 0 gives the
            // empty text.
            if (arg->typeId() == QMetaType::QString) {
                const QString s = arg->toString();
                code = s.isEmpty() ? 0 : s.at(0).unicode();
            } else {
                code = static_cast<char32_t>(toInteger(*arg) & 0x1FFFFF);
            }
            const QString text = code == 0 ? QString() : QString::fromUcs4(&code, 1);
            out.append(pad(text, directive));
            break;
        }
        case u'd':
        case u'i': {
            const qint64 value = toInteger(*arg);
            out.append(QString::fromStdString(
                cFormat(cDirective(directive, "ll", 'd'), static_cast<long long>(value))));
            break;
        }
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            const qint64 value = toInteger(*arg);
            quint64 bits = static_cast<quint64>(value);
            const QString &len = directive.length;
            // Masking sets the width of the unsigned view: "hh" keeps 8 bits and "h" 16, so "%hhx"
            // of 300 is "2c". With no length or "L", a negative value in int range keeps 32 bits,
            // so "%x" of -1 is "ffffffff", while "%lx" of -1 is sixteen f's.
            if (len == u"hh")
                bits &= 0xFFu;
            else if (len == u"h")
                bits &= 0xFFFFu;
            else if ((len.isEmpty() || len == u"L") && value < 0 &&
                     value >= std::numeric_limits<qint32>::min())
                bits &= 0xFFFFFFFFu; // an int's two's complement
            out.append(QString::fromStdString(cFormat(cDirective(directive, "ll", static_cast<char>(conv)),
                                                      static_cast<unsigned long long>(bits))));
            break;
        }
        case u'p': {
            // The hex digits are formatted without "#" so that "0x" is not doubled, then trimmed,
            // and the width is applied again around the prefix: "%10p" of 255 gives six blanks and
            // "0xff".
            const quint64 bits = static_cast<quint64>(toInteger(*arg));
            Directive hexSpec = directive;
            hexSpec.flags.remove(u'#');
            out.append(pad(QStringLiteral("0x") +
                               QString::fromStdString(cFormat(cDirective(hexSpec, "ll", 'x'),
                                                              static_cast<unsigned long long>(bits)))
                                   .trimmed(),
                           directive));
            break;
        }
        default: { // reals
            const double value = toReal(*arg);
            QString text =
                QString::fromStdString(cFormat(cDirective(directive, "", static_cast<char>(conv)), value));
            // Only the decimal point is swapped, without grouping, and only for finite values:
            // with a locale whose point is ",", "%.2f" of 3.14159 gives "3,14".
            if (locale && std::isfinite(value)) {
                const QString point = locale->decimalPoint();
                if (point != QStringLiteral("."))
                    text.replace(u'.', point);
            }
            out.append(text);
            break;
        }
        }
    }
    return out;
}
} // namespace

QString stringWithFormat(const QString &format, const QVariantList &arguments) {
    return formatImpl(format, arguments, nullptr);
}

QString stringWithFormatLocale(const QString &format, const QVariantList &arguments, const QLocale &locale) {
    return formatImpl(format, arguments, &locale);
}

// Integers and other types fall to QVariant's own text; lists are described item by item and
// joined, so a list holding 1 and a list of 2 and 3 gives "1, 2, 3".
QString descriptionOf(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return QString();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double:
    case QMetaType::Float:
        return shortestText(value.toDouble());
    case QMetaType::QByteArray:
        return QString::fromUtf8(value.toByteArray());
    case QMetaType::QStringList:
        return value.toStringList().join(QStringLiteral(", "));
    case QMetaType::QVariantList: {
        QStringList parts;
        for (const QVariant &item : value.toList())
            parts.append(descriptionOf(item));
        return parts.join(QStringLiteral(", "));
    }
    default:
        return value.toString();
    }
}
