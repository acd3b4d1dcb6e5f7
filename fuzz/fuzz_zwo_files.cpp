// Feeds arbitrary bytes to the ZWO camera kit's file and table parsers: the hot-pixel table of the
// camera's flash, dark-frame BMP files, the settings file "ASIconfig.xml", FX2 firmware images and the
// maker's thermistor table, and the sensor register tables of the large cooled cameras, the RIR1600
// family and the ASI252MM. None may crash, hang or read outside its buffers. The first byte picks the
// parser (0xE0 to 0xEF the large cooled cameras' tables, the low bits picking the table's form; other
// values modulo 7 the rest); the rest is its input.
// Fuzz links: zwo

#include "CameraBase.h"
#include "MakerData.h"
#include "models/CameraLargeCool.h"
#include "models/CameraS1600.h"
#include "models/CameraS252.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The smallest camera model: fixed geometry, no USB.
class FuzzCamera : public CCameraBase {
public:
    FuzzCamera() {
        szModelName = "ZWO FUZZ";
        szShortName = "FUZZ";
        iMaxWidth = 64;
        iMaxHeight = 48;
        iImgWidth = 64;
        iImgHeight = 48;
        iGainMax = 300;
        iExpMin = 32;
        iExpMax = 2000000000;
        iBrightnessMax = 100;
        LoadSetting();
    }
    bool InitCamera() override { return false; }
    bool SetResolution(int, int, int, int) override { return false; }
    bool SetStartPos(int, int) override { return false; }
    bool SetGain(int gain, bool) override {
        iGain = gain;
        return true;
    }
    void SetWB(int, int, bool) override {}
    bool SetExp(uint64_t, bool) override { return true; }
    bool GetImage(unsigned char *, int, int) override { return false; }
};

const std::string &home() {
    static const std::string path = [] {
        char pattern[] = "/tmp/fuzz_zwo_files_XXXXXX";
        std::string folder = mkdtemp(pattern);
        setenv("HOME", folder.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        mkdir((folder + "/.config").c_str(), 0700);
        mkdir((folder + "/.config/ZWO").c_str(), 0700);
        return folder;
    }();
    return path;
}

void writeFile(const std::string &path, const uint8_t *data, size_t size) {
    if (FILE *f = fopen(path.c_str(), "wb")) {
        fwrite(data, 1, size, f);
        fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t first = data[0];
    ++data;
    --size;
    if ((first & 0xF0) == 0xE0) { // sensor register tables
        static const zwo::SensorTableForm *const forms[] = {
            &zwo::kZar071Table,       &zwo::kViv128Table, &zwo::kViv128Bin3Table, &zwo::kViv128HighSpeedTable,
            &zwo::kViv128NormalTable, &zwo::kVuz094Table, &zwo::kVuz094Bin3Table, &zwo::kVuz094NormalTable};
        std::vector<zwo::SensorReg> table;
        std::string message;
        zwo::parseSensorTable(std::vector<unsigned char>(data, data + size),
                              *forms[(first & 0x0F) % (sizeof forms / sizeof forms[0])], table, message);
        return 0;
    }
    const uint8_t kind = first % 7;
    switch (kind) {
    case 0: { // hot-pixel flash table
        std::vector<unsigned char> bitmap(64 * 48 / 8);
        CCameraBase::Uncompress(data, static_cast<int>(size), bitmap.data(), static_cast<int>(bitmap.size()));
        break;
    }
    case 1: { // dark-frame BMP
        const std::string path = home() + "/dark.bmp";
        writeFile(path, data, size);
        FuzzCamera camera;
        camera.LoadBMPFromFile(path.c_str());
        break;
    }
    case 2: { // settings file
        writeFile(home() + "/.config/ZWO/ASIconfig.xml", data, size);
        FuzzCamera camera;
        break;
    }
    case 3: // FX2 firmware image
        CCameraFX3::CheckFX2Image(data, size);
        break;
    case 5:   // RIR1600 sensor table
    case 6: { // ASI252MM sensor table
        std::vector<zwo::SensorReg> table;
        std::string message;
        zwo::parseSensorTable(std::vector<unsigned char>(data, data + size),
                              kind == 5 ? zwo::kRir1600Table : zwo::kAsi252Table, table, message);
        break;
    }
    default: { // thermistor table
        std::vector<zwo::ThermistorRow> rows;
        std::string error;
        zwo::parseThermistorTable(std::string(reinterpret_cast<const char *>(data), size), rows, error);
        break;
    }
    }
    return 0;
}
