#pragma once
// The Atik GP camera at the USB boundary: IIDC registers at 0xF0F00000 written and read by vendor
// request 0x7F on the control pipe (4 bytes, little-endian), and a one-shot trigger that sends an
// 8-bit frame of the current video mode on bulk pipe 1 after the shutter time it was given
// (device time). Pixel (column, row) of the mode's frame holds the low byte of sensorPattern.

#include "EmulatedUSB.h"

#include <atomic>
#include <map>
#include <vector>

class AtikGPEmulator : public EmulatedUSBDevice {
public:
    explicit AtikGPEmulator(uint16_t productID = 0x2005);

    // The 16-bit pixels the host should deliver for the mode of a binning (2: 640 x 480).
    static std::vector<uint16_t> expected(int binning);

    // The last value written to a register (offset from 0xF0F00000), 0 when never written.
    uint32_t registerValue(uint32_t offset) const;
    float floatRegister(uint32_t offset) const;
    int oneShots() const;

    std::atomic<uint32_t> temperature{2956}; // tenths of a kelvin in bits 0-11
    std::atomic<bool> withholdPixels{false};
    // Every frame sends this many rows more than the mode holds (fewer when negative).
    std::atomic<int> extraRows{0};

protected:
    USBResult control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                      std::span<uint8_t> data) override;
    void received(int, const std::vector<uint8_t> &) override {}

private:
    std::map<uint32_t, uint32_t> _registers;
    int _oneShots = 0;
};
