/*
 * Reads maker data files through readMakerFile and accepts them only in one exact shape: an FX2
 * image of a fixed size with five placed records and an end record, or a register table of a fixed
 * entry count that an optional checker then inspects. Any mismatch becomes one message from
 * malformed, naming the file's path and the reason, and the function returns false.
 */
#include "FirstGenData.h"

#include "MakerData.h"

namespace zwo {

namespace {
std::string malformed(const char *fileName, const std::string &why) {
    return "maker data file " + makerDataPath(fileName) + " is malformed: " + why;
}

std::string checkDER120(const std::vector<RegEntry> &t) {
    // Indexes up to entry 117 without bounds checks, relying on loadRegTable having already
    // required exactly 118 entries.
    auto is = [&](size_t i, uint16_t reg, uint16_t value) { return t[i].reg == reg && t[i].value == value; };
    if (!is(0, 0x301A, 1) || !is(1, kRegPause, 100) || !is(2, 0x3088, 0x8000))
        return "the table does not start the sensor's sequencer load";
    // Entries 3 to 81 must all write register 0x3086, with any value.
    for (size_t i = 3; i < 82; ++i)
        if (t[i].reg != 0x3086)
            return "entry " + std::to_string(i) + " is not a sequencer word";
    if (!is(105, 0x301A, 0x10DC) || !is(106, kRegPause, 250) || !is(107, 0x301A, 0x10D8) ||
        !is(108, 0x3012, 10))
        return "the sensor start and pause are not at entries 105 to 108";
    static const RegEntry tail[] = {{0x302C, 1},  {0x302A, 8},      {0x302E, 3},
                                    {0x3030, 25}, {0x30B0, 0x1300}, {0x3064, 0x1802},
                                    {0x31E0, 3},  {0x30B4, 0x11},   {0x3100, 0}};
    for (size_t i = 0; i < 9; ++i)
        if (!is(109 + i, tail[i].reg, tail[i].value))
            return "entry " + std::to_string(109 + i) + " is not the clock and output set-up";
    static const RegEntry setup[] = {{0x301A, 0x10D8}, {0x3082, 0x0029}, {0x301E, 0}, {0x30B0, 0x5300}};
    // These four rows may sit anywhere, in any order, among entries 82 to 104.
    for (const RegEntry &row : setup) {
        bool found = false;
        for (size_t i = 82; i < 105 && !found; ++i)
            found = is(i, row.reg, row.value);
        if (!found)
            return "a set-up row is missing";
    }
    // Pauses are allowed only at entries 1 and 106, the two checked above.
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i].reg == kRegPause && i != 1 && i != 106)
            return "a pause at entry " + std::to_string(i);
    return {};
}
} // namespace

bool loadFX2Image(const char *fileName, size_t size, std::vector<unsigned char> &image, std::string &error) {
    if (!readMakerFile(fileName, image, error))
        return false;
    if (image.size() != size) {
        error = malformed(fileName,
                          std::to_string(image.size()) + " bytes where " + std::to_string(size) + " belong");
        return false;
    }
    static const unsigned char header[8] = {0xC2, 0x47, 0x05, 0x31, 0x21, 0x00, 0x00, 0x04};
    for (size_t i = 0; i < 8; ++i)
        if (image[i] != header[i]) {
            error = malformed(fileName, "not an FX2 image for the camera controller");
            return false;
        }
    size_t pos = 8;
    for (int r = 0; r < 5; ++r) {
        // Each record begins with a big-endian length and address. The last record's length is
        // what remains: for size 8000 it is 8000 - 4125 = 3875, which with the header, four
        // 1027-byte records, its own 4 bytes and the 5-byte end record sums to 8000.
        const size_t length = static_cast<size_t>(image[pos]) << 8 | image[pos + 1];
        const size_t address = static_cast<size_t>(image[pos + 2]) << 8 | image[pos + 3];
        const size_t wanted = r < 4 ? 1023 : size - 8 - 5 * 4 - 4 * 1023 - 5;
        if (length != wanted || address != static_cast<size_t>(r) * 1023) {
            error = malformed(fileName, "record " + std::to_string(r + 1) + " is not where the program goes");
            return false;
        }
        pos += 4 + length;
    }
    static const unsigned char end[5] = {0x80, 0x01, 0xE6, 0x00, 0x00};
    for (size_t i = 0; i < 5; ++i)
        if (image[pos + i] != end[i]) {
            error = malformed(fileName, "no end record");
            return false;
        }
    return true;
}

bool loadRegTable(const char *fileName, int entries, std::string (*check)(const std::vector<RegEntry> &),
                  std::vector<RegEntry> &table, std::string &error) {
    std::vector<unsigned char> bytes;
    if (!readMakerFile(fileName, bytes, error))
        return false;
    if (bytes.size() != static_cast<size_t>(entries) * 4) {
        error = malformed(fileName, std::to_string(bytes.size()) + " bytes where " + std::to_string(entries) +
                                        " entries of 4 bytes belong");
        return false;
    }
    std::vector<RegEntry> t(static_cast<size_t>(entries));
    for (size_t i = 0; i < t.size(); ++i) {
        // Both fields are little-endian: bytes 1A 30 01 00 give register 0x301A with value 1.
        t[i].reg = static_cast<uint16_t>(bytes[4 * i] | bytes[4 * i + 1] << 8);
        t[i].value = static_cast<uint16_t>(bytes[4 * i + 2] | bytes[4 * i + 3] << 8);
    }
    if (check) {
        std::string why = check(t);
        if (!why.empty()) {
            error = malformed(fileName, why);
            return false;
        }
    }
    // table is replaced only after every check has passed, so on failure the caller's table is
    // untouched.
    table = std::move(t);
    return true;
}

bool loadDER120Table(std::vector<RegEntry> &table, std::string &error) {
    return loadRegTable(kDER120Table, kDER120Entries, checkDER120, table, error);
}

} // namespace zwo
