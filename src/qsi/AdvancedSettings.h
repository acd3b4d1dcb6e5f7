#pragma once
// The nine advanced settings of a QSI camera (with the filter wheel definition that travels with
// them), which of them the camera offers, and the CCD figures the camera reports for the gain in
// force. Values; copied freely.
//
// Before the first SendAdvSettings every flag is false, every index 0 and the wheel empty, so an
// exposure start before it (the StartExposureEx probe at open) finds no automatic gain to send.

#include "FilterWheel.h"

#include <cstdint>

struct AdvancedSettings {
    bool LEDIndicatorOn = false;
    bool SoundOn = false;
    bool ShowDLProgress = false;
    bool OptimizeReadoutSpeed = false;
    int32_t FanModeIndex = 0;
    int32_t CameraGainIndex = 0; // 0 high gain, 1 low gain, 2 automatic (never sent as such)
    int32_t ShutterPriorityIndex = 0;
    int32_t AntiBloomingIndex = 0;
    int32_t PreExposureFlushIndex = 0;
    ::FilterWheel FilterWheel; // trims SetFilterTrim sends once these settings went out
};

struct AdvancedEnabled {
    bool LEDIndicatorEnabled = false;
    bool SoundEnabled = false;
    bool FanModeEnabled = false;
    bool CameraGainEnabled = false;
    bool ShutterPriorityEnabled = false;
    bool AntiBloomingEnabled = false;
    bool PreExposureFlushEnabled = false;
    bool ShowDLProgressEnabled = false;
    bool OptimizeReadoutSpeedEnabled = false;
};

struct CCDSpecs {
    double MinExposure = 0.03;    // seconds
    double MaxExposure = 14400.0; // seconds
    int32_t MaxADU = 65535;
    double EADUHigh = 1.0;             // electrons per ADU at high gain
    double EADULow = 1.0;              // electrons per ADU at low gain
    double FullWellCapacity = 25500.0; // electrons
};
