/*
 * Finds the maker-data folder, reads whole files from it and parses the thermistor table into
 * rows. The folder is the path set under g_folderLock, or else one built from XDG_DATA_HOME or
 * HOME. loadThermistorTable runs readMakerFile and then parseThermistorTable; when parsing fails
 * it adds the file's path to the message and empties the rows. The parser checks the row count,
 * the order of temperatures, falling ratios and agreement with fixed reference rows. Callers print
 * failures through reportMakerDataError.
 */
#include "MakerData.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace zwo {

namespace {
std::mutex g_folderLock;
// Read and written only while g_folderLock is held.
std::string g_folder; // empty = default

std::string defaultFolder() {
    const char *xdg = getenv("XDG_DATA_HOME");
    if (xdg && *xdg)
        return std::string(xdg) + "/quillbarrow/zwo";
    const char *home = getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/quillbarrow/zwo";
}

// The rows the published characteristic gives; a table that differs here is not this thermistor's.
constexpr ThermistorRow kTellingRows[] = {
    {-50, 505.7038}, {-40, 304.7}, {-20, 97.6037}, {0, 32.7421}, {10, 19.9364}, {20, 12.5005}, {25, 10.0},
    {30, 8.0512},    {40, 5.315},  {50, 3.5893},   {60, 2.4755}, {80, 1.2471},  {100, 0.6727}, {113, 0.4654}};
} // namespace

std::string makerDataFolder() {
    std::lock_guard lock(g_folderLock);
    // The default is rebuilt on every call, so a change to the environment shows at the next
    // lookup.
    return g_folder.empty() ? defaultFolder() : g_folder;
}

void setMakerDataFolder(const char *path) {
    std::lock_guard lock(g_folderLock);
    g_folder = path ? path : "";
}

std::string makerDataPath(const char *fileName) {
    return makerDataFolder() + "/" + fileName;
}

bool readMakerFile(const char *fileName, std::vector<unsigned char> &bytes, std::string &error) {
    std::string path = makerDataPath(fileName);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "maker data file " + path + " cannot be read";
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Only bad() counts as a read error here; reaching the end of the file is the normal finish.
    if (in.bad()) {
        error = "maker data file " + path + " cannot be read";
        return false;
    }
    return true;
}

bool parseThermistorTable(const std::string &text, std::vector<ThermistorRow> &rows, std::string &error) {
    rows.clear();
    std::istringstream lines(text);
    std::string line;
    int lineNumber = 0;
    while (std::getline(lines, line)) {
        ++lineNumber;
        // Lines holding only spaces, tabs or carriage returns are skipped but still counted, so
        // the line numbers in messages match the file.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        std::istringstream fields(line);
        // The classic locale keeps the decimal point a dot whatever the global locale is.
        fields.imbue(std::locale::classic());
        ThermistorRow row{};
        std::string rest;
        // A missing field, a third word or a non-finite ratio rejects the line; "25 10.0 x" fails
        // on the x.
        if (!(fields >> row.temperature >> row.ratio) || (fields >> rest) || !std::isfinite(row.ratio)) {
            error = "line " + std::to_string(lineNumber) + " is not \"temperature ratio\"";
            return false;
        }
        if (rows.size() >= kThermistorRows) {
            error = "more than " + std::to_string(kThermistorRows) + " rows";
            return false;
        }
        // Row k must carry temperature -50 + k: row 0 is -50, row 75 is 25, and row 163 is 113.
        int expected = -50 + static_cast<int>(rows.size());
        if (row.temperature != expected) {
            error = "line " + std::to_string(lineNumber) + ": temperature " +
                    std::to_string(row.temperature) + " where " + std::to_string(expected) + " belongs";
            return false;
        }
        // Equal ratios fail too, so the ratios must strictly fall.
        if (!rows.empty() && !(row.ratio < rows.back().ratio)) {
            error = "line " + std::to_string(lineNumber) + ": the ratio does not fall";
            return false;
        }
        rows.push_back(row);
    }
    if (rows.size() != kThermistorRows) {
        error = std::to_string(rows.size()) + " rows where " + std::to_string(kThermistorRows) + " belong";
        return false;
    }
    for (const ThermistorRow &t : kTellingRows) {
        // Index temperature + 50 puts the reference row for 25 degrees at rows[75]; the allowed
        // difference is 1e-9 of the reference ratio plus a tiny absolute floor.
        if (std::fabs(rows[t.temperature + 50].ratio - t.ratio) > 1e-9 * std::fabs(t.ratio) + 1e-12) {
            error = "the row for " + std::to_string(t.temperature) + " degrees does not match the thermistor";
            return false;
        }
    }
    return true;
}

bool loadThermistorTable(std::vector<ThermistorRow> &rows, std::string &error) {
    std::vector<unsigned char> bytes;
    if (!readMakerFile(kThermistorFile, bytes, error))
        return false;
    std::string message;
    if (!parseThermistorTable(std::string(bytes.begin(), bytes.end()), rows, message)) {
        error = "maker data file " + makerDataPath(kThermistorFile) + " is malformed: " + message;
        // Cleared so that a caller never keeps a partly parsed table.
        rows.clear();
        return false;
    }
    return true;
}

void reportMakerDataError(const std::string &message) {
    fprintf(stderr, "ZWO camera kit: %s\n", message.c_str());
    fflush(stderr);
}

} // namespace zwo
