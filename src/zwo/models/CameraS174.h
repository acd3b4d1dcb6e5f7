#pragma once
// The RAV174 family (VOV174OZ, RAD174AR and their cooled twins) on the second-generation frame. Two
// camera firmware generations: below version 18 the sensor's own registers run streaming, frame length
// and line length; from 18 on the camera registers do (mode, latch, VMAX, HMAX, long-exposure trigger).
// Long exposures start at 0.4 s (older) or 4 s (newer) with line lengths of their own, and a camera
// that vanishes during one is reopened at its path.

#include "SecondGeneration.h"

template <typename Base> class CCameraRav174 : public CCameraGen2<Base> {
public:
    template <typename... BaseArgs> explicit CCameraRav174(const Gen2Model &model, BaseArgs... baseArgs);

    bool InitCamera() override;
    bool SetHighSpeedMode(bool on) override;
    bool SetHardwareBin(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    void SetWB(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t microseconds, bool autoExp) override;

    bool Cam_SetResolution() override;
    bool SetCMOSClk() override;
    bool SetCMOSClk(int kHz) override;
    void SetBitMode(bool sixteen) override;
    void StartSensorStream() override;
    void StopSensorStream() override;

    bool newerFirmware() const { return this->firmwareVersion() >= 18; }
    int normalClock() const { return newerFirmware() ? 37125 : 74250; }

protected:
    void work() override;
    void latch(bool hold);
    void writeLineLength();
    void calcMaxFps();

    uint16_t m_savedLine = 1440;
    bool m_firstRun = true;
};

class CCameraS174MC : public CCameraRav174<CCameraBase> {
public:
    CCameraS174MC();
};
class CCameraS174MM : public CCameraRav174<CCameraBase> {
public:
    CCameraS174MM();
};
class CCameraS174MC_C : public CCameraRav174<CCameraCool> {
public:
    CCameraS174MC_C();
};
class CCameraS174MM_C : public CCameraRav174<CCameraCool> {
public:
    CCameraS174MM_C();
};

namespace zwo {
extern const SensorTableForm kRav174Table;
} // namespace zwo
