#pragma once
// The VUD136UZ: the second-generation working thread and image path over a sensor that keeps its own
// frame length (VMAX) and line length (HMAX), counts the line in cycles of 148.5 MHz whatever the pixel
// clock, drops to its slowest clock for exposures of 500 ms and more, and has no long-exposure mode.

#include "SecondGeneration.h"

class CCameraS136MC : public CCameraGen2<CCameraBase> {
public:
    CCameraS136MC();

    bool InitCamera() override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    void SetWB(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t microseconds, bool autoExp) override;

    bool Cam_SetResolution() override;
    bool SetCMOSClk() override;
    bool SetCMOSClk(int kHz) override;
    void SetBitMode(bool sixteen) override;
    void StartSensorStream() override;
    void StopSensorStream() override;

protected:
    int threadFrameTimeUs() const override;
    bool hardwareBin2() const { return this->bHardwareBin && this->iBin == 2; }
    int divider() const { return 148500 / std::max(1, this->iCMOSClk.load()); }
    // VMAX and SHS1 for the stored exposure at the present line length.
    bool writeExposure();
};
