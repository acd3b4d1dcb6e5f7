#pragma once
// What a camera is, as its GetDeviceDetails reply and the model decoders tell. A value; the
// command layer fills it.

#include <cstdint>
#include <string>

struct DeviceDetails {
    bool HasCamera = false;
    bool HasShutter = false;
    bool HasFilter = false;
    bool HasRelays = false;
    bool HasTempReg = false;
    int32_t ArrayColumns = 0; // sensor width, pixels
    int32_t ArrayRows = 0;    // sensor height, pixels
    double XAspect = 0;       // pixel width, hundredths of a micrometre
    double YAspect = 0;
    int32_t MaxHBinning = 1;
    int32_t MaxVBinning = 1;
    bool AsymBin = false;
    bool TwoTimesBinning = false;
    uint16_t NumRowsPerBlock = 0;
    bool ControlEachBlock = false;
    int32_t NumFilters = 0;
    bool HasFilterTrim = false;
    bool HasGetTemperatureEx = false;
    bool HasStartExposureEx = false;
    bool HasSetFilterWheelTrim = false;
    bool HasHSRExposure = false;
    bool HasPVIMode = false;
    bool HasLockCamera = false;
    bool HasBasicHWTrigger = false;
    std::string ModelBaseNumber;
    std::string ModelNumber;
    std::string ModelNumberPrefix;
    std::string ModelNumberRaw;
    std::string ModelName;
    std::string SerialNumber;
};
