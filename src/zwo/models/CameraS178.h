#pragma once
// The ZOD178 colour models (RUZ178EZ and its cooled twin) on the second-generation frame: the sensor's
// own register set, clocks of 27000 and 6750 kHz chosen by sensor binning, sensor binning at bins 2
// and 4 (bin 4 finished by a 2 x 2 software bin), a minimum line length set by the bit mode, transfers
// of 512 KiB, and the first image row rebuilt from the third.

#include "SecondGeneration.h"

template <typename Base> class CCameraZod178 : public CCameraGen2<Base> {
public:
    template <typename... BaseArgs> explicit CCameraZod178(const Gen2Model &model, BaseArgs... baseArgs);

    bool InitCamera() override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetHighSpeedMode(bool on) override;
    bool IsHardwareBin() override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetExp(uint64_t microseconds, bool autoExp) override;

    bool Cam_SetResolution() override;
    bool SetCMOSClk() override;
    bool SetCMOSClk(int kHz) override;
    void SetBitMode(bool sixteen) override;
    void StartSensorStream() override;
    void StopSensorStream() override;

protected:
    int sensorFactor() const; // bin / 2 under sensor binning at bins 2 and 4, else bin
    int sensorRows() const override { return sensorFactor() * this->iImgHeight; }
    int sensorCols() const override { return sensorFactor() * this->iImgWidth; }
    int softwareBin() const override;
    bool binsOnSensor(int bin, bool flag) const override { return flag && (bin == 2 || bin == 4); }
    void calcMaxFps();

public:
    // Bytes of one frame as the camera sends it.
    int GetFrameBytes() const { return this->frameBytes(); }
};

class CCameraS178MC : public CCameraZod178<CCameraBase> {
public:
    CCameraS178MC();
};
class CCameraS178MC_C : public CCameraZod178<CCameraCool> {
public:
    CCameraS178MC_C();
};

// The colour ZOD178's constants (uncooled or cooled); the mono pair starts from them.
Gen2Model zod178Model(bool cooled);

namespace zwo {
extern const SensorTableForm kZod178Table;
} // namespace zwo
