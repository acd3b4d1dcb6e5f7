/*
 * Reads a sensor start-up table from a maker-data file and accepts it only when it matches an
 * expected form. loadSensorTable reads the file and, on a mismatch, adds the file's path to the
 * reason. parseSensorTable decodes 4-byte entries and checks, in order, the total size, where the
 * pauses fall, the known rows, and the write counts per register. On any failure the output table
 * stays empty.
 */
#include "SensorTable.h"

#include "MakerData.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace zwo {

namespace {
std::string hex4(unsigned v) {
    char text[8];
    // Masking to 16 bits keeps the text to "0x", four digits and the terminator, which fits the
    // 8-byte buffer.
    snprintf(text, sizeof text, "0x%04X", v & 0xFFFF);
    return text;
}
bool repeatsFit(const std::vector<SensorReg> &entries, const SensorTableForm &form, std::string &message) {
    // With no repeat rules and no once-only rule, there are no counts to check.
    if (form.repeats.empty() && !form.othersOnce)
        return true;
    // Pauses are not counted as writes. A register that is never written is read back as 0 here,
    // so a required repeat reports "written 0 times".
    std::map<uint16_t, int> times;
    for (const SensorReg &e : entries)
        if (e.reg != kSensorPause)
            ++times[e.reg];
    for (const RepeatedReg &r : form.repeats) {
        if (times[r.reg] != r.times) {
            message = "register " + hex4(r.reg) + " is written " + std::to_string(times[r.reg]) +
                      " times where " + std::to_string(r.times) + " belong";
            return false;
        }
    }
    if (!form.othersOnce)
        return true;
    // Under othersOnce, every register not named in repeats must be written exactly once.
    for (const auto &[reg, n] : times) {
        const bool repeated = std::any_of(form.repeats.begin(), form.repeats.end(),
                                          [reg = reg](const RepeatedReg &r) { return r.reg == reg; });
        if (!repeated && n != 1) {
            message = "register " + hex4(reg) + " is written " + std::to_string(n) + " times";
            return false;
        }
    }
    return true;
}
} // namespace

bool parseSensorTable(const std::vector<unsigned char> &bytes, const SensorTableForm &form,
                      std::vector<SensorReg> &table, std::string &message) {
    // The table is cleared first and filled only after every check passes.
    table.clear();
    const size_t expected = static_cast<size_t>(form.entries) * 4;
    if (bytes.size() != expected) {
        message = std::to_string(bytes.size()) + " bytes where " + std::to_string(expected) + " (" +
                  std::to_string(form.entries) + " entries) belong";
        return false;
    }
    std::vector<SensorReg> entries(static_cast<size_t>(form.entries));
    for (size_t i = 0; i < entries.size(); ++i) {
        const unsigned char *e = bytes.data() + 4 * i;
        // Entries are little-endian, so bytes 34 12 78 56 give register 0x1234 and value 0x5678.
        entries[i] = {static_cast<uint16_t>(e[0] | e[1] << 8), static_cast<uint16_t>(e[2] | e[3] << 8)};
    }
    for (int i = 0; i < form.entries; ++i) {
        // The check works both ways: a listed index must hold a pause, and a pause may sit only at
        // a listed index.
        const bool pause = std::find(form.pauses.begin(), form.pauses.end(), i) != form.pauses.end();
        if (pause != (entries[static_cast<size_t>(i)].reg == kSensorPause)) {
            message = "entry " + std::to_string(i) + (pause ? " is not a pause" : " is a pause out of place");
            return false;
        }
    }
    for (const KnownRow &row : form.rows) {
        if (row.index == kAnyPosition) {
            if (std::none_of(entries.begin(), entries.end(),
                             [&](const SensorReg &e) { return e.reg == row.reg && e.value == row.value; })) {
                message = "no entry " + hex4(row.reg) + "=" + hex4(row.value);
                return false;
            }
            continue;
        }
        // A negative index counts from the end, so -1 with 47 entries is entry 46.
        const int index = row.index < 0 ? form.entries + row.index : row.index;
        const SensorReg &e = entries[static_cast<size_t>(index)];
        if (e.reg != row.reg || (!row.anyValue && e.value != row.value)) {
            message = "entry " + std::to_string(index) + " is " + hex4(e.reg) + "=" + hex4(e.value) +
                      " where " + hex4(row.reg) + (row.anyValue ? "" : "=" + hex4(row.value)) + " belongs";
            return false;
        }
    }
    if (!repeatsFit(entries, form, message))
        return false;
    table = std::move(entries);
    return true;
}

bool loadSensorTable(const SensorTableForm &form, std::vector<SensorReg> &table, std::string &error) {
    std::vector<unsigned char> bytes;
    if (!readMakerFile(form.fileName, bytes, error))
        return false;
    std::string message;
    if (!parseSensorTable(bytes, form, table, message)) {
        // Errors from reading the file are passed on unchanged.
        error = "maker data file " + makerDataPath(form.fileName) + " is malformed: " + message;
        return false;
    }
    return true;
}

} // namespace zwo
