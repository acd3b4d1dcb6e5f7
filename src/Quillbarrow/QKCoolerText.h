#pragma once
// The camera panel's temperatures as texts: what its cooler pop-up offers and reads, the set point
// it stores per camera, and its temperature line. Stored set points are in degrees Celsius; the
// pop-up and the line show the panel's unit (degrees Fahrenheit when "useFahrenheit" is on).
//
// No widgets and no state: any thread.

#include <QString>
#include <QStringList>

#include <optional>

// The cooler pop-up's entry that switches the cooler off, and its presets in the panel's unit:
// "Off", then 0 to -35 °C in steps of 5 (32 to -31 °F).
QString coolerOffText();
QStringList coolerPresets(bool fahrenheit);
// The observer may type "off" or "OFF"; every case of the word switches the cooler off.
bool isCoolerOff(const QString &text);
// A whole text read as a finite number ("." as the decimal point, blanks around allowed); none for
// anything else, so a typo is never taken for 0 degrees.
std::optional<double> temperatureFrom(const QString &text);
// The set points a camera's cooler is asked for, in degrees Celsius. Cameras do not report the
// range their cooler reaches, so one range holds for all: down to -100 °C (the deepest-cooled
// sensors) and up to 50 °C (above any night's air, so a set point there only keeps the cooler
// idle); -300 °C lies below absolute zero, 200 °C would cook the sensor.
inline constexpr double kLowestSetPoint = -100;
inline constexpr double kHighestSetPoint = 50;
inline bool isSetPointInRange(double celsius) {
    return celsius >= kLowestSetPoint && celsius <= kHighestSetPoint;
}
// A temperature shown in the pop-up: conversions between the units leave tails such as
// -19.999999999999996, which would read as noise, so it is shown to a millionth of a degree.
QString temperatureText(double value);
// The stored Celsius set point: whole values keep one decimal place ("-20.0").
QString storedCelsius(double celsius);
// The temperature line, the temperature already in the unit `unit` names: "-- °C" when unknown,
// else the whole degrees (halves away from zero), after the cooler's whole percent when known
// ("(45 %) -20 °C").
QString temperatureLine(std::optional<double> shown, std::optional<double> power, const QString &unit);
