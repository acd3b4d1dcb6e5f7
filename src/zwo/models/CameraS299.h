#pragma once
// The ASI299MC: a 3704 x 2778 colour sensor with its start-up table built in, whose frame length and
// exposure start live in the sensor and count pairs of lines, a horizontal window in steps of 12
// columns, a fixed 72000 kHz clock and frames in 1 MiB transfers. The sensor never bins: every bin is
// done in software, and the hardware-binning switch is only stored.

#include "FrameTiming.h"

class CCameraS299MC : public CCameraTimed<CCameraBase> {
public:
    CCameraS299MC();

    bool InitCamera() override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetHardwareBin(bool on) override;
    bool IsHardwareBin() override { return false; }

    bool Cam_SetResolution() override;
    void SetBitMode(bool sixteen) override;
    void StartSensorStream() override;
    void StopSensorStream() override;

protected:
    int sensorRows() const override { return iBin * iImgHeight; }
    int sensorCols() const override { return iBin * iImgWidth; }
    int softwareBin() const override { return iBin; }
    bool binsOnSensor(int, bool) const override { return false; }
    // The end of the horizontal window for the region in force.
    int windowEnd() const;
    void writeWindowHeight();

    bool uploadTable() override;
    uint64_t longExposureFrom() const override { return 2000000; }
    void enterLongExp() override;
    void leaveLongExp() override;
    bool writeExposure(uint32_t vmax, uint32_t shs1) override;
    void writeLineLength(uint16_t pkg) override;

    std::atomic<uint16_t> usSavedPkg{2361};
};

namespace zwo {
// The 71-entry ASI299MC sensor table, built into the kit.
extern const SensorReg kAsi299Table[71];
} // namespace zwo
