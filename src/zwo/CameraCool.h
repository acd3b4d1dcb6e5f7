#pragma once
// CCameraCool: base of the cooled cameras. A thermo-electric cooler driven through a DA value, an
// optional fan and anti-dew heater in camera register 25, a PID loop towards a target temperature,
// and the cooler thread (AutoTempFunc) that runs the loop about every 3.6 s.
//
// Threads: the cooler thread, the callers' control calls and the working thread. Register 25 is
// changed, and the PID state and power fields are read and written, under the camera's register lock.

#include "CameraBase.h"

#include <thread>

class CCameraCool : public CCameraBase {
public:
    explicit CCameraCool(bool heaterFitted);
    ~CCameraCool() override;

    void CloseCamera() override;
    int SetControlValue(int control, long value, bool autoValue) override;
    int GetControlValue(int control, long *value, int *autoValue) override;

    void InitCooling(int da);
    void PID_init(bool coolerOn, float target);
    float SetPowerPerc(float percent);
    int CurrentToDA(float amperes);
    void AutoTemp(float temperature);
    void StartAutoTempThr();
    void StopAutoTempThr();

    int lastDASent() const { return m_lastDASent; }
    int daValue() const { return m_daValue; }

protected:
    void AutoTempFunc();
    // Sets (on) or clears bit `bit` of register 25; nothing is written when the read fails.
    bool ModifyReg25(int bit, bool on);

    float m_daMin = 40, m_daMax = 255, m_currentMax = 1.83f, m_currentMin = 0;
    int m_daValue = 255;
    int m_lastDASent = -1;
    uint64_t m_prevTime = 0;
    float m_prevTemp = -100;
    float m_error = 0, m_prevError = -200;
    float m_P = 0.2f, m_I = 0, m_D = 0.6f;
    float m_output = 0, m_integral = 0;

private:
    std::thread m_coolerThread;
};
