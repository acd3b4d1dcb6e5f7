#pragma once
// Exposure and bandwidth timing of the sensors whose frame time the camera keeps itself (the RIR1600,
// ASI252MM and ASI299MC families): the line length follows the share of the USB link chosen, the frame
// length VMAX and the exposure start SSH1 follow the exposure time, and the frame time, frame rate and
// data rate are recorded on every change. Each family gives its constants and writes its own registers.

#include "SecondGeneration.h"

#include <cstdint>

struct FrameTiming {
    uint64_t ceiling;      // longest exposure, us
    int extraLines;        // lines of a frame beyond its rows
    float offsetUs;        // fixed part of the frame time and the exposure, us
    bool linePairs;        // VMAX and SSH1 count pairs of lines; the line time is half a line length
    int longVmaxAdd;       // exposure longer than a frame: VMAX = exposure lines + this
    int longShs1;          // ... and SSH1 this
    int shortVmaxAdd;      // otherwise VMAX = rows + this (halved in line pairs)
    bool zeroLinesLastOne; // an exposure under one line starts at VMAX - 1 (else at VMAX, and never 0)
    uint32_t vmaxCeiling;
    int clockFloor;    // kHz; the bandwidth refuses below it
    float usb3Budget;  // bytes a second per bandwidth percent, over 10 (USB 2: 43272)
    int addedLines;    // lines beyond the rows a frame takes on the link
    int fixedMinLine;  // 0: the readout mode's least line length
    int autoStartUsb3; // bandwidth that switching automatic bandwidth on starts from (USB 2: 80)
};

template <typename Base> class CCameraTimed : public CCameraGen2<Base> {
public:
    template <typename... BaseArgs>
    CCameraTimed(const Gen2Model &model, const FrameTiming &timing, BaseArgs... baseArgs)
        : CCameraGen2<Base>(model, baseArgs...), t(timing) {}

    bool SetExp(uint64_t microseconds, bool autoExp) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    // The readout mode applied again (capture restarted around it in the mode it had).
    bool SetHighSpeedMode(bool on) override;
    // The family's one clock (its floor), and a given clock; recorded only, nothing is written.
    bool SetCMOSClk() override { return SetCMOSClk(t.clockFloor); }
    bool SetCMOSClk(int kHz) override;
    // The frame rate and data rate the frame time allows.
    void CalcMaxFPS();

    bool usb3HostFlag() const { return m_usb3Host; }

protected:
    const FrameTiming &t;

    // Exposures from this long on are timed by the working thread.
    virtual uint64_t longExposureFrom() const = 0;
    virtual void enterLongExp() = 0;
    virtual void leaveLongExp() = 0;
    // The frame length and exposure start into the family's registers; the last write's result.
    virtual bool writeExposure(uint32_t vmax, uint32_t shs1) = 0;
    virtual void writeLineLength(uint16_t pkg);
    // Whether the bandwidth is budgeted for a USB 2 host.
    virtual bool budgetsUsb2() const { return !m_usb3Host; }
    float lineTimeUs() const;

    // The host type as the family last looked at it (only its camera's own).
    std::atomic<bool> m_usb3Host{false};
};
