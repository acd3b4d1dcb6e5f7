#pragma once
// printf-style formatting with "%@", over a list of QVariant arguments: the one formatter of the
// whole system (status line, log lines, file names, header cards).
//
// Supported: "%%"; the conversions @ (a text or object: QString as is, numbers as their decimal
// text, lists joined by ", "), s and S (text), c and C (a character from its code), d i (signed),
// u o x X (unsigned), f F e E g G a A (real), p (pointer-sized hexadecimal); the flags "-", "+",
// " ", "0", "#" and "'" (accepted, ignored); a width and a precision given as digits or as "*"
// (taken from the argument list); the length modifiers hh h l ll q L z t j (accepted; an unsigned
// conversion of a negative value without "l"/"ll"/"q"/"z"/"t"/"j" shows its 32-bit two's
// complement, so "%08x" of -1 is "ffffffff"); and positional arguments "%1$@".
//
// Numbers are formatted in the C locale ("." decimal point, no grouping) unless a locale is given.
// Bad input never crashes: a conversion without an argument yields the empty text (its width still
// pads), an unknown conversion is copied as it stands, and a trailing lone "%" is kept.
//
// Outside text (a driver's or device's message, a name typed or sent by a remote client) is never a
// format: format it as stringWithFormat("%@", {text}) or show it with
// QKStatusController::messageText().

#include <QLocale>
#include <QString>
#include <QVariant>
#include <QVariantList>

QString stringWithFormat(const QString &format, const QVariantList &arguments = {});

// The same with the decimal point of `locale` in the real conversions (no grouping), for labels
// "formatted with the user's locale" (NSString localizedStringWithFormat:).
QString stringWithFormatLocale(const QString &format, const QVariantList &arguments, const QLocale &locale);

// The "%@" text of one value: QString as is, integers in decimal, reals in their shortest
// round-trip text ("2.7", "1e+20"), booleans "1"/"0", lists joined by ", ", invalid values "".
QString descriptionOf(const QVariant &value);
