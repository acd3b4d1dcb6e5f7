#pragma once
// QKCameraSettings: what the camera panel keeps for each camera in the settings store, under the
// title its camera pop-up lists ("<title>.duration"): the binning entry, the batch fields as typed
// (duration, time lapse, count, name) and the cooler set point in degrees Celsius ("Off": off).
// Each store writes the settings out at once.
//
// Main thread, like the settings store's users.

#include <QString>

#include <optional>

class QKCameraSettings {
public:
    explicit QKCameraSettings(QString title) : title_(std::move(title)) {}

    // The stored texts, or what a camera starts with.
    QString binning(const QString &first) const; // the binning pop-up's first entry
    QString duration() const;                    // "1"
    QString timeLapse() const;                   // "0"
    QString count() const;                       // "1"
    // "IMG" at first. A name stored with a character XML cannot carry (sent by a remote client
    // before they were refused) would break every INDI client it is published to: it is cleaned,
    // and stored cleaned for good.
    QString name() const;
    // Degrees Celsius, none when off; -20 at first. A stored text that is neither "Off" nor a
    // number was not written by the panel: it is taken as never set (-20) and given in `ignored`.
    std::optional<double> coolerSetPoint(QString *ignored) const;

    // Stores `text` under the suffix (".binning", ".duration", ".timelapse", ".count", ".name").
    void store(const QString &suffix, const QString &text) const;
    // Stores the set point (none: "Off"); whole degrees keep one decimal place ("-20.0").
    void storeCoolerSetPoint(std::optional<double> celsius) const;

private:
    QString text(const char *suffix, const QString &first) const;
    QString title_;
};
