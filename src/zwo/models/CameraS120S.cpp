/*
 * Runs the USB3 DER120 cameras from setup to frame capture. InitCamera loads the DER120 register
 * table and writes a trimmed copy with six extra entries, then applies the image settings. Clock,
 * bandwidth and exposure depend on each other: SetOverCLKPerc picks the clock, SetFPSPerc turns
 * the bandwidth percentage into the line length usPkg (register 0x300C), and exposure lines are
 * clock × µs over usPkg (register 0x3012). work() runs on the capture thread: it reads frames in
 * asynchronous chunks, checks the head and tail words, counts drops, lowers the bandwidth under
 * auto bandwidth, and resets the device after repeated empty reads.
 */
#include "CameraS120S.h"

#include "ModelHelpers.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cstring>

using namespace zwo;

namespace {
constexpr unsigned char kEndpoint = 0x81;
// At or above this exposure, SetExp pins the clock to 24, and InitCamera and SetHighSpeedMode
// leave the over-clock alone.
constexpr uint64_t kSlowExposureUs = 100000;
} // namespace

CCameraS120S::CCameraS120S(const FirstGenModel &model) : CCameraFirstGen(model) {
    iBayerPattern = 2;
    bUSB3Camera = true;
    bCanOverClock = true;
    fElecPerADU = 3.52f;
    iExpDefault = 14000;
    lExpTimeUs = 14000;
    iBandwidthPerc = 86;
    iUSB3BandwidthPerc = 100;
    bAutoBandwidth = true;
    bHighSpeed = true;
    iOverClkPerc = 0;
    iCMOSClk = 100;
    usPkg = 1650;
    // LoadSetting runs after every default above is assigned.
    LoadSetting();
}

CCameraS120MC_S::CCameraS120MC_S()
    : CCameraS120S({"CCameraS120MC_S", "ZWO VIR120OZ-I", "VIR120OZ-I", 0x120E, true, nullptr, 0, 0x9210,
                    false, false, false, false, true}) {
    SetWB(iWBRed, iWBBlue, bAutoWB);
}

CCameraS120MM_S::CCameraS120MM_S()
    : CCameraS120S({"CCameraS120MM_S", "ZWO DAV120ER-A", "DAV120ER-A", 0x120D, false, nullptr, 0, 0x9200,
                    false, false, false, false, true}) {
    SetWB(iWBRed, iWBBlue, bAutoWB);
}

// Copies at most 109 entries, fewer if the loaded table is shorter, then appends the six tail
// entries. The kRegPause entry is never written: InitCamera sleeps its value in ms instead.
std::vector<RegEntry> CCameraS120S::registerTable(const std::vector<RegEntry> &der120) {
    std::vector<RegEntry> t(der120.begin(), der120.begin() + std::min<size_t>(109, der120.size()));
    const RegEntry tail[] = {{0x30B0, 0x5300}, {kRegPause, 100}, {0x3064, 0x1802},
                             {0x31E0, 3},      {0x30B4, 0x11},   {0x3100, 0}};
    t.insert(t.end(), std::begin(tail), std::end(tail));
    return t;
}

bool CCameraS120S::OpenCamera(int instance) {
    return CCameraBase::OpenCamera(instance);
}

bool CCameraS120S::InitCamera() {
    // Fails when the camera is not open. A table load failure stores the loader's error text and
    // returns false before any device command.
    if (!isOpen())
        return false;
    std::vector<RegEntry> der120;
    std::string error;
    if (!loadDER120Table(der120, error)) {
        setLastError(error);
        return false;
    }
    pWorkingFunc = &CCameraS120S::WorkingFunc;
    InitBuffers();
    SetHPCStates(true);
    SendVendorCmd(0xAA);
    // Entries are written in table order, so a pause lands exactly between the writes around it.
    for (const RegEntry &e : registerTable(der120)) {
        if (e.reg == kRegPause)
            sleepMs(e.value);
        else
            WriteCMOSReg16(e.reg, e.value);
    }
    GetSensorTemp();
    SetGamma(iGamma);
    SetWB(iWBRed, iWBBlue, bAutoWB);
    SetBrightness(iBrightness);
    // SetOverCLKPerc refuses exposures above 99999 µs, so clock and bandwidth are only applied
    // here while the clock is not pinned to 24.
    if (lExpTimeUs < kSlowExposureUs) {
        SetOverCLKPerc(iOverClkPerc);
        SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    }
    // Auto bandwidth resolves to 100 on a USB3 host and 86 otherwise, and is applied again so
    // usPkg follows the chosen percentage.
    if (bAutoBandwidth)
        iBandwidthPerc = autoBandwidthPerc();
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    // Gain and exposure come last because the exposure line count depends on the clock and usPkg
    // set above.
    SetGain(iGain, bAutoGain);
    SetExp(lExpTimeUs, bAutoExp);
    return true;
}

// ---- Geometry ----

bool CCameraS120S::SetResolution(int width, int height, int bin, int code) {
    if (!fitsSensor(*this, width, height, bin, code))
        return false;
    // The binned width must be a multiple of 8 and the binned height even: a 1276-wide image at
    // bin 1 fails, since 1276 % 8 = 4.
    if ((width * bin) % 8 != 0 || (height * bin) % 2 != 0)
        return false;
    // The run sizes its transfers once: stop, apply, and start again in the same mode.
    return withCaptureRestarted(*this, [&] {
        std::lock_guard lock(regLock());
        storeGeometry(*this, width, height, bin, code);
        // Centres the window. For example, a 640-wide image at bin 1 on a 1280-wide sensor starts
        // at x = 320.
        SetStartPos((iMaxWidth - width * bin) / 2, (iMaxHeight - height * bin) / 2);
        b16Bit = code == 3 || code == 4;
        SendVendorCmd(b16Bit ? 0xAC : 0xAB);
        ClearHalt(kEndpoint);
        // Frame size in bytes is w × h × bin², doubled in 16-bit mode (codes 3 and 4).
        SetFrameBlocks(static_cast<int64_t>(width) * height * bin * bin * (b16Bit ? 2 : 1));
        SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
        // Register 0x300A takes the same row count (bin × h + 26) that CalcMaxFPS and SetFPSPerc
        // use in their timing.
        WriteCMOSReg16(0x300A, static_cast<uint16_t>(bin * height + 26));
        return true;
    });
}

bool CCameraS120S::SetStartPos(int x, int y) {
    CCameraFirstGen::SetStartPos(x, y);
    if (bHPC)
        AdjustHPCTable();
    return true;
}

// ---- Clock, bandwidth, exposure ----

bool CCameraS120S::SetOverCLKPerc(int percent) {
    // Percent is clamped to 0..30. The clock is (1 + p/100) × base, with base 83 in high speed and
    // 41 otherwise (integer 83/2). For example, p = 20 at high speed gives 99.6, truncated to 99.
    if (lExpTimeUs > 99999)
        return false;
    const int p = std::clamp(percent, 0, 30);
    const int base = bHighSpeed ? 83 : 83 / 2;
    SetCMOSClk(static_cast<int>((p / 100.0 + 1.0) * base));
    CalcMaxFPS();
    iOverClkPerc = p;
    return true;
}

bool CCameraS120S::SetHighSpeedMode(bool on) {
    if (lExpTimeUs >= kSlowExposureUs)
        return false;
    bHighSpeed = on;
    SetOverCLKPerc(iOverClkPerc);
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    return true;
}

void CCameraS120S::recoverClock() {
    SetOverCLKPerc(iOverClkPerc);
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
}

void CCameraS120S::CalcMaxFPS() {
    // The fps uses the smallest line length, 1390 (the low end of the usPkg clamp). With clock 83,
    // bin 1 and h 960: 83e6 / (986 × 1390 − 358) ≈ 60.57, stored as 60.
    if (lExpTimeUs > 99999)
        return;
    const int clock = iCMOSClk, bin = iBin, w = iImgWidth, h = iImgHeight, d = b16Bit ? 1 : 0;
    const int fps = static_cast<int>(static_cast<int64_t>(clock) * 1000000 / ((bin * h + 26) * 1390LL - 358));
    fMaxFPS = static_cast<float>(fps);
    // m_fullRate is the full-sensor data rate in MB/s at that fps. On a non-USB3 host it is fixed
    // at 43.
    if (bUSB3Host)
        m_fullRate =
            static_cast<int>(static_cast<float>(iMaxWidth) * iMaxHeight * fps * (d + 1) / 1000 / 1000);
    else
        m_fullRate = 43;
    const float rate = static_cast<float>(w) * h * bin * bin * fps / 1000 / 1000;
    fDataRate = rate;
    DbgPrint("CalcMaxFPS", "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:0x%x \n", clock, rate,
             static_cast<double>(fps), usPkg.load());
}

bool CCameraS120S::SetFPSPerc(int percent, bool autoBandwidth) {
    const int n = takeBandwidthRequest(percent, autoBandwidth, autoBandwidthPerc());
    CalcMaxFPS();
    std::lock_guard lock(regLock());
    const int bin = iBin, w = iImgWidth, h = iImgHeight, clock = iCMOSClk, d = b16Bit ? 1 : 0;
    // Inverts the fps formula so the data rate equals the chosen percentage of m_fullRate. For
    // example, w 1280, h 960, bin 1, clock 83, 8-bit, m_fullRate 73 and 100 %: (1280 × 960 × 83 ×
    // 100 / 73 / 100 + 358) / 986 ≈ 1417.
    const double raw = (static_cast<double>(w) * h * bin * bin * clock * (d + 1) * 100.0 /
                            std::max(1, m_fullRate) / iBandwidthPerc +
                        358.0) /
                       (bin * h + 26);
    const int pkg = std::clamp(static_cast<int>(raw), 1390, 0x2FFF);
    // Above 100 ms it returns false before storing usPkg or writing any register.
    if (lExpTimeUs > kSlowExposureUs)
        return false;
    usPkg = static_cast<uint16_t>(pkg);
    WriteCMOSReg16(0x300C, static_cast<uint16_t>(pkg));
    const double fps = clock * 1000000.0 / ((bin * h + 26) * static_cast<double>(pkg) - 358);
    DbgPrint("SetFPSPerc", "clk:%d fps:%2.2f size:%2.2f  value:%d pkg:%x \n", clock, fps,
             static_cast<double>(w) * h * bin * bin * (d + 1) * fps / 1000000, n, pkg);
    // Exposure lines are recomputed because a new line length changes how many lines the same
    // exposure needs. They are clamped to the 16-bit range.
    uint64_t lines = (static_cast<uint64_t>(clock) * lExpTimeUs - 26) / static_cast<uint64_t>(pkg);
    lines = std::clamp<uint64_t>(lines, 1, 0xFFFF);
    iExpLines = static_cast<int>(lines);
    iFrameTimeUs = frameTimeUs();
    return WriteCMOSReg16(0x3012, static_cast<uint16_t>(lines));
}

bool CCameraS120S::SetExp(uint64_t microseconds, bool autoExp) {
    bAutoExp = autoExp;
    // Exposure is clamped to 64 µs..2000 s. In long exposure mode only the time is stored, and the
    // working thread times the exposure itself.
    const uint64_t exposure = std::clamp<uint64_t>(microseconds, 64, 2000000000);
    lExpTimeUs = exposure;
    if (bLongExpMode)
        return true;
    std::lock_guard lock(regLock());
    if (exposure >= kSlowExposureUs && iCMOSClk != 24) {
        DbgPrint("SetExp", "exp > %dms Set slowest speed\n", 100);
        SetCMOSClk(24);
    } else if (exposure < kSlowExposureUs && iCMOSClk == 24) {
        DbgPrint("SetExp", "exp < %dms recover speed\n", 100);
        SetOverCLKPerc(iOverClkPerc);
        SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    }
    const int clock = iCMOSClk;
    // For example, clock 83, 10000 µs and usPkg 1417 give (830000 − 26) / 1417 = 585 lines. usPkg
    // is floored at 1 to avoid a zero divisor.
    uint64_t lines = (static_cast<uint64_t>(clock) * exposure - 26) / std::max<uint16_t>(1, usPkg);
    if (lines == 0)
        lines = 1;
    iExpLines = static_cast<int>(std::min<uint64_t>(lines, 0x7FFFFFFF));
    iFrameTimeUs = frameTimeUs();
    DbgPrint("SetExp", "set exp:0x%x mode:%d timeus:%d clk:%d\n", static_cast<unsigned>(lines),
             bLongExpMode ? 1 : 0, static_cast<int>(exposure), clock);
    // Beyond 0xFFFF lines or 4 s, the register gets 0x1FFF and long exposure mode starts.
    if (lines > 0xFFFF || exposure > 4000000) {
        WriteCMOSReg16(0x3012, 0x1FFF);
        bLongExpMode = true;
        DbgPrint("SetExp", "-----Enter long exp mode\n");
        return true;
    }
    return WriteCMOSReg16(0x3012, static_cast<uint16_t>(lines));
}

// ---- Working thread ----

void CCameraS120S::WorkingFunc(CCameraBase *camera) {
    static_cast<CCameraS120S *>(camera)->work();
}

void CCameraS120S::work() {
    // Only the first run records the auto-bandwidth state. tStart and tAdjust are the reference
    // times for the bandwidth back-off below.
    if (m_firstWorker) {
        m_prevAutoBandwidth = bAutoBandwidth;
        m_firstWorker = false;
    }
    uint64_t tStart = tickMs(), tAdjust = tStart;
    SendVendorCmd(0xAA);
    WriteCMOSReg16(0x301A, 0x10D8);
    // The output stopped: what a frame too long or stray bytes left on the endpoint must not start
    // this run's first frame.
    ClearFrameEndpoint(kEndpoint);
    DbgPrint("WorkingFunc", "working thread begin!\n");
    const int bin = iBin, height = iImgHeight;
    // Hardware binning sends already-binned pixels, so bin² only scales software-binned frames.
    // blocks is the ceiling of N over the 1 MiB chunk: 1280 × 960 = 1228800 bytes needs 2 chunks.
    const int N = iImgWidth * height * (b16Bit ? 2 : 1) * (bHardwareBin ? 1 : bin * bin);
    iDroppedFrames = 0;
    pFrameBuf->ResetBuf();
    const int blocks = (N + kChunk - 1) / kChunk;
    // bSnap is read once, so a run stays either a single exposure or video throughout.
    const bool single = bSnap;
    if (!single) {
        iFrameTimeUs = frameTimeUs();
        iAutoCtrlMaxUs = 100000;
        startAutoControlThr();
    }
    StopLongExp();
    SendVendorCmd(0xA9);
    WriteCMOSReg16(0x301A, 0x10DC);
    ClearHalt(kEndpoint);
    // D counts dropped frames toward the back-off and reset decisions. E counts reads that
    // returned nothing.
    int D = 0, E = 0;
    while (true) {
        const uint64_t exposure = lExpTimeUs;
        if (runEnds(*this, single, D, exposure))
            break;
        const int clock = std::max(1, iCMOSClk.load());
        // Frame time in µs, recomputed each pass because usPkg and the clock can change mid-run.
        // For example, (986 × 1417 − 358) / 83 = 16829.
        const int64_t tf = ((bin * height + 26) * static_cast<int64_t>(usPkg) - 358) / clock;
        // The receive buffer alternates with each frame handed over, so the transfer set follows it.
        unsigned char *buffer = RecvBuffer();
        int got = 0;
        int64_t wait;
        if (bLongExpMode) {
            const uint64_t e0 = lExpTimeUs;
            const int gain = iGain;
            // Gain is captured before the long exposure so finishLongFrame receives the value in
            // force while it ran. The read timeout is the timed result plus 1200.
            const int64_t R = timeLongExposure(e0);
            int rc = BulkRead(kEndpoint, buffer, N, &got, static_cast<unsigned>(R + 1200));
            if (rc < 0)
                DbgPrint("WorkingFunc", "transfer error:%d\n", rc);
            finishLongFrame(gain);
            wait = R + 200;
        } else {
            // Short exposures wait one frame time plus 100 ms. Longer ones wait the exposure plus
            // 1000 ms (up to about 1 s) or plus 2000 ms. For example, tf 16829 µs with 10000 µs
            // gives 116 ms. later is the per-chunk wait, e.g. 16 / 2 + 100 = 108.
            if (static_cast<int64_t>(exposure) < tf)
                wait = tf / 1000 + 100;
            else
                wait = static_cast<int64_t>(exposure / 1000) + (exposure <= 999999 ? 1000 : 2000);
            const int64_t later = tf / 1000 / blocks + 100;
            initAsyncXfer(N, blocks, kChunk, kEndpoint, buffer);
            startAsyncXfer(static_cast<unsigned>(wait), static_cast<unsigned>(later), &got, bWorking);
            releaseAsyncXfer();
        }
        // Clearing the flag while auto bandwidth is off means re-enabling it restarts the 20 s
        // back-off window.
        if (!bAutoBandwidth)
            m_prevAutoBandwidth = false;
        bool drop = false;
        if (got < N) {
            DbgPrint("WorkingFunc", "get len:0x%x drop:%d  frametime:%dus waittime:%dms\n", got, D + 1,
                     static_cast<int>(tf), static_cast<int>(wait));
            // A partial frame counts as a drop. An empty read skips ClearHalt and counts toward
            // the reset, which is triggered when E reaches 4.
            if (got > 0) {
                NoteShortFrame(N, got);
                ++D;
                drop = true;
            } else {
                ++E;
                DbgPrint("WorkingFunc", "nothing get count:%d\n", E);
                ++D;
                if (E >= 4) {
                    DbgPrint("WorkingFunc", "no frame more than 5, reset!\n");
                    ResetDevice();
                    sleepMs(100);
                    SendVendorCmd(0xAA);
                    sleepMs(10);
                    SendVendorCmd(0xA9);
                    D = 0;
                    E = 0;
                }
                continue;
            }
        } else {
            uint32_t head = 0, tail = 0;
            memcpy(&head, buffer, 4);
            // The tail word sits in the last four bytes of the full frame.
            memcpy(&tail, buffer + N - 4, 4);
            if (head != kHeadWord || tail != kTailWord) {
                DbgPrint("WorkingFunc", "head:0x%x tail:0x%x DropCount:%d\n", head, tail, D);
                ++D;
                drop = true;
            }
        }
        if (drop) {
            ++iDroppedFrames;
            DbgPrint("WorkingFunc", "drop frames:%d\n", D);
            const uint64_t now = tickMs();
            if (bAutoBandwidth && !m_prevAutoBandwidth)
                tStart = now;
            m_prevAutoBandwidth = bAutoBandwidth;
            // Back-off only applies to fast frames (wait ≤ 499 ms), within 20 s of auto bandwidth
            // starting, after at least 3 drops. It fires only when two such events are under 5 s
            // apart, and then lowers the bandwidth by 4 points. Otherwise, on the fifth drop, 100
            // is added to the line length in the register alone, leaving usPkg unchanged.
            if (wait <= 499 && now - tStart <= 19999 && D >= 3 && bAutoBandwidth) {
                const uint64_t delta = now - tAdjust;
                tAdjust = now;
                if (delta <= 4999) {
                    DbgPrint("WorkingFunc", "time from start:%d   time_delta:%d \n",
                             static_cast<int>(now - tStart), static_cast<int>(delta));
                    SetFPSPerc(iBandwidthPerc - 4, bAutoBandwidth);
                    DbgPrint("WorkingFunc", "BAD delta time:%d pkg:%x\n", static_cast<int>(delta),
                             usPkg.load());
                    D = 0;
                }
            } else if (D == 5) {
                DbgPrint("WorkingFunc", "try lowing pkg!!\n");
                WriteCMOSReg16(0x300C, static_cast<uint16_t>(usPkg + 100));
            }
            ClearHalt(kEndpoint);
            E = 0;
            continue;
        }
        // A single exposure must end cleanly on the endpoint, or the snap finishes as failed.
        if (single && !StopOutputAndCheckFrameEnd(kEndpoint)) {
            SnapDone(false);
            break;
        }
        // Returns true when the run should end, for example once a single exposure has been
        // delivered.
        if (handOverGoodFrame(*this, N, single, "snap: EXP_SUCCESS\n"))
            break;
        // The automatic steps run here on the working thread only for frames or exposures of at
        // least 100 ms, after the frame is handed over.
        if (tf >= 100000 || lExpTimeUs >= 100000) {
            if (bAutoExp || bAutoGain)
                WithLatestFrame([this](const unsigned char *frame) { AutoExpGain(frame); });
            if (m_model.colour && bAutoWB)
                WithLatestFrame([this](const unsigned char *frame) { CCameraBase::AutoWB(frame); });
        }
    }
    // Output stops (0x301A, 0xAA) before the endpoint is cleared and the transfers released. The
    // buffer reset and the auto-control stop apply only to video runs.
    iDroppedFrames = 0;
    WriteCMOSReg16(0x301A, 0x10D8);
    SendVendorCmd(0xAA);
    ClearHalt(kEndpoint);
    if (!single)
        pFrameBuf->ResetBuf();
    releaseAsyncXfer();
    if (!single)
        stopAutoControlThr();
    DbgPrint("WorkingFunc", "working thread exit!\n");
}
