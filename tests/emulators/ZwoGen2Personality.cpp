/*
 * Gives a device second-generation behaviour: attach, under the emulator's lock, installs a
 * request handler for camera register writes and a few model-specific sensor requests, and a frame
 * source that serves frames only in a streaming or long-exposure mode. Both closures share the
 * returned Gen2Personality, through which latched registers, the trigger and ready long frames
 * pass from requests to frames.
 */
#include "ZwoGen2Personality.h"

#include "ZwoTime.h"

namespace {
// A frame of the second-generation kind, its row length noted for the endpoint's faults.
std::vector<uint8_t> rowsOf(ZwoCameraEmulator::Device &d, int cols, int rows, int bytesPerPixel) {
    // Noted for the emulator's extraRows fault.
    d.frameRowBytes = static_cast<size_t>(cols) * static_cast<size_t>(bytesPerPixel);
    return ZwoCameraEmulator::frame(cols, rows, bytesPerPixel, d.frameCount);
}
} // namespace

std::shared_ptr<Gen2Personality>
Gen2Personality::attach(ZwoCameraEmulator &emulator, ZwoCameraEmulator::Device &device, Gen2Options options) {
    auto state = std::make_shared<Gen2Personality>();
    emulator.with(device, [state, options](ZwoCameraEmulator::Device &d) {
        d.requestHandler = [state, options](ZwoCameraEmulator::Device &dev, uint8_t requestType,
                                            uint8_t request, uint16_t reg, uint16_t value,
                                            unsigned char *data, uint16_t length) {
            // The write is kept here, not passed on, and the synchronous frame delay becomes vmax
            // x hmax / clock; vmax 1125, hmax 660 at 74250 gives 10 ms.
            if (options.olderRav174 && request == 0xB6 && !(requestType & 0x80)) {
                dev.cmos8[reg] = static_cast<uint8_t>(value);
                const double vmax = dev.cmos8[0x0217] | dev.cmos8[0x0218] << 8;
                const double hmax = dev.cmos8[0x021A] | dev.cmos8[0x021B] << 8;
                const double clock = dev.cmos8[0x0292] == 5 ? 13920 : 74250;
                dev.frameDelayMs = vmax * hmax / clock;
                return 0;
            }
            // One-byte reply of sensor register 0x0200, or none when length is 0.
            if (options.largeCool && request == 0xB7 && (requestType & 0x80) && reg == 0x8200) {
                if (data && length >= 1)
                    data[0] = dev.cmos8[0x0200];
                return length >= 1 ? 1 : 0;
            }
            // No return: this write still goes on to the common register file.
            if (options.largeCool && request == 0xB6 && reg == 0x0200 && (value & 2) && state->triggered)
                state->sensorExposed = true;
            if (request != 0xBD || (requestType & 0x80))
                return ZwoCameraEmulator::kNotHandled;
            if (options.olderRav174 || options.vud136) {
                dev.camRegs[reg] = value;
                return 0;
            }
            // While register 1 holds 1, writes to registers 2..20 other than 11 are set aside, the
            // last per register winning; writing 0 to register 1 applies them first.
            if (reg == 1) {
                if (value == 0) {
                    for (auto [r, v] : state->latched)
                        dev.camRegs[r] = v;
                    state->latched.clear();
                }
                dev.camRegs[1] = value;
            } else if (reg == 11) {
                // Register 11 triggers long exposures: 1 starts timing, 0 logs the duration and
                // readies one long frame (large-cool only if 0x0200 was set exposing); repeats
                // change nothing.
                if (value == 1 && !state->triggered) {
                    state->triggered = true;
                    state->triggerStartMs = zwo::tickMs();
                } else if (value == 0 && state->triggered) {
                    state->triggered = false;
                    state->longExposuresMs.push_back(zwo::tickMs() - state->triggerStartMs);
                    if (!options.largeCool || state->sensorExposed)
                        ++state->longFramesReady;
                    state->sensorExposed = false;
                }
                dev.camRegs[11] = value;
            } else if (reg != 0 && reg <= 20 && dev.camRegs[1] == 1) {
                state->latched[reg] = value;
            } else {
                dev.camRegs[reg] = value;
            }
            return 0;
        };
        d.frameSource = [state, options](ZwoCameraEmulator::Device &dev) -> std::vector<uint8_t> {
            // Little-endian pairs of registers 4/5 and 8/9; unset ones read 0.
            const int cols = dev.camRegs[4] | dev.camRegs[5] << 8;
            const int rows = dev.camRegs[8] | dev.camRegs[9] << 8;
            // An empty vector is no frame; these models need both sensor registers at 0.
            if (options.olderRav174) {
                if (dev.cmos8[0x0200] != 0 || dev.cmos8[0x0212] != 0)
                    return {};
                return rowsOf(dev, cols, rows, dev.camRegs[10] == 1 ? 2 : 1);
            }
            if (options.vud136) {
                if (dev.cmos8[0x3000] != 0 || dev.cmos8[0x3002] != 0)
                    return {};
                return rowsOf(dev, cols, rows, dev.camRegs[10] == 1 ? 2 : 1);
            }
            if (options.largeCool) {
                const uint16_t mode = dev.camRegs[0];
                const uint8_t sensor = dev.cmos8[0x0200];
                // Modes 0x21, 0x61 or 0xA1, with 0x0200 nonzero and its low two bits clear; each
                // 0xA1 frame takes one ready long frame.
                if ((mode != 0x21 && mode != 0x61 && mode != 0xA1) || sensor == 0 || (sensor & 3) != 0)
                    return {};
                if (mode == 0xA1) {
                    if (state->longFramesReady == 0)
                        return {};
                    --state->longFramesReady;
                }
                return rowsOf(dev, cols, rows, (dev.camRegs[10] & 0x10) ? 2 : 1);
            }
            const uint16_t mode = dev.camRegs[0];
            if ((mode != 0x21 && mode != 0xE1) || dev.cmos8[options.standbyReg] != 0)
                return {};
            if (mode == 0xE1) {
                if (state->longFramesReady == 0)
                    return {};
                --state->longFramesReady;
            }
            std::vector<uint8_t> f = rowsOf(dev, cols, rows, dev.camRegs[10] == 0x11 ? 2 : 1);
            // Flips bit 6 in the trailing copy of the frame count, so it no longer matches the
            // leading one.
            if (state->badCounts > 0 && f.size() >= 8) {
                --state->badCounts;
                f[f.size() - 4] ^= 0x40;
            }
            return f;
        };
    });
    return state;
}
