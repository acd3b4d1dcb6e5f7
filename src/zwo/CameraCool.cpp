/*
 * Drives the cooler of cooled models. A background thread reads the sensor temperature twice per
 * 3.58 s cycle and runs one control step per cycle, with proportional and derivative terms (the
 * integral gain is zero), to move the power percentage toward the target. SetPowerPerc turns a
 * percentage into a current, and CurrentToDA maps that current through the kCooler table to a DA
 * code. The code goes to the camera by vendor request 0xB2 only when it changes. Register 25
 * carries the fan (bit 7, set means off) and the heater (bit 6).
 */
#include "CameraCool.h"

#include "ZwoTime.h"

#include <algorithm>
#include <cmath>

using namespace zwo;

namespace {
// One calibration row holds the DA code and its current. The code falls as the current rises, and
// code 255 goes with zero current.
struct CoolerEntry {
    int da;
    float current;
};
constexpr CoolerEntry kCooler[12] = {{255, 0.00f}, {220, 0.10f}, {200, 0.19f}, {180, 0.31f},
                                     {160, 0.45f}, {140, 0.62f}, {120, 0.81f}, {100, 1.03f},
                                     {80, 1.29f},  {60, 1.55f},  {50, 1.69f},  {40, 1.83f}};
} // namespace

// The start values equal row 0, so a loop from row 1 still covers all twelve rows. It yields
// m_daMin 40, m_daMax 255, m_currentMin 0 and m_currentMax 1.83.
CCameraCool::CCameraCool(bool heaterFitted) {
    bCooler = true;
    bCanAntiDewHeater = heaterFitted;
    bFanControl = true;
    bCoolerOn = false;
    m_daMax = 255;
    m_currentMin = 0;
    m_daMin = 255;
    m_currentMax = 0;
    for (int i = 1; i < 12; ++i) {
        m_daMin = std::min<float>(m_daMin, kCooler[i].da);
        m_daMax = std::max<float>(m_daMax, kCooler[i].da);
        m_currentMax = std::max(m_currentMax, kCooler[i].current);
        m_currentMin = std::min(m_currentMin, kCooler[i].current);
    }
}

CCameraCool::~CCameraCool() {
    DbgPrint("~CCameraCool", "~CCameraCool\n");
    StopAutoTempThr();
}

// Caps the strongest drive at the row whose code is nearest `da`, searching rows 1 to 11 and
// keeping the earlier row on a tie. For example, da 70 is 10 from both 80 and 60, so m_daMin
// becomes 80 and m_currentMax becomes 1.29.
void CCameraCool::InitCooling(int da) {
    int best = 1;
    for (int i = 1; i < 12; ++i)
        if (std::abs(kCooler[i].da - da) < std::abs(kCooler[best].da - da))
            best = i;
    std::lock_guard lock(regLock());
    m_daMin = static_cast<float>(kCooler[best].da);
    m_currentMax = kCooler[best].current;
}

void CCameraCool::PID_init(bool coolerOn, float target) {
    std::lock_guard lock(regLock());
    bCoolerOn = coolerOn;
    iTargetTemp = static_cast<int>(std::clamp(target, -40.0f, 30.0f));
    m_error = 0;
    // -200 marks that there is no previous error, so the first AutoTemp step after this has no
    // derivative term.
    m_prevError = -200;
    m_output = 0;
    m_integral = 0;
    m_P = 0.2f;
    m_I = 0;
    m_D = 0.6f;
    DbgPrint("PID_init", "p%.2f d%.2f\n", m_P, m_D);
}

// Interpolates inside the first row pair whose current range holds x, then truncates. For example,
// x 0.5 lies between 0.45 and 0.62, which gives 160 - 0.05*20/0.17 = 154.12, so 154. A current
// outside the table takes the nearest row's code, and the result is then held to m_daMin..m_daMax.
int CCameraCool::CurrentToDA(float x) {
    float da = -1;
    for (int i = 1; i < 12; ++i) {
        float c0 = kCooler[i - 1].current, c1 = kCooler[i].current;
        if (std::fabs((c1 - c0) / 2) >= std::fabs(x - (c1 + c0) / 2)) {
            da = std::trunc((x - c0) * (kCooler[i].da - kCooler[i - 1].da) / (c1 - c0) + kCooler[i - 1].da);
            break;
        }
    }
    if (da < 0) {
        int nearest = 0;
        for (int i = 1; i < 12; ++i)
            if (std::fabs(kCooler[i].current - x) < std::fabs(kCooler[nearest].current - x))
                nearest = i;
        da = static_cast<float>(kCooler[nearest].da);
    }
    da = std::trunc(std::max(m_daMin, da));
    da = std::trunc(std::min(m_daMax, da));
    return static_cast<int>(da);
}

// A failed read returns false before anything is written.
bool CCameraCool::ModifyReg25(int bit, bool on) {
    std::lock_guard lock(regLock());
    uint8_t value = 0;
    if (!ReadCamReg(25, value))
        return false;
    value = static_cast<uint8_t>(on ? value | (1 << bit) : value & ~(1 << bit));
    return WriteCamReg(25, value);
}

float CCameraCool::SetPowerPerc(float percent) {
    std::lock_guard lock(regLock());
    // The fan stops exactly when the unclamped request is zero or below.
    if (bFanControl && firmwareVersion() >= 0x30)
        ModifyReg25(7, percent <= 0);
    // Worked example: 50% of 1.83 gives 0.915, which CurrentToDA maps to 110.
    float power = std::min(100.0f, std::max(percent, m_currentMin * 100 / m_currentMax));
    int da = CurrentToDA(m_currentMax * power / 100);
    DbgPrint("SetPowerPerc", "fIPerc%.2f iDA%d \n", power, da);
    // Only a changed code is sent, but fCoolPowerPerc takes every request.
    if (da != m_lastDASent) {
        m_daValue = m_lastDASent = da;
        DbgPrint("SetDA", "Set DA %d \n", da);
        VendorRequest(0xB2, static_cast<uint16_t>(da), 0, false, nullptr, 0);
    }
    fCoolPowerPerc = power;
    return power;
}

void CCameraCool::AutoTemp(float T) {
    std::lock_guard lock(regLock());
    float rate = 0;
    uint64_t now = 0;
    // A zero time or temperature counts as no earlier reading. A change of 2 C/s or more is
    // dropped and does not become the new reference.
    if (m_prevTime != 0 && m_prevTemp != 0) {
        now = tickMs();
        int64_t delta = static_cast<int64_t>(now - m_prevTime);
        rate = delta ? (T - m_prevTemp) * 1000 / static_cast<float>(delta) : 0;
        DbgPrint("AutoTemp", "fPreTemp%.2f, now_temp%.2f, deltaMs %d, %.2fC/S\n", m_prevTemp, T,
                 static_cast<int>(delta), rate);
        if (std::fabs(rate) >= 2)
            return;
    } else {
        rate = 0;
        now = tickMs();
    }
    m_prevTime = now;
    m_prevTemp = T;
    // Readings are still tracked while the cooler is off, so the rate is ready when it is switched
    // on.
    if (!bCoolerOn)
        return;
    // e is negative while the sensor is warmer than the target, and power moves by -output. For
    // example, target -10 and T -5 give e -5, p -1, and +1% on the first step.
    float e = static_cast<float>(iTargetTemp) - T;
    m_error = e;
    // The sensor is already cooling faster than 0.2 C/s toward a lower target, so the step is
    // skipped before the integral or previous error change.
    if (rate < -0.2f && e < 0)
        return;
    m_integral += e;
    float p = m_P * e, i = m_integral * m_I, d = m_prevError == -200 ? 0 : (e - m_prevError) * m_D;
    m_output = p + i + d;
    DbgPrint("AutoTemp", "T%.2f p%.2f i%.2f d%.2f cur%.2f\n", T, p, i, d, m_output);
    m_prevError = e;
    if (m_output == 0 || std::fabs(e) <= 0.4f) {
        SetPowerPerc(fCoolPowerPerc - m_output);
        return;
    }
    // The step repeats until the DA code actually changes, since truncation can keep a small
    // change on the same code. It also stops once power passes 0 or 100 in the direction it moves.
    float power = fCoolPowerPerc;
    const int startDA = m_daValue;
    for (;;) {
        if ((power >= 100 && m_output <= 0) || (power <= 0 && m_output >= 0))
            break;
        power -= m_output;
        SetPowerPerc(power);
        if (m_daValue != startDA)
            break;
    }
}

// AutoTemp uses the temperature read at the end of the previous cycle. The 10 ms pauses poll
// bCoolerThreadRunning, so a stop is seen quickly.
void CCameraCool::AutoTempFunc() {
    DbgPrint("AutoTempFunc", "Thread AutoTemp start!\n");
    sleepMs(200);
    auto pause = [this](int steps) {
        for (int i = 0; i < steps; ++i) {
            if (!bCoolerThreadRunning)
                return false;
            sleepMs(10);
        }
        return bCoolerThreadRunning.load();
    };
    while (bCoolerThreadRunning) {
        AutoTemp(fSensorTemp);
        if (!pause(20))
            break;
        fSensorTemp = GetSensorTemp();
        if (!pause(159) || !pause(20))
            break;
        fSensorTemp = GetSensorTemp();
        if (!pause(159))
            break;
    }
    DbgPrint("AutoTempFunc", "Thread AutoTemp Exit!\n");
}

void CCameraCool::StartAutoTempThr() {
    if (bCoolerThreadRunning)
        return;
    // The flag is raised before the thread starts so that its loop does not exit at once. A failed
    // thread creation lowers it again.
    bCoolerThreadRunning = true;
    try {
        m_coolerThread = std::thread(&CCameraCool::AutoTempFunc, this);
    } catch (...) {
        bCoolerThreadRunning = false;
    }
}

void CCameraCool::StopAutoTempThr() {
    // Without a thread this returns and leaves power alone. After the join, power 0 also stops the
    // fan where the firmware allows it.
    if (!m_coolerThread.joinable())
        return;
    bCoolerThreadRunning = false;
    DbgPrint("StopAutoTempThr", "AutoTempThr bf wait\n");
    m_coolerThread.join();
    DbgPrint("StopAutoTempThr", "AutoTempThr af wait\n");
    SetPowerPerc(0);
}

void CCameraCool::CloseCamera() {
    // The cooler thread stops first so that it makes no register calls after the base closes.
    StopAutoTempThr();
    CCameraBase::CloseCamera();
}

int CCameraCool::SetControlValue(int control, long value, bool autoValue) {
    switch (control) {
    case ASI_TARGET_TEMP: {
        std::lock_guard lock(regLock());
        PID_init(bCoolerOn, static_cast<float>(std::clamp(value, -40L, 30L)));
        return ASI_OK;
    }
    case ASI_COOLER_ON: {
        std::lock_guard lock(regLock());
        // The target is kept. Switching off sets power to 0 at once, and AutoTemp leaves it there
        // because it returns early while the cooler is off.
        PID_init(value > 0, static_cast<float>(iTargetTemp));
        if (value <= 0)
            SetPowerPerc(0);
        return ASI_OK;
    }
    case ASI_FAN_ON:
        // Without fan control, or on firmware below 0x30, nothing is written but ASI_OK is still
        // returned.
        if (bFanControl && firmwareVersion() >= 0x30)
            ModifyReg25(7, value <= 0);
        return ASI_OK;
    case ASI_ANTI_DEW_HEATER:
        ModifyReg25(6, value > 0);
        return ASI_OK;
    default:
        return CCameraBase::SetControlValue(control, value, autoValue);
    }
}

int CCameraCool::GetControlValue(int control, long *value, int *autoValue) {
    uint8_t reg = 0;
    switch (control) {
    case ASI_COOL_POWER_PERC:
        *value = static_cast<long>(fCoolPowerPerc.load());
        return ASI_OK;
    case ASI_TARGET_TEMP:
        *value = iTargetTemp;
        return ASI_OK;
    case ASI_COOLER_ON:
        *value = bCoolerOn;
        return ASI_OK;
    case ASI_FAN_ON:
        // If the read fails, reg stays 0, which reports the fan on and the heater off.
        ReadCamReg(25, reg);
        *value = (reg & 0x80) ? 0 : 1;
        if (autoValue)
            *autoValue = 0;
        return ASI_OK;
    case ASI_ANTI_DEW_HEATER:
        ReadCamReg(25, reg);
        *value = (reg & 0x40) ? 1 : 0;
        if (autoValue)
            *autoValue = 0;
        return ASI_OK;
    default:
        return CCameraBase::GetControlValue(control, value, autoValue);
    }
}
