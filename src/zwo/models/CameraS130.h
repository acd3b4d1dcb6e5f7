#pragma once
// The RUZ130OV (1280 x 1024 mono): the first-generation frame with a sensor of 8-bit register numbers,
// a gain look-up table, two clocks (48 and 24 MHz, 16-bit output always at 24), 16-bit pixels as words
// high byte first, and an automatic black-level calibration whose result becomes manual offsets.
// A control thread per continuous run does the automatic exposure and gain.

#include "CameraFirstGen.h"

#include <thread>

class CCameraS130MM : public CCameraFirstGen {
public:
    CCameraS130MM();
    ~CCameraS130MM() override;

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int code) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int value) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    void SetWB(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t microseconds, bool autoExp) override;
    float GetSensorTemp() override;

    bool SetSensorWindow();
    bool SetBitMode(bool sixteen);
    bool SetBLOffset(bool automatic, int8_t ee, int8_t oo, int8_t eo, int8_t oe);
    bool GetBLOffset(bool &automatic, int8_t &ee, int8_t &oo, int8_t &eo, int8_t &oe);
    static uint16_t gainCode(int index);

private:
    static void WorkingFunc(CCameraBase *camera);
    void work();
    void controlLoop();
    int lineWidth() const { return iImgWidth * iBin + 244; }
    void setClockCommand(int clock);

    bool m_blPending = false;
    int m_blTimeMs = 0;
    std::thread m_control;
};
