#pragma once
// Byte access to a camera's EEPROM; the command layer implements it with the GetEEPROM command
// (255 when the command fails). Each call is one command to the camera.

#include <cstdint>

class ICameraEeprom {
public:
    virtual ~ICameraEeprom() = default;
    virtual uint8_t ReadEepromByte(uint16_t address) = 0;
};
