/*
 * Drives a monochrome 1280 × 1024 first-generation camera. Sensor registers set the window
 * (0x01–0x04), exposure rows (0x09), gain (0x35) and black level (0x60–0x64, mode 0x62). The clock
 * is 48 or 24, chosen by vendor commands 0xA4 and 0xA3 from the high-speed or bandwidth setting,
 * and 16-bit mode forces 24. work() reads whole frames on endpoint 0x82 and checks the head word.
 * Exposures over 10 s or 0x3FFF lines are timed by the host between 0xAE and 0xAF. A separate
 * thread runs auto exposure and gain for short exposures, and a pending automatic black level is
 * fixed to manual offsets after about 800 ms of frames.
 */
#include "CameraS130.h"

#include "ModelHelpers.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cstring>

using namespace zwo;

namespace {
constexpr unsigned char kEndpoint = 0x82;
} // namespace

CCameraS130MM::CCameraS130MM()
    : CCameraFirstGen({"CCameraS130MM", "ZWO RUZ130OV", "RUZ130OV", 0x130A, false, "RUZ130OV.fx2", 4299, 0,
                       true, true, false, true}) {
    iMaxWidth = iImgWidth = 1280;
    iMaxHeight = iImgHeight = 1024;
    dPixelSizeUm = 5.2;
    bCanBrightness = bCanBandwidth = bCanTemperature = bCanAutoBandwidth = false;
    fElecPerADU = 0;
    iOffsetPreset1 = iOffsetPreset2 = iGainPreset = iOffsetPreset3 = -1;
    iExpMin = 32, iExpMax = 999000000;
    iBandwidthMin = 1, iBandwidthMax = 2;
    bAutoBandwidth = false;
    iCMOSClk = 48;
    ucAutoBL = 1;
    ucEE = ucOO = ucEO = ucOE = 0;
    LoadSetting();
}

CCameraS130MM::~CCameraS130MM() {
    CCameraBase::CloseCamera();
}

// Maps the gain index piecewise: 0–22 to 10–32, 23–45 to 81–103, 46 and up to 602 onward. For
// example, index 59 gives 615.
uint16_t CCameraS130MM::gainCode(int index) {
    if (index <= 22)
        return static_cast<uint16_t>(10 + index);
    if (index <= 45)
        return static_cast<uint16_t>(81 + index - 23);
    return static_cast<uint16_t>(602 + index - 46);
}

// Only 48 and 24 have commands; any other clock sends nothing.
void CCameraS130MM::setClockCommand(int clock) {
    if (clock == 48)
        SendVendorCmd(0xA4);
    else if (clock == 24)
        SendVendorCmd(0xA3);
}

bool CCameraS130MM::InitCamera() {
    if (!isOpen())
        return false;
    pWorkingFunc = &CCameraS130MM::WorkingFunc;
    InitBuffers();
    uint8_t version = 0;
    GetFirmwareVer(version);
    // version starts at 0, so if the read leaves it untouched the camera is also kept in 8-bit
    // mode.
    if (version <= 1)
        b16Bit = false;
    {
        std::lock_guard lock(regLock());
        WriteCMOSReg16(0x29, 0);
        WriteCMOSReg16(0x3F, 3);
        WriteCMOSReg16(0x40, 6);
        WriteCMOSReg16(0x4A, 0x60);
        WriteCMOSReg16(0x4E, 0x0C);
    }
    // Stored offset bytes are reinterpreted as signed values when the saved black level is
    // restored.
    SetBLOffset(ucAutoBL != 0, static_cast<int8_t>(ucEE), static_cast<int8_t>(ucOO),
                static_cast<int8_t>(ucEO), static_cast<int8_t>(ucOE));
    SetGain(iGain, bAutoGain);
    SetExp(lExpTimeUs, bAutoExp);
    SetGamma(iGamma);
    // The clock command is resent and the exposure recomputed, since the line count depends on
    // iCMOSClk.
    if (iCMOSClk == 48 || iCMOSClk == 24) {
        setClockCommand(iCMOSClk);
        SetExp(lExpTimeUs, bAutoExp);
    }
    return true;
}

// ---- Black level ----

bool CCameraS130MM::SetBLOffset(bool automatic, int8_t ee, int8_t oo, int8_t eo, int8_t oe) {
    std::lock_guard lock(regLock());
    ucAutoBL = automatic ? 1 : 0;
    m_blPending = automatic;
    // Automatic mode only sets the mode register and marks a calibration pending for work(). The
    // offsets stay untouched.
    if (automatic)
        return WriteCMOSReg16(0x62, 0x1498);
    const bool ok = WriteCMOSReg16(0x62, 0x0499);
    // Offsets are sign-extended to 16 bits, so −3 is written as 0xFFFD. The return value reflects
    // only the mode register write.
    WriteCMOSReg16(0x60, static_cast<uint16_t>(static_cast<int16_t>(ee)));
    WriteCMOSReg16(0x61, static_cast<uint16_t>(static_cast<int16_t>(oo)));
    WriteCMOSReg16(0x63, static_cast<uint16_t>(static_cast<int16_t>(eo)));
    WriteCMOSReg16(0x64, static_cast<uint16_t>(static_cast<int16_t>(oe)));
    ucEE = static_cast<unsigned char>(ee);
    ucOO = static_cast<unsigned char>(oo);
    ucEO = static_cast<unsigned char>(eo);
    ucOE = static_cast<unsigned char>(oe);
    return ok;
}

bool CCameraS130MM::GetBLOffset(bool &automatic, int8_t &ee, int8_t &oo, int8_t &eo, int8_t &oe) {
    automatic = ucAutoBL != 0;
    bool all = true;
    // Only the low byte of each register is read, as a signed value. A failed read falls back to
    // the stored byte and makes the whole call return false.
    auto read = [&](uint16_t reg, unsigned char stored, int8_t &out, const char *complaint) {
        uint16_t v = 0;
        if (ReadCMOSReg16(reg, v)) {
            out = static_cast<int8_t>(v & 0xFF);
        } else {
            out = static_cast<int8_t>(stored);
            DbgPrint("GetBLOffset", "%s", complaint);
            all = false;
        }
    };
    read(0x60, ucEE, ee, "read ee error!");
    read(0x61, ucOO, oo, "read oo error!");
    read(0x63, ucEO, eo, "read eo error!");
    read(0x64, ucOE, oe, "read oe error!");
    return all;
}

// ---- Geometry and bit mode ----

bool CCameraS130MM::SetSensorWindow() {
    if (!isOpen())
        return false;
    std::lock_guard lock(regLock());
    const int ws = iImgWidth * iBin, hs = iImgHeight * iBin;
    // The window sits 12 rows and 20 columns into the array, and sizes are written minus one. For
    // example, full frame at bin 1 from 0, 0 gives 12, 20, 1023 and 1279.
    WriteCMOSReg16(0x01, static_cast<uint16_t>(iStartY + 12));
    WriteCMOSReg16(0x02, static_cast<uint16_t>(iStartX + 20));
    WriteCMOSReg16(0x03, static_cast<uint16_t>(hs - 1));
    WriteCMOSReg16(0x04, static_cast<uint16_t>(ws - 1));
    return WriteCMOSReg16(0x0B, 1);
}

bool CCameraS130MM::SetBitMode(bool sixteen) {
    // The flag is stored before the restart, so the restarted run already sizes frames for the new
    // depth.
    b16Bit = sixteen;
    const bool running = bWorking;
    return withCaptureRestarted(*this, [&] {
        std::lock_guard lock(regLock());
        // 16-bit mode forces clock 24 and recomputes the exposure before 0xAC. 8-bit mode restores
        // the 48 or 24 clock and pauses only when a run was active.
        if (sixteen) {
            SendVendorCmd(0xA3);
            iCMOSClk = 24;
            SetExp(lExpTimeUs, bAutoExp);
            sleepMs(200);
            SendVendorCmd(0xAC);
        } else {
            SendVendorCmd(0xAB);
            if (iCMOSClk == 48 || iCMOSClk == 24) {
                setClockCommand(iCMOSClk);
                SetExp(lExpTimeUs, bAutoExp);
            }
            if (running)
                sleepMs(200);
        }
        return true;
    });
}

bool CCameraS130MM::SetResolution(int width, int height, int bin, int code) {
    if (!fitsSensor(*this, width, height, bin, code))
        return false;
    // The run sizes its reads once: stop, apply, and start again in the same mode.
    return withCaptureRestarted(*this, [&] {
        std::lock_guard lock(regLock());
        storeGeometry(*this, width, height, bin, code);
        storeStart(*this, (iMaxWidth - width * bin) / 2, (iMaxHeight - height * bin) / 2);
        SetBitMode(code == 3 || code == 4);
        // applyWindow receives two steps: the 0x0B and 0x1E writes, and the full window write.
        applyWindow(
            *this,
            [this] {
                WriteCMOSReg16(0x0B, 1);
                WriteCMOSReg16(0x1E, 0x8000);
            },
            [this] { SetSensorWindow(); });
        return true;
    });
}

bool CCameraS130MM::SetStartPos(int x, int y) {
    // At full frame there is nothing to move, so no register is written.
    if (iImgWidth == iMaxWidth && iImgHeight == iMaxHeight)
        return true;
    const int ws = iImgWidth * iBin, hs = iImgHeight * iBin;
    clampStart(x, y, ws, hs, iMaxWidth, iMaxHeight);
    storeStart(*this, x, y);
    std::lock_guard lock(regLock());
    // Uses the same 12-row and 20-column offsets as SetSensorWindow.
    WriteCMOSReg16(0x01, static_cast<uint16_t>(y + 12));
    WriteCMOSReg16(0x02, static_cast<uint16_t>(x + 20));
    return true;
}

// ---- Controls ----

bool CCameraS130MM::SetGain(int gain, bool autoGain) {
    bAutoGain = autoGain;
    const int g = std::clamp(gain, 0, 100);
    const int k = b16Bit ? 50 : 60;
    // Gain 0–100 maps to an index below k (50 in 16-bit, 60 in 8-bit), rounded to nearest. For
    // example, 8-bit gain 50 gives 30.5, index 30, code 88, and gain 100 gives index 59.
    const int index = g == 100 ? k - 1 : static_cast<int>(k * g / 100.0 + 0.5);
    std::lock_guard lock(regLock());
    const bool ok = WriteCMOSReg16(0x35, gainCode(index));
    if (ucAutoBL) {
        // Every gain change starts a new calibration.
        m_blTimeMs = 0;
        m_blPending = true;
        WriteCMOSReg16(0x62, 0x1498);
    }
    iGain = ok ? g : 1;
    return ok;
}

bool CCameraS130MM::SetBrightness(int value) {
    return CCameraBase::SetBrightness(value);
}

void CCameraS130MM::SetWB(int, int, bool autoWB) {
    bAutoWB = autoWB;
}

float CCameraS130MM::GetSensorTemp() {
    return CCameraBase::GetSensorTemp();
}

bool CCameraS130MM::SetExp(uint64_t microseconds, bool autoExp) {
    bAutoExp = autoExp;
    // Exposure is clamped to 32 µs..999 s. The line count rounds with +180 over the line width in
    // clocks.
    const uint64_t exposure = std::clamp<uint64_t>(microseconds, 32, 999000000);
    lExpTimeUs = exposure;
    std::lock_guard lock(regLock());
    uint32_t lines = (static_cast<uint32_t>(iCMOSClk) * static_cast<uint32_t>(exposure) + 180) /
                     static_cast<uint32_t>(lineWidth());
    if (lines == 0)
        lines = 1;
    iExpLines = static_cast<int>(lines);
    iFrameTimeUs = lineWidth() * (iImgHeight * iBin + 32) / std::max(1, iCMOSClk.load());
    DbgPrint("SetExp", "set exp:0x%x mode:%d timeus:%d\n", lines, bLongExpMode ? 1 : 0,
             static_cast<int>(exposure));
    // Beyond 0x3FFF lines or 10 s, 0xA3 is sent once on entry. No row register is written while
    // long exposure mode holds, because work() drives it and decides when to leave.
    if (lines > 0x3FFF || exposure > 10000000) {
        if (!bLongExpMode) {
            SendVendorCmd(0xA3);
            bLongExpMode = true;
            DbgPrint("SetExp", "-----Enter long exp mode\n");
        }
        return true;
    }
    if (bLongExpMode)
        return true;
    return WriteCMOSReg16(0x09, static_cast<uint16_t>(lines));
}

bool CCameraS130MM::SetHighSpeedMode(bool on) {
    bHighSpeed = on;
    SendVendorCmd(on ? 0xA4 : 0xA3);
    iCMOSClk = on ? 48 : 24;
    SetExp(lExpTimeUs, bAutoExp);
    return true;
}

bool CCameraS130MM::SetFPSPerc(int value, bool) {
    iBandwidthPerc = value;
    // Only 1 and 2 are valid, but the value is stored first either way. 2 selects clock 48 and 1
    // selects 24.
    if (value != 1 && value != 2)
        return false;
    SendVendorCmd(value == 2 ? 0xA4 : 0xA3);
    iCMOSClk = value == 2 ? 48 : 24;
    SetExp(lExpTimeUs, bAutoExp);
    return true;
}

// ---- Working thread and control thread ----

void CCameraS130MM::WorkingFunc(CCameraBase *camera) {
    static_cast<CCameraS130MM *>(camera)->work();
}

void CCameraS130MM::controlLoop() {
    // Waits 200 ms, then steps about every 200 ms in 10 ms slices, so it notices bWorking clearing
    // within about 10 ms.
    sleepMs(200);
    while (bWorking) {
        if (!bLongExpMode && (bAutoExp || bAutoGain) && lExpTimeUs <= 99999)
            WithLatestFrame([this](const unsigned char *frame) { AutoExpGain(frame); });
        for (int i = 0; i < 20 && bWorking; ++i)
            sleepMs(10);
    }
    DbgPrint("SetGainExpFunc", "Thread SetGainExpFunc Exit!");
}

void CCameraS130MM::work() {
    // The output stopped: what a frame too long or stray bytes left on the endpoint must not start
    // this run's first frame.
    SendVendorCmd(0xAA);
    ClearFrameEndpoint(kEndpoint);
    DbgPrint("WorkingFunc", "working thread begin!\n");
    SendVendorCmd(0xAF);
    // T is the frame time in µs: the line width times (rows + 32) over the clock.
    const int64_t T =
        static_cast<int64_t>(lineWidth()) * (iImgHeight * iBin + 32) / std::max(1, iCMOSClk.load());
    iDroppedFrames = 0;
    pFrameBuf->ResetBuf();
    WriteCMOSReg16(0x1E, bLongExpMode ? 0x8100 : 0x8000);
    SendVendorCmd(0xA9);
    const bool single = bSnap;
    // The control thread serves video runs only. If it cannot be created, the run continues
    // without automatic steps on short exposures.
    if (!single) {
        try {
            m_control = std::thread(&CCameraS130MM::controlLoop, this);
        } catch (...) {
            DbgPrint("WorkingFunc", "no control thread\n");
        }
    }
    const int bytes = frameBytes();
    // bad counts consecutive failed frames. parts counts partial frames of a single exposure.
    int bad = 0, parts = 0;
    while (true) {
        const uint64_t exposure = lExpTimeUs;
        if (runEnds(*this, single, bad, exposure))
            break;
        unsigned char *buffer = RecvBuffer();
        int got = 0;
        int64_t wait;
        if (bLongExpMode) {
            {
                std::lock_guard lock(regLock());
                WriteCMOSReg16(0x09, 0x3000);
                WriteCMOSReg16(0x1E, 0x8100);
                WriteCMOSReg16(0x0B, 1);
            }
            sleepMs(100);
            SendVendorCmd(0xAE);
            const uint64_t E = lExpTimeUs;
            // Exposures of 1.001 s or more sleep in 500 ms steps and stop early if the run ends or
            // the exposure changes; 5 s gives 10 steps. Shorter ones sleep once.
            if (E >= 1001000) {
                const uint64_t steps = lExpTimeUs / 500000;
                for (uint64_t i = 0; i < steps && bWorking && lExpTimeUs == E; ++i)
                    sleepMs(500);
            } else {
                sleepMs(static_cast<double>(E / 1000));
            }
            SendVendorCmd(0xAF);
            BulkRead(kEndpoint, buffer, bytes, &got, 3000);
            DbgPrint("WorkingFunc", "Long exp:Get one Frame %d\n", static_cast<int>(lExpTimeUs / 1000));
            // Reapplying gain restarts the black-level calibration when automatic mode is on.
            SetGain(iGain, bAutoGain);
            const uint64_t now = lExpTimeUs;
            const uint32_t lines = (static_cast<uint32_t>(iCMOSClk) * static_cast<uint32_t>(now) + 180) /
                                   static_cast<uint32_t>(lineWidth());
            // Leaves long exposure mode once the current exposure fits the row register.
            // bLongExpMode is cleared first, so the SetExp call writes the rows itself.
            if (now <= 9999999 && lines <= 0x3FFE) {
                std::lock_guard lock(regLock());
                DbgPrint("WorkingFunc", "-----Exit long exp mode\n");
                bLongExpMode = false;
                if (iCMOSClk == 48 || iCMOSClk == 24) {
                    setClockCommand(iCMOSClk);
                    SetExp(now, bAutoExp);
                }
                WriteCMOSReg16(0x1E, 0x8000);
                WriteCMOSReg16(0x09, static_cast<uint16_t>(lines));
            }
            wait = 2000;
        } else {
            // Exposures shorter than a frame wait one frame time in ms plus 2; otherwise the wait
            // is the exposure in ms.
            wait = static_cast<int64_t>(exposure) < T ? T / 1000 + 2 : static_cast<int64_t>(exposure / 1000);
            const int rc = BulkRead(kEndpoint, buffer, bytes, &got, static_cast<unsigned>(wait));
            if (rc < 0)
                DbgPrint("WorkingFunc", "transfer error:%d\n", rc);
        }
        if (got < bytes) {
            NoteShortFrame(bytes, got);
            // A single exposure of a camera that sends only parts of frames ends after about a second
            // of them: the drop count below restarts with the resets, so it cannot bound it.
            if (single && got > 0 && static_cast<uint64_t>(++parts) * exposure > 1000000)
                break;
            // After 31 consecutive failures the device is reset, and 0xAF, 0x0B and 0x1E are
            // restored. Only partial reads clear the endpoint halt.
            if (bad >= 31) {
                bad = 0;
                DbgPrint("WorkingFunc", "DropCount more than 50, reset!\n");
                ResetDevice();
                SendVendorCmd(0xAF);
                sleepMs(200);
                WriteCMOSReg16(0x0B, 1);
                WriteCMOSReg16(0x1E, 0x8000);
            } else {
                ++bad;
            }
            if (got > 0) {
                DbgPrint("WorkingFunc", "get len:0x%x drop:%d\n", got, bad);
                ClearHalt(kEndpoint);
            }
            continue;
        }
        uint32_t head = 0;
        memcpy(&head, buffer, 4);
        if (head != kHeadWord) {
            DbgPrint("WorkingFunc", "bad frame\n");
            // In video with exposures under 100 ms, a frame with a bad head is still handed over
            // before being counted.
            if (exposure <= 99999 && !single)
                HandOverFrame(bytes);
            countBadHead(*this, bad, 0x0B, kEndpoint);
            continue;
        }
        if (single && !stopOutputAndCheckFrameEnd(*this, kEndpoint)) {
            SnapDone(false);
            break;
        }
        if (handOverGoodFrame(*this, bytes, single, "snap: EXP_SUCCESS\n"))
            break;
        // The automatic steps run here only for frames or exposures of at least 100 ms; shorter
        // ones belong to controlLoop.
        if ((T > 99999 || lExpTimeUs >= 100000) && (bAutoExp || bAutoGain))
            WithLatestFrame([this](const unsigned char *frame) { AutoExpGain(frame); });
        if (m_blPending) {
            // Calibration settles until the summed waits pass 800 ms. Then each offset pair is set
            // to the larger of its two values: ee 3, oo 5, eo −2, oe 1 give even 5 and odd 1.
            if (m_blTimeMs < 801) {
                m_blTimeMs += static_cast<int>(wait);
            } else {
                bool automatic = false;
                int8_t ee = 0, oo = 0, eo = 0, oe = 0;
                GetBLOffset(automatic, ee, oo, eo, oe);
                DbgPrint("WorkingFunc", "Get BL EE:%d OO:%d EO %d OE:%d\n", ee, oo, eo, oe);
                const int8_t even = std::max(ee, oo), odd = std::max(eo, oe);
                SetBLOffset(false, even, even, odd, odd);
                ucAutoBL = 1; // the mode stays on; the calibration is done
                m_blPending = false;
                DbgPrint("WorkingFunc", "Set BL OO:%d OE %d d1 %d d2 %d\n", oo, oe, std::abs(oo - oe),
                         std::abs(ee - eo));
            }
        }
        // A good frame ends the run of consecutive failures.
        bad = 0;
    }
    iDroppedFrames = 0;
    SendVendorCmd(0xAA);
    if (!single)
        pFrameBuf->ResetBuf();
    // The join waits for controlLoop, which leaves once bWorking is false.
    if (m_control.joinable())
        m_control.join();
    DbgPrint("WorkingFunc", "working thread exit!\n");
}
