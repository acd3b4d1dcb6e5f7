/*
 * Emulates the GP camera's register file on the control pipe: each accepted request moves four
 * little-endian bytes into or out of a map keyed by the request value. Writing 0x80000000 to 0x61C
 * counts a one-shot and, unless pixels are withheld, builds a frame from expected() for the
 * binning that 0x604 selects. That frame goes to answer together with the float held at 0x918.
 * Tests read registers and the one-shot count back under the lock.
 */
#include "AtikGPEmulator.h"

#include "SensorPattern.h"

#include <bit>

AtikGPEmulator::AtikGPEmulator(uint16_t productID) : EmulatedUSBDevice(0x1E10, productID, 1) {}

// Each pixel carries the pattern's low byte in its high byte, matching the 8-bit frame; a pattern
// value of 0x1234 gives 0x3400.
std::vector<uint16_t> AtikGPEmulator::expected(int binning) {
    const int width = binning == 2 ? 640 : 1280, height = binning == 2 ? 480 : 960;
    std::vector<uint16_t> out;
    out.reserve(size_t(width) * height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            out.push_back(uint16_t((sensorPattern(c, r) & 0xff) << 8));
    return out;
}

USBResult AtikGPEmulator::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                  std::span<uint8_t> data) {
    if (request != 0x7F || index != 0xF0F0 || data.size() != 4)
        return USBResult{USBStatus::Stall, -9, 0};
    const uint32_t offset = value;
    if (requestType == 0xC0) {
        const uint32_t v = offset == 0x82C ? temperature.load() : _registers[offset];
        for (int i = 0; i < 4; ++i)
            data[size_t(i)] = uint8_t(v >> (8 * i));
        return USBResult{USBStatus::Success, 0, 4};
    }
    if (requestType != 0x40)
        return USBResult{USBStatus::Stall, -9, 0};
    // The bytes 00 00 00 80 assemble to 0x80000000, the one-shot trigger.
    const uint32_t v = uint32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24);
    _registers[offset] = v;
    if (offset == 0x61C && v == 0x80000000) {
        ++_oneShots;
        if (!withholdPixels) {
            const bool binned = _registers[0x604] == 0xA0000000;
            std::vector<uint8_t> frame;
            for (const uint16_t pixel : expected(binned ? 2 : 1))
                frame.push_back(uint8_t(pixel >> 8));
            misfitFrame(frame, binned ? 640 : 1280, extraRows);
            answer(1, std::move(frame), std::bit_cast<float>(_registers[0x918]));
        }
    }
    return USBResult{USBStatus::Success, 0, 4};
}

uint32_t AtikGPEmulator::registerValue(uint32_t offset) const {
    std::lock_guard guard(_lock);
    const auto found = _registers.find(offset);
    return found == _registers.end() ? 0 : found->second;
}

float AtikGPEmulator::floatRegister(uint32_t offset) const {
    return std::bit_cast<float>(registerValue(offset));
}

int AtikGPEmulator::oneShots() const {
    std::lock_guard guard(_lock);
    return _oneShots;
}
