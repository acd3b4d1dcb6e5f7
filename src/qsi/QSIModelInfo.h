#pragma once
// Decodes a camera's model from its EEPROM's model block (addresses 553 to 568): base model
// number (series and sensor size, "683"), full model number ("683ws") and model name
// ("QSI 683 Series Camera"). Caches nothing: every query reads the bytes it needs anew. A code
// outside its table gives the caller's fallback (from the camera's own details reply).

#include "ICameraEeprom.h"

#include <string>

class QSIModelInfo {
public:
    explicit QSIModelInfo(ICameraEeprom *eeprom) : eeprom_(eeprom) {}

    std::string GetBaseModelNumber(const std::string &fallback);
    std::string GetModelNumber(const std::string &fallback);
    std::string GetModelName(const std::string &fallback);

private:
    ICameraEeprom *eeprom_; // not owned
};
