#pragma once
// The QSI kit's settings store: one INI file per user, "/.QSIConfig" in the home folder
// (QSIPlatform::HomeFolder), addressed like a registry by a section path and a key, both
// compared byte for byte. A user creates one store object for one task; every read loads the
// whole file, every change loads it, changes it in memory and writes it back whole.
//
// Safety rules of this store:
// - A save writes the whole file to a temporary name in its folder and renames it into place
//   (a new file gets mode 0600; a replaced one keeps its mode). A link at the path is followed:
//   the file it names is replaced and the link stays.
// - Anything at the path that cannot be loaded (a folder, a dangling link, an unreadable file,
//   a file holding a zero byte) is never written over: the change is dropped and LastResult is
//   negative. Only an absent file is created. A file whose entries would not all come back
//   unchanged from a save (lines the library reads in a way it cannot write) is read, but never
//   written over either.
// - With no home folder, or a path longer than QSIPlatform::MaxPathLength, nothing is read or
//   written: reads give their defaults, changes are dropped.
// - A section, key or value that the file could not hold and read back unchanged (control
//   characters; "[" or "]" in a section; "=", a leading "[", ";" or "#" in a key; an empty key;
//   blanks at either end) is refused: nothing is written, and a read of such a name finds nothing.
//
// Threads: every operation of every store object runs under one process-wide lock, so two
// threads never lose each other's changes and no reader sees a half-written file.

#include "AdvancedSettings.h"

#include <list>
#include <string>

class QSIRegistry {
public:
    QSIRegistry();
    ~QSIRegistry();
    QSIRegistry(const QSIRegistry &) = delete;
    QSIRegistry &operator=(const QSIRegistry &) = delete;

    // The stored number ("%d" parsing of the stored text), else the default.
    int GetNumber(std::string section, std::string key, int defaultValue);
    // True when the file loaded and the key exists; `value` gets the number or the default.
    bool GetNumber(std::string section, std::string key, int defaultValue, int &value);
    // 0 when the key exists (value parsed into *value; left as it was when the text holds no
    // number), -1 when the file failed to load, -2 when the key is missing.
    int QueryNumber(std::string section, std::string key, int reserved1, int reserved2, int *value, int size);
    void SetNumber(std::string section, std::string key, int value);

    std::string GetString(std::string section, std::string key, std::string defaultValue);
    void SetString(std::string section, std::string key, std::string value);
    bool GetBool(std::string section, std::string key, bool defaultValue);
    void SetBool(std::string section, std::string key, bool value);

    // 0, or -1 when the file failed to load (or the name was refused).
    int DeleteSection(std::string section);
    int DeleteKey(std::string section, std::string key);
    // The distinct key names of the section, ascending by bytes; 0, or -1 when the file failed
    // to load (the list is then untouched).
    int GetKeyNames(std::string section, std::list<std::string> &keys);

    int GetUSBReadTimeout(int defaultValue);
    int GetUSBWriteTimeout(int defaultValue);
    int GetUSBExtendedReadTimeout(int defaultValue);
    int GetUSBExtendedWriteTimeout(int defaultValue);
    int GetUSBInSize(int defaultValue);
    int GetUSBOutSize(int defaultValue);

    // The filter wheel definition a role uses ("SOFTWARE/QSI/" + serial, "SelectedMainFilterWheel"
    // or "SelectedGuiderFilterWheel"; "Default" when none is stored).
    std::string LoadSelectedFilterWheel(std::string serial, bool isMainCamera);
    void StoreSelectedFilterWheel(std::string serial, bool isMainCamera, std::string name);

    // A role's nine advanced settings ("SOFTWARE/QSI/API/Main/" or ".../Guider/" + serial + "/"),
    // each falling back to the camera's default, with the role's selected wheel definition
    // loaded for the default definition's positions; a selection that does not load is replaced
    // by the default definition, and its name stored as the selection.
    AdvancedSettings LoadAdvancedSettings(std::string serial, bool isMainCamera, AdvancedSettings defaults);
    // The nine values, then the wheel definition under its own name.
    void StoreAdvancedSettings(std::string serial, bool isMainCamera, AdvancedSettings settings);

    // The serial chosen for a role ("SOFTWARE/QSI/API/", "SelectedMainCamera" or
    // "SelectedGuiderCamera"); empty when none is stored.
    std::string LoadSelectedCamera(bool isMainCamera);
    void StoreSelectedCamera(std::string serial, bool isMainCamera);

    // Whether the store could write and read back this section, key or value unchanged.
    static bool IsStorableSection(const std::string &section);
    static bool IsStorableKey(const std::string &key);
    static bool IsStorableValue(const std::string &value);

    // Result of the most recent load or save: 0 or more on success, negative on failure.
    int LastResult = 0;
    // The settings file's path; empty when there is no home folder or the path is too long.
    std::string FilePath;

private:
    struct Document;
    // ReadOnly: loaded, but a save would not give back every entry the file holds.
    enum class Load { Loaded, ReadOnly, Absent, Failed };
    Load load();
    static bool readable(Load loaded) { return loaded == Load::Loaded || loaded == Load::ReadOnly; }
    void save();
    bool lookup(const std::string &section, const std::string &key, std::string &text);
    void setValue(const std::string &section, const std::string &key, const std::string &value);

    Document *document_;
};
