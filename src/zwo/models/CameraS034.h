#pragma once
// The ZAR034IR (728 x 512 colour): the first-generation frame with a sensor that takes commands through
// register 0x40 (busy while bit 15 is set, parameters in 0xFC00), a 40-entry set-up table of 16-bit and
// 8-bit writes and commands, floating-point gains turned into register codes, and a control thread per
// run that alone writes gain and exposure while capture runs.

#include "CameraFirstGen.h"

#include <thread>

class CCameraS034MC : public CCameraFirstGen {
public:
    CCameraS034MC();
    ~CCameraS034MC() override;

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int code) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    void SetWB(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t microseconds, bool autoExp) override;
    float GetSensorTemp() override;

    // The writers the slots (capture stopped) and the control thread use.
    bool SetGain();
    bool SetExp();
    bool SetRGBBalance(int red, int blue);
    bool Cam_SetResolution();
    // 0 when the sensor reached its streaming state; 6 on a command that stays busy, 12 on another state.
    int ChangeSensorState();
    static uint16_t GainToReg(float gain);
    // The total gain of a gain value 0..100.
    static float TotalGain(int gain);

    static constexpr const char *kTableFile = "ZAR034IR.regs";
    static constexpr int kTableEntries = 40;
    // Entry kinds by position.
    static bool isCommandEntry(int i) { return i == 2 || i == 26; }
    static bool isByteEntry(int i);

private:
    static void WorkingFunc(CCameraBase *camera);
    void work();
    void controlLoop();
    // Writes a command to 0x40 and reads it back until bit 15 clears: its status, 6 after 100 busy reads.
    int command(uint16_t value);

    int m_lastGain = -1;
    uint64_t m_lastExp = 0;
    int m_savedPkg = -1;
    std::thread m_control;
};
