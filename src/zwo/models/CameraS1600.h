#pragma once
// The RIR1600 family (mono and colour, with and without cooling): a 4656 x 3520 sensor with 16-bit
// registers, started from the maker's table "RIR1600.regs" and woken and put to standby around every
// stream; one of four binning tables per readout mode (12-bit, 10-bit high speed, sensor bin 2 also used
// for bin 4, sensor bin 3); frames in 2 MiB transfers; long exposures held by the sensor and finished
// by the host.

#include "FrameTiming.h"

template <typename Base> class CCameraRir1600 : public CCameraTimed<Base> {
public:
    template <typename... BaseArgs> explicit CCameraRir1600(const Gen2Model &model, BaseArgs... baseArgs);

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int code) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetHardwareBin(bool on) override;
    void SetWB(int red, int blue, bool autoWB) override;
    void SetPatternAdjust(int value) override;

    bool Cam_SetResolution() override;
    void SetBitMode(bool sixteen) override;
    void StartSensorStream() override;
    void StopSensorStream() override;
    // Loads the binning table of the readout mode for `bin`; the result of its last register write.
    bool InitSensorBinning(int bin);
    void SensorWake();
    void SensorStandby();
    void SensorLongExpHold();
    void FinishLongExposure();

protected:
    bool sensorBins() const { return binsOnSensor(this->iBin, this->bHardwareBin); }
    int sensorFactor() const; // the part of the bin the sensor sends
    int sensorRows() const override { return sensorFactor() * this->iImgHeight; }
    int sensorCols() const override { return sensorFactor() * this->iImgWidth; }
    int softwareBin() const override;
    bool binsOnSensor(int bin, bool flag) const override { return flag && bin >= 2 && bin <= 4; }
    uint16_t runValue() const;
    uint16_t stopValue() const { return this->bLongExpMode ? 0xF1 : 0x31; }

    bool uploadTable() override;
    bool applyGeometry(int width, int height, int bin, int code, bool hardwareBin);
    void writeTable(const uint16_t (*rows)[2]);

    uint64_t longExposureFrom() const override { return this->m_usb3Host ? 1000000 : 5000000; }
    void enterLongExp() override;
    void leaveLongExp() override;
    bool writeExposure(uint32_t vmax, uint32_t shs1) override;
    bool budgetsUsb2() const override { return this->m_usb2Host; }

    bool stopsStreamFirst() const override { return false; }
    bool passEnds(bool single, int fails, uint64_t exposure) const override;
    bool shortReadIsLost(bool single) const override { return single && this->bLongExpMode; }
    int longExposureRead(unsigned char *buffer, int bytes, uint64_t exposure) override;
};

class CCameraS1600MC : public CCameraRir1600<CCameraBase> {
public:
    CCameraS1600MC();
};
class CCameraS1600MC_C : public CCameraRir1600<CCameraCool> {
public:
    CCameraS1600MC_C();
};
class CCameraS1600MM : public CCameraRir1600<CCameraBase> {
public:
    CCameraS1600MM();
};
class CCameraS1600MM_C : public CCameraRir1600<CCameraCool> {
public:
    CCameraS1600MM_C();
};

namespace zwo {
extern const SensorTableForm kRir1600Table;
// The binning tables: 75 (register, value) rows each.
extern const uint16_t kRir1600Bin2[75][2];
extern const uint16_t kRir1600Bin3[75][2];
extern const uint16_t kRir1600Bin1Bits12[75][2];
extern const uint16_t kRir1600Bin1Bits10[75][2];
} // namespace zwo
