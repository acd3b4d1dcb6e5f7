#pragma once
// Personalities of the ZWO cameras whose controller keeps the frame time, on top of the
// second-generation one (camera registers with the latch, long exposures by camera register 11):
//
// RIR1600: a sensor of 16-bit registers. Its short sequences are recognised where they end: wake
// (1C=0000 00=0053 05=1000 11=3C43 1C=0008 06=7C00 00=0173), standby (5F=0007 61=0877 05=0000 00=0000
// 06=73FF 11=3C42 1C=0001), long-exposure hold (11=3C40 00=0000) and the end of a long exposure (1C=0000
// 00=0053 05=1000 11=3C43 5F=000D 61=0000 1C=0008 06=7C00 00=0173). Frames flow only while the sensor is
// awake and camera register 0 streams: 0x21 (USB 3 host) or 0x61 (USB 2 host), with bit 1 set exactly
// when a sensor-binning table is loaded (register 0x50 = 0x805A or 0x806C); 0xE1 / 0xE3 stream long
// exposures. Two bytes a pixel when bit 4 of camera register 10 is set.
//
// ASI299MC: frames flow while sensor registers 0x3000 = 0 and 0x3033 = 0x20; camera register 0 at 0xE1
// streams long exposures. Its frame length and exposure start sit in sensor registers 0x30A9-0x30AB and
// 0x302C-0x302D, counted in pairs of lines.

#include "ZwoGen2Personality.h"

#include <map>
#include <string>

struct Rir1600Personality {
    std::shared_ptr<Gen2Personality> gen2;
    std::map<std::string, int> sequences; // "wake", "standby", "hold", "finish": times recognised
    bool awake = false;
    int pulses128 = 0; // camera register 11 set to 128 and then back to 0
    std::vector<std::pair<uint16_t, uint16_t>> recent;

    static std::shared_ptr<Rir1600Personality> attach(ZwoCameraEmulator &emulator,
                                                      ZwoCameraEmulator::Device &device);
};

struct Asi299Personality {
    std::shared_ptr<Gen2Personality> gen2;

    static std::shared_ptr<Asi299Personality> attach(ZwoCameraEmulator &emulator,
                                                     ZwoCameraEmulator::Device &device);
    // The frame length and exposure start, in pairs of lines.
    static unsigned vmax(ZwoCameraEmulator::Device &device);
    static unsigned shs1(ZwoCameraEmulator::Device &device);
};
