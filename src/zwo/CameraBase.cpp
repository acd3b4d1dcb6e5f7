/*
 * Shared base for the cameras: it opens the USB device found by its path, sizes the frame buffers
 * once at the sensor's full size, runs the capture worker and passes its frames to a CFrameBuf,
 * and maps the ASI control IDs onto the gain, exposure and other setters. A capture needs an open
 * camera and a worker function in pWorkingFunc, and it fills the buffers that InitBuffers makes.
 * The worker and the caller share bWorking, iExpStatus and the two receive buffers pXferBuf and
 * pSpareBuf, which take turns through HandOverFrame. m_captureLock serialises starting and
 * stopping, m_errorLock guards the error and frame-fault text, and m_latestLock guards the frame
 * pointer the auto thread reads. It also reads and rewrites the flash ID block, sends guide pulses
 * and long-exposure commands, repairs single bright pixels and turns a thermistor reading into
 * degrees.
 */
#include "CameraBase.h"

#include "ZwoTime.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace zwo;

// Sets every byte of pBinPosAdjust to 0x7F. The 8-bit gamma table starts as the identity, so 8-bit
// output is unchanged until SetGamma.
CCameraBase::CCameraBase() {
    memset(pBinPosAdjust, 0x7F, sizeof pBinPosAdjust);
    for (int i = 0; i < 256; ++i)
        ucGammaLUT8[i] = static_cast<unsigned char>(i);
}

// Threads stop first: the worker without saving settings, then the auto thread and the frame
// buffer's thread, because each may still touch the buffers that freeBuffers releases last.
CCameraBase::~CCameraBase() {
    DbgPrint("~CCameraBase", "~CCameraBase\n");
    // The call interface closes a camera before destroying it; this only catches a thread left behind.
    stopWorker(false);
    stopAutoControlThr();
    if (pFrameBuf) {
        pFrameBuf->StopInstBufThr();
        delete pFrameBuf;
        pFrameBuf = nullptr;
    }
    freeBuffers();
}

// All three buffers are released with m_bufferBytes, the size recorded when pXferBuf was made;
// InitBuffers makes the other two at the same size. The pointers are nulled so InitBuffers can
// make the buffers again.
void CCameraBase::freeBuffers() {
    delete[] pGammaLUT16;
    ZeroedBytes::release(pXferBuf, m_bufferBytes);
    ZeroedBytes::release(pSpareBuf, m_bufferBytes);
    ZeroedBytes::release(pImgBuf, m_bufferBytes);
    pGammaLUT16 = nullptr;
    pXferBuf = pSpareBuf = pImgBuf = nullptr;
}

std::string CCameraBase::lastError() {
    std::lock_guard lock(m_errorLock);
    return m_lastError;
}

// The text is stored under the lock but reported only after the lock is released, so
// reportMakerDataError runs without m_errorLock held.
void CCameraBase::setLastError(const std::string &text) {
    {
        std::lock_guard lock(m_errorLock);
        m_lastError = text;
    }
    reportMakerDataError(text);
}

// Discards whatever is left on the endpoint; the byte count that DrainEndpoint returns is ignored
// here.
void CCameraBase::ClearFrameEndpoint(unsigned char endpoint) {
    DrainEndpoint(endpoint);
}

// Bytes still waiting after a frame mean the frame was longer than expected. The surplus, for
// example 512, is kept as positive frame-fault text, unlike the negative shortfall that
// NoteShortFrame stores.
bool CCameraBase::SnapFrameEndsClean(unsigned char endpoint) {
    const int64_t more = DrainEndpoint(endpoint);
    if (more == 0)
        return true;
    std::lock_guard lock(m_errorLock);
    m_frameFault = zwo::frameLengthText(more);
    DbgPrint("WorkingFunc", "%s\n", m_frameFault.c_str());
    return false;
}

void CCameraBase::NoteShortFrame(int expected, int received) {
    // Nothing at all is a camera that did not answer, not a frame of the wrong length.
    if (received <= 0 || received >= expected)
        return;
    std::lock_guard lock(m_errorLock);
    // A single exposure keeps its first short frame's figure: that read began at the frame's start,
    // while a retry may begin inside the next frame (transfers left over from the short one took its
    // start), so its shortfall is not what the camera withheld.
    if (bSnap && !m_frameFault.empty())
        return;
    // The difference is negative: 1000 bytes expected and 900 received store -100. During video
    // each short frame replaces the last figure.
    m_frameFault = zwo::frameLengthText(int64_t(received) - expected);
}

std::string CCameraBase::frameFault() {
    std::lock_guard lock(m_errorLock);
    return m_frameFault;
}

// ---- Open and close ----

bool CCameraBase::openByPath() {
    // The open counts as done once OpenDeviceByPath returns a handle. The handle becomes the open
    // handle after configuration 1 and interface 0 are set on it.
    UsbHandle *h = OpenDeviceByPath(iVID, iPID, m_pathName);
    if (!h)
        return false;
    usb().setConfiguration(h, 1);
    usb().claimInterface(h, 0);
    setOpenHandle(h);
    return true;
}

bool CCameraBase::OpenCamera(int instance) {
    // An already open camera returns true without taking the new instance number.
    if (isOpen())
        return true;
    iInstance = instance;
    // The model must have set both IDs to nonzero values before the open.
    if (iVID == 0 || iPID == 0) {
        DbgPrint("OpenCamera", "PID or PID is not assigned\n");
        return false;
    }
    usb().setDebug(ucLibusbLogLevel);
    // The path name is the camera's identity: the n-th device of the model may be another camera.
    if (!openByPath()) {
        DbgPrint("OpenCamera", "open camera fail\n");
        return false;
    }
    DbgPrint("OpenCamera", "open camera success\n");
    // The host's USB generation picks the run-mode register value; only a USB 3 host takes the USB
    // 3 bandwidth percentage.
    bUSB3Host = IsUSB3Host();
    if (!bUSB3Host) {
        DbgPrint("OpenCamera", "***********USB2.0 Host***********\n");
        iRunModeReg0 = 0x61;
    } else {
        DbgPrint("OpenCamera", "***********USB3.0 Host*********** \n");
        iBandwidthPerc = iUSB3BandwidthPerc.load();
        iRunModeReg0 = 0x21;
    }
    uint8_t version = 0;
    GetFirmwareVer(version);
    return true;
}

void CCameraBase::CloseCamera() {
    closeCam();
}

void CCameraBase::closeCam() {
    if (!isOpen()) {
        std::lock_guard lock(m_captureLock);
        joinEndedWorker();
        return;
    }
    // A single exposure saves its settings here, before the worker stops, because stopWorker saves
    // only for video, after the join.
    if (bSnap)
        SaveSetting();
    stopWorker(true);
    if (pFrameBuf)
        pFrameBuf->StopReaders();
    closeHandle();
    DbgPrint("closeCam", "camera closed\n");
}

bool CCameraBase::ReConnectCamera() {
    DbgPrint("ReConnectCamera", "reconnect camera\n");
    // Fails only when there is neither a handle nor an open camera.
    if (!handle() && !isOpen())
        return false;
    if (isOpen()) {
        closeHandle();
        sleepMs(100);
    }
    DbgPrint("ReConnectCamera", "camera closed\n");
    sleepMs(50);
    // Reopens through OpenCamera with the stored instance and tries once more after a second if
    // the first attempt fails.
    if (OpenCamera(iInstance))
        return true;
    sleepMs(1000);
    return OpenCamera(iInstance);
}

// ---- Buffers ----

void CCameraBase::InitBuffers() {
    imgProc.SetBayerPattern(iBayerPattern);
    // Two bytes per pixel at the sensor's full size, so a full 16-bit frame fits: 1920 x 1080
    // needs 4147200 bytes.
    const size_t frameBytes = static_cast<size_t>(iMaxWidth) * iMaxHeight * 2;
    // A second InitCamera stops capture first and reuses what the first one made.
    StopCaptureVoid();
    if (!pGammaLUT16) {
        pGammaLUT16 = new uint16_t[65536];
        for (int i = 0; i < 65536; ++i)
            pGammaLUT16[i] = static_cast<uint16_t>(i);
    }
    {
        // m_hpcMap and m_adjHpcMap hold one entry per sensor pixel and are reassigned only when
        // that count changes, so a repeated InitBuffers keeps their contents.
        std::lock_guard lock(m_hpcListLock);
        const size_t pixels = static_cast<size_t>(iMaxWidth) * iMaxHeight;
        if (m_hpcMap.size() != pixels)
            m_hpcMap.assign(pixels);
        if (m_adjHpcMap.size() != pixels)
            m_adjHpcMap.assign(pixels);
    }
    // The frame buffer is made once, at the full frame size, but its thread is started on every
    // call.
    if (!pFrameBuf)
        pFrameBuf = new CFrameBuf(static_cast<int64_t>(frameBytes));
    pFrameBuf->StartInstBufThr();
    // The three buffers are made at the first open, at the sensor's full size, and kept.
    if (!pXferBuf) {
        // m_bufferBytes is recorded only together with pXferBuf, at the first call.
        m_bufferBytes = frameBytes;
        pXferBuf = ZeroedBytes::allocate(frameBytes);
    }
    if (!pSpareBuf)
        pSpareBuf = ZeroedBytes::allocate(frameBytes);
    if (!pImgBuf)
        pImgBuf = ZeroedBytes::allocate(frameBytes);
    // Receiving always restarts in pXferBuf.
    m_recvTarget = pXferBuf;
}

// ---- Capture ----

void CCameraBase::joinEndedWorker() {
    // Joins only a worker that has finished (bWorking false), so callers holding m_captureLock
    // never wait here on a running capture. A std::thread must be joined before a new thread is
    // assigned to it.
    if (m_workingThread.joinable() && !bWorking)
        m_workingThread.join();
}

// Runs the worker function, then waits until the frame buffer has released both receive buffers
// before clearing bWorking. Only after that can a new run write into them.
void CCameraBase::workingThreadMain(WorkingFunction work) {
    work(this);
    // The last frame handed over may still be copied; the next run starts writing into these buffers.
    if (pFrameBuf) {
        pFrameBuf->WaitReleased(pXferBuf, -1);
        pFrameBuf->WaitReleased(pSpareBuf, -1);
    }
    bWorking = false;
    // Moves iExpStatus from EXP_WORKING to success, for an accepted single exposure, or else to
    // failure. A status that something else has already changed is left as it is.
    int expected = EXP_WORKING;
    int result = bSnap && m_snapAccepted ? EXP_SUCCESS : EXP_FAILED;
    iExpStatus.compare_exchange_strong(expected, result);
}

bool CCameraBase::StartCapture(bool single) {
    // Returns true when a capture is already running, without starting another or switching
    // between single and video.
    std::lock_guard lock(m_captureLock);
    if (!isOpen())
        return false;
    if (bWorking)
        return true;
    joinEndedWorker();
    if (!pWorkingFunc) {
        DbgPrint("StartCapture", "function pointer is not assigned\n");
        return false;
    }
    // Status, snap mode, frame fault, receive target and latest frame are all reset before the
    // thread starts, so nothing left over from the last run reaches the new one.
    iExpStatus = EXP_WORKING;
    bSnap = single;
    m_snapAccepted = false;
    {
        std::lock_guard errorLock(m_errorLock);
        m_frameFault.clear();
    }
    m_recvTarget = pXferBuf;
    {
        std::lock_guard latest(m_latestLock);
        m_latestFrame = nullptr;
    }
    if (pFrameBuf)
        pFrameBuf->AllowReaders();
    DbgPrint("StartCapture", "start capture create thread\n");
    // bWorking is set before the thread exists so the worker's loop sees it at once. If the thread
    // cannot be made, both flags are rolled back and the exposure reports failure.
    bWorking = true;
    try {
        // The thread gets its own copy: a second InitCamera installs the function again while it runs.
        m_workingThread = std::thread(&CCameraBase::workingThreadMain, this, pWorkingFunc);
    } catch (...) {
        bWorking = false;
        iExpStatus = EXP_FAILED;
        return false;
    }
    return true;
}

void CCameraBase::StartCaptureSingle() {
    // The result of the start is dropped, and a running capture keeps running.
    if (!isOpen() || bWorking)
        return;
    StartCapture(true);
}

void CCameraBase::stopWorker(bool saveSettings) {
    std::lock_guard lock(m_captureLock);
    if (!bWorking) {
        joinEndedWorker();
        return;
    }
    // bWaitExit stays true for the whole wait on the worker.
    bWaitExit = true;
    // The settings are saved once the working thread has ended: it may still be writing the values
    // they hold (a black-level calibration finishing, say).
    const bool save = saveSettings && !bSnap;
    DbgPrint("StopCapture", "stop capture\n");
    // Clearing bWorking asks the worker to end; the frame buffer's readers are stopped before the
    // join.
    bWorking = false;
    if (pFrameBuf)
        pFrameBuf->StopReaders();
    DbgPrint("StopCapture", ">> wait Working thread exit\n");
    if (m_workingThread.joinable())
        m_workingThread.join();
    bWaitExit = false;
    DbgPrint("StopCapture", "<< wait Working thread exit\n");
    if (save)
        SaveSetting();
}

bool CCameraBase::StopCapture() {
    if (!bWorking) {
        std::lock_guard lock(m_captureLock);
        joinEndedWorker();
        return true;
    }
    // A worker still running on a closed camera is not stopped, and the call returns false.
    if (!isOpen())
        return false;
    stopWorker(true);
    return true;
}

void CCameraBase::StopCaptureVoid() {
    // Works as StopCapture but returns nothing: when the worker is idle or the camera closed, a
    // worker that has ended is only joined.
    if (!bWorking || !isOpen()) {
        std::lock_guard lock(m_captureLock);
        joinEndedWorker();
        return;
    }
    stopWorker(true);
}

bool CCameraBase::TakeExposureImage(unsigned char *buffer, int size, int waitMs) {
    // Only a finished, successful exposure yields an image. Every call resets the status to
    // EXP_IDLE, so each exposure can be taken once.
    if (iExpStatus != EXP_SUCCESS) {
        iExpStatus = EXP_IDLE;
        return false;
    }
    bool ok = GetImage(buffer, size, waitMs);
    iExpStatus = EXP_IDLE;
    return ok;
}

bool CCameraBase::HandOverFrame(int length) {
    // The filled buffer goes into the frame buffer's queue and becomes the latest frame, and the
    // next frame is received into the other of pXferBuf and pSpareBuf: after a frame in pXferBuf
    // the worker writes into pSpareBuf. If InsertBuf refuses, the target stays the same and false
    // is returned.
    unsigned char *target = m_recvTarget;
    if (!pFrameBuf || !target || !pFrameBuf->InsertBuf(target, length))
        return false;
    {
        std::lock_guard latest(m_latestLock);
        m_latestFrame = target;
    }
    m_recvTarget = target == pXferBuf ? pSpareBuf : pXferBuf;
    if (bSnap) // the frame must sit in the queue before the exposure reports success
        pFrameBuf->WaitReleased(target, -1);
    // Blocks until the buffer about to be written is no longer held by a reader, so a frame still
    // being copied is not overwritten.
    pFrameBuf->WaitReleased(m_recvTarget, -1);
    return true;
}

// ---- Controls ----

int CCameraBase::GetGain(bool *autoGain) {
    if (autoGain)
        *autoGain = bAutoGain;
    return iGain;
}

int CCameraBase::GetGamma() {
    return iGamma;
}
// For these controls a false result becomes ASI_ERR_GENERAL in SetCtrlVal. SetPatternAdjust does
// nothing and GetSensorTemp reads 0.
bool CCameraBase::SetBrightness(int) {
    return false;
}
bool CCameraBase::SetHighSpeedMode(bool) {
    return false;
}
bool CCameraBase::SetHardwareBin(bool) {
    return false;
}
bool CCameraBase::SetFPSPerc(int, bool) {
    return false;
}
bool CCameraBase::SetOverCLKPerc(int) {
    return false;
}
void CCameraBase::SetPatternAdjust(int) {}
float CCameraBase::GetSensorTemp() {
    return 0;
}
// Hardware binning counts only at bin 2 or more.
bool CCameraBase::IsHardwareBin() {
    return bHardwareBin && iBin > 1;
}
int CCameraBase::SetControlValue(int control, long value, bool autoValue) {
    return SetCtrlVal(control, value, autoValue);
}
int CCameraBase::GetControlValue(int control, long *value, int *autoValue) {
    return GetCtrlVal(control, value, autoValue);
}

int CCameraBase::BuildControlList() {
    std::lock_guard lock(m_controlListLock);
    m_controlCount = 0;
    // Caps the list at 64 entries. The order of the offer calls sets the index GetControlInfoAt
    // uses: a colour camera with gain and exposure but no gamma lists ASI_WB_R third.
    auto offer = [this](bool condition, int control) {
        if (condition && m_controlCount < 64)
            m_controls[m_controlCount++] = control;
    };
    offer(bCanGain, ASI_GAIN);
    offer(bCanExposure, ASI_EXPOSURE);
    offer(bCanGamma, ASI_GAMMA);
    offer(bColor && bCanWBR, ASI_WB_R);
    offer(bColor && bCanWBB, ASI_WB_B);
    offer(bCanBrightness, ASI_BRIGHTNESS);
    offer(bCanBandwidth, ASI_BANDWIDTH);
    offer(true, ASI_FLIP);
    offer(bCanOverClock, ASI_OVERCLK);
    offer(true, ASI_AUTO_EXP_MAX_GAIN);
    offer(true, ASI_AUTO_EXP_MAX_EXP);
    offer(true, ASI_AUTO_EXP_MAX_BRIGHTNESS);
    offer(bCanHardwareBin, ASI_HARDWARE_BIN);
    offer(bCanHighSpeed, ASI_HIGH_SPEED_MODE);
    offer(bColor, ASI_MONO_BIN);
    offer(bCanPatternAdjust, ASI_PATTERN_ADJUST);
    offer(bCanTemperature, ASI_TEMPERATURE);
    offer(bCooler, ASI_COOL_POWER_PERC);
    offer(bCooler, ASI_TARGET_TEMP);
    offer(bCooler, ASI_COOLER_ON);
    offer(bCanAntiDewHeater, ASI_ANTI_DEW_HEATER);
    return m_controlCount;
}

bool CCameraBase::GetControlInfo(int control, ASI_CONTROL_INFO *info) {
    struct Row {
        const char *name, *description;
        long min, max, def;
        bool autoSupported, writable;
    };
    // The largest auto exposure in whole seconds, capped at 60: an iExpMax of 2000000 gives 2, and
    // anything over 59999999 gives 60.
    long expMaxSec = iExpMax > 59999999 ? 60 : iExpMax / 1000000;
    // The control ID indexes this table directly, so row n describes control n. The limits are
    // read from the current member values on each call.
    const Row rows[22] = {
        {"Gain", "Gain", iGainMin, iGainMax, iGainDefault, true, true},
        {"Exposure", "Exposure Time(us)", iExpMin, iExpMax, iExpDefault, true, true},
        {"Gamma", "Gamma", iGammaMin, iGammaMax, iGammaDefault, false, true},
        {"WB_R", "White balance: Red", iWBMin, iWBMax, iWBRedDefault, true, true},
        {"WB_B", "White balance: Blue", iWBMin, iWBMax, iWBBlueDefault, true, true},
        {"Brightness", "Brightness", iBrightnessMin, iBrightnessMax, iBrightnessDefault, false, true},
        {"BandWidth", "USB bandwidth percentage", iBandwidthMin, iBandwidthMax, 50, bCanAutoBandwidth, true},
        {"OverCLK", "Set over clocking percentage", 0, 30, 0, false, true},
        {"Temperature", "Sensor temperature(degrees Celsius)", -500, 1000, 20, false, false},
        {"Flip", "Flip: 0->None 1->Horiz 2->Vert 3->Both", 0, 3, 0, false, true},
        {"AutoExpMaxGain", "Auto exposure maximum gain value", iGainMin, iGainMax, (iGainMin + iGainMax) / 2,
         false, true},
        {"AutoExpMaxExp", "Auto exposure maximum exposure value(unit second)", 1, expMaxSec, 30, false, true},
        {"AutoExpMaxBrightness", "Auto exposure maximum brightness value", 50, 160, 100, false, true},
        {"HardwareBin", "Is hardware bin2:0->No 1->Yes", 0, 1, 0, false, true},
        {"HighSpeedMode", "Is high speed mode:0->No 1->Yes", 0, 1, 0, false, true},
        {"CoolPowerPerc", "Cooler power percent", 0, 100, 0, false, false},
        {"TargetTemp", "Target temperature(cool camera only)", -40, 30, 0, false, true},
        {"Cooler on", "turn on/off cooler(cool camera only)", 0, 1, 0, false, true},
        {"Mono bin", "bin R G G B to one pixel for color camera, color will loss", 0, 1, 0, false, true},
        {"Fan on", "turn on/off fan(cool camera only)", 0, 1, 0, false, true},
        {"Pattern adjust", "make brightness accordant", iPatternAdjustMin, iPatternAdjustMax, 0, false, true},
        {"Anti dew heater", "turn on/off anti dew heater(cool camera only)", 0, 1, 0, false, true},
    };
    // IDs outside 0..21 fail, and so does a null info.
    if (control < 0 || control > 21 || !info)
        return false;
    const Row &r = rows[control];
    // Name and description are cut to the size of info's arrays.
    snprintf(info->Name, sizeof info->Name, "%s", r.name);
    snprintf(info->Description, sizeof info->Description, "%s", r.description);
    info->MaxValue = r.max;
    info->MinValue = r.min;
    info->DefaultValue = r.def;
    info->IsAutoSupported = r.autoSupported ? ASI_TRUE : ASI_FALSE;
    info->IsWritable = r.writable ? ASI_TRUE : ASI_FALSE;
    return true;
}

bool CCameraBase::GetControlInfoAt(int index, ASI_CONTROL_INFO *info) {
    std::lock_guard lock(m_controlListLock);
    if (index < 0 || index >= m_controlCount || !info)
        return false;
    info->ControlType = static_cast<ASI_CONTROL_ID>(m_controls[index]);
    return GetControlInfo(m_controls[index], info);
}

long CCameraBase::LimitToControl(int control, long value) {
    ASI_CONTROL_INFO info{};
    // An unknown control, or one whose range is inverted, passes through unclamped. An iExpMax
    // under one second gives AutoExpMaxExp the range 1..0, so that value is not limited.
    if (!GetControlInfo(control, &info) || info.MinValue > info.MaxValue)
        return value;
    return std::clamp(value, info.MinValue, info.MaxValue);
}

int CCameraBase::GetCtrlVal(int control, long *value, int *autoValue) {
    long v = 0;
    int a = 0;
    switch (control) {
    case ASI_GAIN: {
        bool g = false;
        v = GetGain(&g);
        a = g;
        break;
    }
    case ASI_EXPOSURE:
        // The exposure is reported as a signed 32-bit value.
        v = static_cast<int32_t>(lExpTimeUs.load());
        a = bAutoExp;
        break;
    case ASI_GAMMA:
        v = GetGamma();
        break;
    case ASI_WB_R:
        v = iWBRed;
        a = bAutoWB;
        break;
    case ASI_WB_B:
        v = iWBBlue;
        a = bAutoWB;
        break;
    case ASI_BRIGHTNESS:
        v = iBrightness;
        break;
    case ASI_BANDWIDTH:
        v = iBandwidthPerc;
        a = bAutoBandwidth;
        break;
    case ASI_OVERCLK:
        v = iOverClkPerc;
        break;
    case ASI_TEMPERATURE:
        // Temperature is in tenths of a degree, so 23.4 degrees reads as 234. While the cooler
        // thread runs, its last reading is used.
        v = static_cast<long>((bCoolerThreadRunning ? fSensorTemp.load() : GetSensorTemp()) * 10);
        break;
    case ASI_FLIP:
        // Bit 0 is the row flip and bit 1 the column flip.
        v = (bFlipRow ? 1 : 0) | (bFlipColumn ? 2 : 0);
        break;
    case ASI_AUTO_EXP_MAX_GAIN:
        v = iAutoGainMax;
        break;
    case ASI_AUTO_EXP_MAX_EXP:
        v = iAutoExpMaxSec;
        break;
    case ASI_AUTO_EXP_MAX_BRIGHTNESS:
        v = iDestBrightness;
        break;
    case ASI_HARDWARE_BIN:
        v = bHardwareBin;
        break;
    case ASI_HIGH_SPEED_MODE:
        v = bHighSpeed;
        break;
    case ASI_MONO_BIN:
        v = bMonoBin;
        break;
    case ASI_PATTERN_ADJUST:
        v = iPatternAdjust;
        break;
    default:
        return ASI_ERR_CONTROL;
    }
    if (value)
        *value = v;
    if (autoValue)
        *autoValue = a;
    return ASI_OK;
}

int CCameraBase::SetCtrlVal(int control, long value, bool autoValue) {
    auto result = [](bool ok) { return ok ? ASI_OK : ASI_ERR_GENERAL; };
    // Values are limited to the control's range before they are narrowed or stored; a flip value
    // outside 0..3 changes nothing, as before.
    if (control != ASI_FLIP)
        value = LimitToControl(control, value);
    const int v = static_cast<int>(value);
    switch (control) {
    case ASI_GAIN:
        return result(SetGain(v, autoValue));
    case ASI_EXPOSURE:
        // Repeating the last exposure value and auto flag returns OK without calling SetExp again.
        // The cache holds the value after limiting.
        if (value == m_lastExpValue && autoValue == m_lastExpAuto)
            return ASI_OK;
        DbgPrint("SetCtrlVal", "SetExp->\n");
        m_lastExpValue = value;
        m_lastExpAuto = autoValue;
        return result(SetExp(static_cast<uint64_t>(value), autoValue));
    case ASI_GAMMA:
        return result(SetGamma(v));
    case ASI_BRIGHTNESS:
        return result(SetBrightness(v));
    case ASI_BANDWIDTH:
        return result(SetFPSPerc(v, autoValue));
    case ASI_OVERCLK:
        return result(SetOverCLKPerc(v));
    case ASI_WB_R:
        // Each white-balance channel is set together with the other channel's current value.
        SetWB(v, iWBBlue, autoValue);
        return ASI_OK;
    case ASI_WB_B:
        SetWB(iWBRed, v, autoValue);
        return ASI_OK;
    // The temperature is read-only: a set is accepted and ignored.
    case ASI_TEMPERATURE:
        return ASI_OK;
    case ASI_FLIP:
        if (value >= 0 && value <= 3) {
            bFlipRow = (value & 1) != 0;
            bFlipColumn = (value & 2) != 0;
        }
        return ASI_OK;
    case ASI_AUTO_EXP_MAX_GAIN:
        iAutoGainMax = v;
        return ASI_OK;
    case ASI_AUTO_EXP_MAX_EXP:
        iAutoExpMaxSec = v;
        return ASI_OK;
    case ASI_AUTO_EXP_MAX_BRIGHTNESS:
        iDestBrightness = v;
        return ASI_OK;
    case ASI_HARDWARE_BIN:
        // Any positive value turns these on.
        return result(SetHardwareBin(value > 0));
    case ASI_HIGH_SPEED_MODE:
        return result(SetHighSpeedMode(value > 0));
    case ASI_MONO_BIN:
        bMonoBin = value > 0;
        return ASI_OK;
    case ASI_PATTERN_ADJUST:
        SetPatternAdjust(v);
        return ASI_OK;
    default:
        return ASI_ERR_CONTROL;
    }
}

void CCameraBase::GetProperty(ASI_CAMERA_PROPERTY *p) {
    snprintf(p->Name, sizeof p->Name, "%s", szModelName);
    p->MaxHeight = iMaxHeight;
    p->MaxWidth = iMaxWidth;
    p->IsColorCam = bColor ? ASI_TRUE : ASI_FALSE;
    p->BayerPattern = iBayerPattern;
    int i = 0;
    // Bins are copied up to the first zero or 16 entries, and the closing zero is written only if
    // there is room.
    for (; i < 16 && szSupportedBins[i]; ++i)
        p->SupportedBins[i] = szSupportedBins[i];
    if (i < 16)
        p->SupportedBins[i] = 0;
    // Formats are listed in a fixed order, at most four, always followed by ASI_FMT_END. RGB24 and
    // Y8 appear only on colour cameras.
    int f = 0;
    if (bFmtRaw8)
        p->SupportedVideoFormat[f++] = ASI_FMT_RAW8;
    if (bColor && bFmtRGB24)
        p->SupportedVideoFormat[f++] = ASI_FMT_RGB24;
    if (bColor && bFmtY8)
        p->SupportedVideoFormat[f++] = ASI_FMT_Y8;
    if (bFmtRaw16)
        p->SupportedVideoFormat[f++] = ASI_FMT_RAW16;
    p->SupportedVideoFormat[f] = ASI_FMT_END;
    p->PixelSize = dPixelSizeUm;
    p->MechanicalShutter = ASI_FALSE;
    p->ST4Port = bST4 ? ASI_TRUE : ASI_FALSE;
    p->IsCoolerCam = bCooler ? ASI_TRUE : ASI_FALSE;
    p->IsUSB3Host = bUSB3Host ? ASI_TRUE : ASI_FALSE;
    p->IsUSB3Camera = bUSB3Camera ? ASI_TRUE : ASI_FALSE;
    p->ElecPerADU = fElecPerADU;
}

// ---- Flash identity, guiding, command wrappers ----

namespace {
// The address passed to ReadBlock and WriteBlock for the 256-byte block that holds the ID. Every
// access reads, writes or checks the whole block.
constexpr uint32_t kIdBlock = 0x70000;
constexpr int kBlockSize = 256;
} // namespace

bool CCameraBase::ReadCameraID(unsigned char out[8]) {
    unsigned char block[kBlockSize] = {};
    // Each flash access sits between SendFlashCmd(0) before and SendFlashCmd(1) after, and the
    // call comes back only after both.
    SendFlashCmd(0);
    bool ok = ReadBlock(block, kBlockSize, kIdBlock, 0xC3);
    SendFlashCmd(1);
    // The block must start with the two bytes 'I' and 'D'; the eight ID bytes follow them.
    if (!ok || block[0] != 'I' || block[1] != 'D')
        return false;
    memcpy(out, block + 2, 8);
    return true;
}

bool CCameraBase::WriteCameraID(const unsigned char value[8]) {
    unsigned char id[10] = {'I', 'D'};
    memcpy(id + 2, value, 8);
    // Writes the marker and the ID as the block's first ten bytes; WriteSPI keeps the rest of the
    // block.
    return WriteSPI(id, 0, 10);
}

bool CCameraBase::WriteSPI(const unsigned char *source, int position, int length) {
    // position + length must fit inside the 256-byte block, so 250 + 10 fails.
    if (position < 0 || length < 0 || position + length > kBlockSize)
        return false;
    unsigned char block[kBlockSize] = {};
    SendFlashCmd(0);
    // Read, modify, write: the whole block is read first so bytes outside the range survive the
    // sector erase.
    ReadBlock(block, kBlockSize, kIdBlock, 0xC3);
    if (EraseSector(7, 0xC4) != 0) {
        DbgPrint("WriteSPI", "Erase SPI FLASH sector %d failed :\n", 7);
        SendFlashCmd(1);
        return false;
    }
    memcpy(block + position, source, static_cast<size_t>(length));
    bool ok = false;
    // Writes and reads back up to three times, and succeeds only when the read-back matches all
    // 256 bytes.
    for (int attempt = 1; attempt <= 3 && !ok; ++attempt) {
        unsigned char back[kBlockSize] = {};
        WriteBlock(block, kBlockSize, kIdBlock, 0xC2);
        ok = ReadBlock(back, kBlockSize, kIdBlock, 0xC3) && memcmp(back, block, kBlockSize) == 0;
        if (!ok)
            DbgPrint("WriteSPI", "fail %d try again\n", attempt);
    }
    SendFlashCmd(1);
    return ok;
}

bool CCameraBase::ReadSPI(unsigned char *destination, int position, int length) {
    if (position < 0 || length < 0 || position + length > kBlockSize)
        return false;
    unsigned char block[kBlockSize] = {};
    SendFlashCmd(0);
    bool ok = ReadBlock(block, kBlockSize, kIdBlock, 0xC3);
    // The bytes are copied even when the read fails, when the block holds zeros; the returned
    // result tells the caller which case it is.
    memcpy(destination, block + position, static_cast<size_t>(length));
    SendFlashCmd(1);
    return ok;
}

// Only directions 0..3 are sent; others are ignored.
void CCameraBase::pulseGuideOn(int direction) {
    if (direction < 0 || direction > 3)
        return;
    DbgPrint("pulseGuideOn", "PulseGuide Direction On:%d", direction);
    VendorRequest(0xB0, static_cast<uint16_t>(direction), 0, false, nullptr, 0);
}

void CCameraBase::pulseGuideOff(int direction) {
    if (direction < 0 || direction > 3)
        return;
    DbgPrint("pulseGuideOff", "PulseGuide Direction Off:%d", direction);
    VendorRequest(0xB1, static_cast<uint16_t>(direction), 0, false, nullptr, 0);
}

void CCameraBase::pulseGuide(int direction, int ms) {
    if (direction < 0 || direction > 3)
        return;
    DbgPrint("pulseGuide", "PulseGuide Direction:%d time:%d\n", direction, ms);
    // Blocks the caller for ms milliseconds between the on and off requests.
    VendorRequest(0xB0, static_cast<uint16_t>(direction), 0, false, nullptr, 0);
    sleepMs(ms);
    VendorRequest(0xB1, static_cast<uint16_t>(direction), 0, false, nullptr, 0);
}

bool CCameraBase::StartLongExp() {
    bool ok = SendVendorCmd(0xAE);
    // The running flag changes only when the camera accepts the command.
    if (ok)
        bLongExpRunning = true;
    return ok;
}

bool CCameraBase::StopLongExp() {
    bool ok = SendVendorCmd(0xAF);
    if (ok)
        bLongExpRunning = false;
    return ok;
}

bool CCameraBase::SetFrameBlocks(int64_t frameBytes) {
    // The frame size in 49152-byte blocks, rounded up, sent as the high 16 bits in value and the
    // low 16 in index: 1000000 bytes gives 21 blocks, value 0 and index 21.
    int64_t n = (frameBytes + 49151) / 49152;
    return VendorRequest(0xB5, static_cast<uint16_t>(n >> 16), static_cast<uint16_t>(n & 0xFFFF), false,
                         nullptr, 0);
}

// ---- One-pixel repair ----

template <typename Pixel>
static bool fixPixel(Pixel *image, int x, int y, int index, int threshold, int step, int width, int height,
                     const unsigned char *mask) {
    // Repairs a pixel only when it stands above every usable neighbour at distance step above,
    // left, right and below. Each must be lower, at most 70 % of it and more than threshold below
    // it. Neighbours outside the image or marked in mask are skipped. With v 200 and threshold 30,
    // neighbours 100, 110, 120 and 130 give 115; one neighbour of 150 (above 140) leaves the pixel
    // as it is.
    const int v = image[index];
    const int nx[4] = {x, x - step, x + step, x};
    const int ny[4] = {y - step, y, y, y + step};
    int sum = 0, visited = 0;
    for (int k = 0; k < 4; ++k) {
        if (nx[k] < 0 || nx[k] >= width || ny[k] < 0 || ny[k] >= height)
            continue;
        size_t ni = static_cast<size_t>(ny[k]) * width + nx[k];
        if (mask && mask[ni])
            continue;
        int u = image[ni];
        if (!(u < v && u <= 7 * v / 10 && v - u > threshold))
            return false;
        sum += u;
        ++visited;
    }
    // With no usable neighbour nothing changes.
    if (visited == 0)
        return false;
    image[index] = static_cast<Pixel>(sum / visited);
    return true;
}

bool CCameraBase::FixPixel16(uint16_t *image, int x, int y, int index, int threshold, int step, int width,
                             int height, const unsigned char *mask) {
    return fixPixel(image, x, y, index, threshold, step, width, height, mask);
}

bool CCameraBase::FixPixel8(unsigned char *image, int x, int y, int index, int threshold, int step, int width,
                            int height, const unsigned char *mask) {
    return fixPixel(image, x, y, index, threshold, step, width, height, mask);
}

// ---- Thermistor ----

bool CCameraBase::loadThermistor() {
    // The table is loaded once and kept; a failed load records its error text.
    if (!m_thermistor.empty())
        return true;
    std::string error;
    if (loadThermistorTable(m_thermistor, error))
        return true;
    setLastError(error);
    return false;
}

float CCameraBase::GetThermistorTemp() {
    if (!loadThermistor()) // fails before any request reaches the camera
        return fThermistorTemp;
    unsigned char b[2] = {0, 0};
    // The 16-bit reply is little-endian, and a failed request gives 0. Bits 4..11 form a, and r =
    // 10a / (256 - a), so a = 128 gives 10.
    unsigned w = VendorRequest(0xC7, 0, 0, true, b, 2) ? static_cast<unsigned>(b[0] | b[1] << 8) : 0;
    unsigned a = (w >> 4) & 0xFF;
    float r = static_cast<float>(a * 10.0 / (256 - a));
    // Finds the table segment whose two ratios enclose r (its distance from the midpoint is within
    // half the width) and interpolates linearly. A result outside iThermistorMin..iThermistorMax,
    // or no segment at all, keeps the previous temperature.
    for (size_t i = 1; i < m_thermistor.size(); ++i) {
        double r0 = m_thermistor[i - 1].ratio, r1 = m_thermistor[i].ratio;
        if (std::abs((r1 - r0) / 2) >= std::abs(r - (r1 + r0) / 2)) {
            double t0 = m_thermistor[i - 1].temperature, t1 = m_thermistor[i].temperature;
            float t = static_cast<float>((r - r0) * (t1 - t0) / (r1 - r0) + t0);
            if (t >= iThermistorMin && t <= iThermistorMax)
                fThermistorTemp = t;
            break;
        }
    }
    return fThermistorTemp;
}
