#include "INDIDriver/INDIEnums.h"

#include <charconv>

QString indiEscaped(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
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
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    return QString::fromLatin1(text, result.ptr - text);
}
