#pragma once
// One exposure request: duration, sub-frame (binned), binning, shutter and trigger options.

#include <cstdint>

struct ExposureSettings {
    int32_t Duration = 0;     // hundredths of a second
    uint8_t DurationUSec = 0; // remainder in ten-thousandths of a second (0 to 99)
    int32_t ColumnOffset = 0; // first binned column
    int32_t RowOffset = 0;    // first binned row
    int32_t ColumnsToRead = 0;
    int32_t RowsToRead = 0;
    int32_t BinFactorX = 1;
    int32_t BinFactorY = 1;
    bool OpenShutter = true;
    bool FastReadout = false;
    bool HoldShutterOpen = false;
    bool ExtTriggerOutput = false;
    bool StrobeShutterOutput = false;
    int32_t ExpRepeatCount = 0;
    bool ProbeForImplemented = false;
};
