/*
 * Defines the timing half of CCameraTimed for the two bases instantiated at the end. SetFPSPerc
 * turns a bandwidth percentage into the line length usPkg, writes it through writeLineLength, then
 * calls SetExp. SetExp reads usPkg through lineTimeUs to get the frame time and the vmax and shs1
 * counts it hands to the model's writeExposure, and CalcMaxFPS reports the rate from iFrameTimeUs.
 * Models supply the long-exposure entry and exit hooks and the register writes.
 */
#include "FrameTiming.h"

#include <algorithm>

template <typename Base> float CCameraTimed<Base>::lineTimeUs() const {
    // usPkg is in clock cycles and iCMOSClk in kHz, so this gives microseconds per line: 2361
    // cycles at 72000 kHz give 32.79 us, or 16.40 us when counts are in pairs of lines.
    const float line = static_cast<float>(this->usPkg) * 1000 / static_cast<float>(this->iCMOSClk);
    return t.linePairs ? line / 2 : line;
}

template <typename Base> void CCameraTimed<Base>::CalcMaxFPS() {
    const int frameTime = this->iFrameTimeUs;
    // Keeps the previous fps and data rate while no frame time is known.
    if (frameTime <= 0)
        return;
    const double fps = 1000000.0 / frameTime;
    this->fMaxFPS = static_cast<float>(fps);
    const int64_t bytes =
        static_cast<int64_t>(this->sensorRows()) * this->sensorCols() * (this->b16Bit ? 2 : 1);
    this->fDataRate =
        static_cast<float>(static_cast<double>(bytes) * static_cast<double>(this->fMaxFPS) / 1000 / 1000);
    DbgPrint("CalcMaxFPS", "calc fps: clk:%d data:%2.1f fps:%2.1f framelen:%dms  pkg:%d \n",
             this->iCMOSClk.load(), static_cast<double>(this->fDataRate), static_cast<double>(this->fMaxFPS),
             frameTime / 1000, static_cast<int>(this->usPkg));
}

template <typename Base> bool CCameraTimed<Base>::SetExp(uint64_t exposure, bool autoExp) {
    // regLock must let one thread lock it again, since SetFPSPerc calls SetExp while holding it.
    std::lock_guard lock(this->regLock());
    this->bAutoExp = autoExp;
    // Mode changes come before the line time is read, since leaving long-exposure mode can restore
    // a different line length.
    if (exposure < 32) {
        exposure = 32;
        if (this->bLongExpMode)
            leaveLongExp();
    } else if (exposure > t.ceiling) {
        exposure = t.ceiling;
        if (!this->bLongExpMode)
            enterLongExp();
    } else if (exposure >= longExposureFrom()) {
        if (!this->bLongExpMode)
            enterLongExp();
    } else if (this->bLongExpMode) {
        leaveLongExp();
    }
    this->lExpTimeUs = exposure;
    const int rows = this->sensorRows();
    const float line = lineTimeUs();
    const int frameTime = static_cast<int>(static_cast<float>(rows + t.extraLines) * line + t.offsetUs);
    this->iFrameTimeUs = frameTime;
    CalcMaxFPS();
    float lines = (static_cast<float>(exposure) - t.offsetUs) / line;
    if (t.linePairs)
        lines *= 0.5f;
    const int64_t g = static_cast<int64_t>(lines);
    int64_t vmax, shs1;
    // Short case without line pairs: rows 1000 and shortVmaxAdd 20 give vmax 1020; 300 lines give
    // shs1 720 and iExpLines 300, while 1500 lines push shs1 to its floor of 1.
    if (exposure > static_cast<uint64_t>(std::max(frameTime, 0))) {
        vmax = g + t.longVmaxAdd;
        shs1 = t.longShs1;
    } else {
        vmax = t.linePairs ? (rows + t.shortVmaxAdd) / 2 : rows + t.shortVmaxAdd;
        if (g == 0 && t.zeroLinesLastOne)
            shs1 = vmax - 1;
        else
            shs1 = std::max<int64_t>(vmax - g, 1);
    }
    vmax = std::min<int64_t>(vmax, t.vmaxCeiling);
    this->iExpLines = static_cast<int>(std::max<int64_t>(vmax - shs1, 0));
    DbgPrint("SetExp", "VMAX:0x%x SSH1:0X%x %2.2fus 1f:%d mode:%d timeus:%d\n", static_cast<unsigned>(vmax),
             static_cast<unsigned>(shs1), static_cast<double>(line), frameTime,
             static_cast<int>(this->bLongExpMode), static_cast<int>(exposure));
    return writeExposure(static_cast<uint32_t>(vmax), static_cast<uint32_t>(shs1));
}

template <typename Base> void CCameraTimed<Base>::writeLineLength(uint16_t pkg) {
    this->WriteCamReg(1, 1);
    this->WriteCamReg(19, static_cast<uint8_t>(pkg));
    this->WriteCamReg(20, static_cast<uint8_t>(pkg >> 8));
    this->WriteCamReg(1, 0);
}

template <typename Base> bool CCameraTimed<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    if (this->iCMOSClk < t.clockFloor)
        return false;
    std::lock_guard lock(this->regLock());
    const int p = this->takeBandwidthRequest(percent, autoBandwidth, this->bUSB3Host ? t.autoStartUsb3 : 80);
    // Example over USB 2 with 8-bit pixels, 1000 rows, 1000 columns and 80 percent: 43272 x 80 x
    // 10 / 10^6 gives 34.6 fps, and with addedLines 20 a line lasts 28.3 us, or 2039 cycles at
    // 72000 kHz, before the floor and the 65535 cap.
    const float budget = budgetsUsb2() ? 43272.0f : t.usb3Budget;
    const int rows = this->sensorRows(), cols = this->sensorCols();
    const float fps = static_cast<float>(static_cast<int64_t>(budget) * this->iBandwidthPerc) * 10 /
                      (this->b16Bit ? 2 : 1) / static_cast<float>(rows) / static_cast<float>(cols);
    float line = 1000000 / fps / static_cast<float>(rows + t.addedLines);
    if (t.linePairs)
        line *= 2;
    int64_t pkg = static_cast<int64_t>(static_cast<float>(this->iCMOSClk) * line / 1000);
    pkg = std::max<int64_t>(pkg, t.fixedMinLine ? t.fixedMinLine : this->m_minLine.load());
    pkg = std::min<int64_t>(pkg, 65535);
    this->usPkg = static_cast<uint16_t>(pkg);
    writeLineLength(static_cast<uint16_t>(pkg));
    DbgPrint("SetFPSPerc", "clk:%d fps:%2.2f  value:%d pkg:%d \n", this->iCMOSClk.load(),
             static_cast<double>(fps), p, static_cast<int>(pkg));
    // The exposure is recomputed because the line time it depends on has just changed.
    SetExp(this->lExpTimeUs, this->bAutoExp);
    CalcMaxFPS();
    return true;
}

template <typename Base> bool CCameraTimed<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    return this->restartAround([&] {
        // Bit mode and clock go first because the line length and exposure computed after them
        // read b16Bit and iCMOSClk.
        this->SetBitMode(this->b16Bit);
        SetCMOSClk();
        SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
        SetExp(this->lExpTimeUs, this->bAutoExp);
        this->SetBrightness(this->iBrightness);
        return true;
    });
}

template <typename Base> bool CCameraTimed<Base>::SetCMOSClk(int kHz) {
    if (!this->isOpen())
        return false;
    DbgPrint("SetCMOSClk", "set clk %d M!\n", kHz);
    // Only the stored clock changes; nothing is written to the camera here.
    this->iCMOSClk = kHz;
    return true;
}

template class CCameraTimed<CCameraBase>;
template class CCameraTimed<CCameraCool>;
