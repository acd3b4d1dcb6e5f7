#pragma once
// An FLI camera or filter wheel as the USB bus shows it: its IDs and location only. libfli (the
// fake of FakeLibfli.h in the tests) does the talking, so the device answers no transfer.

#include "EmulatedUSB.h"

class EmulatedFLIDevice : public EmulatedUSBDevice {
public:
    static constexpr uint16_t kMaxCam = 0x0002, kProLine = 0x000A, kFilterWheel = 0x0007;

    EmulatedFLIDevice(uint16_t productID, uint32_t locationID)
        : EmulatedUSBDevice(0x0F18, productID, 0, locationID), location(locationID) {}

    const uint32_t location;

protected:
    void received(int, const std::vector<uint8_t> &) override {}
};
