#pragma once
// Data that only the camera maker has (the thermistor table today; firmware images, sensor register
// tables and timing programs of the models later) is read from files in one folder. The folder is
// set through ASISetMakerDataFolder; by default it is "quillbarrow/zwo" under the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share).
//
// A missing or malformed file fails the operation that needs it before any request reaches the camera;
// the message names the file and goes to standard error whatever the debug switch says.

#include <string>
#include <vector>

namespace zwo {

std::string makerDataFolder();
void setMakerDataFolder(const char *path);
std::string makerDataPath(const char *fileName);

// Reads a whole file; false with `error` set ("... : cannot be read") when it cannot.
bool readMakerFile(const char *fileName, std::vector<unsigned char> &bytes, std::string &error);

// The thermistor table: 164 rows "temperature ratio", -50 to 113 degrees without gaps, the ratios
// falling, the 14 rows that identify the characteristic matching.
struct ThermistorRow {
    int temperature;
    double ratio;
};
constexpr const char *kThermistorFile = "thermistor.txt";
constexpr int kThermistorRows = 164;

// Parses the table text; false with a message (without the file name) when it is malformed.
bool parseThermistorTable(const std::string &text, std::vector<ThermistorRow> &rows, std::string &error);
// Reads kThermistorFile from the maker-data folder; `error` names the file on failure.
bool loadThermistorTable(std::vector<ThermistorRow> &rows, std::string &error);

// Writes `message` to standard error as the kit's maker-data complaint.
void reportMakerDataError(const std::string &message);

} // namespace zwo
