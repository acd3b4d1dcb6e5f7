#pragma once
// Fixture of the tests of the models whose camera keeps the frame time (RIR1600 family, ASI252MM,
// ASI299MC): the second-generation fixture with each camera given its own personality, the request
// log's pauses, and the makers' tables as the synthetic files hold them.

#include "Gen2TestSupport.h"
#include "ZwoTimedPersonalities.h"

#include <fstream>
#include <iterator>

struct TimedModel {
    const char *name;
    int productId;
    bool colour;
    int sensorBins[4]; // bins the sensor does with hardware binning on (0 ends the list)
};
inline void PrintTo(const TimedModel &c, std::ostream *out) {
    *out << c.name;
}
inline const TimedModel kTimedModels[] = {
    {"RIR1600MC", 0x1600, true, {2, 3, 4, 0}},  {"RIR1600MC_Cool", 0x1601, true, {2, 3, 4, 0}},
    {"RIR1600MM", 0x1602, false, {2, 3, 4, 0}}, {"RIR1600MM_Cool", 0x1603, false, {2, 3, 4, 0}},
    {"ASI252MM", 0x252A, false, {0, 0, 0, 0}},  {"ASI299MC", 0x299B, true, {0, 0, 0, 0}},
};

inline bool isRir1600(int productId) {
    return (productId & 0xFFF0) == 0x1600;
}

class ZwoTimedTest : public ZwoGen2Test {
protected:
    void setUp(ZwoCameraEmulator::Device &device, bool usb3Host, int firmware) override {
        if (!isRir1600(device.productId) && device.productId != 0x299B) {
            ZwoGen2Test::setUp(device, usb3Host, firmware);
            return;
        }
        emulator.with(device, [&](auto &d) {
            d.usb3Host = usb3Host ? 1 : 0;
            if (firmware)
                d.firmwareReply[1] = static_cast<uint8_t>(firmware);
        });
        if (isRir1600(device.productId)) {
            rir = Rir1600Personality::attach(emulator, device);
            personality = rir->gen2;
        } else {
            asi299 = Asi299Personality::attach(emulator, device);
            personality = asi299->gen2;
        }
    }

    uint16_t sensor16(uint16_t reg) {
        uint16_t v = 0;
        emulator.with(*plugged, [&](auto &d) { v = d.cmos16[reg]; });
        return v;
    }

    // The device time between the first request after log position `from` that writes `before` and the
    // next request.
    uint64_t gapAfter(const std::string &before, size_t from = 0) {
        auto requests = emulator.requests();
        auto w = writes(from);
        size_t k = 0;
        for (size_t i = from; i + 1 < requests.size(); ++i) {
            if (requests[i].requestType & 0x80)
                continue;
            if (w[k++] == before) {
                size_t next = i + 1;
                while (next < requests.size() && (requests[next].requestType & 0x80))
                    ++next;
                return next < requests.size() ? requests[next].deviceTimeMs - requests[i].deviceTimeMs : 0;
            }
        }
        return 0;
    }

    static std::vector<zwo::SensorReg> makerTable(const char *name) {
        std::ifstream in(std::string(ZWO_TEST_DATA) + "/" + name, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        std::vector<zwo::SensorReg> table;
        for (size_t i = 0; i + 3 < bytes.size(); i += 4)
            table.push_back({static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8),
                             static_cast<uint16_t>(bytes[i + 2] | bytes[i + 3] << 8)});
        return table;
    }

    std::shared_ptr<Rir1600Personality> rir;
    std::shared_ptr<Asi299Personality> asi299;
};
