// libFuzzer target for the QSI kit's parsers of outside bytes:
// - first byte 0 modulo 4: the bytes are what a camera sends back; the packet layer frames a
//   reply from them (and reads a raw block after it). A reply taken as good must fit its buffer.
// - first byte 2 modulo 4: the bytes are the camera's replies to every command of the command
//   layer in turn. A command that fails must leave its outputs as they were.
// - first byte odd: the bytes are a settings file; the store loads it, adds a key and writes it
//   back. Either the file stays byte for byte as it was (the store could not load it, or could
//   not write it back whole), or every entry it held comes back unchanged beside the new key.
// Fuzz links: qsi

#include "QSIException.h"
#include "QSIPlatform.h"
#include "QSIRegistry.h"
#include "QSI_Interface.h"
#include "QSI_PacketLayer.h"

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A transport whose camera has already sent `incoming`.
class BytesTransport : public IHostIO {
public:
    explicit BytesTransport(std::vector<uint8_t> incoming)
        : IHostIO("LOGFUZZ", "FUZZ"), incoming_(std::move(incoming)) {}
    int ListDevices(std::vector<CameraID> &cameras) override {
        cameras.clear();
        return 0;
    }
    int Open(const CameraID &) override { return 0; }
    int SetTimeouts(int, int) override { return 0; }
    int Close() override { return 0; }
    int Write(const uint8_t *, int count, int &written) override {
        written = count;
        // The stale bytes before the request are what the first exchange drains.
        return 0;
    }
    int Read(uint8_t *buffer, int count, int &read) override {
        read = 0;
        while (read < count && at_ < incoming_.size())
            buffer[read++] = incoming_[at_++];
        return 0;
    }
    int GetReadWriteQueueStatus(int &readCount, int &writeCount) override {
        readCount = drained_ ? 0 : static_cast<int>(std::min<size_t>(incoming_.size() - at_, 3));
        drained_ = true;
        writeCount = 0;
        return 0;
    }
    int ResetDevice() override { return 0; }
    int Purge() override { return 0; }
    int GetReadQueueStatus(int &readCount) override {
        readCount = static_cast<int>(incoming_.size() - at_);
        return 0;
    }
    int SetStandardReadTimeouts(int) override { return 0; }
    int SetStandardWriteTimeouts(int) override { return 0; }
    int SetIOTimeouts(int) override { return 0; }

private:
    std::vector<uint8_t> incoming_;
    size_t at_ = 0;
    bool drained_ = false;
};

void fuzzReply(const uint8_t *data, size_t size) {
    BytesTransport transport(std::vector<uint8_t>(data, data + size));
    QSI_PacketLayer layer;
    uint8_t request[QSI_PacketLayer::PacketBufferSize] = {size > 0 ? data[0] : uint8_t{0x41}, 1, 0};
    uint8_t reply[QSI_PacketLayer::PacketBufferSize] = {};
    int result = layer.Exchange(transport, request, reply, size % 3 == 0, static_cast<int>(size % 3));
    if (result == 0 &&
        (reply[0] != request[0] || reply[1] == 0 || reply[1] + 2 > QSI_PacketLayer::PacketBufferSize))
        std::abort();
    std::vector<uint8_t> block(size % 257);
    int read = 0;
    if (layer.ReadBlock(transport, block.data(), static_cast<int>(block.size()), read) == 0 &&
        read != static_cast<int>(block.size()))
        std::abort();
}

// Aborts when a failed command wrote its output. Where several commands share one output, the
// output is set back to its known value before each of them: an earlier command that succeeded has
// rightly written it (a set point of any signed value, an exposure time, a byte), and a later
// command that fails must only leave it as it stood just before that command.
template <typename T> void keptOnFailure(int result, const T &output, const T &before) {
    if (result != 0 && !(output == before))
        std::abort();
}

void fuzzCommands(const uint8_t *data, size_t size) {
    BytesTransport transport(std::vector<uint8_t>(data, data + size));
    QSI_Interface qsi(nullptr); // no USB library: the transport above is made the active one
    qsi.Connection.ActiveTransport = &transport;
    qsi.CachedDetails.HasFilter = true;
    qsi.CachedDetails.HasGetTemperatureEx = true;
    qsi.CurrentWheel = FilterWheel(3);

    DeviceDetails details;
    details.ModelNumber = "kept";
    keptOnFailure(qsi.GetDeviceDetails(details), details.ModelNumber, std::string("kept"));
    qsi.InterfaceStatus = 0;
    int state = -7;
    bool shutter = false, wheel = false;
    keptOnFailure(qsi.GetDeviceState(state, shutter, wheel), state, -7);
    int cooler = -7;
    double cold = -99, hot = -99, pcb = -99;
    uint16_t power = 999;
    keptOnFailure(qsi.GetTemperature(cooler, cold, hot, power), cold, -99.0);
    keptOnFailure(qsi.GetTemperatureEx(cooler, cold, hot, power, pcb, false), pcb, -99.0);
    AdvancedSettings defaults;
    defaults.FanModeIndex = -7;
    AdvancedEnabled offered;
    keptOnFailure(qsi.GetAdvDetails(defaults, offered, details), defaults.FanModeIndex, -7);
    CCDSpecs specs;
    specs.MaxADU = -7;
    keptOnFailure(qsi.GetCCDSpecs(specs), specs.MaxADU, -7);
    AutoZeroData zero{false, 7, 7};
    keptOnFailure(qsi.GetAutoZero(zero), zero.ZeroLevel, uint16_t{7});
    zero = AutoZeroData{false, 7, 7};
    ExposureSettings exposure;
    exposure.ColumnsToRead = exposure.RowsToRead = 4;
    keptOnFailure(qsi.HSRExposure(exposure, zero), zero.ZeroLevel, uint16_t{7});
    uint8_t byte = 0x77;
    keptOnFailure(qsi.GetAltMode1(byte), byte, uint8_t{0x77});
    byte = 0x77;
    keptOnFailure(qsi.GetEEPROM(24, byte), byte, uint8_t{0x77});
    double value = -99;
    keptOnFailure(qsi.GetSetPoint(value), value, -99.0);
    value = -99;
    keptOnFailure(qsi.GetLastExposureTime(value), value, -99.0);
    bool flag = true;
    keptOnFailure(qsi.IsRelayDone(flag), flag, true);
    flag = true;
    keptOnFailure(qsi.CanAbortExposure(flag), flag, true);
    flag = true;
    keptOnFailure(qsi.CanStopExposure(flag), flag, true);
    int position = -7;
    keptOnFailure(qsi.GetFilterPosition(position), position, -7);
    uint32_t shutterState = 77;
    keptOnFailure(qsi.GetShutterState(shutterState), shutterState, 77u);
    uint8_t features[CameraFeatures::Count];
    int count = -7;
    qsi.GetFeatures(features, CameraFeatures::Count, count);
    uint8_t burst[254];
    int first = -7;
    keptOnFailure(qsi.BurstBlock(1 + static_cast<int>(size % 20), burst, first), first, -7);
    qsi.StartExposure(exposure);
    qsi.StartExposureEx(exposure);
    qsi.SendAdvSettings(defaults);
    qsi.SetFilterTrim(static_cast<int>(size % 4), false);
    qsi.ExtTrigMode(static_cast<uint8_t>(size % 8), 1);
    qsi.AbortExposure();
    qsi.TransferImage();
    char hardware[9], firmware[9];
    try {
        qsi.GetVersionInfo(hardware, firmware);
    } catch (const QSIException &) {
        if (hardware[8] != 0 || firmware[8] != 0)
            std::abort();
    }
    std::vector<uint16_t> image(static_cast<size_t>(size % 64));
    int read = 0;
    qsi.ReadImage(image.data(), static_cast<int>(image.size() * 2), read);
}

// Every section and every entry the library reads from a file (comments are not entries).
std::set<std::string> entries(const std::string &text, bool withFuzzKey) {
    CSimpleIniCaseA ini(false, false, false);
    ini.LoadData(text);
    if (withFuzzKey)
        ini.SetValue("SOFTWARE/QSI/API/", "FuzzKey", "7");
    std::set<std::string> found;
    CSimpleIniCaseA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto &section : sections) {
        found.insert(std::string(section.pItem));
        if (const CSimpleIniCaseA::TKeyVal *values = ini.GetSection(section.pItem))
            for (const auto &[key, value] : *values)
                found.insert(std::string(section.pItem) + '\0' + key.pItem + '\0' + value);
    }
    return found;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// A private home folder for the settings files, removed when the fuzzer exits. Kept on the heap
// so that it outlives the static destructors that run before the removal.
const std::string &home() {
    static const std::string *folder = [] {
        std::string base = std::filesystem::exists("/dev/shm")
                               ? "/dev/shm"
                               : std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/qsi-fuzz-XXXXXX";
        auto *made = new std::string(mkdtemp(pattern.data()));
        QSIPlatform::SetHomeOverride(*made);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(home(), ignored);
        });
        return made;
    }();
    return *folder;
}

void fuzzSettings(const uint8_t *data, size_t size) {
    const std::string path = home() + "/.QSIConfig";
    const std::string before(reinterpret_cast<const char *>(data), size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
    QSIRegistry registry;
    registry.SetNumber("SOFTWARE/QSI/API/", "FuzzKey", 7);
    const std::string after = readFile(path);
    if (after == before)
        return; // a file the store cannot load, or could not write back whole, stays as it was
    if (before.find('\0') != std::string::npos)
        std::abort();
    if (entries(after, false) != entries(before, true) ||
        registry.GetNumber("SOFTWARE/QSI/API/", "FuzzKey", 0) != 7)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QSIPlatform::SetTimeScale(1e-6);  // the drain's pauses take no real time
    QSIPlatform::SetLimitScale(1e-6); // nor do the time-outs of replies the input does not hold
    home();                           // never the user's own settings and log switches
    if (size == 0)
        return 0;
    if (data[0] % 4 == 0)
        fuzzReply(data + 1, size - 1);
    else if (data[0] % 4 == 2)
        fuzzCommands(data + 1, size - 1);
    else
        fuzzSettings(data + 1, size - 1);
    return 0;
}
