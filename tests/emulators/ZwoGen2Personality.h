#pragma once
// The second-generation camera personality for the ZWO camera emulator: camera registers 0 to 20 with
// the latch (register 1 held at 1 keeps the timing registers' writes back until it returns to 0),
// frames sized from registers 4/5 (columns), 8/9 (rows) and 10 (0x11: two bytes a pixel), carrying the
// markers and a frame count, sent only while register 0 streams (0x21, or 0xE1 in long-exposure mode)
// and the sensor operates (0x3000 = 0). In long-exposure mode one frame is ready each time register 11
// goes from 1 back to 0; the personality keeps the device time of each such exposure.

#include "ZwoCameraEmulator.h"

#include <memory>
#include <vector>

struct Gen2Personality {
    std::vector<uint64_t> longExposuresMs; // device time from register 11 := 1 to := 0
    int longFramesReady = 0;
    uint64_t triggerStartMs = 0;
    bool triggered = false;
    std::map<uint16_t, uint16_t> latched; // writes held by the latch
    int badCounts = 0;                    // frames still to send with a wrong closing frame count

    // Installs the personality on `device` (under the emulator's lock); the state stays shared with it.
    static std::shared_ptr<Gen2Personality> attach(ZwoCameraEmulator &emulator,
                                                   ZwoCameraEmulator::Device &device);
};
