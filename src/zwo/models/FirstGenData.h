#pragma once
// The maker's data of the first-generation cameras: FX2 controller images and sensor register tables,
// read from the maker-data folder and accepted only in the exact form the cameras need. A file that is
// missing or malformed gives a message naming it and nothing else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zwo {

// One sensor register write; register 0xFFFF is a pause of `value` milliseconds.
struct RegEntry {
    uint16_t reg;
    uint16_t value;
};
constexpr uint16_t kRegPause = 0xFFFF;

// An FX2 image of `size` bytes: the 0xC2 header for 0547:2131, data records of 1023 bytes at 0, 1023,
// 2046 and 3069 and the rest at 4092, then the end record.
bool loadFX2Image(const char *fileName, size_t size, std::vector<unsigned char> &image, std::string &error);

// The 118-entry sensor table shared by the first-generation 1280 x 960 cameras.
constexpr const char *kDER120Table = "DER120.regs";
constexpr int kDER120Entries = 118;
bool loadDER120Table(std::vector<RegEntry> &table, std::string &error);

// Reads `fileName` as 4-byte little-endian (register, value) entries, `entries` of them; `check` returns
// an empty text when the rows are right, else what is wrong.
bool loadRegTable(const char *fileName, int entries, std::string (*check)(const std::vector<RegEntry> &),
                  std::vector<RegEntry> &table, std::string &error);

} // namespace zwo
