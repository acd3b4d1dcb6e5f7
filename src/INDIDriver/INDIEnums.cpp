/*
 * XML 1.0 character filtering and escaping, quoting of outside texts for logs and status lines,
 * and locale-free number texts. indiXMLCharacterLength is the one test behind indiIsXMLText,
 * indiXMLText and indiEscaped, so all three agree on which characters are dropped.
 */
#include "INDIDriver/INDIEnums.h"

#include "Common/QKText.h"

#include <charconv>

namespace {
// The length of the XML 1.0 character at `at` (2 for a surrogate pair), or 0 when XML cannot carry it.
qsizetype indiXMLCharacterLength(const QString &text, qsizetype at) {
    const char16_t c = text.at(at).unicode();
    // Tab, line feed and carriage return are accepted before the general test below would reject
    // them as below 0x20.
    if (c == 0x9 || c == 0xA || c == 0xD)
        return 1;
    if (c < 0x20 || c == 0xFFFE || c == 0xFFFF)
        return 0;
    // A low surrogate reached here has no high one before it, since a valid pair is consumed whole
    // from its high half.
    if (QChar::isLowSurrogate(c))
        return 0;
    if (QChar::isHighSurrogate(c))
        return at + 1 < text.size() && text.at(at + 1).isLowSurrogate() ? 2 : 0;
    return 1;
}
} // namespace

bool indiIsXMLText(const QString &text) {
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype length = indiXMLCharacterLength(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

QString indiXMLText(const QString &text) {
    // Text that is already valid is returned as it is, with no copy built.
    if (indiIsXMLText(text))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype length = indiXMLCharacterLength(text, at);
        if (length > 0)
            out += QStringView(text).mid(at, length);
        // A dropped unit advances by one, so a lone high surrogate followed by "a" loses only the
        // surrogate.
        at += length > 0 ? length : 1;
    }
    return out;
}

QString indiQuoted(const QString &text, qsizetype limit) {
    return quotedShort(text, limit);
}

QString indiLineText(const QString &text) {
    QString line = indiQuoted(text, indiLineQuote);
    // The replacement runs after cutting, so at most the cut text and its suffix are scanned, each
    // character changed in place.
    for (QChar &c : line) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            c = u' ';
    }
    return line;
}

QString indiEscaped(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype length = indiXMLCharacterLength(text, at);
        // Invalid units are skipped one at a time and surrogate pairs copied untouched; only
        // single BMP characters reach the switch.
        if (length != 1) {
            if (length == 2)
                out += QStringView(text).mid(at, 2);
            at += length == 2 ? 2 : 1;
            continue;
        }
        const QChar c = text.at(at++);
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '\'':
            out += QLatin1String("&apos;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString indiDecimalText(double value) {
    QString text = QString::number(value, 'g', 15);
    bool plain = true;
    // Any letter, point or plus marks an exponent, a fraction or "nan"/"inf", which stay as they
    // are: 1e20 gives "1e+20", 10000 gives "10000" and then "10000.0".
    for (const QChar c : text) {
        if (!c.isDigit() && c != u'-')
            plain = false;
    }
    if (plain)
        text += QLatin1String(".0");
    return text;
}

QString indiNumberText(double value) {
    // std::to_chars in general form with precision 6 is "%g" without any locale.
    char text[64];
    // to_chars writes no terminator, so the length comes from result.ptr; 64 bytes hold any value
    // at precision 6.
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    return QString::fromLatin1(text, result.ptr - text);
}
