#pragma once
// Sensor register tables of the second-generation models: (register, value) entries written in order,
// an entry with register 0xFFFF being a pause of `value` milliseconds. Built-in tables are constant
// data; the others are the camera maker's and are read from the maker-data folder, where they are
// 4-byte little-endian (register, value) entries. A file is accepted only with the entry count, the
// rows this kit knows of the table and its pauses at their positions.

#include <cstdint>
#include <string>
#include <vector>

namespace zwo {

struct SensorReg {
    uint16_t reg;
    uint16_t value;
};
constexpr uint16_t kSensorPause = 0xFFFF;

// A row of the table the kit knows; a negative index counts from the end (-1 = last entry), and
// kAnyPosition means somewhere in the table.
constexpr int kAnyPosition = -100000;
struct KnownRow {
    int index;
    uint16_t reg;
    uint16_t value;
    bool anyValue = false; // only the register is known
};

// A register written more than once, and how often.
struct RepeatedReg {
    uint16_t reg;
    int times;
};

struct SensorTableForm {
    const char *fileName;
    int entries;
    std::vector<int> pauses;    // positions of the pause entries
    std::vector<KnownRow> rows; // rows the table must carry
    std::vector<RepeatedReg> repeats = {};
    bool othersOnce = false; // every register but the repeated ones (and pauses) is written once
};

// Checks `bytes` against `form`; false with a message (without the file name) when it does not fit.
bool parseSensorTable(const std::vector<unsigned char> &bytes, const SensorTableForm &form,
                      std::vector<SensorReg> &table, std::string &message);
// Reads the form's file from the maker-data folder; `error` names the file on failure.
bool loadSensorTable(const SensorTableForm &form, std::vector<SensorReg> &table, std::string &error);

} // namespace zwo
