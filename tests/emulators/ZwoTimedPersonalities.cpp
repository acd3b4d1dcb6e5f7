/*
 * Builds two personalities on top of the second-generation one and shares its state with them
 * through a shared pointer. The RIR1600 wraps the device's request handler to do two things: it
 * tracks sensor register writes in a window of the last 16, recognising its command sequences by
 * how they end, and it intercepts the 128/0 pulses on camera register 11. Its frame source sends
 * frames only while the sensor is awake and the mode agrees with the loaded binning table. The
 * ASI299 replaces only the frame source. Both send frames through frameIfDue, which in
 * long-exposure mode spends one of the Gen2 state's ready frames per frame.
 */
#include "ZwoTimedPersonalities.h"

#include <algorithm>

namespace {
using Row = std::pair<uint16_t, uint16_t>;
const std::vector<Row> kWake = {{0x1C, 0}, {0x00, 0x53},   {0x05, 0x1000}, {0x11, 0x3C43},
                                {0x1C, 8}, {0x06, 0x7C00}, {0x00, 0x173}};
const std::vector<Row> kStandby = {{0x5F, 7},      {0x61, 0x877},  {0x05, 0}, {0x00, 0},
                                   {0x06, 0x73FF}, {0x11, 0x3C42}, {0x1C, 1}};
const std::vector<Row> kHold = {{0x11, 0x3C40}, {0x00, 0}};
const std::vector<Row> kFinish = {{0x1C, 0}, {0x00, 0x53}, {0x05, 0x1000}, {0x11, 0x3C43}, {0x5F, 0x0D},
                                  {0x61, 0}, {0x1C, 8},    {0x06, 0x7C00}, {0x00, 0x173}};

// True when the last sequence.size() pairs of `recent` equal `sequence` in order. A window shorter
// than the sequence never matches.
bool endsWith(const std::vector<Row> &recent, const std::vector<Row> &sequence) {
    return recent.size() >= sequence.size() &&
           std::equal(sequence.begin(), sequence.end(), recent.end() - static_cast<long>(sequence.size()));
}

int bytesPerPixel(ZwoCameraEmulator::Device &d) {
    return (d.camRegs[10] & 0x10) ? 2 : 1;
}

// A frame of the size camera registers 4/5 and 8/9 hold, when one is due: in long-exposure mode only
// after an exposure ended.
std::vector<uint8_t> frameIfDue(ZwoCameraEmulator::Device &d, Gen2Personality &gen2, bool longMode) {
    if (longMode) {
        if (gen2.longFramesReady == 0)
            return {};
        --gen2.longFramesReady;
    }
    const int cols = d.camRegs[4] | d.camRegs[5] << 8;
    const int rows = d.camRegs[8] | d.camRegs[9] << 8;
    d.frameRowBytes = static_cast<size_t>(cols) * bytesPerPixel(d);
    std::vector<uint8_t> f = ZwoCameraEmulator::frame(cols, rows, bytesPerPixel(d), d.frameCount);
    // While badCounts lasts, each frame has bit 6 of its fourth byte from the end flipped. A frame
    // under 8 bytes is sent unchanged and does not use up the count.
    if (gen2.badCounts > 0 && f.size() >= 8) {
        --gen2.badCounts;
        f[f.size() - 4] ^= 0x40;
    }
    return f;
}
} // namespace

std::shared_ptr<Rir1600Personality> Rir1600Personality::attach(ZwoCameraEmulator &emulator,
                                                               ZwoCameraEmulator::Device &device) {
    auto state = std::make_shared<Rir1600Personality>();
    // Gen2 must be attached first, because the handler saved below is the one it installed.
    // Requests the RIR1600 does not take fall through to it.
    state->gen2 = Gen2Personality::attach(emulator, device);
    emulator.with(device, [state](ZwoCameraEmulator::Device &d) {
        auto registers = d.requestHandler;
        d.requestHandler = [state, registers](ZwoCameraEmulator::Device &dev, uint8_t requestType,
                                              uint8_t request, uint16_t value, uint16_t index,
                                              unsigned char *data, uint16_t length) {
            // A sensor register write (request 0xA6, with bit 7 of the request type clear) names
            // the register in `value` and the data in `index`. It is stored, recorded in the
            // window and answered with 0, without reaching the saved handler.
            if (request == 0xA6 && !(requestType & 0x80)) {
                dev.cmos16[value] = index;
                auto &recent = state->recent;
                recent.emplace_back(value, index);
                // 16 entries hold the longest sequence (9 writes). At most one sequence is counted
                // per write.
                if (recent.size() > 16)
                    recent.erase(recent.begin());
                if (endsWith(recent, kFinish)) {
                    ++state->sequences["finish"];
                    state->awake = true;
                } else if (endsWith(recent, kWake)) {
                    ++state->sequences["wake"];
                    state->awake = true;
                } else if (endsWith(recent, kStandby)) {
                    ++state->sequences["standby"];
                    state->awake = false;
                } else if (endsWith(recent, kHold)) {
                    ++state->sequences["hold"];
                    state->awake = false;
                }
                return 0;
            }
            // Writing 128 to camera register 11, or writing 0 while it holds 128, stays here;
            // going back from 128 to 0 counts one pulse. Any other write to register 11, such as
            // 1, goes on to the saved handler.
            if (request == 0xBD && !(requestType & 0x80) && value == 11) {
                if (dev.camRegs[11] == 128 && index == 0)
                    ++state->pulses128;
                if (index == 128 || (index == 0 && dev.camRegs[11] == 128)) {
                    dev.camRegs[11] = index;
                    return 0;
                }
            }
            return registers(dev, requestType, request, value, index, data, length);
        };
        d.frameSource = [state](ZwoCameraEmulator::Device &dev) -> std::vector<uint8_t> {
            if (!state->awake)
                return {};
            const uint16_t mode = dev.camRegs[0];
            const uint16_t table = dev.cmos16[0x50];
            const bool sensorBinning = table == 0x805A || table == 0x806C;
            // Bit 1 is masked out of the mode test, so 0xE3 counts as long mode and 0x63 as
            // normal.
            const bool longMode = (mode & ~2) == 0xE1;
            const bool normal = (mode & ~2) == 0x21 || (mode & ~2) == 0x61;
            // Bit 1 of the mode must match the table: 0x23 streams with table 0x805A loaded, while
            // 0x21 with that table sends nothing.
            if ((!longMode && !normal) || ((mode & 2) != 0) != sensorBinning)
                return {};
            return frameIfDue(dev, *state->gen2, longMode);
        };
    });
    return state;
}

std::shared_ptr<Asi299Personality> Asi299Personality::attach(ZwoCameraEmulator &emulator,
                                                             ZwoCameraEmulator::Device &device) {
    auto state = std::make_shared<Asi299Personality>();
    state->gen2 = Gen2Personality::attach(emulator, device);
    emulator.with(device, [state](ZwoCameraEmulator::Device &d) {
        d.frameSource = [state](ZwoCameraEmulator::Device &dev) -> std::vector<uint8_t> {
            if (dev.cmos8[0x3000] != 0 || dev.cmos8[0x3033] != 0x20)
                return {};
            // Long mode here is only exactly 0xE1; any other value of camera register 0 streams
            // frames as soon as they are asked for.
            return frameIfDue(dev, *state->gen2, dev.camRegs[0] == 0xE1);
        };
    });
    return state;
}

unsigned Asi299Personality::vmax(ZwoCameraEmulator::Device &d) {
    // A 24-bit little-endian value over three byte registers. For example, 0x30A9 = 0x10, 0x30AA =
    // 0x02 and 0x30AB = 0 give 0x0210 = 528.
    return d.cmos8[0x30A9] | d.cmos8[0x30AA] << 8 | d.cmos8[0x30AB] << 16;
}

unsigned Asi299Personality::shs1(ZwoCameraEmulator::Device &d) {
    return d.cmos8[0x302C] | d.cmos8[0x302D] << 8;
}
