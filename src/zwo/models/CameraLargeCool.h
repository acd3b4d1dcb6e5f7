#pragma once
// The large-format cooled colour cameras (ZAR071UZ, VIV128UZ, VUZ094AZ) on the second-generation
// frame. Their sensor differs from the frame's throughout: registers 0x200..0x2FF with a mode register
// 0x200 (1 standby, a readout mode's start value streams) read back at 0x8200, a fixed 20250 kHz clock,
// white balance inside the per-channel analog gains with a digital gain in camera register 12, sensor
// binning at bin 3 only, readout modes written as register tables, long exposures that switch the mode
// register and run a temporary line length, every frame read as a transfer set, and the temperature
// from the camera's thermistor. The three differ in a table of values (LargeCoolModel).

#include "SecondGeneration.h"

#include <cstdint>
#include <vector>

// One readout mode: the sensor table Cam_SetResolution writes (built in, or a maker-data file), camera
// register 6, the minimum line length and the value of sensor register 0x200 that starts streaming.
struct LargeCoolReadout {
    std::vector<zwo::SensorReg> builtIn;
    const zwo::SensorTableForm *file;
    uint8_t camReg6;
    int minLine;
    uint8_t startValue;
};

struct LargeCoolModel {
    Gen2Model frame;
    LargeCoolReadout hwBin, normal, highSpeed; // highSpeed: only where `offersHighSpeed`
    bool offersHighSpeed;
    bool initCooling;        // InitCooling(60) at start-up
    int hwBinRowsFactor;     // timing rows under sensor bin 3: this times the output height
    int rowOffset;           // frame time (rows + this) lines; a short exposure's VMAX is rows + this + 1
    float usb3Budget;        // bytes a second per bandwidth percent, over 10 (USB2: 43272)
    int longExpLine;         // line length through a long exposure
    int longExpPauseMs;      // pause between the trigger and the mode switch
    int hStartHwBin, hStart; // camera registers 2/3: x/3 + hStartHwBin under sensor bin 3, else x + hStart
    int vStartHwBin, vStart; // sensor 0x208/0x209: y + one of these
    int rowsRegExtra;        // sensor 0x20A/0x20B: output rows + this
    int analogLimitHwBin;    // analog gain limit under sensor bin 3 (240 otherwise)
    // Channel-gain registers (low byte; the high byte follows). The red value of the ZAR071UZ is
    // written left-aligned: (red & 0xF) << 4, then red >> 4.
    uint16_t regBlue, regRed, regGreen1, regGreen2;
    bool redLeftAligned;
    signed char binThreeOffsets[4]; // dx, dy of the defect maps' bin-3 entries 0 and 1
};

class CCameraLargeCool : public CCameraGen2<CCameraCool> {
public:
    explicit CCameraLargeCool(const LargeCoolModel &model);

    bool InitCamera() override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetHardwareBin(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    void SetWB(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t microseconds, bool autoExp) override;
    float GetSensorTemp() override;
    bool IsHardwareBin() override;

    bool Cam_SetResolution() override;
    bool SetCMOSClk() override;
    bool SetCMOSClk(int kHz) override;
    void SetBitMode(bool sixteen) override;
    void StartSensorStream() override;
    void StopSensorStream() override;

protected:
    bool binsOnSensor(int bin, bool flag) const override { return flag && bin == 3; }
    bool sensorBinThree() const { return binsOnSensor(this->iBin, this->bHardwareBin); }
    int sensorRows() const override;
    int sensorCols() const override;
    int softwareBin() const override;
    int threadFrameTimeUs() const override;
    int longExposureRead(unsigned char *buffer, int bytes, uint64_t exposure) override;
    bool shortReadIsLost(bool single) const override { return single && this->bLongExpMode; }

    int timingRows() const;
    float lineTimeUs() const;
    const LargeCoolReadout &readout() const;
    uint8_t runValue() const { return this->bLongExpMode ? 0xA1 : static_cast<uint8_t>(this->iRunModeReg0); }
    void writeLineLength(int line);
    void calcMaxFps();
    bool loadReadoutTables();

    const LargeCoolModel &L;
    std::vector<zwo::SensorReg> m_hwBinTable, m_normalTable, m_highSpeedTable;
};

class CCameraS071MC : public CCameraLargeCool {
public:
    CCameraS071MC();
};
class CCameraS128MC : public CCameraLargeCool {
public:
    CCameraS128MC();
};
class CCameraS094MC : public CCameraLargeCool {
public:
    CCameraS094MC();
};

namespace zwo {
// The maker's tables of these cameras, as the kit accepts them.
extern const SensorTableForm kZar071Table;
extern const SensorTableForm kViv128Table, kViv128Bin3Table, kViv128HighSpeedTable, kViv128NormalTable;
extern const SensorTableForm kVuz094Table, kVuz094Bin3Table, kVuz094NormalTable;
} // namespace zwo
