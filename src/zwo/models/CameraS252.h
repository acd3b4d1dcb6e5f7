#pragma once
// The ASI252MM: a 2064 x 1544 mono sensor started from the maker's table "ASI252MM.regs", the register
// hold 0x3008 around every group of sensor writes, 10- or 12-bit conversion by high speed, a fixed
// 37125 kHz clock and frames in 1 MiB transfers. The sensor never bins: every bin is done in software.

#include "FrameTiming.h"

class CCameraS252MM : public CCameraTimed<CCameraBase> {
public:
    CCameraS252MM();

    bool InitCamera() override;
    bool SetBrightness(int offset) override;
    bool SetHardwareBin(bool on) override;
    bool IsHardwareBin() override { return false; }

    bool Cam_SetResolution() override;
    void SetBitMode(bool sixteen) override;

protected:
    int sensorRows() const override { return iBin * iImgHeight; }
    int sensorCols() const override { return iBin * iImgWidth; }
    int softwareBin() const override { return iBin; }
    bool binsOnSensor(int, bool) const override { return false; }

    uint64_t longExposureFrom() const override { return 1000000; }
    void enterLongExp() override;
    void leaveLongExp() override;
    bool writeExposure(uint32_t vmax, uint32_t shs1) override;
};

namespace zwo {
extern const SensorTableForm kAsi252Table;
} // namespace zwo
