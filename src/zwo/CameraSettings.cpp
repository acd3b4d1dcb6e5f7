// The settings file "ASIconfig.xml": a registry-like XML document ("software", then one element per
// camera model, then one element per value with a "type" attribute and the value's bytes in hex).
// It lives in "ZWO" under the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config): folder
// 0700, file 0600, written to a temporary name and renamed into place. One process-wide lock is held
// around each open-to-close sequence.

#include "CameraBase.h"

#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kFile = "ASIconfig.xml";

// Holds the one settings document open at a time, shared by every camera in the process. `changed`
// tells RegCloseKey whether it must write the file. `path` is the folder, ending in "ZWO/", that
// initConfigSaveDir last built. The mutex is recursive, so a thread that already holds it can take
// it again.
struct Store {
    std::recursive_mutex lock;
    TiXmlDocument *document = nullptr;
    bool changed = false;
    std::string path;
};

// A function-local static, so the store is built on first use and there is one per process.
Store &store() {
    static Store s;
    return s;
}

// The result always ends in "/ZWO/", or is empty when neither variable nor the password entry
// gives a folder. For example, XDG_CONFIG_HOME=/tmp/c gives "/tmp/c/ZWO/"; with it unset and
// HOME=/home/u, the result is "/home/u/.config/ZWO/".
std::string configFolder() {
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg)
        return std::string(xdg) + "/ZWO/";
    const char *home = getenv("HOME");
    if (!home || !*home) {
        const passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home)
        return "";
    return std::string(home) + "/.config/ZWO/";
}

void dropDocument() {
    delete store().document;
    store().document = nullptr;
}

// A file that exists but does not parse (a missing file is no error).
bool malformed(const TiXmlDocument &document) {
    return document.Error() && document.ErrorId() != TiXmlBase::TIXML_ERROR_OPENING_FILE;
}

} // namespace

// Returns true only when the folder already exists as a directory or is created now. A
// non-directory at that path gives false. Only one parent level is created, and that step's result
// is ignored; if it fails, the second mkdir fails too.
bool initConfigSaveDir() {
    Store &s = store();
    // Built on every use: tests and users may point the configuration folder elsewhere.
    s.path = configFolder();
    if (s.path.empty())
        return false;
    // Cuts the last five characters, "/ZWO/": "/home/u/.config/ZWO/" becomes "/home/u/.config".
    std::string parent = s.path.substr(0, s.path.size() - 5); // without "ZWO/"
    struct stat st {};
    if (stat(s.path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    mkdir(parent.c_str(), 0700);
    return mkdir(s.path.c_str(), 0700) == 0;
}

// Splits a backslash-separated key and drops empty pieces, so leading, trailing or doubled
// separators add nothing. "\software\X\" gives {"software","X"} and returns 2. Each piece is cut
// to 255 characters. The count is returned even when `components` is null.
int SplitRegKey(const char *path, std::vector<std::string> *components) {
    int count = 0;
    std::string part;
    for (const char *p = path;; ++p) {
        if (*p == '\\' || *p == 0) {
            if (!part.empty()) {
                if (components)
                    components->push_back(part.substr(0, 255));
                ++count;
            }
            part.clear();
            if (*p == 0)
                break;
        } else {
            part += *p;
        }
    }
    return count;
}

// Descends one element per key piece, following the first child with that name. A missing child is
// appended only when `create` is set; otherwise the result is null. For a document parent and an
// empty key, the result is null, because a TinyXML document is not an element.
static TiXmlElement *walkKey(TiXmlNode *parent, const char *key, bool create) {
    std::vector<std::string> parts;
    SplitRegKey(key, &parts);
    TiXmlNode *node = parent;
    for (const std::string &name : parts) {
        TiXmlElement *child = node->FirstChildElement(name.c_str());
        if (!child) {
            if (!create)
                return nullptr;
            child = node->InsertEndChild(TiXmlElement(name.c_str()))->ToElement();
        }
        node = child;
    }
    return node ? node->ToElement() : nullptr;
}

// Opens only an existing file that already holds the whole key, after dropping any document loaded
// before. On every failure the document is dropped and `*out` stays null. A missing file gets only
// a debug line; a malformed one is also reported on stderr. The element returned belongs to the
// shared document and is valid until the next open, create or close.
bool RegOpenKey(const char *file, const char *key, TiXmlElement **out) {
    *out = nullptr;
    if (!initConfigSaveDir())
        return false;
    Store &s = store();
    dropDocument();
    // Opening alone never makes RegCloseKey write.
    s.changed = false;
    std::string full = s.path + file;
    s.document = new TiXmlDocument(full.c_str());
    if (!s.document->LoadFile()) {
        DbgPrint("RegOpenKey", "Could not load test file %s. Error='%s'. Exiting.\n", full.c_str(),
                 s.document->ErrorDesc());
        if (malformed(*s.document))
            fprintf(stderr,
                    "ZWO camera kit: settings file %s is malformed (%s, row %d); its values are not used\n",
                    full.c_str(), s.document->ErrorDesc(), s.document->ErrorRow());
        dropDocument();
        return false;
    }
    TiXmlElement *e = walkKey(s.document, key, false);
    if (!e) {
        dropDocument();
        return false;
    }
    *out = e;
    return true;
}

// Works like RegOpenKey, except that a missing or malformed file starts over as a document holding
// only an XML declaration. Missing key elements are created. The document is marked changed, so
// RegCloseKey writes it even when no value is set.
bool RegCreateKey(const char *file, const char *key, TiXmlElement **out) {
    *out = nullptr;
    if (!initConfigSaveDir())
        return false;
    Store &s = store();
    dropDocument();
    std::string full = s.path + file;
    s.document = new TiXmlDocument(full.c_str());
    if (!s.document->LoadFile()) {
        DbgPrint("RegCreateKey", "Could not load test file %s. Error='%s'. Create new.\n", full.c_str(),
                 s.document->ErrorDesc());
        // A malformed file is kept aside, not overwritten: it may hold other models' settings.
        if (malformed(*s.document)) {
            std::string aside = full + ".bad";
            // `kept` records whether the rename succeeded, and it selects the wording of the
            // message.
            bool kept = rename(full.c_str(), aside.c_str()) == 0;
            fprintf(stderr, "ZWO camera kit: settings file %s is malformed (%s); %s%s\n", full.c_str(),
                    s.document->ErrorDesc(), kept ? "kept as " : "could not be kept aside",
                    kept ? aside.c_str() : "");
        }
        // Drops whatever the failed parse left before the new declaration goes in.
        s.document->Clear();
        s.document->InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", ""));
    }
    *out = walkKey(s.document, key, true);
    s.changed = true;
    return *out != nullptr;
}

// Each byte becomes two lowercase hex digits. On a little-endian host, the int32 1000 (bytes e8 03
// 00 00) is stored as "e8030000". An element with the same name is reused and its old text
// cleared; otherwise a new one is appended. The third argument is unused. A zero length or no open
// document writes nothing, so an empty value is never stored.
void RegSetValueEx(TiXmlElement *node, const char *name, int, int type, const unsigned char *data,
                   int length) {
    Store &s = store();
    if (length <= 0 || !node || !s.document)
        return;
    std::string text;
    char hex[3];
    for (int i = 0; i < length; ++i) {
        snprintf(hex, sizeof hex, "%02x", data[i]);
        text += hex;
    }
    TiXmlElement *e = node->FirstChildElement(name);
    if (!e)
        e = node->InsertEndChild(TiXmlElement(name))->ToElement();
    // RegQueryValueEx returns this attribute unchanged as `*type`.
    e->SetAttribute("type", type);
    e->Clear();
    e->InsertEndChild(TiXmlText(text.c_str()));
    s.changed = true;
}

static int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads one value into `data` (capacity `capacity`). A value whose length does not fit is refused, so
// the field keeps its value; a pair that is not hexadecimal reads as 0.
bool RegQueryValueEx(TiXmlElement *node, const char *name, int, int *type, unsigned char *data, int *length,
                     int capacity) {
    // The length is half the text length, rounded down, so an odd last digit is ignored: "e803"
    // gives n=2 and the bytes {0xe8,0x03}. An element without a "type" attribute, or with no text,
    // reads as absent. A null `data` still reports the type and length.
    if (!node || !store().document)
        return false;
    TiXmlElement *e = node->FirstChildElement(name);
    int t = 0;
    if (!e || e->QueryIntAttribute("type", &t) != TIXML_SUCCESS || !e->GetText())
        return false;
    const char *text = e->GetText();
    const int n = static_cast<int>(strlen(text) / 2);
    if (n > capacity)
        return false;
    if (type)
        *type = t;
    if (length)
        *length = n;
    for (int i = 0; data && i < n; ++i) {
        int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
        data[i] = hi < 0 || lo < 0 ? 0 : static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

// Writes only when something changed, to the full path the document was loaded with (its Value).
// The temporary name carries the process ID, and fsync comes before the rename, so the target is
// replaced only by a complete file. The document is always dropped and the flag cleared, even
// after a failed write. With nothing to write, the result is true.
bool RegCloseKey() {
    Store &s = store();
    bool ok = true;
    if (s.changed && s.document) {
        std::string target = s.document->Value();
        std::string temporary = target + ".tmp" + std::to_string(getpid());
        FILE *f = fopen(temporary.c_str(), "w");
        if (f) {
            // The mode is set before any content is written.
            fchmod(fileno(f), 0600);
            ok = s.document->SaveFile(f);
            ok = fflush(f) == 0 && ok;
            ok = fsync(fileno(f)) == 0 && ok;
            ok = fclose(f) == 0 && ok;
            // The rename is tried only when every earlier step succeeded. On failure the temporary
            // file is removed and the target is left as it was.
            ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
            if (!ok)
                unlink(temporary.c_str());
        } else {
            ok = false;
        }
        DbgPrint("RegCloseKey", ok ? "Reg Saved\n" : "Reg Save failed\n");
    }
    s.changed = false;
    dropDocument();
    return ok;
}

namespace {

// The field changes only when the stored value is exactly 4 bytes, so a missing or wrongly sized
// value keeps the current field as its default. The template lets atomic fields such as iGain take
// the assignment.
template <typename Field> void loadInt(TiXmlElement *node, const char *name, Field &field) {
    int32_t v = 0;
    int length = 0;
    if (RegQueryValueEx(node, name, 0, nullptr, reinterpret_cast<unsigned char *>(&v), &length, 4) &&
        length == 4)
        field = v;
}

// Any non-zero stored byte reads as true.
template <typename Field> void loadBool(TiXmlElement *node, const char *name, Field &field) {
    unsigned char v = 0;
    int length = 0;
    if (RegQueryValueEx(node, name, 0, nullptr, &v, &length, 1) && length == 1)
        field = v != 0;
}

void loadByte(TiXmlElement *node, const char *name, unsigned char &field) {
    unsigned char v = 0;
    int length = 0;
    if (RegQueryValueEx(node, name, 0, nullptr, &v, &length, 1) && length == 1)
        field = v;
}

// Stores the int32 in host byte order, with type attribute 4; saveByte uses 3.
void saveInt(TiXmlElement *node, const char *name, int32_t v) {
    RegSetValueEx(node, name, 0, 4, reinterpret_cast<const unsigned char *>(&v), 4);
}

void saveByte(TiXmlElement *node, const char *name, unsigned char v) {
    RegSetValueEx(node, name, 0, 3, &v, 1);
}

} // namespace

// The store lock is held from open to close, so another camera's load or save cannot swap the
// shared document in between. The key defaults to "software\" plus szShortName. When the key
// cannot be opened, every field keeps its value and only the dark-file steps below run.
void CCameraBase::LoadSetting() {
    std::lock_guard lock(store().lock);
    if (m_settingsKey.empty())
        m_settingsKey = std::string("software\\") + szShortName;
    TiXmlElement *node = nullptr;
    std::string darkFile;
    bool debug = false;
    if (RegOpenKey(kFile, m_settingsKey.c_str(), &node)) {
        // Exposure is read here rather than through loadInt, so a negative stored value can become
        // 0. Whatever its source, lExpTimeUs is then capped at 100000 before the control limit. A
        // stored 5000000 ends as 100000.
        int32_t exposure = static_cast<int32_t>(lExpTimeUs.load());
        bool hadExposure = false;
        {
            int32_t v = 0;
            int length = 0;
            if (RegQueryValueEx(node, "Exposure", 0, nullptr, reinterpret_cast<unsigned char *>(&v), &length,
                                4) &&
                length == 4) {
                exposure = v;
                hadExposure = true;
            }
        }
        loadInt(node, "Gain", iGain);
        loadInt(node, "Gamma", iGamma);
        loadInt(node, "Brightness", iBrightness);
        loadInt(node, "Fclk", iCMOSClk);
        loadInt(node, "FPSPercentageUSB3", iUSB3BandwidthPerc);
        loadInt(node, "FPSPercentageUSB2", iBandwidthPerc);
        // Cooler power is stored as a whole number and passes through an int32. SaveSetting
        // truncates it, so 55.7 is saved as 55.
        int32_t power = static_cast<int32_t>(fCoolPowerPerc.load());
        loadInt(node, "CoolPowerPctg", power);
        fCoolPowerPerc = static_cast<float>(power);
        loadInt(node, "TargetTemp", iTargetTemp);
        loadInt(node, "OverCLKPerc", iOverClkPerc);
        loadInt(node, "Pattern", iPatternAdjust);
        loadByte(node, "LibusbLogLever", ucLibusbLogLevel);
        loadByte(node, "AutoBL", ucAutoBL);
        loadByte(node, "OO", ucOO);
        loadByte(node, "EE", ucEE);
        loadByte(node, "OE", ucOE);
        loadByte(node, "EO", ucEO);
        loadInt(node, "AutoExpMax", iAutoExpMaxSec);
        loadInt(node, "AutoGainMax", iAutoGainMax);
        loadInt(node, "DestBrightness", iDestBrightness);
        loadInt(node, "WB_Red", iWBRed);
        loadInt(node, "WB_Blue", iWBBlue);
        {
            // A stored path longer than 4096 bytes is refused, and darkFile stays empty. strnlen
            // stops at the first NUL inside the stored length.
            std::vector<unsigned char> path(4096, 0);
            int length = 0;
            if (RegQueryValueEx(node, "BMPPATH", 0, nullptr, path.data(), &length,
                                static_cast<int>(path.size())))
                darkFile.assign(
                    reinterpret_cast<const char *>(path.data()),
                    strnlen(reinterpret_cast<const char *>(path.data()), static_cast<size_t>(length)));
        }
        loadBool(node, "FlipRow", bFlipRow);
        loadBool(node, "FlipColumn", bFlipColumn);
        loadBool(node, "AutoFPS", bAutoBandwidth);
        loadBool(node, "AutoExp", bAutoExp);
        loadBool(node, "AutoGain", bAutoGain);
        loadBool(node, "AutoWB", bAutoWB);
        loadBool(node, "RawOutput", bRawOutput);
        loadBool(node, "HighSpeed", bHighSpeed);
        loadBool(node, "TimeMark", bTimeMark);
        loadBool(node, "HPC", bHPC);
        loadBool(node, "HardwareBin", bHardwareBin);
        loadBool(node, "CutDark", bCutDark);
        loadBool(node, "DebugPrint", debug);
        if (hadExposure)
            lExpTimeUs = static_cast<uint64_t>(std::max<int32_t>(0, exposure));
        if (lExpTimeUs > 100000)
            lExpTimeUs = 100000;
        // The stored flag can only turn debug printing on, never off.
        if (!zwo::g_debugPrint && debug)
            zwo::g_debugPrint = true;
        RegCloseKey();
        DbgPrint("LoadSetting", "LoadSetting:\n exp:%ld\n gain:%d\n", static_cast<long>(lExpTimeUs.load()),
                 iGain.load());
        // Stored values are limited to their controls' ranges like values set through the controls.
        auto limit = [this](auto &field, int control) {
            field = static_cast<int>(LimitToControl(control, field));
        };
        lExpTimeUs =
            static_cast<uint64_t>(LimitToControl(ASI_EXPOSURE, static_cast<long>(lExpTimeUs.load())));
        limit(iGain, ASI_GAIN);
        limit(iGamma, ASI_GAMMA);
        limit(iBrightness, ASI_BRIGHTNESS);
        limit(iWBRed, ASI_WB_R);
        limit(iWBBlue, ASI_WB_B);
        limit(iBandwidthPerc, ASI_BANDWIDTH);
        limit(iUSB3BandwidthPerc, ASI_BANDWIDTH);
        limit(iOverClkPerc, ASI_OVERCLK);
        limit(iPatternAdjust, ASI_PATTERN_ADJUST);
        limit(iAutoGainMax, ASI_AUTO_EXP_MAX_GAIN);
        limit(iAutoExpMaxSec, ASI_AUTO_EXP_MAX_EXP);
        limit(iDestBrightness, ASI_AUTO_EXP_MAX_BRIGHTNESS);
        limit(iTargetTemp, ASI_TARGET_TEMP);
        fCoolPowerPerc = std::clamp(fCoolPowerPerc.load(), 0.0f, 100.0f);
    }
    // An empty darkFile leaves the current path unchanged.
    if (!darkFile.empty()) {
        std::lock_guard d(m_darkLock);
        m_darkPath = darkFile;
    }
    // Dark subtraction needs an unbinned full frame. When there is no path, or LoadBMPFromFile
    // does not return 1, it is switched off. Because darkFile is empty when the key could not be
    // opened, an enabled bCutDark is always cleared in that case.
    if (bCutDark) {
        iImgWidth = iMaxWidth;
        iImgHeight = iMaxHeight;
        iBin = 1;
        if (darkFile.empty() || LoadBMPFromFile(darkFile.c_str()) != 1)
            bCutDark = false;
    }
}

// Opens the key if it exists, otherwise creates it, and returns silently if both fail. Only
// iBandwidthPerc is written, under the USB3 or USB2 name chosen by bUSB3Host. Values are written
// as they stand, without limiting. The file is written at RegCloseKey, whose result is ignored.
void CCameraBase::SaveSetting() {
    std::lock_guard lock(store().lock);
    if (m_settingsKey.empty())
        m_settingsKey = std::string("software\\") + szShortName;
    TiXmlElement *node = nullptr;
    if (!RegOpenKey(kFile, m_settingsKey.c_str(), &node) &&
        !RegCreateKey(kFile, m_settingsKey.c_str(), &node))
        return;
    saveInt(node, "Exposure", static_cast<int32_t>(lExpTimeUs.load()));
    saveInt(node, "Gain", iGain);
    saveInt(node, "Gamma", iGamma);
    saveInt(node, "Brightness", iBrightness);
    saveInt(node, "Fclk", iCMOSClk);
    saveInt(node, bUSB3Host ? "FPSPercentageUSB3" : "FPSPercentageUSB2", iBandwidthPerc);
    saveInt(node, "CoolPowerPctg", static_cast<int32_t>(fCoolPowerPerc.load()));
    saveInt(node, "TargetTemp", iTargetTemp);
    saveInt(node, "OverCLKPerc", iOverClkPerc);
    saveInt(node, "Pattern", iPatternAdjust);
    saveByte(node, "LibusbLogLever", ucLibusbLogLevel);
    saveByte(node, "AutoBL", ucAutoBL);
    saveByte(node, "OO", ucOO);
    saveByte(node, "EE", ucEE);
    saveByte(node, "OE", ucOE);
    saveByte(node, "EO", ucEO);
    saveByte(node, "DebugPrint", zwo::g_debugPrint ? 1 : 0);
    saveInt(node, "AutoGainMax", iAutoGainMax);
    saveInt(node, "AutoExpMax", iAutoExpMaxSec);
    saveInt(node, "DestBrightness", iDestBrightness);
    saveByte(node, "FlipRow", bFlipRow);
    saveByte(node, "FlipColumn", bFlipColumn);
    saveInt(node, "WB_Red", iWBRed);
    saveInt(node, "WB_Blue", iWBBlue);
    saveByte(node, "AutoExp", bAutoExp);
    saveByte(node, "AutoGain", bAutoGain);
    saveByte(node, "AutoFPS", bAutoBandwidth);
    saveByte(node, "RawOutput", bRawOutput);
    saveByte(node, "HighSpeed", bHighSpeed);
    saveByte(node, "AutoWB", bAutoWB);
    saveByte(node, "TimeMark", bTimeMark);
    saveByte(node, "HPC", bHPC);
    saveByte(node, "HardwareBin", bHardwareBin);
    saveByte(node, "CutDark", bCutDark);
    std::string path = darkPath();
    // An empty dark path writes nothing, so a path already stored stays in the file.
    if (!path.empty())
        RegSetValueEx(node, "BMPPATH", 0, 3, reinterpret_cast<const unsigned char *>(path.data()),
                      static_cast<int>(path.size()));
    RegCloseKey();
    DbgPrint("SaveSetting", "save REG\n");
}
