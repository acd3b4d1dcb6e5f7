#pragma once
// Text and number helpers: sexagesimal text, the number of a text, locale-aware
// number text, form encoding, path operations, UTF-8 bytes into a buffer.
//
// All are free functions without state (except the shared number formatter of formatted()) and
// run on the calling thread. Everything that reads a number is locale-independent: the C locale,
// "." as the decimal point, whatever setlocale() or QLocale::setDefault() say.

#include <QByteArray>
#include <QString>

#include <optional>

// --- Numbers of a text ---
// The leading real number of the text: white space skipped, then the longest start that forms a
// decimal number (sign, digits, ".", fraction, exponent); 0.0 when there is none; an infinity of the
// text's sign on overflow. "12.5 s" -> 12.5, "abc" -> 0.0, "" -> 0.0, "1,5" -> 1.0.
double doubleValue(const QString &text);
// The leading integer of the text by the same rule (sign and digits only); 0 when there is none;
// clamped to the 64-bit range on overflow. "12.5 s" -> 12, "-2.7" -> -2.
qint64 integerValue(const QString &text);
// The boolean of a text: true when, after white space, it begins with "Y", "y", "T" or "t"
// ("YES", "true"), or when its leading real number (doubleValue) is not zero ("1", "-3 s", "0.5");
// false otherwise ("NO", "false", "0", "", "abc").
bool boolValue(const QString &text);
// Whether the whole text (white space allowed before it, nothing after it) is one decimal real
// number; its value in `value` when it is.
bool scanWholeDouble(const QString &text, double *value);
// The real cut toward zero, saturated at the ends of the 64-bit range; 0 for NaN.
qint64 truncatedInteger(double value);
// The shortest text that reads back as the same real ("2.7", "0.1", "1e+20"); "." as the point.
QString shortestText(double value);

// --- Sexagesimal text (degrees or hours; the caller chooses the unit) ---
// Fields cut at ":", "*", "'" and blank (separators in a row give empty fields); degrees, minutes,
// seconds are the leading reals of fields 1 to 3 (missing: 0); a minus sign on the degrees field
// (also "-0") subtracts minutes and seconds. "12:30:00" -> 12.5, "-00:30:00" -> -0.5.
double sexagesimalValue(const QString &text);
// The value as sign, whole degrees, `separator1`, two-digit minutes and, when `separator2` is given,
// `separator2` and seconds with two decimals ("%d%@%02d%@%05.2f"). The value is rounded to the shown
// hundredth of a second first and the rounding carries into minutes and degrees, so
// 0.999999 -> "1:00:00.00" (never "0:59:60.00"). Without `separator2` the seconds are dropped, not
// rounded (10.9999 -> "10:59"). A negative value always begins with "-" ("-0:30:00.00", and
// "-0:00:00.00" for -1e-9, as astropy's Angle.to_string writes it). Not finite: "NaN", "Inf", "-Inf".
QString sexagesimal(double value, const QString &separator1, const std::optional<QString> &separator2);
// sexagesimal(value, ":", ":").
QString sexagesimal(double value);
// `format` filled (stringWithFormat) with the signed whole degrees (qint64), whole minutes (qint64)
// and seconds (double) of the value, unrounded.
QString sexagesimalFormat(double value, const QString &format);

// --- Number text for people ---
// The value in the decimal style of the user's locale (QLocale() on first use, then kept): grouping
// and decimal separators of that locale, at most 5 fraction digits, no trailing zeros; "NaN" for NaN.
QString formatted(double value);

// --- Form encoding (application/x-www-form-urlencoded body) ---
// Kept: Unicode letters, marks and digits of every script (categories L*, M*, N*), "-", ".", "_",
// "*" and blank; every other character becomes the "%XX" escapes (upper-case) of its UTF-8 bytes
// ("+" -> "%2B", "~" -> "%7E"); then every blank becomes "+". None for a text with no UTF-8 form (an
// unpaired surrogate). "a b+c/d" -> "a+b%2Bc%2Fd", "é" -> "é".
std::optional<QString> formEncoded(const QString &text);

// --- Paths ("/" separated texts) ---
// Without the last component and the slash before it: "/a/b" -> "/a", "/a" -> "/", "a" -> "",
// "a/b/" -> "a".
QString deletingLastPathComponent(const QString &path);
// Without the extension of the last component: "x/a.fits.z" -> "x/a.fits", "x.y/a" -> "x.y/a".
QString deletingPathExtension(const QString &path);
// `path` and `component` joined by one "/".
QString appendingPathComponent(const QString &path, const QString &component);
// "~" expanded, "." and ".." components and doubled slashes removed (QDir::cleanPath).
QString standardizingPath(const QString &path);
// The text from a UTF-16 position to its end ("" past the end, the whole text below 0).
QString substringFrom(const QString &text, qsizetype from);

// --- Values from outside in log and status lines ---
// Its first `limit` characters (never half a surrogate pair), then "… (N characters)" when it is
// longer: a name, a value or a path from outside (a device's name, a filter's, a file name built of
// them) may be of megabytes, and quoted whole it fills the line and the log.
QString quotedShort(const QString &text, qsizetype limit = 64);

// A sentence of its own as words that follow a colon ("Sequence 1 failed: the camera was
// disconnected"): the first letter lowered when the first word is an ordinary capitalised one, kept
// for a name in capitals ("EFW", "INDI").
QString afterColon(const QString &text);

// Whether `c` is a character no file name should hold: a control character (C0, DEL, C1), a line or
// paragraph separator (U+2028, U+2029), or a bidirectional control (U+061C, U+200E, U+200F, U+202A
// to U+202E, U+2066 to U+2069), which would show a file's name other than it is.
bool isNameControl(QChar c);

// --- Byte buffers ---
// Appends the text's UTF-8 bytes, without terminator (NSMutableData appendString:).
void appendString(QByteArray &data, const QString &text);
