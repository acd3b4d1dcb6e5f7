/*
 * Implements the settings store on SimpleIni. Each public call takes the process-wide lock, checks
 * its names and reloads the whole file into the Document through load. A change is then made in
 * memory and written back through save. load classes the file as Loaded, ReadOnly, Absent or
 * Failed: reads accept Loaded or ReadOnly, and only Loaded or Absent permit a write. LastResult
 * holds the result of the latest load, set or save step. The timeout, filter-wheel, camera and
 * advanced-settings helpers are built only from the generic number, string and bool calls.
 */
#include "QSIRegistry.h"

#include "QSIPlatform.h"

// Single-byte text, no character conversion: the file is bytes, and names compare as bytes.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// One lock for every store object of the process: each operation is one load, change and save.
std::recursive_mutex &storeLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Section of the kit-wide entries (timeouts, buffer sizes, camera selections); advancedSection
// appends a role and a serial to it.
const char *const apiSection = "SOFTWARE/QSI/API/";

bool hasControlCharacter(const std::string &text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        // Only bytes below 0x20 and DEL count, so bytes 0x80 and above pass and multibyte text is
        // kept as raw bytes.
        return byte < 0x20 || byte == 0x7F;
    });
}

bool hasOuterBlank(const std::string &text) {
    // Only the space character counts as a blank here; a tab is already caught as a control
    // character.
    return !text.empty() && (text.front() == ' ' || text.back() == ' ');
}

// "%d" reading of a stored text: leading white space, an optional sign, decimal digits; the rest
// is ignored. False when the text does not begin with a number.
bool parseNumber(const std::string &text, int &value) {
    const char *start = text.c_str();
    char *end = nullptr;
    errno = 0;
    // Base 10 with the tail ignored: " 42abc" gives 42, "0x10" gives 0, and "abc" gives false.
    long parsed = std::strtol(start, &end, 10);
    if (end == start)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// Reads the whole regular file at `path` (links followed). False for anything else.
bool readRegularFile(const std::string &path, std::string &contents) {
    // Non-blocking, so that a FIFO planted at the path cannot hold the caller; it is refused below.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info {};
    // A file that is not regular skips the loop, so it is closed and false is returned.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    contents.clear();
    char buffer[8192];
    while (ok) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        // n == 0 is end of file and leaves the loop with ok still true.
        if (n <= 0)
            break;
        contents.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

using Entries = std::map<std::pair<std::string, std::string>, std::string>;

// Flattens a document to (section, key) → value so two parses can be compared. The "" key with the
// "[section]" marker records that a section exists, so a lost empty section also makes the
// comparison differ.
Entries entriesOf(const CSimpleIniCaseA &ini) {
    Entries entries;
    CSimpleIniCaseA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto &section : sections) {
        CSimpleIniCaseA::TNamesDepend keys;
        ini.GetAllKeys(section.pItem, keys);
        entries[{section.pItem, ""}] = "[section]"; // an empty section is an entry too
        for (const auto &key : keys)
            entries[{section.pItem, key.pItem}] = ini.GetValue(section.pItem, key.pItem, "");
    }
    return entries;
}

bool writeAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        // write may take only part of the buffer, so the loop resumes at done; a zero return
        // counts as failure so the loop cannot spin forever.
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

struct QSIRegistry::Document {
    // Single-byte text, case-sensitive names, one value per key, single-line values.
    CSimpleIniCaseA ini{false, false, false};
    // With spaces off the library writes "key=value" with nothing around the equals sign.
    Document() { ini.SetSpaces(false); }
};

QSIRegistry::QSIRegistry() : document_(new Document) {
    // The path is fixed at construction, so a later SetHomeOverride does not move an existing
    // store object.
    if (auto home = QSIPlatform::HomeFolder()) {
        std::string path = *home + "/.QSIConfig";
        // A path that is too long leaves FilePath empty, which load treats as Failed, so nothing
        // is read or written.
        if (path.size() <= QSIPlatform::MaxPathLength)
            FilePath = path;
    }
}

QSIRegistry::~QSIRegistry() {
    delete document_;
}

bool QSIRegistry::IsStorableSection(const std::string &section) {
    // An empty section name passes; only keys must be non-empty.
    return !hasControlCharacter(section) && !hasOuterBlank(section) &&
           section.find_first_of("[]") == std::string::npos;
}

bool QSIRegistry::IsStorableKey(const std::string &key) {
    // A key starting with ';' or '#' would read back as a comment, and one starting with '[' as a
    // section header.
    return !key.empty() && !hasControlCharacter(key) && !hasOuterBlank(key) &&
           key.find('=') == std::string::npos && key.front() != ';' && key.front() != '#' &&
           key.front() != '[';
}

bool QSIRegistry::IsStorableValue(const std::string &value) {
    return !hasControlCharacter(value) && !hasOuterBlank(value);
}

QSIRegistry::Load QSIRegistry::load() {
    // The reset comes first so every early return leaves an empty document rather than the
    // previous load; LastResult starts at the library's file-error code for every failure before
    // LoadData.
    document_->ini.Reset();
    LastResult = SI_FILE;
    if (FilePath.empty())
        return Load::Failed;
    struct stat info {};
    if (lstat(FilePath.c_str(), &info) != 0)
        return errno == ENOENT ? Load::Absent : Load::Failed;
    std::string contents;
    if (!readRegularFile(FilePath, contents))
        return Load::Failed;
    // The library stops at a zero byte, so a later save would drop what follows it.
    if (contents.find('\0') != std::string::npos) {
        LastResult = SI_FAIL;
        return Load::Failed;
    }
    LastResult = document_->ini.LoadData(contents);
    if (LastResult < 0) {
        document_->ini.Reset();
        return Load::Failed;
    }
    // Writing back is safe only when a save keeps every entry as loaded.
    std::string saved;
    CSimpleIniCaseA reloaded(false, false, false);
    // Saves the parsed document, parses that text again and compares the flattened entries; any
    // difference makes the file ReadOnly, so reads still work but setValue and both deletes refuse
    // it.
    if (document_->ini.Save(saved) < 0 || reloaded.LoadData(saved) < 0 ||
        entriesOf(reloaded) != entriesOf(document_->ini)) {
        LastResult = SI_FAIL;
        return Load::ReadOnly;
    }
    return Load::Loaded;
}

void QSIRegistry::save() {
    std::string data;
    if (document_->ini.Save(data) < 0) {
        LastResult = SI_FAIL;
        return;
    }
    LastResult = SI_FILE;
    std::string target = FilePath;
    // A new file gets 0600; an existing one keeps all its permission bits (07777 includes set-id
    // and sticky).
    mode_t mode = 0600;
    struct stat info {};
    if (lstat(FilePath.c_str(), &info) == 0) {
        // Follow a link: the file it names is replaced and the link stays.
        char resolved[PATH_MAX];
        // realpath resolves every link in the path; a target that is not a regular file abandons
        // the save with LastResult still the file-error code.
        if (realpath(FilePath.c_str(), resolved) == nullptr || stat(resolved, &info) != 0 ||
            !S_ISREG(info.st_mode))
            return;
        target = resolved;
        mode = info.st_mode & 07777;
    }
    // For "/home/u/.QSIConfig", folder is "/home/u/" and the temporary is
    // "/home/u/..QSIConfig.XXXXXX"; with no '/' at all, npos + 1 wraps to 0, so folder is empty
    // and the temporary is made in the current folder.
    std::string folder = target.substr(0, target.rfind('/') + 1);
    std::string name = target.substr(target.rfind('/') + 1);
    std::string temporary = folder + "." + name + ".XXXXXX";
    // mkstemp replaces the six X characters in place and creates the file exclusively; data()
    // gives writable characters from C++17 on.
    int fd = mkstemp(temporary.data());
    if (fd < 0)
        return;
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, data) && fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is always released, and a failed
    // close also fails the save.
    ok = close(fd) == 0 && ok;
    // rename within one folder swaps the file in one step, so a reader sees the old or the new
    // whole file; on any failure the temporary is removed and LastResult stays the file-error
    // code.
    if (!ok || rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        return;
    }
    LastResult = SI_OK;
}

bool QSIRegistry::lookup(const std::string &section, const std::string &key, std::string &text) {
    // Refused names count as not found without the file being touched.
    if (!IsStorableSection(section) || !IsStorableKey(key))
        return false;
    if (!readable(load()))
        return false;
    const char *found = document_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
    if (found == nullptr)
        return false;
    text = found;
    return true;
}

void QSIRegistry::setValue(const std::string &section, const std::string &key, const std::string &value) {
    if (!IsStorableSection(section) || !IsStorableKey(key) || !IsStorableValue(value))
        return;
    const Load loaded = load();
    // Absent goes on with the empty document from load, so the first change creates the file.
    if (loaded != Load::Loaded && loaded != Load::Absent)
        return;
    // Only a successful SetValue leads to a save, which then overwrites LastResult with its own
    // result.
    LastResult = document_->ini.SetValue(section.c_str(), key.c_str(), value.c_str());
    if (LastResult >= 0)
        save();
}

int QSIRegistry::GetNumber(std::string section, std::string key, int defaultValue) {
    int value = defaultValue;
    GetNumber(std::move(section), std::move(key), defaultValue, value);
    return value;
}

bool QSIRegistry::GetNumber(std::string section, std::string key, int defaultValue, int &value) {
    std::lock_guard guard(storeLock());
    std::string text;
    // The default is set before lookup, so every false return leaves it; text with no number also
    // gives the default but still returns true.
    value = defaultValue;
    if (!lookup(section, key, text))
        return false;
    if (!parseNumber(text, value))
        value = defaultValue;
    return true;
}

// The two reserved ints and size are ignored; a null value pointer still reports whether the key
// exists.
int QSIRegistry::QueryNumber(std::string section, std::string key, int, int, int *value, int) {
    std::lock_guard guard(storeLock());
    if (!IsStorableSection(section) || !IsStorableKey(key))
        return -2;
    if (!readable(load()))
        return -1;
    const char *found = document_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
    if (found == nullptr)
        return -2;
    // Text with no number returns 0 and leaves *value as it was.
    int parsed = 0;
    if (value != nullptr && parseNumber(found, parsed))
        *value = parsed;
    return 0;
}

void QSIRegistry::SetNumber(std::string section, std::string key, int value) {
    std::lock_guard guard(storeLock());
    setValue(section, key, std::to_string(value));
}

std::string QSIRegistry::GetString(std::string section, std::string key, std::string defaultValue) {
    std::lock_guard guard(storeLock());
    std::string text;
    return lookup(section, key, text) ? text : defaultValue;
}

void QSIRegistry::SetString(std::string section, std::string key, std::string value) {
    std::lock_guard guard(storeLock());
    setValue(section, key, value);
}

bool QSIRegistry::GetBool(std::string section, std::string key, bool defaultValue) {
    // Any stored nonzero number reads as true; text with no number gives the default.
    return GetNumber(std::move(section), std::move(key), defaultValue ? 1 : 0) != 0;
}

void QSIRegistry::SetBool(std::string section, std::string key, bool value) {
    SetNumber(std::move(section), std::move(key), value ? 1 : 0);
}

int QSIRegistry::DeleteSection(std::string section) {
    std::lock_guard guard(storeLock());
    // Only Loaded passes, so an absent file also returns -1 and a ReadOnly file is never edited.
    if (!IsStorableSection(section) || load() != Load::Loaded)
        return -1;
    // Deleting a section that does not exist still returns 0 and saves nothing.
    if (document_->ini.Delete(section.c_str(), nullptr))
        save();
    return 0;
}

int QSIRegistry::DeleteKey(std::string section, std::string key) {
    std::lock_guard guard(storeLock());
    if (!IsStorableSection(section) || !IsStorableKey(key) || load() != Load::Loaded)
        return -1;
    // The final false keeps the section even when its last key is removed.
    if (document_->ini.Delete(section.c_str(), key.c_str(), false))
        save();
    return 0;
}

int QSIRegistry::GetKeyNames(std::string section, std::list<std::string> &keys) {
    std::lock_guard guard(storeLock());
    if (!readable(load()))
        return -1;
    keys.clear();
    // A refused section name yields an empty list and 0 once the file has loaded.
    if (!IsStorableSection(section))
        return 0;
    CSimpleIniCaseA::TNamesDepend names;
    document_->ini.GetAllKeys(section.c_str(), names);
    for (const auto &entry : names)
        keys.emplace_back(entry.pItem);
    keys.sort();
    keys.unique();
    return 0;
}

int QSIRegistry::GetUSBReadTimeout(int defaultValue) {
    return GetNumber(apiSection, "USBReadTimeout", defaultValue);
}
int QSIRegistry::GetUSBWriteTimeout(int defaultValue) {
    return GetNumber(apiSection, "USBWriteTimeout", defaultValue);
}
int QSIRegistry::GetUSBExtendedReadTimeout(int defaultValue) {
    return GetNumber(apiSection, "USBExtendedReadTimeout", defaultValue);
}
int QSIRegistry::GetUSBExtendedWriteTimeout(int defaultValue) {
    return GetNumber(apiSection, "USBExtendedWriteTimeout", defaultValue);
}
int QSIRegistry::GetUSBInSize(int defaultValue) {
    return GetNumber(apiSection, "USBInSize", defaultValue);
}
int QSIRegistry::GetUSBOutSize(int defaultValue) {
    return GetNumber(apiSection, "USBOutSize", defaultValue);
}

std::string QSIRegistry::LoadSelectedFilterWheel(std::string serial, bool isMainCamera) {
    return GetString("SOFTWARE/QSI/" + serial,
                     isMainCamera ? "SelectedMainFilterWheel" : "SelectedGuiderFilterWheel", "Default");
}

void QSIRegistry::StoreSelectedFilterWheel(std::string serial, bool isMainCamera, std::string name) {
    SetString("SOFTWARE/QSI/" + serial,
              isMainCamera ? "SelectedMainFilterWheel" : "SelectedGuiderFilterWheel", name);
}

namespace {
std::string advancedSection(const std::string &serial, bool isMainCamera) {
    // Serial "ABC" for the guider role gives "SOFTWARE/QSI/API/Guider/ABC/".
    return std::string(apiSection) + (isMainCamera ? "Main/" : "Guider/") + serial + "/";
}

const char *selectedCameraKey(bool isMainCamera) {
    return isMainCamera ? "SelectedMainCamera" : "SelectedGuiderCamera";
}
} // namespace

AdvancedSettings QSIRegistry::LoadAdvancedSettings(std::string serial, bool isMainCamera,
                                                   AdvancedSettings defaults) {
    const std::string section = advancedSection(serial, isMainCamera);
    // Each field is read by its own locked call, so another thread's change can land between two
    // reads; the nine values do not form one snapshot.
    AdvancedSettings settings;
    settings.LEDIndicatorOn = GetBool(section, "LEDIndicatorOn", defaults.LEDIndicatorOn);
    settings.SoundOn = GetBool(section, "SoundOn", defaults.SoundOn);
    settings.ShowDLProgress = GetBool(section, "ShowDLProgress", defaults.ShowDLProgress);
    settings.OptimizeReadoutSpeed = GetBool(section, "OptimizeReadoutSpeed", defaults.OptimizeReadoutSpeed);
    settings.FanModeIndex = GetNumber(section, "FanModeIndex", defaults.FanModeIndex);
    settings.CameraGainIndex = GetNumber(section, "CameraGainIndex", defaults.CameraGainIndex);
    settings.ShutterPriorityIndex = GetNumber(section, "ShutterPriorityIndex", defaults.ShutterPriorityIndex);
    settings.AntiBloomingIndex = GetNumber(section, "AntiBloomingIndex", defaults.AntiBloomingIndex);
    settings.PreExposureFlushIndex =
        GetNumber(section, "PreExposureFlushIndex", defaults.PreExposureFlushIndex);

    const std::string name = LoadSelectedFilterWheel(serial, isMainCamera);
    ::FilterWheel wheel;
    // The selection is loaded with the default definition's number of positions; when that fails,
    // this load also writes the default's name as the selection.
    if (wheel.Load(serial, name, defaults.FilterWheel.NumFilters)) {
        settings.FilterWheel = wheel;
    } else {
        StoreSelectedFilterWheel(serial, isMainCamera, defaults.FilterWheel.Name);
        settings.FilterWheel = defaults.FilterWheel;
    }
    return settings;
}

void QSIRegistry::StoreAdvancedSettings(std::string serial, bool isMainCamera, AdvancedSettings settings) {
    const std::string section = advancedSection(serial, isMainCamera);
    SetBool(section, "LEDIndicatorOn", settings.LEDIndicatorOn);
    SetBool(section, "SoundOn", settings.SoundOn);
    SetBool(section, "ShowDLProgress", settings.ShowDLProgress);
    SetBool(section, "OptimizeReadoutSpeed", settings.OptimizeReadoutSpeed);
    SetNumber(section, "FanModeIndex", settings.FanModeIndex);
    SetNumber(section, "CameraGainIndex", settings.CameraGainIndex);
    SetNumber(section, "ShutterPriorityIndex", settings.ShutterPriorityIndex);
    SetNumber(section, "AntiBloomingIndex", settings.AntiBloomingIndex);
    SetNumber(section, "PreExposureFlushIndex", settings.PreExposureFlushIndex);
    // Only the definition is saved; the selection key under "SOFTWARE/QSI/" + serial is left as it
    // is.
    settings.FilterWheel.Save(serial);
}

std::string QSIRegistry::LoadSelectedCamera(bool isMainCamera) {
    return GetString(apiSection, selectedCameraKey(isMainCamera), "");
}

void QSIRegistry::StoreSelectedCamera(std::string serial, bool isMainCamera) {
    SetString(apiSection, selectedCameraKey(isMainCamera), serial);
}
