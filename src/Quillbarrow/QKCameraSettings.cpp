/*
 * Reads and writes one camera's capture settings in the user defaults. Each key is the camera
 * title plus a suffix such as ".duration". Reads fall back to fixed defaults, and each store
 * synchronizes at once. The cooler set point is kept as text, with a separate text standing for
 * the cooler off.
 */
#include "Quillbarrow/QKCameraSettings.h"

#include "Common/QKUserDefaults.h"
#include "INDIDriver/INDIEnums.h"
#include "Quillbarrow/QKCoolerText.h"

// For example, title_ "Cam" with suffix ".binning" reads the key "Cam.binning"; `first` is
// returned when that key is absent.
QString QKCameraSettings::text(const char *suffix, const QString &first) const {
    return standardDefaults().stringForKeyDefaultValue(title_ + QLatin1String(suffix), first);
}

QString QKCameraSettings::binning(const QString &first) const {
    return text(".binning", first);
}

QString QKCameraSettings::duration() const {
    return text(".duration", QStringLiteral("1"));
}

QString QKCameraSettings::timeLapse() const {
    return text(".timelapse", QStringLiteral("0"));
}

QString QKCameraSettings::count() const {
    return text(".count", QStringLiteral("1"));
}

QString QKCameraSettings::name() const {
    const QString stored = text(".name", QStringLiteral("IMG"));
    // When indiXMLText changes the stored name, the changed name is written back, so later reads
    // find it already in that form. This write does not synchronize.
    const QString name = indiXMLText(stored);
    if (name != stored)
        standardDefaults().setObjectForKey(name, title_ + QStringLiteral(".name"));
    return name;
}

std::optional<double> QKCameraSettings::coolerSetPoint(QString *ignored) const {
    const QString stored = text(".temperature", QStringLiteral("-20"));
    if (isCoolerOff(stored))
        return std::nullopt;
    // A set point outside the range the panel accepts (written by hand, or before the panel
    // checked it) would run the cooler flat out at every connection: it is ignored like an
    // unreadable one.
    if (const std::optional<double> celsius = temperatureFrom(stored); celsius && isSetPointInRange(*celsius))
        return celsius;
    // The rejected text goes to `ignored` only when the caller passes a pointer, so the caller can
    // report it. Both an unreadable text and an out-of-range one end in -20.
    if (ignored)
        *ignored = stored;
    return -20.0;
}

void QKCameraSettings::store(const QString &suffix, const QString &text) const {
    QKUserDefaults &defaults = standardDefaults();
    defaults.setObjectForKey(text, title_ + suffix);
    defaults.synchronize();
}

void QKCameraSettings::storeCoolerSetPoint(std::optional<double> celsius) const {
    // An absent set point stores the off text, which coolerSetPoint reads back as nullopt.
    store(QStringLiteral(".temperature"), celsius ? storedCelsius(*celsius) : coolerOffText());
}
