#pragma once
// The user settings store and its accessors.
//
// Storage: an INI file, read and written with QSettings. By default the file is
//   QStandardPaths::writableLocation(GenericConfigLocation)/<organization>/<application>.ini
// (QSettings::IniFormat, QSettings::UserScope, with the QCoreApplication organisation and application
// names), i.e. ~/.config/<organization>/<application>.ini. Tests point the store at a file of their
// own with QKUserDefaults::setStoreFile() (tests/support's TemporarySettings does it for one test).
//
// Kinds of value: the store keeps texts, numbers and values of other kinds (lists, byte arrays,
// dates, ...). Numbers are written as their decimal text with "." as the decimal mark (a boolean as
// "1" or "0"), so a value reads the same before and after the store is reloaded from disk, and a
// stored number read as text gives its decimal text, as every reader expects.
//
// Reads (the *DefaultValue accessors): the default stands only for an absent key; a stored value is
// used whatever it holds:
//   | stored     | text read    | real read            | integer read            | bool read   |
//   | absent     | default      | default              | default                 | default     |
//   | text       | the text     | leading real, else 0 | leading integer, else 0 | boolValue * |
//   | number     | decimal text | its value            | value cut toward zero + | non-zero    |
//   | other kind | default      | default              | default                 | default     |
// + saturated at the ends of the signed 64-bit range, as the integer read of its decimal text is.
// * QKText.h boolValue: true when, after white space, the text begins with "Y", "y", "T" or "t", or
//   its leading real number is not zero ("YES", "true", "1", "0.5", "12 s" are true; "NO", "false",
//   "0", "", "abc" are false). So a stored number gives the same boolean as its decimal text.
// The leading number of a text is read in the C locale (QKText.h doubleValue / integerValue): white
// space skipped, the longest decimal number at the start, "." as the point whatever the user's locale.
//
// Writing to disk: the values live in memory; synchronize() asks a writer thread of the store's own
// to write them and returns at once, so a panel that stores a setting never waits for the disk (one
// write is an fdatasync, tens of milliseconds on a busy disk). Requests made while a write runs are
// folded into one more write of the newest values. flush() waits until every value stored before it
// is on disk; it runs when the application ends and before the store moves to another file, so no
// change is lost at exit. The file is readable by its owner only: it may hold a service's key.
//
// Threads: every operation may be called from any thread; one mutex guards the values in memory,
// and the disk is never touched while it is held.

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// An RGB colour with components from 0 to 1 (Common has no Qt Gui dependency; convert with
// QColor::fromRgbF(c.red, c.green, c.blue, c.alpha) in the panels).
struct QKColor {
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
    double alpha = 1.0;
    friend bool operator==(const QKColor &, const QKColor &) = default;
};

class QKUserDefaults {
public:
    // --- The category's accessors: each read with the call site's default (never written). ---
    QString stringForKeyDefaultValue(const QString &key, const QString &defaultValue) const;
    double doubleForKeyDefaultValue(const QString &key, double defaultValue) const;
    qint64 integerForKeyDefaultValue(const QString &key, qint64 defaultValue) const;
    bool boolForKeyDefaultValue(const QString &key, bool defaultValue) const;
    // The colour stored as the text "r g b" (see colorText); the default when the key is absent, or
    // its text is not three finite reals separated by single blanks (fields after the third are
    // ignored; fewer than three fields also give the default). Opacity is always 1.0.
    QKColor colorForKeyDefaultValue(const QString &key, const QKColor &defaultValue) const;
    // Stores colorText(color) under the key; does not synchronise.
    void setColorForKey(const QKColor &color, const QString &key);

    // First-launch test: refills localHosts() (this computer's host name, when the platform reports
    // one, then "localhost"); takes the short version from QCoreApplication::applicationVersion()
    // (the "CFBundleShortVersionString"); returns false and stores nothing when it is empty; else,
    // when no text is stored under "initialized_" + version, stores "YES" there and returns true;
    // otherwise returns false and leaves the store as it was. Does not synchronise.
    bool initialize();

    // --- The store's own operations. ---
    // Plain typed reads: false, 0 and 0.0 when the key is absent (same rules as above otherwise).
    bool boolForKey(const QString &key) const;
    qint64 integerForKey(const QString &key) const;
    double doubleForKey(const QString &key) const;
    // The text under the key (a stored number gives its decimal text); none when the key is absent
    // or holds a value of another kind.
    std::optional<QString> stringForKey(const QString &key) const;
    // The stored value as it is (numbers come back as their decimal text); invalid when absent.
    QVariant objectForKey(const QString &key) const;
    bool hasKey(const QString &key) const;

    // Writes. setObjectForKey stores a text, a number (written as decimal text, see above) or a
    // value of another kind; an invalid QVariant removes the key.
    void setObjectForKey(const QVariant &value, const QString &key);
    void setBoolForKey(bool value, const QString &key);
    void setIntegerForKey(qint64 value, const QString &key);
    void setDoubleForKey(double value, const QString &key);
    void removeObjectForKey(const QString &key);
    // Asks for the store to be written to disk in the background and returns at once; false when
    // the last write that ended failed (each failure is also logged with the file's path).
    bool synchronize();
    // Waits until every value stored before the call is on disk; true when that write succeeded.
    bool flush();

    // --- Where the store lives (for tests and for diagnostics). ---
    // The INI file the store reads and writes.
    QString storeFile() const;
    // Called on the writer thread before each write to disk, with the file's path; none by default.
    // For diagnostics and tests (a test can hold a write back to see that nothing waits for it).
    void setWriteObserver(std::function<void(const QString &path)> observer);
    // Points the store at another INI file (created on first write); an empty path goes back to the
    // default file. Pending writes to the old file are synchronised first.
    void setStoreFile(const QString &path);

private:
    friend QKUserDefaults &standardDefaults();
    QKUserDefaults();
    ~QKUserDefaults();
    struct Writer;
    void load() const;            // caller holds mutex_
    QString resolvedFile() const; // caller holds mutex_
    QVariant value(const QString &key) const;
    std::uint64_t requestWrite(); // the generation that the write will carry
    void runWriter();             // the writer thread's loop

    mutable std::recursive_mutex mutex_;
    mutable std::optional<QMap<QString, QVariant>> values_; // none until first used
    QString storeFile_;                                     // empty: the default file
    mutable QString resolvedFile_;                          // the file values_ was read from
    std::uint64_t generation_ = 0;                          // counts changes made in memory
    std::function<void(const QString &)> writeObserver_;
    std::unique_ptr<Writer> writer_;
};

// The process-wide settings store, made on first use (thread-safe) and never replaced.
QKUserDefaults &standardDefaults();

// Eight blanks: FITS keywords shorter than eight characters are padded with its tail.
const QString &keywordPadding();

// The names that mean this computer: empty until standardDefaults().initialize() runs, then the
// platform's host name (when it reports one) followed by "localhost". Safe to read from any thread.
QStringList localHosts();

// The stored text of a colour: "r g b", each component in its shortest round-trip decimal text with
// "." as the decimal mark ("1 0.5 0"). Opacity is not stored.
QString colorText(const QKColor &color);
// Parses a stored colour text; none when malformed (see colorForKeyDefaultValue).
std::optional<QKColor> colorFromText(const QString &text);
