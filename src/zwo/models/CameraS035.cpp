/*
 * Drives a family of 480-line cameras described by an S035Model. Window, row length, gain index
 * and exposure rows go straight to sensor registers, while white balance is applied in software by
 * the image processor. The working thread reads fixed-size frames from endpoint 0x82, times
 * exposures beyond the row register or 10 s on the host, and recovers from short or bad frames.
 * Automatic exposure, gain and white balance run on a step thread fed one frame at a time, except
 * above 0.5 s, where they run inline. GetImage restores the frame's first bytes, reorders 16-bit
 * mono samples, and applies dark subtraction, gamma, hot-pixel correction, binning and flips.
 */
#include "CameraS035.h"

#include "CameraRegistry.h"
#include "ModelHelpers.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace zwo;

namespace {
// Bulk endpoint the frames arrive on; it is cleared at the start of each run.
constexpr unsigned char kEndpoint = 0x82;

// Register 0x35 for gain indices 1..48 and 0x80 for 49..60.
uint16_t lowGain(int k) {
    // Three linear bands: 1..17 give 0x10..0x20, 18..40 give 0x22..0x4E in steps of 2, and 41..48
    // give 0x68..0x6F. 0x6F is also the value SetGain parks here when gain moves to register 0x80.
    if (k <= 17)
        return static_cast<uint16_t>(0x10 + (k - 1));
    if (k <= 40)
        return static_cast<uint16_t>(0x22 + 2 * (k - 18));
    return static_cast<uint16_t>(0x68 + (k - 41));
}
uint16_t highGain(int k) {
    // 49..60 give 0x4F4..0x4FF; 0x4F4 is the value SetGain writes back when gain returns to 0x35.
    return static_cast<uint16_t>(0x4F4 + (k - 49));
}
} // namespace

CCameraS035::CCameraS035(const S035Model &model) : m_model(model) {
    DbgPrint(model.className, "CCAMERA::CCAMERA()\n");
    szModelName = model.modelName;
    szShortName = model.shortName;
    iVID = kZwoVendorId;
    iPID = model.productId;
    iMaxWidth = iImgWidth = model.maxWidth;
    iMaxHeight = iImgHeight = 480;
    dPixelSizeUm = 6.0;
    bColor = model.colour;
    iBayerPattern = 1;
    szSupportedBins[0] = 1;
    bFmtRaw8 = true;
    bFmtRGB24 = bFmtY8 = model.colour;
    bCanGain = bCanExposure = bCanGamma = true;
    bCanWBR = bCanWBB = model.colour;
    bST4 = true;
    iGainMin = 1, iGainMax = 100, iGainDefault = 50;
    iExpMin = 32, iExpMax = model.expMax, iExpDefault = 33000;
    iGammaMin = 1, iGammaMax = 100, iGammaDefault = 50;
    iWBMin = 1, iWBMax = model.wbMax, iWBRedDefault = 45, iWBBlueDefault = 70;
    iBandwidthMin = 1, iBandwidthMax = 2;
    lExpTimeUs = 33000;
    iGain = 50;
    iGamma = 50;
    iWBRed = 45;
    iWBBlue = 70;
    iCMOSClk = model.clock;
    // Runs after the defaults, so settings it restores replace them.
    LoadSetting();
}

CCameraS035::~CCameraS035() {
    DbgPrint((std::string("~") + m_model.className).c_str(), "CCAMERA::~CCAMERA()\n");
    CCameraBase::CloseCamera();
    // Joins the step thread; this does nothing if the last run already joined it.
    stopSteps();
}

CCameraS035MM::CCameraS035MM()
    : CCameraS035({"CCameraS035MM", "ZWO RUD035AD", "RUD035AD", 0x035A, false, 752, 999000000, 100, 30, 61}) {
}

CCameraS035MC::CCameraS035MC()
    : CCameraS035({"CCameraS035MC", "ZWO ROD035UZ", "ROD035UZ", 0x035B, true, 752, 999000000, 100, 30, 61}) {
    // Pushes the stored balance to the image processor once constructed.
    SetWB(iWBRed, iWBBlue, bAutoWB);
}

CCameraS030MC::CCameraS030MC()
    : CCameraS035({"CCameraS030MC", "ZWO VOD030EZ", "VOD030EZ", 0x030A, true, 640, 30000000, 99, 24, 94}) {}

// Row length in clocks: the binned width plus blanking of at least bMin, padded so the row is
// never shorter than 660. For example, a 320-pixel row is 660 whenever bMin is below 340.
int CCameraS035::rowLength() const {
    const int ws = iImgWidth * iBin;
    return ws + std::max(m_model.bMin, 660 - ws);
}

// Bytes of one sensor read before software binning, doubled in 16-bit mode.
int CCameraS035::frameBytes() const {
    return iImgWidth * iBin * iImgHeight * iBin * (b16Bit ? 2 : 1);
}

// ---- Open and initialisation ----

bool CCameraS035::OpenCamera(int instance) {
    if (isOpen())
        return true;
    iInstance = instance;
    // Found by its path: the n-th device of the model may be another camera.
    UsbHandle *h = openConfigured(*this);
    if (!h)
        return false;
    setOpenHandle(h);
    DbgPrint("OpenCamera", "open camera success\n");
    return true;
}

bool CCameraS035::InitCamera() {
    if (!isOpen())
        return false;
    pWorkingFunc = &CCameraS035::WorkingFunc;
    InitBuffers();
    {
        std::lock_guard lock(regLock());
        WriteCMOSReg16(0xAF, 0);
        WriteCMOSReg16(0x9A, 752);
        WriteCMOSReg16(0xA0, 480);
        WriteCMOSReg16(0x2C, 0);
        WriteCMOSReg16(0x0D, 0x320);
        if (m_model.productId == 0x030A)
            WriteCMOSReg16(0x70, 0);
    }
    uint8_t version = 0;
    GetFirmwareVer(version);
    SetGain(iGain, bAutoGain);
    SetExp(lExpTimeUs, bAutoExp);
    SetGamma(iGamma);
    // Only clocks 48 and 24 have a command (0xA4, 0xA3); the exposure rows are written again after
    // it.
    if (iCMOSClk == 48 || iCMOSClk == 24) {
        SendVendorCmd(iCMOSClk == 48 ? 0xA4 : 0xA3);
        SetExp(lExpTimeUs, bAutoExp);
    }
    if (m_model.productId == 0x030A)
        SetWB(iWBRed, iWBBlue, bAutoWB);
    return true;
}

// ---- Geometry ----

void CCameraS035::writeWindow() {
    if (!isOpen())
        return;
    std::lock_guard lock(regLock());
    const int width = iImgWidth, ws = width * iBin, hs = iImgHeight * iBin;
    // The row start is written with an offset of 4, the column start with an offset of 1.
    WriteCMOSReg16(0x02, static_cast<uint16_t>(iStartY + 4));
    WriteCMOSReg16(0x01, static_cast<uint16_t>(iStartX + 1));
    WriteCMOSReg16(0x03, static_cast<uint16_t>(hs));
    WriteCMOSReg16(0x04, static_cast<uint16_t>(ws));
    // Horizontal blanking pads windows up to 626 wide toward 660 clocks, never below bMin.
    WriteCMOSReg16(0x05,
                   static_cast<uint16_t>(ws <= 626 ? std::max(m_model.bMin, 660 - width) : m_model.bMin));
    WriteCMOSReg16(0x0C, 1);
}

bool CCameraS035::SetResolution(int width, int height, int bin, int code) {
    if (!fitsSensor(*this, width, height, bin, code))
        return false;
    // The working thread sizes its reads once per run: stop, apply, and start again in the same mode.
    return withCaptureRestarted(*this, [&] {
        std::lock_guard lock(regLock());
        storeGeometry(*this, width, height, bin, code);
        // Centred without rounding: 320 x 240 at bin 1 on a 752 x 480 sensor starts at 216, 120.
        storeStart(*this, (iMaxWidth - width * bin) / 2, (iMaxHeight - height * bin) / 2);
        b16Bit = code == 3 || code == 4;
        SendVendorCmd(b16Bit ? 0xAC : 0xAB);
        // Before the window is written, 0x0C is set to 1 and 0x07 to 0x188, the pair the working
        // thread also writes when restarting after repeated short frames.
        applyWindow(
            *this,
            [this] {
                WriteCMOSReg16(0x0C, 1);
                WriteCMOSReg16(0x07, 0x188);
            },
            [this] { writeWindow(); });
        return true;
    });
}

bool CCameraS035::SetStartPos(int x, int y) {
    const int width = iImgWidth, height = iImgHeight, ws = width * iBin, hs = height * iBin;
    // Colour models compare the unbinned size with the maximum, mono models the binned size; a
    // full window has nothing to move.
    const bool full =
        m_model.colour ? width == iMaxWidth && height == iMaxHeight : ws == iMaxWidth && hs == iMaxHeight;
    if (full)
        return true;
    clampStart(x, y, ws, hs, iMaxWidth, iMaxHeight);
    iStartY = y;
    iStartX = x;
    // Called only when dark subtraction is on, after the new start is stored.
    if (bCutDark)
        AdjustDarkBuff();
    std::lock_guard lock(regLock());
    WriteCMOSReg16(0x02, static_cast<uint16_t>(iStartY + 4));
    // The column register counts from the opposite edge.
    WriteCMOSReg16(0x01, static_cast<uint16_t>(iMaxWidth + 1 - iStartX - width));
    return true;
}

// ---- Gain, exposure, white balance ----

bool CCameraS035::SetGain(int gain, bool autoGain) {
    bAutoGain = autoGain;
    const int g = std::clamp(gain, 1, 100);
    // Gain 1..100 maps to index round(0.6·g): 50 gives 30, 80 gives 48, and 81 gives 49, the first
    // index on register 0x80.
    const int k = static_cast<int>(g * 60 / 100.0 + 0.5);
    std::lock_guard lock(regLock());
    bool ok;
    // Crossing between registers parks the one left behind at its boundary value, 0x4F4 or 0x6F.
    if (k <= 48) {
        if (m_prevGainIndex >= 50)
            WriteCMOSReg16(0x80, 0x4F4);
        ok = WriteCMOSReg16(0x35, lowGain(k));
    } else {
        if (m_prevGainIndex <= 48)
            WriteCMOSReg16(0x35, 0x6F);
        ok = WriteCMOSReg16(0x80, highGain(k));
    }
    m_prevGainIndex = k;
    iGain = g;
    return ok;
}

bool CCameraS035::SetExp(uint64_t microseconds, bool autoExp) {
    bAutoExp = autoExp;
    const uint64_t exposure = std::clamp<uint64_t>(microseconds, 32, static_cast<uint64_t>(m_model.expMax));
    lExpTimeUs = exposure;
    // The row count is taken in 32 bits; exposures where it wraps are long ones, never written.
    uint32_t rows = (static_cast<uint32_t>(exposure) * static_cast<uint32_t>(iCMOSClk) - 4) /
                    static_cast<uint32_t>(rowLength());
    if (rows == 0)
        rows = 1;
    iExpLines = static_cast<int>(rows);
    DbgPrint("SetExp", "set exp:0x%x mode:%d\n", rows, bLongExpMode ? 1 : 0);
    // Past 0x7FFF rows (about 0.72 s at clock 30 and row 660) or 10 s, the working thread times
    // the exposure on the host.
    if (rows > 0x7FFF || exposure > 10000000) {
        if (!bLongExpMode) {
            bLongExpMode = true;
            DbgPrint("SetExp", "-----Enter long exp mode\n");
        }
        return true;
    }
    if (bLongExpMode)
        return true; // the working thread leaves the mode after the current long frame
    return WriteCMOSReg16(0x0B, static_cast<uint16_t>(rows));
}

void CCameraS035::SetWB(int red, int blue, bool autoWB) {
    bAutoWB = autoWB;
    if (!m_model.colour)
        return;
    iWBRed = std::clamp(red, 1, m_model.wbMax);
    iWBBlue = std::clamp(blue, 1, m_model.wbMax);
    // No sensor register is written. m_procLock keeps the balance from changing while GetImage
    // processes a frame.
    std::lock_guard lock(m_procLock);
    imgProc.SetWB(iWBRed, iWBBlue);
}

// Estimates the colour cast of a BGR image from 16 x 16 blocks. Each block's channel mean is
// weighted by its mean absolute deviation, so flat blocks count for nothing. den starts at 1, so
// an all-flat image gives 0 rather than dividing by zero.
void CCameraS035::AutoWB(const unsigned char *bgr) {
    const int width = iImgWidth, height = iImgHeight;
    // Blocks of a region narrower or lower than 16 pixels would be empty.
    if (!bgr || width < 16 || height < 16)
        return;
    const int bw = width / 16, bh = height / 16, pixels = bw * bh;
    float num[3] = {0, 0, 0}, den[3] = {1, 1, 1};
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            const int x0 = j * width / 16, y0 = i * height / 16;
            for (int p = 0; p < 3; ++p) {
                int64_t sum = 0;
                for (int y = 0; y < bh; ++y)
                    for (int x = 0; x < bw; ++x)
                        sum += bgr[(static_cast<size_t>(y0 + y) * width + x0 + x) * 3 + p];
                const int64_t m = sum / pixels + 1;
                int64_t dev = 0;
                for (int y = 0; y < bh; ++y)
                    for (int x = 0; x < bw; ++x)
                        dev += std::llabs(bgr[(static_cast<size_t>(y0 + y) * width + x0 + x) * 3 + p] - m);
                const int64_t d = dev / pixels;
                num[p] += static_cast<float>(m * d);
                den[p] += static_cast<float>(d);
            }
        }
    const int v0 = static_cast<int>(num[0] / den[0]), v1 = static_cast<int>(num[1] / den[1]),
              v2 = static_cast<int>(num[2] / den[2]);
    DbgPrint("AutoWB", "R:%d G:%d B:%d\n", v2, v1, v0);
    const int dBlue = std::abs(v1 - v0), dRed = std::abs(v1 - v2);
    // Differences within 4 levels keep the balance; while exposure or gain also adjust, within 10.
    if (dBlue <= 4 && dRed <= 4)
        return;
    if ((bAutoExp || bAutoGain) && dBlue <= 10 && dRed <= 10)
        return;
    const int red = iWBRed, blue = iWBBlue;
    // Each gain is scaled by green over its channel: red 45 with G 120 and R 100 gives 45·120/101
    // = 53. A gain below 5 that division leaves unchanged is raised by 1 when its channel is
    // darker than green: 2 with G 110 and R 100 gives 3.
    int newRed = red * v1 / (v2 + 1), newBlue = blue * v1 / (v0 + 1);
    if (newRed <= red && v1 > v2 && red < 5)
        ++newRed;
    if (newBlue <= blue && v1 > v0 && blue < 5)
        ++newBlue;
    DbgPrint("AutoWB", "New IR:%d IB:%d\n", newRed, newBlue);
    // SetWB clamps the result to 1..wbMax.
    SetWB(newRed, newBlue, bAutoWB);
}

// ---- Automatic steps ----

void CCameraS035::startSteps() {
    std::lock_guard lock(m_stepLock);
    // A running thread is left as it is; one from an ended run was joined by stopSteps and so is
    // not joinable.
    if (m_stepThread.joinable())
        return;
    m_stepRun = true;
    m_stepPending = false;
    try {
        m_stepThread = std::thread(&CCameraS035::stepLoop, this);
    } catch (...) {
        // m_stepRun stays false, so postStep drops every frame.
        m_stepRun = false;
    }
}

void CCameraS035::stopSteps() {
    {
        std::lock_guard lock(m_stepLock);
        // Set under the lock so the waiting thread cannot miss it between its check and its wait.
        m_stepRun = false;
    }
    m_stepWake.notify_all();
    if (m_stepThread.joinable())
        m_stepThread.join();
}

// A one-slot mailbox: a frame is kept only while the step thread runs with none pending; otherwise
// it is dropped.
void CCameraS035::postStep(std::vector<unsigned char> frame) {
    {
        std::lock_guard lock(m_stepLock);
        if (!m_stepRun || m_stepPending)
            return; // a step still running keeps its frame; this one is skipped
        m_stepFrame = std::move(frame);
        m_stepPending = true;
    }
    m_stepWake.notify_all();
}

void CCameraS035::stepLoop() {
    std::vector<unsigned char> frame, rgb;
    CImageProc debayer; // the step's own scratch: GetImage uses the camera's image processor
    while (true) {
        {
            std::unique_lock lock(m_stepLock);
            // Wakes for a stop or a pending frame; a stop wins even with a frame pending.
            m_stepWake.wait(lock, [this] { return !m_stepRun || m_stepPending; });
            if (!m_stepRun)
                return;
            // Swapping hands the frame over without a copy, and the lock is released before the
            // slow analysis.
            frame.swap(m_stepFrame);
        }
        CCameraBase::AutoExpGain(frame.data());
        // White balance needs 8-bit colour data. The frame is debayered into this thread's own
        // buffer with the current balance, then measured.
        if (m_model.colour && bAutoWB && !b16Bit) {
            const int ws = iImgWidth * iBin, hs = iImgHeight * iBin;
            if (frame.size() >= static_cast<size_t>(ws) * hs) {
                rgb.assign(static_cast<size_t>(ws) * hs * 3, 0);
                debayer.SetBayerPattern(iBayerPattern);
                debayer.SetWB(iWBRed, iWBBlue);
                debayer.Debayer(frame.data(), rgb.data(), ws, hs, 1, false, false);
                if (bAutoWB)
                    AutoWB(rgb.data());
            }
        }
        std::lock_guard lock(m_stepLock);
        // Cleared only after both steps, so postStep refuses frames while they run.
        m_stepPending = false;
    }
}

// ---- Working thread ----

void CCameraS035::WorkingFunc(CCameraBase *camera) {
    static_cast<CCameraS035 *>(camera)->work();
}

void CCameraS035::work() {
    // The output stopped: what a frame too long or stray bytes left on the endpoint must not start
    // this run's first frame.
    SendVendorCmd(0xAA);
    ClearFrameEndpoint(kEndpoint);
    DbgPrint("WorkingFunc", "working thread begin!\n");
    SendVendorCmd(0xAF);
    const int bytes = frameBytes();
    const int clock = std::max(1, iCMOSClk.load());
    const int L = rowLength();
    // Frame time in µs, ((hs + 45)·L + 4)/clock: 480 rows of 660 at clock 30 give 11550. The clock
    // and row length are taken once per run.
    const int64_t tf = ((static_cast<int64_t>(iImgHeight) * iBin + 45) * L + 4) / clock;
    const int64_t tfMs = tf / 1000;
    iDroppedFrames = 0;
    pFrameBuf->ResetBuf();
    SendVendorCmd(0xA9);
    const bool single = bSnap;
    startSteps();
    int failures = 0, parts = 0;
    while (true) {
        const uint64_t exposure = lExpTimeUs;
        // A single exposure gives up once its failures cover about a second of exposure: 31
        // failures at 33 ms.
        if (single && static_cast<uint64_t>(failures) * exposure >= 1000001) {
            DbgPrint("WorkingFunc", "Long Exp: EXP_FAILED\n");
            break;
        }
        if (!bWorking)
            break;
        unsigned char *buffer = RecvBuffer();
        int got = 0;
        int64_t w;
        // Host-timed exposure: rows 0x6000 are written and 0xAE starts it. The host sleeps, then
        // 0xAF ends it before a read with a 3 s timeout.
        if (bLongExpMode) {
            const uint64_t e0 = lExpTimeUs;
            const int g0 = iGain;
            DbgPrint("WorkingFunc", "Begin long exp %d\n", static_cast<int>(e0 / 1000));
            WriteCMOSReg16(0x0B, 0x6000);
            sleepMs(100);
            SendVendorCmd(0xAE);
            if (e0 < 1001000) {
                sleepMs(static_cast<double>(e0 / 1000));
            } else if (lExpTimeUs >= 500000) {
                const uint64_t steps = lExpTimeUs / 500000;
                for (uint64_t i = 0; i < steps && bWorking && lExpTimeUs == e0; ++i)
                    sleepMs(500);
            }
            SendVendorCmd(0xAF);
            sleepMs(100);
            BulkRead(kEndpoint, buffer, bytes, &got, 3000);
            DbgPrint("WorkingFunc", "Long exp:Get one Frame %d\n", static_cast<int>(lExpTimeUs / 1000));
            // A gain changed during the exposure is written now.
            if (iGain != g0)
                SetGain(iGain, bAutoGain);
            const uint64_t now = lExpTimeUs;
            const uint32_t rows =
                (static_cast<uint32_t>(now) * static_cast<uint32_t>(clock) - 4) / static_cast<uint32_t>(L);
            // Once the exposure fits the row register again, normal timing resumes with the new
            // row count; otherwise the next frame is long again.
            if (rows <= 0x7FFE && now <= 9999999) {
                std::lock_guard lock(regLock());
                DbgPrint("WorkingFunc", "-----Exit long exp mode\n");
                WriteCMOSReg16(0x0C, 1);
                WriteCMOSReg16(0x0B, static_cast<uint16_t>(rows));
                bLongExpMode = false;
            }
            // Long frames count as 2000 ms when pacing the automatic steps.
            w = 2000;
        } else {
            // Waits the longer of the exposure and one frame time, plus a second: 33 ms gives 1033
            // ms.
            w = static_cast<int64_t>(exposure) >= tf ? static_cast<int64_t>(exposure / 1000) : tfMs;
            BulkRead(kEndpoint, buffer, bytes, &got, static_cast<unsigned>(w + 1000));
        }
        if (got < bytes) {
            NoteShortFrame(bytes, got);
            // A single exposure of a camera that sends only parts of frames ends after about a second
            // of them: the failure count below restarts with the resets, so it cannot bound it.
            if (single && got > 0 && static_cast<uint64_t>(++parts) * exposure > 1000000)
                break;
            // After 21 failures in a row, output is restarted with 0xAF and the 0x0C/0x07 pair,
            // and counting starts again.
            if (failures >= 21) {
                DbgPrint("WorkingFunc", "DropCount more than 10, reset!\n");
                std::lock_guard lock(regLock());
                SendVendorCmd(0xAF);
                WriteCMOSReg16(0x0C, 1);
                WriteCMOSReg16(0x07, 0x188);
                failures = 0;
            } else {
                ++failures;
            }
            if (got > 0)
                DbgPrint("WorkingFunc", "get len:0x%x drop:%d\n", got, failures);
            continue;
        }
        uint32_t head = 0;
        memcpy(&head, buffer, 4);
        if (head != kHeadWord) {
            DbgPrint("WorkingFunc", "bad frame\n");
            countBadHead(*this, failures, 0x0C, kEndpoint);
            continue;
        }
        if (single && !stopOutputAndCheckFrameEnd(*this, kEndpoint)) {
            SnapDone(false);
            break;
        }
        if (handOverGoodFrame(*this, bytes, single, "Long Exp: EXP_SUCCESS\n"))
            break;
        // A good frame restarts the count, so the limit counts failures in a row.
        failures = 0;
        if (!(bAutoExp || bAutoGain || (m_model.colour && bAutoWB)))
            continue;
        // Above 0.5 s, exposure and gain are adjusted here on each frame. Faster runs post a copy
        // to the step thread about every 200 ms of waits: at w 33, every seventh frame (7·33 =
        // 231).
        if (lExpTimeUs >= 500001) {
            WithLatestFrame([this](const unsigned char *frame) { CCameraBase::AutoExpGain(frame); });
        } else if (++m_paceCounter * w >= 201) {
            m_paceCounter = 0;
            std::vector<unsigned char> copy;
            WithLatestFrame([&](const unsigned char *frame) { copy.assign(frame, frame + bytes); });
            if (!copy.empty())
                postStep(std::move(copy));
        }
    }
    iDroppedFrames = 0;
    SendVendorCmd(0xAA);
    // Joined before the run ends, so the next run's startSteps can start a new thread.
    stopSteps();
    DbgPrint("WorkingFunc", "working thread exit!\n");
}

// ---- Frames to the caller ----

bool CCameraS035::GetImage(unsigned char *buffer, int size, int waitMs) {
    const int bytes = frameBytes();
    const int w = iImgWidth, h = iImgHeight, bin = iBin, ws = w * bin, hs = h * bin;
    const bool is16 = b16Bit;
    if (!pFrameBuf || !pFrameBuf->ReadBuf(pImgBuf, static_cast<unsigned>(bytes), waitMs))
        return false;
    // The first four bytes hold the head word work() checks. They are replaced by the bytes 4·ws
    // further on, four rows down in 8-bit data.
    if (bytes >= 4 * ws + 4)
        memcpy(pImgBuf, pImgBuf + 4 * ws, 4);
    // Held through processing so SetWB cannot change the image processor mid-frame.
    std::lock_guard lock(m_procLock);
    auto *img16 = reinterpret_cast<uint16_t *>(pImgBuf);
    if (is16) {
        if (!m_model.colour)
            for (int i = 0; i < ws * hs; ++i) {
                const uint16_t v = img16[i];
                // Mono 16-bit samples are rotated left by 2 and cut to 10 bits. Bits 0..7 move to
                // 2..9 and bits 14..15 to 0..1, so 0x00FF becomes 0x3FC.
                img16[i] = static_cast<uint16_t>(((v << 2) | (v >> 14)) & 0x3FF);
            }
        if (iGamma != 50)
            imgProc.ApplyLUT16(img16, pGammaLUT16, ws, hs);
    } else {
        // Dark frames are collected and subtracted only for 8-bit data.
        AccumulateDark();
        SubtractDark();
        if (iGamma != 50)
            imgProc.ApplyLUT8(pImgBuf, ucGammaLUT8, ws, hs);
    }
    ApplyHPC();
    // Bins the sensor-sized read down to w x h in software; colour models use the Bayer-aware
    // variant.
    if (bin != 1) {
        if (m_model.colour)
            imgProc.BayerBin(pImgBuf, img16, w, h, bin, is16);
        else
            imgProc.SoftBin(pImgBuf, img16, w, h, bin, is16);
    }
    imgProc.Flip(pImgBuf, w, h, is16, bFlipColumn, bFlipRow);
    writeImage(*this, buffer, size, false);
    return true;
}
