/*
 * Builds model strings from single EEPROM bytes, which are read through eeprom_ on every call.
 * GetBaseModelNumber joins a series prefix to a sensor-size text. GetModelNumber adds letter and
 * suffix codes to that base, and GetModelName wraps the base in a name. Each byte accepts only a
 * small set of values, and any other value makes the query return the caller's fallback instead of
 * a partial string.
 */
#include "QSIModelInfo.h"

namespace {
// EEPROM addresses of the single bytes the queries read; SizeCode is read both for the size text
// and for the i/x letter.
enum Address : uint16_t {
    Suffix = 554,
    Mark = 557,
    LetterC = 558,
    SizeCode = 559,
    LetterW = 562,
    LetterS = 563,
    Series = 568,
};

// The sensor size of a size code: two-digit form, or decimal form for the "RS" series.
const char *sizeText(uint8_t code, bool decimal) {
    static const char *const twoDigits[] = {"04", "16", "32", "83", "20", "40", "28", "60", "90"};
    static const char *const decimals[] = {"0.4", "1.6", "3.2", "8.3", "2.0", "4.0", "2.8", "6.0", "9.0"};
    // Codes 2 through 10 index the nine entries: code 8 gives twoDigits[6], "28", or "2.8" in
    // decimal form.
    if (code < 2 || code > 10)
        return nullptr;
    return decimal ? decimals[code - 2] : twoDigits[code - 2];
}

// 0, 1 and 2 are accepted as adding nothing; callers check for their adding value before asking
// this.
bool isPlain(uint8_t value) {
    return value <= 2;
}
} // namespace

std::string QSIModelInfo::GetBaseModelNumber(const std::string &fallback) {
    std::string text;
    bool decimal = false;
    // Only series codes 2, 4 and 5 are known: series 4 with size code 5 gives "6" + "83" = "683",
    // and series 5 with size code 8 gives "RS2.8".
    switch (eeprom_->ReadEepromByte(Series)) {
    case 2:
        text = "5";
        break;
    case 4:
        text = "6";
        break;
    case 5:
        text = "RS";
        decimal = true;
        break;
    default:
        return fallback;
    }
    const char *size = sizeText(eeprom_->ReadEepromByte(SizeCode), decimal);
    if (size == nullptr)
        return fallback;
    return text + size;
}

std::string QSIModelInfo::GetModelNumber(const std::string &fallback) {
    std::string text = GetBaseModelNumber(fallback);
    bool wheel = false, shutter = false, mark = false;
    uint8_t value = eeprom_->ReadEepromByte(LetterC);
    if (value == 3 || value == 4)
        text += "c";
    else if (!isPlain(value))
        return fallback;
    value = eeprom_->ReadEepromByte(LetterW);
    if (value == 3) {
        text += "w";
        wheel = true;
    } else if (!isPlain(value)) {
        return fallback;
    }
    value = eeprom_->ReadEepromByte(LetterS);
    if (value == 3) {
        text += "s";
        shutter = true;
    } else if (!isPlain(value)) {
        return fallback;
    }
    // The i/x letter is added only when neither w nor s was: size code 6 or 7 gives "i", any other
    // code "x".
    if (!wheel && !shutter) {
        value = eeprom_->ReadEepromByte(SizeCode);
        text += (value == 7 || value == 6) ? "i" : "x";
    }
    value = eeprom_->ReadEepromByte(Mark);
    if (value == 3)
        mark = true;
    else if (!isPlain(value))
        return fallback;
    // Suffix codes 0 to 2 add nothing and 3 to 5 add a suffix, with M when the mark byte was 3:
    // mark 3 and suffix 4 give "-M2".
    switch (eeprom_->ReadEepromByte(Suffix)) {
    case 0:
    case 1:
    case 2:
        break;
    case 3:
        text += mark ? "-M1" : "-1";
        break;
    case 4:
        text += mark ? "-M2" : "-2";
        break;
    case 5:
        text += mark ? "-ME" : "-E";
        break;
    default:
        return fallback;
    }
    return text;
}

std::string QSIModelInfo::GetModelName(const std::string &fallback) {
    // An empty fallback makes an unknown series or size show up as an empty string, so the
    // caller's fallback is returned whole instead of being wrapped.
    std::string base = GetBaseModelNumber("");
    return base.empty() ? fallback : "QSI " + base + " Series Camera";
}
