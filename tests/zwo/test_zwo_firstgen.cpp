// The first-generation FX2 cameras through the call interface, against the emulator's first-generation
// personality and the synthetic maker data.

#include "ZwoFirstGenPersonality.h"
#include "ZwoTestSupport.h"

#include "ImageProc.h"
#include "MakerData.h"
#include "ZwoTime.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

struct Model {
    const char *name;
    int pid;
    bool colour;
    const char *fx2;
};
const Model kVUR120UZ{"VUR120UZ", 0x120A, false, "VUR120UZ.fx2"};
const Model kVEV120AZ{"VEV120AZ", 0x120B, true, "VEV120AZ.fx2"};

std::vector<uint8_t> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sensor register writes (request 0xA6) of a request log, in order.
std::vector<std::pair<uint16_t, uint16_t>> sensorWrites(const std::vector<ZwoCameraEmulator::Request> &log) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const auto &r : log)
        if (r.request == 0xA6)
            out.emplace_back(r.value, r.index);
    return out;
}

// The last value written to `reg`, or -1.
int lastWrite(const std::vector<ZwoCameraEmulator::Request> &log, uint16_t reg) {
    int v = -1;
    for (const auto &r : log)
        if (r.request == 0xA6 && r.value == reg)
            v = r.index;
    return v;
}

class FirstGenTest : public ZwoKitTest {
protected:
    // Plugs the model with the first-generation personality and lists it; returns the camera ID.
    int plugModel(const Model &m, uint8_t port = 1) {
        auto &d = emulator.plug(m.pid, 1, {port});
        states[&d] = firstgen::attach(d, 1280, 960);
        plugged = &d;
        return idOf(d);
    }
    // The camera ID of a device just plugged: it lists last.
    int idOf(ZwoCameraEmulator::Device &) {
        int n = ASIGetNumOfConnectedCameras();
        ASI_CAMERA_PROPERTY p{};
        if (n > 0 && ASIGetCameraProperty(&p, n - 1) == ASI_OK)
            return p.CameraID;
        ADD_FAILURE() << "camera not listed";
        return -1;
    }
    std::map<ZwoCameraEmulator::Device *, std::shared_ptr<FirstGenState>> states;
};

TEST_F(FirstGenTest, OpenLoadsTheFirmwareAndReopensTheReenumeratedCameraByItsPath) {
    uint8_t port = 1;
    for (const Model &m : {kVUR120UZ, kVEV120AZ}) {
        SCOPED_TRACE(m.name);
        int id = plugModel(m, port++);
        auto &state = *states[plugged];
        emulator.clearRequests();
        const int loadsBefore = state.programLoads, opensBefore = plugged->opens,
                  resetsBefore = plugged->resets;
        ASSERT_EQ(ASIOpenCamera(id), ASI_OK);
        EXPECT_EQ(state.programLoads, loadsBefore + 1);
        EXPECT_FALSE(state.recordOutsideHold);
        EXPECT_EQ(state.program, firstgen::programOf(readFile(std::string(ZWO_TEST_DATA) + "/" + m.fx2)));
        auto log = emulator.requests();
        ASSERT_GE(log.size(), 8u);
        // Version read, CPU held, five records, CPU released.
        EXPECT_EQ(log[0].request, 0xAD);
        EXPECT_EQ(log[1].value, 0xE600);
        EXPECT_EQ(log[1].data, std::vector<uint8_t>{1});
        for (int r = 0; r < 5; ++r)
            EXPECT_EQ(log[2 + r].value, r * 1023);
        EXPECT_EQ(log[7].value, 0xE600);
        EXPECT_EQ(log[7].data, std::vector<uint8_t>{0});
        EXPECT_EQ(plugged->resets, resetsBefore + 1);
        EXPECT_EQ(plugged->opens, opensBefore + 2); // the load, then the reopen
        ASICloseCamera(id);
    }
}

} // namespace
