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

// The RAV174 family runs the same controller with its sensor's standby register 0x0200. Its older
// firmware (version below 18) has no latch: camera register 1 is the output mode, register 10 is 1 for
// two bytes a pixel, the sensor's readout register 0x0212 stops (1) and runs (0) the stream, and each
// synchronous frame takes the sensor's own frame length, VMAX (0x0217/0x0218) x HMAX (0x021A/0x021B)
// at the clock that 0x0292 selects (0x20: 74250 kHz, 5: 13920 kHz).
//
// The VUD136UZ has no latch and leaves camera register 0 alone: it streams while the sensor registers
// 0x3000 and 0x3002 are both 0, with two bytes a pixel when camera register 10 is 1.
//
// The large cooled colour cameras (ZAR071UZ, VIV128UZ, VUZ094AZ) stream while camera register 0 holds
// 0x21 or 0x61 (0xA1 in long-exposure mode) and the sensor's mode register 0x0200 holds a start value
// (not 1, standby; bits 0 and 1 clear). 0x8200 reads back the mode register. A long exposure's frame is
// ready when register 11 returns to 0 after the sensor exposed (bit 1 of the mode set) while it was 1.
// Camera register 10 with bit 4 set (0x10, 0x11) sends two bytes a pixel.
struct Gen2Options {
    uint16_t standbyReg = 0x3000;
    bool olderRav174 = false;
    bool vud136 = false;
    bool largeCool = false;
};

struct Gen2Personality {
    std::vector<uint64_t> longExposuresMs; // device time from register 11 := 1 to := 0
    int longFramesReady = 0;
    uint64_t triggerStartMs = 0;
    bool triggered = false;
    std::map<uint16_t, uint16_t> latched; // writes held by the latch
    int badCounts = 0;                    // frames still to send with a wrong closing frame count
    bool sensorExposed = false;           // large cooled cameras: the mode's bit 1 set while triggered

    // Installs the personality on `device` (under the emulator's lock); the state stays shared with it.
    static std::shared_ptr<Gen2Personality>
    attach(ZwoCameraEmulator &emulator, ZwoCameraEmulator::Device &device, Gen2Options options = {});
};
