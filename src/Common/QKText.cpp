/*
 * Reads and writes numbers, sexagesimal angles, form-encoded text and paths without depending on
 * the process locale. scanNumber copies the longest leading decimal number into ASCII bytes.
 * doubleValue and scanWholeDouble convert those bytes with strtod_l in the C locale, while
 * integerValue accumulates the digits itself and saturates. The sexagesimal writers round or floor
 * to whole counts before splitting into degrees, minutes and seconds, so carries come out exact.
 * The path helpers treat only '/' as a separator and strip trailing slashes before looking at the
 * last component.
 */
#include "Common/QKText.h"

#include "Common/QKFormat.h"

#include <QDir>
#include <QLocale>
#include <QStringView>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <mutex>

namespace {
// The C locale as a locale object, for strtod_l: the conversion ignores setlocale().
locale_t cLocale() {
    // Created once on first call and never freed; every bytesToDouble call shares it.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

qsizetype skipSpace(QStringView text, qsizetype i) {
    while (i < text.size() && text[i].isSpace())
        ++i;
    return i;
}

// Scans the longest decimal number at `i` (after white space). Returns the ASCII bytes of the number
// (empty when there is none) and sets `end` to the position after it.
QByteArray scanNumber(QStringView text, qsizetype i, bool allowReal, qsizetype *end = nullptr) {
    // Example: "  -12.5e3x" skips the spaces, copies "-12.5e3" and sets end just before the x;
    // with allowReal false the same text yields "-12".
    i = skipSpace(text, i);
    QByteArray bytes;
    qsizetype p = i;
    // A lone sign with no digits after it is discarded below: digits stays 0, so the result is
    // empty.
    if (p < text.size() && (text[p] == u'+' || text[p] == u'-'))
        bytes.append(static_cast<char>(text[p++].unicode()));
    qsizetype digits = 0;
    while (p < text.size() && isAsciiDigit(text[p])) {
        bytes.append(static_cast<char>(text[p++].unicode()));
        ++digits;
    }
    if (allowReal) {
        // A point counts only if a digit lies on at least one side of it: ".5" and "5." are taken,
        // but a bare "." is left unread.
        if (p < text.size() && text[p] == u'.') {
            qsizetype q = p + 1;
            qsizetype fraction = 0;
            while (q < text.size() && isAsciiDigit(text[q])) {
                ++q;
                ++fraction;
            }
            if (digits + fraction > 0) {
                for (qsizetype k = p; k < q; ++k)
                    bytes.append(static_cast<char>(text[k].unicode()));
                p = q;
                digits += fraction;
            }
        }
        // An exponent needs a mantissa digit and at least one exponent digit; "3e" or "3e+" stops
        // before the e, so strtod_l never sees half an exponent.
        if (digits > 0 && p < text.size() && (text[p] == u'e' || text[p] == u'E')) {
            qsizetype q = p + 1;
            if (q < text.size() && (text[q] == u'+' || text[q] == u'-'))
                ++q;
            qsizetype exponentDigits = 0;
            while (q < text.size() && isAsciiDigit(text[q])) {
                ++q;
                ++exponentDigits;
            }
            if (exponentDigits > 0) {
                for (qsizetype k = p; k < q; ++k)
                    bytes.append(static_cast<char>(text[k].unicode()));
                p = q;
            }
        }
    }
    // With no digits, end is set to i, which already lies after the skipped white space rather
    // than at the original position.
    if (digits == 0) {
        if (end)
            *end = i;
        return {};
    }
    if (end)
        *end = p;
    return bytes;
}

double bytesToDouble(const QByteArray &bytes) {
    // strtod_l gives ±HUGE_VAL (an infinity) on overflow and a correctly rounded (sub)normal or 0 on
    // underflow; the bytes are a plain decimal number, so hexadecimal, "inf" and "nan" cannot occur.
    return strtod_l(bytes.constData(), nullptr, cLocale());
}
} // namespace

// Text with no leading number gives 0.0; anything after the number is ignored, so "12abc" gives
// 12.
double doubleValue(const QString &text) {
    const QByteArray bytes = scanNumber(text, 0, true);
    return bytes.isEmpty() ? 0.0 : bytesToDouble(bytes);
}

// Saturates instead of overflowing: a number with more digits than fit gives the 64-bit maximum or
// minimum, according to its sign.
qint64 integerValue(const QString &text) {
    const QByteArray bytes = scanNumber(text, 0, false);
    if (bytes.isEmpty())
        return 0;
    const bool negative = bytes[0] == '-';
    qsizetype i = (bytes[0] == '-' || bytes[0] == '+') ? 1 : 0;
    // Accumulate as a negative number so that the 64-bit minimum fits.
    qint64 value = 0;
    constexpr qint64 minimum = std::numeric_limits<qint64>::min();
    for (; i < bytes.size(); ++i) {
        const int digit = bytes[i] - '0';
        // value * 10 - digit must stay at or above minimum, that is value >= (minimum + digit) /
        // 10. Division truncates toward zero, which rounds this negative quotient up, so the test
        // is exact and runs before the multiplication can overflow.
        if (value < (minimum + digit) / 10)
            return negative ? minimum : std::numeric_limits<qint64>::max();
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // A positive text of exactly 9223372036854775808 accumulates to the minimum, whose negation
    // does not fit, so it is clamped to the maximum.
    return value == minimum ? std::numeric_limits<qint64>::max() : -value;
}

// A leading Y, y, T or t means true; otherwise the leading number decides, so "no", "" and "0" are
// false while "2" and "-0.5" are true.
bool boolValue(const QString &text) {
    const qsizetype i = skipSpace(text, 0);
    if (i < text.size()) {
        const QChar c = text[i];
        if (c == u'Y' || c == u'y' || c == u'T' || c == u't')
            return true;
    }
    return doubleValue(text) != 0.0;
}

// Succeeds only when the number runs to the very end of the text: leading white space is allowed,
// but trailing white space or other text is not, and empty text fails.
bool scanWholeDouble(const QString &text, double *value) {
    qsizetype end = 0;
    const QByteArray bytes = scanNumber(text, 0, true, &end);
    if (bytes.isEmpty() || end != text.size())
        return false;
    if (value)
        *value = bytesToDouble(bytes);
    return true;
}

// The bounds are 2^63; casting a double at or beyond them is undefined, so those values saturate,
// NaN maps to 0, and finite values in range truncate toward zero.
qint64 truncatedInteger(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= 9.2233720368547758e18)
        return std::numeric_limits<qint64>::max();
    if (value <= -9.2233720368547758e18)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(value);
}

QString shortestText(double value) {
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    std::array<char, 64> buffer{};
    // to_chars with no format gives the shortest digits that read back as the same double,
    // independent of locale.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
}

// ---------------------------------------------------------------------------------------------
// Sexagesimal

double sexagesimalValue(const QString &text) {
    // Each ':', '*', apostrophe or space ends a field, so "12:30:00" gives 12, 30 and 0. Adjacent
    // separators make an empty field that reads as 0 and shifts the later fields: "12  30" gives
    // 12 degrees, 0 minutes and 30 seconds.
    QList<QStringView> fields;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u':' || text[i] == u'*' || text[i] == u'\'' || text[i] == u' ') {
            fields.append(QStringView(text).mid(start, i - start));
            start = i + 1;
        }
    }
    auto field = [&](int n) { return n < fields.size() ? doubleValue(fields[n].toString()) : 0.0; };
    const double degrees = field(0);
    const double minutes = field(1);
    const double seconds = field(2);
    const double fraction = minutes / 60.0 + seconds / 3600.0;
    // signbit rather than < 0, so "-0:30" gives -0.5: the degree field parses as negative zero and
    // the fraction is subtracted.
    return std::signbit(degrees) ? degrees - fraction : degrees + fraction;
}

namespace {
QString nonFinite(double value) {
    if (std::isnan(value))
        return QStringLiteral("NaN");
    return value < 0 ? QStringLiteral("-Inf") : QStringLiteral("Inf");
}

// a * factor rounded (or floored) to a count that fits a 64-bit integer.
qint64 clampedCount(double a) {
    // 9e18 lies below the 64-bit maximum, so the cast stays defined for huge values; every caller
    // here passes a nonnegative value.
    if (a >= 9.0e18)
        return static_cast<qint64>(9.0e18);
    return static_cast<qint64>(a);
}
} // namespace

QString sexagesimal(double value, const QString &separator1, const std::optional<QString> &separator2) {
    if (!std::isfinite(value))
        return nonFinite(value);
    const bool negative = value < 0;
    const double a = std::fabs(value);
    if (separator2) {
        // Round to the hundredth of a second first, then split, so the rounding carries.
        const qint64 hundredths = clampedCount(std::round(a * 360000.0));
        // Example: 12.5 gives 4500000 hundredths, that is 12 degrees with a rest of 180000, 30
        // minutes and 0 second hundredths, printed "12:30:00.00". 0.99999999 rounds up to 360000
        // hundredths and prints "1:00:00.00".
        const qint64 degrees = hundredths / 360000;
        const qint64 rest = hundredths % 360000;
        const qint64 minutes = rest / 6000;
        const qint64 secondHundredths = rest % 6000;
        // The sign is prefixed on its own because degrees can be 0, so -0.5 still prints
        // "-0:30:00.00".
        const QString sign = negative ? QStringLiteral("-") : QString();
        return sign + stringWithFormat(QStringLiteral("%lld%@%02lld%@%02lld.%02lld"),
                                       {degrees, separator1, minutes, *separator2, secondHundredths / 100,
                                        secondHundredths % 100});
    }
    // Whole minutes, truncated (the seconds are dropped, not rounded); the tiny allowance keeps a
    // value such as 1/6 that lies a rounding error below a whole minute on that minute.
    const qint64 totalMinutes = clampedCount(std::floor(a * 60.0 + 1e-9));
    // Example: 12.999 gives floor(779.94) = 779 minutes, that is 12 degrees and 59 minutes,
    // printed as 12, separator1, then 59.
    const qint64 degrees = totalMinutes / 60;
    const qint64 minutes = totalMinutes % 60;
    const QString sign = negative ? QStringLiteral("-") : QString();
    return sign + stringWithFormat(QStringLiteral("%lld%@%02lld"), {degrees, separator1, minutes});
}

QString sexagesimal(double value) {
    return sexagesimal(value, QStringLiteral(":"), QStringLiteral(":"));
}

// Each part is floored, so only the seconds stay fractional for the format to round. The arguments
// are a signed 64-bit degree count, an integer minute count and the seconds as a double, so format
// must consume them in that order.
QString sexagesimalFormat(double value, const QString &format) {
    if (!std::isfinite(value))
        return nonFinite(value);
    const double a = std::fabs(value);
    const double degrees = std::floor(a);
    const double m = (a - degrees) * 60.0;
    const double minutes = std::floor(m);
    const double seconds = (m - minutes) * 60.0;
    const qint64 d = clampedCount(degrees);
    return stringWithFormat(format, {value < 0 ? -d : d, clampedCount(minutes), seconds});
}

// ---------------------------------------------------------------------------------------------
// Number text for people

QString formatted(double value) {
    if (std::isnan(value))
        return QStringLiteral("NaN");
    static const QLocale locale; // the user's locale at first use, then kept
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-∞") : QStringLiteral("∞");
    // Five decimals are written, then trailing zero digits are cut and a bare decimal point is
    // dropped: 2.50000 becomes "2.5" and 3.00000 becomes "3".
    QString text = locale.toString(value, 'f', 5);
    const QString point = locale.decimalPoint();
    const qsizetype at = text.lastIndexOf(point);
    if (at >= 0) {
        qsizetype end = text.size();
        while (end > at + point.size() && text[end - 1] == locale.zeroDigit().at(0))
            --end;
        if (end == at + point.size())
            end = at;
        text.truncate(end);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Form encoding

namespace {
bool keptInForm(char32_t c) {
    // Letters, marks and digits of any script are kept as they are, along with - . _ * and space;
    // every other character is percent-encoded.
    if (c == U'-' || c == U'.' || c == U'_' || c == U'*' || c == U' ')
        return true;
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}
} // namespace

// Returns nullopt for text with an unpaired surrogate, which has no UTF-8 form. Example: "a b/é"
// becomes "a+b%2Fé".
std::optional<QString> formEncoded(const QString &text) {
    static const char hex[] = "0123456789ABCDEF";
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        qsizetype units = 1;
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate())
                return std::nullopt;
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            units = 2;
        } else if (QChar::isLowSurrogate(c)) {
            return std::nullopt;
        }
        if (keptInForm(c)) {
            result.append(QStringView(text).mid(i, units));
        } else {
            // An encoded character is written as its UTF-8 bytes, each as %XX in upper-case hex,
            // so "€" becomes "%E2%82%AC".
            const QByteArray bytes = QStringView(text).mid(i, units).toUtf8();
            for (const char byte : bytes) {
                const auto b = static_cast<unsigned char>(byte);
                result.append(u'%');
                result.append(QLatin1Char(hex[b >> 4]));
                result.append(QLatin1Char(hex[b & 0xF]));
            }
        }
        i += units - 1;
    }
    // Spaces are replaced only at the end, and a literal '+' was already encoded as %2B, so it
    // stays distinguishable from an encoded space.
    result.replace(u' ', u'+');
    return result;
}

// ---------------------------------------------------------------------------------------------
// Paths

namespace {
// The path without trailing slashes, "/" staying "/".
QString withoutTrailingSlashes(const QString &path) {
    qsizetype end = path.size();
    while (end > 1 && path[end - 1] == u'/')
        --end;
    return path.left(end);
}
} // namespace

// Examples: "/a/b/" gives "/a", "/a" gives "/", "a" gives "" and "/" stays "/". Doubled slashes
// before the last component are trimmed too, so "a//b" gives "a".
QString deletingLastPathComponent(const QString &path) {
    const QString trimmed = withoutTrailingSlashes(path);
    if (trimmed == QStringLiteral("/"))
        return trimmed;
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    if (slash < 0)
        return QString();
    if (slash == 0)
        return QStringLiteral("/");
    return withoutTrailingSlashes(trimmed.left(slash));
}

// Examples: "dir/file.txt" gives "dir/file", while "dir.d/file" and ".profile" come back
// unchanged; trailing slashes are removed in every case.
QString deletingPathExtension(const QString &path) {
    const QString trimmed = withoutTrailingSlashes(path);
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    const qsizetype dot = trimmed.lastIndexOf(u'.');
    // The dot must lie inside the last component and not begin it (".profile" has no extension).
    if (dot <= slash + 1)
        return trimmed;
    return trimmed.left(dot);
}

// Exactly one slash joins the two parts: "a/" and "/b" give "a/b", and "/" and "b" give "/b". An
// empty path returns the component unchanged, leading slashes included.
QString appendingPathComponent(const QString &path, const QString &component) {
    if (path.isEmpty())
        return component;
    qsizetype start = 0;
    while (start < component.size() && component[start] == u'/')
        ++start;
    QString base = withoutTrailingSlashes(path);
    if (!base.endsWith(u'/'))
        base.append(u'/');
    return base + component.mid(start);
}

// Only a bare "~" or a "~/" prefix is expanded to the home directory, so "~user" is left as it is.
// cleanPath then removes "." and ".." segments and doubled slashes.
QString standardizingPath(const QString &path) {
    QString expanded = path;
    if (path == QStringLiteral("~") || path.startsWith(QStringLiteral("~/")))
        expanded = QDir::homePath() + path.mid(1);
    return QDir::cleanPath(expanded);
}

QString substringFrom(const QString &text, qsizetype from) {
    if (from <= 0)
        return text;
    if (from >= text.size())
        return QString();
    return text.mid(from);
}

// limit counts UTF-16 units, and a negative limit acts as 0. Example: a 10-unit text with limit 4
// gives its first 4 units followed by "… (10 characters)".
QString quotedShort(const QString &text, qsizetype limit) {
    if (text.size() <= limit)
        return text;
    // Never half a surrogate pair at the cut.
    qsizetype cut = std::max<qsizetype>(0, limit);
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("\u2026 (%1 characters)").arg(text.size());
}

QString afterColon(const QString &text) {
    // Only a leading capital followed by a lower-case letter or a space is lowered, so "Disk full"
    // becomes "disk full" while "USB gone" is kept.
    if (text.size() >= 2 && text.at(0).isUpper() && (text.at(1).isLower() || text.at(1) == QLatin1Char(' ')))
        return text.at(0).toLower() + text.mid(1);
    return text;
}

// Besides C0 controls and DEL, line and paragraph separators and the bidirectional marks,
// embeddings, overrides and isolates count, since they change how the surrounding text is
// displayed.
bool isNameControl(QChar c) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7f || c.category() == QChar::Other_Control)
        return true;
    switch (c.category()) {
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        break;
    }
    return u == 0x061c || u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e) ||
           (u >= 0x2066 && u <= 0x2069);
}

// Empty text appends nothing; otherwise the UTF-8 bytes are appended with no length prefix or
// terminator.
void appendString(QByteArray &data, const QString &text) {
    if (!text.isEmpty())
        data.append(text.toUtf8());
}
