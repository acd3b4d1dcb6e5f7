#pragma once
// The fixed vocabularies of INDI and their wire texts, and the two text helpers every INDI text of
// the model uses: XML escaping and the decimal text of a number.

#include <QString>

#include <array>
#include <optional>

enum class INDIState { IDLE, OK, BUSY, ALERT };
enum class INDIType { SWITCH, TEXT, NUMBER, LIGHT, BLOB };
enum class INDIPermission { RO, WO, RW };
enum class INDIRule { ONE_OF_MANY_RULE, AT_MOST_ONE_RULE, ANY_OF_MANY_RULE };

namespace INDIWire {
inline constexpr std::array<const char *, 4> stateTexts{"Idle", "Ok", "Busy", "Alert"};
inline constexpr std::array<const char *, 5> typeTexts{"Switch", "Text", "Number", "Light", "BLOB"};
inline constexpr std::array<const char *, 3> permissionTexts{"ro", "wo", "rw"};
inline constexpr std::array<const char *, 3> ruleTexts{"OneOfMany", "AtMostOne", "AnyOfMany"};

template <typename E> constexpr const auto &texts() {
    if constexpr (std::is_same_v<E, INDIState>)
        return stateTexts;
    else if constexpr (std::is_same_v<E, INDIType>)
        return typeTexts;
    else if constexpr (std::is_same_v<E, INDIPermission>)
        return permissionTexts;
    else
        return ruleTexts;
}
} // namespace INDIWire

// The case whose wire text equals `text` exactly (whole text, case-sensitive); none for any other
// text ("idle", " Idle", "").
template <typename E> std::optional<E> fromRawValue(const QString &text) {
    const auto &texts = INDIWire::texts<E>();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (text == QLatin1String(texts[i]))
            return static_cast<E>(i);
    }
    return std::nullopt;
}

// The wire text of a case ("Idle", "Switch", "rw", "OneOfMany").
template <typename E> QString rawValue(E value) {
    return QLatin1String(INDIWire::texts<E>()[static_cast<std::size_t>(value)]);
}

// The text with XML's five special characters written as entities (& < > ' "), for attribute values
// and element content alike. Every name, label and value that goes into an INDI text passes through
// it: device names come from servers and texts from users, and either may hold any of them.
// Characters that XML 1.0 cannot carry at all (controls other than tab, line feed and carriage
// return, U+FFFE, U+FFFF, unpaired surrogates) are left out: one of them, even as a character
// reference, makes every XML reader refuse the whole stream.
QString indiEscaped(const QString &text);

// Whether XML 1.0 can carry every character of `text` (see indiEscaped).
bool indiIsXMLText(const QString &text);
// `text` without the characters XML 1.0 cannot carry.
QString indiXMLText(const QString &text);

// What a log line quotes of a value from outside (a device, property or item name, a value, a
// message, a host): its first `indiLogQuote` characters, then "… (N characters)" when it is longer.
// A peer may send names and texts of megabytes; quoted whole at every change they fill the log.
inline constexpr qsizetype indiLogQuote = 64;
QString indiQuoted(const QString &text, qsizetype limit = indiLogQuote);
// The same, ready for a printf-style log line.
inline QByteArray indiLogged(const QString &text) {
    return indiQuoted(text).toUtf8();
}

// What a status line shows of a text from outside (a server's message, a property's message
// attribute): its first `indiLineQuote` characters as indiQuoted cuts them, with each control
// character (line ends and tabs among them) and line or paragraph separator a space. A message of
// 65,000 characters or of many lines would leave the line unreadable, and it is logged as shown.
inline constexpr qsizetype indiLineQuote = 200;
QString indiLineText(const QString &text);

// The decimal text of a number in INDI texts (limits of a number definition, values of a new number
// vector): up to 15 significant digits, "." as the point whatever the locale, ".0" added when the
// text has neither a point nor an exponent (0 -> "0.0", 10000 -> "10000.0", 0.5 -> "0.5").
QString indiDecimalText(double value);

// The value by the printf conversion "%g" in the C locale (20 -> "20", 1234567 -> "1.23457e+06").
QString indiNumberText(double value);
