/*
 * Builds and reads the camera panel's temperature texts. Numbers shown or stored are first rounded
 * to a millionth by roundedMillionth(), which also turns -0 into 0, and are then written in the
 * shortest form that reads back to the same value.
 */
#include "Quillbarrow/QKCoolerText.h"

#include <QLocale>

#include <cmath>

namespace {

// The plain decimal text of a number: whole values without a point, fractions in their shortest
// form that reads back as the same number.
QString numberText(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// To a millionth, without "-0".
double roundedMillionth(double value) {
    const double rounded = std::round(value * 1e6) / 1e6;
    // A small negative rounds to -0.0 (round(-0.001) is -0.0); it compares equal to 0.0, so 0.0 is
    // returned and the text reads "0" rather than "-0".
    return rounded == 0.0 ? 0.0 : rounded;
}

} // namespace

QString coolerOffText() {
    return QStringLiteral("Off");
}

QStringList coolerPresets(bool fahrenheit) {
    if (fahrenheit)
        return {coolerOffText(), "32", "23", "14", "5", "-4", "-13", "-22", "-31"};
    return {coolerOffText(), "0", "-5", "-10", "-15", "-20", "-25", "-30", "-35"};
}

bool isCoolerOff(const QString &text) {
    return text.trimmed().compare(coolerOffText(), Qt::CaseInsensitive) == 0;
}

std::optional<double> temperatureFrom(const QString &text) {
    bool ok = false;
    // The C locale reads "." as the decimal point whatever the observer's locale; texts such as
    // "inf" or "nan" are refused by the finiteness check.
    const double value = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QString temperatureText(double value) {
    return numberText(roundedMillionth(value));
}

QString storedCelsius(double celsius) {
    const double rounded = roundedMillionth(celsius);
    // -19.999999999999996 rounds to -20 and is stored as "-20.0"; -12.5 is not whole and is stored
    // as "-12.5".
    if (rounded == std::trunc(rounded))
        return QString::number(rounded, 'f', 1);
    return numberText(rounded);
}

QString temperatureLine(std::optional<double> shown, std::optional<double> power, const QString &unit) {
    if (!shown)
        return QStringLiteral("-- ") + unit;
    // lround rounds halves away from zero (-19.5 becomes -20), while the power is truncated, so
    // 45.9 % shows as 45.
    QString text = QString::number(std::lround(*shown)) + QLatin1Char(' ') + unit;
    if (power)
        text = QStringLiteral("(") + QString::number(static_cast<long long>(std::trunc(*power))) +
               QStringLiteral(" %) ") + text;
    return text;
}
