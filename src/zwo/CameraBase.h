#pragma once
// CCameraBase: one open ZWO camera. It holds the USB connection (its CCameraFX3 base), the model's
// constants, the current settings, the buffers and threads of capture and the image processor. Every
// camera model derives from it (directly or through CCameraCool), sets the constants in its constructor
// and implements the virtual operations that depend on its sensor.
//
// Threads per camera: callers of the call interface (from several threads at once), the working thread
// (one at a time, the model's WorkingFunc), the auto-control thread during continuous capture, the frame
// buffer's copy thread (InitBuffers to destruction) and, on cooled models, the cooler thread. Fields that
// more than one of them touches are atomic; register groups are written under regLock().
//
// Capture contract (every model's working thread follows it):
// - frames are received into RecvBuffer() and handed over with HandOverFrame, which alternates the
//   receive and spare buffers so that a buffer is written again only after the copy thread released it;
// - a single exposure ends with SnapDone(accepted); the base publishes EXP_SUCCESS (only for a frame the
//   frame buffer accepted) or EXP_FAILED after the working function has returned, i.e. after its end steps;
// - the thread never detaches itself: the next StartCapture, StopCapture or close joins it.

#include "CameraFX3.h"
#include "FrameBuf.h"
#include "ImageProc.h"
#include "MakerData.h"
#include "ZWOCameraKit.h"
#include "ZeroedBytes.h"
#include "ZwoLog.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CCameraBase;
using WorkingFunction = void (*)(CCameraBase *camera);

class CCameraBase : public CCameraFX3 {
public:
    CCameraBase();
    virtual ~CCameraBase();

    // The 22 virtual operations, in table order.
    virtual bool OpenCamera(int instance);
    virtual bool InitCamera() = 0;
    virtual void CloseCamera();
    virtual bool SetResolution(int width, int height, int bin, int code) = 0;
    virtual bool SetStartPos(int x, int y) = 0;
    virtual bool SetGain(int gain, bool autoGain) = 0;
    virtual int GetGain(bool *autoGain);
    virtual bool SetGamma(int gamma);
    virtual int GetGamma();
    virtual bool SetBrightness(int offset);
    virtual bool SetHighSpeedMode(bool on);
    virtual bool SetHardwareBin(bool on);
    virtual bool SetFPSPerc(int percent, bool autoBandwidth);
    virtual bool SetOverCLKPerc(int percent);
    virtual void SetWB(int red, int blue, bool autoWB) = 0;
    virtual void SetPatternAdjust(int value);
    virtual bool SetExp(uint64_t microseconds, bool autoExp) = 0;
    virtual bool GetImage(unsigned char *buffer, int size, int waitMs) = 0;
    virtual float GetSensorTemp();
    virtual bool IsHardwareBin();
    virtual int SetControlValue(int control, long value, bool autoValue);
    virtual int GetControlValue(int control, long *value, int *autoValue);

    void InitBuffers();

    // Capture.
    bool StartCapture(bool single);
    void StartCaptureSingle();
    bool StopCapture();
    void StopCaptureVoid();
    bool TakeExposureImage(unsigned char *buffer, int size, int waitMs);
    bool ReConnectCamera();
    // Marks the camera closed for callers still inside a call: stops capture and wakes frame readers.
    void closeCam();

    // Controls.
    int BuildControlList();
    bool GetControlInfo(int control, ASI_CONTROL_INFO *info);
    bool GetControlInfoAt(int index, ASI_CONTROL_INFO *info);
    int GetCtrlVal(int control, long *value, int *autoValue);
    int SetCtrlVal(int control, long value, bool autoValue);
    // Limits `value` to the control's range of the ASI_CONTROL_INFO table.
    long LimitToControl(int control, long value);
    void GetProperty(ASI_CAMERA_PROPERTY *property);

    // Identity in flash, guiding, wrappers of vendor requests.
    bool ReadCameraID(unsigned char out[8]);
    bool WriteCameraID(const unsigned char value[8]);
    bool WriteSPI(const unsigned char *source, int position, int length);
    bool ReadSPI(unsigned char *destination, int position, int length);
    void pulseGuideOn(int direction);
    void pulseGuideOff(int direction);
    void pulseGuide(int direction, int ms);
    bool StartLongExp();
    bool StopLongExp();
    bool SetFrameBlocks(int64_t frameBytes);

    // Frame hand-over for the working thread.
    unsigned char *RecvBuffer() { return m_recvTarget; }
    bool HandOverFrame(int length);
    void SnapDone(bool accepted) { m_snapAccepted = accepted; }
    // Frames of the wrong length. A frame is used only when its reads brought exactly its bytes:
    // before an exposure's stream starts, ClearFrameEndpoint reads off what the camera left on the
    // endpoint (the rest of a frame too long, stray bytes); a single exposure's whole frame is
    // checked with the stream stopped by SnapFrameEndsClean (what still comes is read off and the
    // frame refused); a read that brought part of a frame is noted by NoteShortFrame. The refusal is
    // kept in words (frameFault) until the next capture starts.
    void ClearFrameEndpoint(unsigned char endpoint);
    bool SnapFrameEndsClean(unsigned char endpoint);
    void NoteShortFrame(int expected, int received);
    std::string frameFault();

    // Automatic exposure, gain and white balance; gamma; time mark.
    void AutoExpGain(const void *frame);
    void AutoWB(const void *frame);
    void AutoWB_RAW(const void *frame);
    void startAutoControlThr();
    void stopAutoControlThr();
    void AddTimeMark(unsigned char *image, int width, int code, int height);

    // Hot pixels and dark frames.
    int LoadBMPFromFile(const char *path);
    bool SaveBMPToFile(const char *path);
    void SetDarkSubtract(bool on);
    void AdjustDarkBuff();
    bool SetHPCStates(bool on);
    bool LoadHPCTable();
    void AdjustHPCTable();
    void ApplyHPC();
    void AccumulateDark();
    void StartDarkAccumulation();
    void SubtractDark();
    bool SaveHPCTable();
    // Packs `map` (1 byte per sensor pixel) into the flash table form: "ASID", length, pairs.
    static std::vector<unsigned char> CompressHPC(const unsigned char *bitmap, int bitmapBytes, int capacity);
    // Decodes a flash table into a bitmap of `bitmapBytes`; false on a malformed table.
    static bool Uncompress(const unsigned char *table, int length, unsigned char *bitmap, int bitmapBytes);
    bool FixPixel16(uint16_t *image, int x, int y, int index, int threshold, int step, int width, int height,
                    const unsigned char *mask);
    bool FixPixel8(unsigned char *image, int x, int y, int index, int threshold, int step, int width,
                   int height, const unsigned char *mask);

    // Settings file.
    void LoadSetting();
    void SaveSetting();

    // Thermistor temperature of the models that read one (degrees Celsius).
    float GetThermistorTemp();
    // Reads the thermistor table from the maker-data folder once; false (the file named in the last
    // error text) when it is missing or malformed.
    bool loadThermistor();

    // The last error text (a missing maker file, for example); also written to standard error.
    std::string lastError();
    void setLastError(const std::string &text);

    const char *pathName() const { return m_pathName.c_str(); }
    void setPathName(const std::string &path) { m_pathName = path; }
    bool hasDarkFrame();
    std::string darkPath();
    // What the corrections hold now: pixels listed for repair and the dark frame's mean.
    size_t hpcListCount();
    size_t darkListCount();
    unsigned darkAverage();

    // ---- Fields (names as the model classes use them) ----
    // Run state.
    std::atomic<bool> bWorking{false};
    std::atomic<bool> bWaitExit{false};
    std::atomic<bool> bSnap{false};
    std::atomic<int> iExpStatus{EXP_IDLE};
    std::atomic<int> iDroppedFrames{0};
    WorkingFunction pWorkingFunc = nullptr;

    // Identity and USB.
    const char *szModelName = "";
    const char *szShortName = "";
    int iVID = 0;
    int iPID = 0;
    int iInstance = 0;
    std::atomic<bool> bUSB3Host{false};
    bool bUSB3Camera = false;
    std::atomic<int> iRunModeReg0{0x21};
    unsigned char ucLibusbLogLevel = 0;

    // Geometry and format.
    int iMaxWidth = 0;
    int iMaxHeight = 0;
    std::atomic<int> iImgWidth{0};
    std::atomic<int> iImgHeight{0};
    std::atomic<int> iBin{1};
    std::atomic<int> iStartX{0};
    std::atomic<int> iStartY{0};
    std::atomic<int> iImgType{0};
    std::atomic<bool> b16Bit{false};
    std::atomic<bool> bHardwareBin{false};
    std::atomic<bool> bRawOutput{false};
    std::atomic<bool> bMonoBin{false};
    std::atomic<bool> bFlipRow{false};
    std::atomic<bool> bFlipColumn{false};
    int iBayerPattern = 0;
    double dPixelSizeUm = 0;
    float fElecPerADU = 0;
    unsigned char szSupportedBins[16] = {1};

    // Capabilities.
    bool bCanGain = false, bCanExposure = false, bCanGamma = false, bCanBrightness = false,
         bCanBandwidth = false, bCanWBR = false, bCanWBB = false;
    bool bFmtRaw8 = false, bFmtRGB24 = false, bFmtY8 = false, bFmtRaw16 = false;
    bool bCanAutoBandwidth = false, bColor = false, bCanOverClock = false, bCanTemperature = false,
         bCanHardwareBin = false, bCanHighSpeed = false, bCooler = false, bCanPatternAdjust = false,
         bCanAntiDewHeater = false, bST4 = false;

    // Control ranges.
    int iGainDefault = 0, iGainMax = 0, iGainMin = 0;
    int iExpDefault = 0, iExpMax = 0, iExpMin = 0;
    int iGammaDefault = 50, iGammaMax = 100, iGammaMin = 1;
    int iWBRedDefault = 50, iWBBlueDefault = 50, iWBMax = 99, iWBMin = 1;
    int iBrightnessDefault = 0, iBrightnessMax = 0, iBrightnessMin = 0;
    int iBandwidthMin = 40, iBandwidthMax = 100;
    int iPatternAdjustMax = 0, iPatternAdjustMin = 0;

    // Current settings.
    std::atomic<uint64_t> lExpTimeUs{0};
    std::atomic<bool> bAutoExp{false};
    std::atomic<int> iGain{0};
    std::atomic<bool> bAutoGain{false};
    std::atomic<int> iGamma{50};
    std::atomic<int> iBrightness{0};
    std::atomic<int> iWBRed{50};
    std::atomic<int> iWBBlue{50};
    std::atomic<bool> bAutoWB{false};
    std::atomic<int> iBandwidthPerc{50};
    std::atomic<int> iUSB3BandwidthPerc{100};
    std::atomic<bool> bAutoBandwidth{false};
    std::atomic<int> iOverClkPerc{0};
    std::atomic<int> iPatternAdjust{0};
    std::atomic<bool> bHighSpeed{false};
    std::atomic<bool> bTimeMark{false};
    std::atomic<int> iAutoGainMax{50};
    std::atomic<int> iAutoExpMaxSec{30};
    std::atomic<int> iDestBrightness{100};
    std::atomic<int> iCMOSClk{0};
    std::atomic<uint16_t> usPkg{0};
    std::atomic<int> iFrameTimeUs{0};
    std::atomic<int> iExpLines{0};
    std::atomic<bool> bLongExpMode{false};
    std::atomic<bool> bLongExpRunning{false};
    std::atomic<float> fMaxFPS{0};
    std::atomic<float> fDataRate{0};
    int iOffsetPreset1 = -1, iOffsetPreset2 = -1, iGainPreset = -1, iOffsetPreset3 = -1;
    unsigned char ucAutoBL = 0, ucOO = 0, ucEE = 0, ucOE = 0, ucEO = 0;
    std::atomic<int> iAutoCtrlMaxUs{100000};

    // Cooling (CCameraCool and the thermistor models).
    std::atomic<float> fCoolPowerPerc{0};
    std::atomic<bool> bCoolerOn{false};
    std::atomic<float> fSensorTemp{0};
    std::atomic<int> iTargetTemp{0};
    bool bFanControl = false;
    std::atomic<bool> bCoolerThreadRunning{false};
    std::atomic<float> fThermistorTemp{0};
    int iThermistorMin = -50, iThermistorMax = 113;

    // Defect correction.
    std::atomic<bool> bHPC{false};
    std::atomic<bool> bCutDark{false};
    bool bHWBinAdds = false;
    signed char pBinPosAdjust[80];
    int iMappedStartX = -1, iMappedStartY = -1, iMappedWidth = -1, iMappedHeight = -1, iMappedBin = -1,
        iMappedHWBin = -1;

    // Buffers (null until InitBuffers).
    unsigned char *pXferBuf = nullptr;
    unsigned char *pSpareBuf = nullptr;
    unsigned char *pImgBuf = nullptr;
    unsigned char ucGammaLUT8[256];
    uint16_t *pGammaLUT16 = nullptr;
    CFrameBuf *pFrameBuf = nullptr;
    CImageProc imgProc;

protected:
    // Takes a bandwidth request: sets the percentage in force, which starts at `autoStart` when
    // automatic bandwidth is switched on, and the automatic flag; returns the percentage asked for,
    // within 40 to 100.
    int takeBandwidthRequest(int percent, bool autoBandwidth, int autoStart) {
        const int asked = std::clamp(percent, 40, 100);
        iBandwidthPerc = autoBandwidth && !bAutoBandwidth ? autoStart : asked;
        bAutoBandwidth = autoBandwidth;
        return asked;
    }
    // The auto-control thread's body.
    void SetGainExpFunc();
    // Runs `step` on the last frame the frame buffer accepted, never on a buffer a transfer writes.
    template <typename Step> void WithLatestFrame(Step step) {
        std::lock_guard lock(m_latestLock);
        if (m_latestFrame)
            step(m_latestFrame);
    }
    void freeBuffers();
    void joinEndedWorker();

    std::mutex m_controlListLock;
    int m_controls[64] = {};
    int m_controlCount = 0;
    int64_t m_lastExpValue = -1;
    bool m_lastExpAuto = false;

private:
    void workingThreadMain(WorkingFunction work);
    void stopWorker(bool saveSettings);
    bool openByPath();

    std::string m_pathName;
    std::string m_lastError;
    std::string m_frameFault;
    std::mutex m_errorLock;
    std::thread m_workingThread;
    std::mutex m_captureLock; // start, stop and join of the working thread
    std::atomic<bool> m_snapAccepted{false};
    std::atomic<bool> m_closing{false};
    unsigned char *m_recvTarget = nullptr;
    std::mutex m_latestLock;
    const unsigned char *m_latestFrame = nullptr;
    std::thread m_autoThread;
    std::atomic<bool> m_autoRunning{false};
    std::mutex m_autoLock;

    // Hot pixels and dark frames. Lock order: adjusted dark, then dark frame, then the lists.
    std::mutex m_darkLock, m_adjDarkLock, m_darkListLock, m_hpcListLock;
    ZeroedBytes m_hpcMap, m_adjHpcMap;
    size_t m_bufferBytes = 0; // the size pXferBuf, pSpareBuf and pImgBuf were made with
    std::vector<unsigned char> m_darkFrame, m_adjDark;
    int m_adjHpcWidth = 0, m_adjHpcHeight = 0, m_adjDarkWidth = 0, m_adjDarkHeight = 0;
    std::vector<unsigned> m_hpcList, m_darkList;
    unsigned m_darkAverage = 0;
    std::string m_darkPath;
    bool m_accumulating = false;
    int m_accumFrames = 0, m_accumCounter = 0;

    // Thermistor table, read from the maker-data folder at first use.
    std::vector<zwo::ThermistorRow> m_thermistor;
    std::string m_settingsKey;

    friend class CCameraCool;
};
