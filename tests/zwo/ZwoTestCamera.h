/*
 * Construction fills in the capabilities and defaults of a 64 x 48 colour camera, and the base's
 * cooler flag picks the names and product ID. InitCamera, which needs the camera open, installs
 * WorkingFunc as the capture loop and prepares the buffers, gamma and exposure. SetResolution and
 * SetStartPos keep an even-aligned window inside the sensor, and the capture loop sizes each read
 * from the same width, height, bin and depth that GetImage later asks the frame buffer for.
 * TestReadMode swaps the global read-mode flag for one scope, and a camera copies that flag when
 * it is built, so the scope must enclose the construction.
 */
#pragma once
// A camera model written for the tests, the way a second-generation model uses the core: it programs
// the frame geometry into camera registers 1..3 (the emulator's frame source), reads frames of the
// second-generation kind (markers 0x5A7E / 0x3CF0) synchronously or as asynchronous transfer sets,
// hands them to the frame buffer and finishes them in GetImage.

#include "CameraCool.h"
#include "CameraRegistry.h"
#include "ZwoTime.h"

#include <algorithm>
#include <cstring>

constexpr int kTestPid = 0x290A;       // TestCamera
constexpr int kTestCooledPid = 0x290C; // TestCoolCamera
constexpr int kTestWidth = 64;
constexpr int kTestHeight = 48;

// Whether test cameras constructed from now on read frames as asynchronous transfer sets.
inline std::atomic<bool> g_testCameraAsync{true};
struct TestReadMode {
    // exchange stores the new mode and keeps the old one, which the destructor puts back, so
    // nested scopes unwind in order.
    explicit TestReadMode(bool async) : previous(g_testCameraAsync.exchange(async)) {}
    ~TestReadMode() { g_testCameraAsync = previous; }
    bool previous;
};

template <typename Base> class TestCameraT : public Base {
public:
    template <typename... Args> explicit TestCameraT(Args... baseArgs) : Base(baseArgs...) {
        // The flag is read from the already constructed base and decides the model names and the
        // product ID below.
        const bool cooled = this->bCooler;
        this->szModelName = cooled ? "ZWO ASI290MC-Cool" : "ZWO ASI290MC";
        this->szShortName = cooled ? "ASI290MC-C" : "ASI290MC";
        this->dPixelSizeUm = 2.9;
        this->iBayerPattern = 0;
        this->bUSB3Camera = true;
        this->iOffsetPreset1 = 10;
        this->iOffsetPreset2 = 20;
        this->iGainPreset = 30;
        this->iOffsetPreset3 = 40;
        this->szSupportedBins[1] = 2;
        this->iMaxWidth = kTestWidth;
        this->iMaxHeight = kTestHeight;
        this->iImgWidth = kTestWidth;
        this->iImgHeight = kTestHeight;
        this->bCanGain = this->bCanExposure = this->bCanGamma = this->bCanBrightness = this->bCanBandwidth =
            true;
        this->bCanWBR = this->bCanWBB = true;
        this->bFmtRaw8 = this->bFmtRGB24 = this->bFmtY8 = this->bFmtRaw16 = true;
        this->bCanAutoBandwidth = this->bColor = this->bCanTemperature = true;
        this->bST4 = true;
        this->iGainDefault = 100;
        this->iGainMax = 300;
        this->iGainMin = 0;
        this->iExpDefault = 10000;
        this->iExpMax = 2000000000;
        this->iExpMin = 32;
        this->iWBRedDefault = 52;
        this->iWBBlueDefault = 95;
        this->iBrightnessDefault = 8;
        this->iBrightnessMax = 100;
        this->iBrightnessMin = 0;
        this->iBandwidthMin = 40;
        this->iBandwidthMax = 100;
        this->iWBRed = 52;
        this->iWBBlue = 95;
        this->iAutoGainMax = 150;
        this->lExpTimeUs = 10000;
        this->iGain = 100;
        this->iBrightness = 8;
        this->fElecPerADU = 3.6f;
        this->iVID = 0x03C3;
        this->iPID = cooled ? kTestCooledPid : kTestPid;
        this->LoadSetting();
        // SetWB clamps whatever white balance LoadSetting left into 1..99.
        SetWB(this->iWBRed, this->iWBBlue, this->bAutoWB);
    }
    ~TestCameraT() override = default;

    bool InitCamera() override {
        if (!this->isOpen())
            return false;
        // Set only after the open check succeeds, so a camera never initialised has no capture
        // loop of this class.
        this->pWorkingFunc = &TestCameraT::WorkingFunc;
        this->InitBuffers();
        this->SetHPCStates(true);
        uint8_t version = 0, digits[4];
        this->GetCamVersion(version, digits);
        this->SetGamma(this->iGamma);
        SetExp(this->lExpTimeUs, this->bAutoExp);
        if constexpr (std::is_base_of_v<CCameraCool, Base>) {
            this->StartAutoTempThr();
            this->SetPowerPerc(0);
            this->PID_init(false, static_cast<float>(this->iTargetTemp));
        }
        return true;
    }

    bool SetResolution(int width, int height, int bin, int code) override {
        // Only bin 1 or 2 and even sizes whose binned extent fits the sensor pass: 32 x 24 at bin
        // 2 needs 64 x 48, exactly the maximum.
        if (bin < 1 || bin > 2 || width <= 0 || height <= 0 || width % 2 || height % 2 ||
            width * bin > this->iMaxWidth || height * bin > this->iMaxHeight)
            return false;
        std::lock_guard lock(this->regLock());
        this->iImgWidth = width;
        this->iImgHeight = height;
        this->iBin = bin;
        this->iImgType = code;
        this->b16Bit = code == 4;
        // The window is centred and rounded down to even so the Bayer phase is kept: 40 x 30 at
        // bin 1 gives (64-40)/2 = 12 and (48-30)/2 = 9, rounded to 8.
        this->iStartX = (this->iMaxWidth - width * bin) / 2 & ~1;
        this->iStartY = (this->iMaxHeight - height * bin) / 2 & ~1;
        // Registers 1 and 2 take the unbinned size and register 3 the bytes per pixel, 2 for code
        // 4 and 1 for every other code.
        this->WriteCamReg(1, static_cast<uint16_t>(width * bin));
        this->WriteCamReg(2, static_cast<uint16_t>(height * bin));
        this->WriteCamReg(3, code == 4 ? 2 : 1);
        this->AdjustDarkBuff();
        this->AdjustHPCTable();
        return true;
    }

    bool SetStartPos(int x, int y) override {
        if (x < 0 || y < 0)
            return false;
        // The start is clamped so the binned window stays on the sensor, then rounded to even; a
        // value past the room left puts the window at the far edge.
        this->iStartX = std::min(x, this->iMaxWidth - this->iImgWidth * this->iBin) & ~1;
        this->iStartY = std::min(y, this->iMaxHeight - this->iImgHeight * this->iBin) & ~1;
        this->AdjustDarkBuff();
        this->AdjustHPCTable();
        return true;
    }

    bool SetGain(int gain, bool autoGain) override {
        std::lock_guard lock(this->regLock());
        this->iGain = std::clamp(gain, this->iGainMin, this->iGainMax);
        this->bAutoGain = autoGain;
        // Only the low byte of the gain reaches register 0x3014; a failed write still counts as
        // success while the camera is not open.
        return this->WriteCMOSReg8(0x3014, static_cast<uint8_t>(this->iGain & 0xFF)) || !this->isOpen();
    }

    void SetWB(int red, int blue, bool autoWB) override {
        this->iWBRed = std::clamp(red, 1, 99);
        this->iWBBlue = std::clamp(blue, 1, 99);
        this->bAutoWB = autoWB;
    }

    bool SetExp(uint64_t microseconds, bool autoExp) override {
        // Counts every call, including the one InitCamera makes.
        ++setExpCalls;
        this->lExpTimeUs = std::clamp<uint64_t>(microseconds, this->iExpMin, this->iExpMax);
        this->bAutoExp = autoExp;
        // Frame time and exposure lines stay at 20000 µs and 100 whatever exposure is asked for.
        this->iFrameTimeUs = 20000;
        this->iExpLines = 100;
        return true;
    }

    float GetSensorTemp() override {
        unsigned char b[2] = {0, 0};
        // Request 0xB3 returns a signed little-endian value in hundredths of a degree: bytes 0x10
        // 0x09 give 2320, so 23.2. A failed request returns the last stored temperature.
        if (!this->VendorRequest(0xB3, 0, 0, true, b, 2))
            return this->fSensorTemp;
        return static_cast<int16_t>(b[0] | b[1] << 8) / 100.0f;
    }

    bool GetImage(unsigned char *buffer, int size, int waitMs) override {
        const int w = this->iImgWidth, h = this->iImgHeight, bin = this->iBin;
        const bool is16 = this->b16Bit;
        // The frame buffer holds unbinned frames: 32 x 24 at bin 2 in 16-bit is 64*48*2 = 6144
        // bytes, the same size WorkingFunc hands over.
        const int rawBytes = w * bin * h * bin * (is16 ? 2 : 1);
        if (!this->pFrameBuf ||
            !this->pFrameBuf->ReadBuf(this->pImgBuf, static_cast<unsigned>(rawBytes), waitMs))
            return false;
        unsigned char *img = this->pImgBuf;
        auto *img16 = reinterpret_cast<uint16_t *>(img);
        // Finishing works on the unbinned frame in pImgBuf in this order: hot pixels, dark
        // subtraction for 8-bit only, gamma unless it is 50, binning down to w x h, then the
        // flips.
        this->ApplyHPC();
        if (!is16)
            this->SubtractDark();
        if (this->iGamma != 50) {
            if (is16)
                this->imgProc.ApplyLUT16(img16, this->pGammaLUT16, w * bin, h * bin);
            else
                this->imgProc.ApplyLUT8(img, this->ucGammaLUT8, w * bin, h * bin);
        }
        if (bin > 1) {
            if (this->bMonoBin)
                this->imgProc.SoftBin(img, img16, w, h, bin, is16);
            else
                this->imgProc.BayerBin(img, img16, w, h, bin, is16);
        }
        this->imgProc.Flip(img, w, h, is16, this->bFlipColumn, this->bFlipRow);
        const int code = this->iImgType;
        // Code 1 needs three bytes a pixel, other codes two for 16-bit or one; a smaller caller
        // buffer fails after the frame has already been read out of the frame buffer.
        size_t out = static_cast<size_t>(w) * h * (code == 1 ? 3 : is16 ? 2 : 1);
        if (static_cast<size_t>(size) < out)
            return false;
        // Code 1 debayers to colour and code 0 to luminance unless bRawOutput keeps the mosaic;
        // the flip flags tell Debayer how the phase moved, and every other code copies the
        // finished frame.
        if (code == 1)
            this->imgProc.Debayer(img, buffer, w, h, 1, this->bFlipColumn, this->bFlipRow);
        else if (code == 0 && !this->bRawOutput)
            this->imgProc.Debayer(img, buffer, w, h, 0, this->bFlipColumn, this->bFlipRow);
        else
            memcpy(buffer, img, out);
        if (this->bTimeMark)
            this->AddTimeMark(buffer, w, code, h);
        return true;
    }

    // Copied from the global when the object is built, so later changes of g_testCameraAsync leave
    // an existing camera alone.
    bool useAsync = g_testCameraAsync;
    // Bytes per transfer of an asynchronous set; the transfer count is rounded up, so 3072 bytes
    // take 4 transfers.
    int chunkSize = 1000;
    std::atomic<int> setExpCalls{0};
    std::atomic<int> lostFrames{0};

private:
    static void WorkingFunc(CCameraBase *base) {
        auto *c = static_cast<TestCameraT *>(base);
        const int bin = c->iBin;
        // Taken once when the loop starts, so every frame of the run is read at this size.
        const int n = c->iImgWidth * bin * c->iImgHeight * bin * (c->b16Bit ? 2 : 1);
        c->iDroppedFrames = 0;
        c->pFrameBuf->ResetBuf();
        const int count = (n + c->chunkSize - 1) / c->chunkSize;
        // Only video starts the auto control thread, though the end of the loop stops it in both
        // cases.
        if (!c->bSnap) {
            c->iAutoCtrlMaxUs = 100000;
            c->startAutoControlThr();
        }
        // As a second-generation model: the stream stopped, what the camera left on the endpoint
        // is read off before the run's first frame.
        c->SendVendorCmd(0xAA);
        c->ClearFrameEndpoint(0x81);
        c->SendVendorCmd(0xA9);
        c->ClearHalt(0x81);
        int failures = 0;
        while (c->bWorking) {
            // The exposure, in steps that a stop ends, timed by the device clock: counting the steps
            // instead would add each step's wake-up delay, which on a loaded machine stretched a 7 s
            // exposure past the one-frame capture's 5 s margin.
            const uint64_t exposureMs = c->lExpTimeUs / 1000, start = zwo::tickMs();
            for (uint64_t waited = 0; waited < exposureMs && c->bWorking; waited = zwo::tickMs() - start)
                zwo::sleepMs(std::min<uint64_t>(10, exposureMs - waited));
            unsigned char *buffer = c->RecvBuffer();
            int got = 0;
            if (c->useAsync) {
                // count transfers of chunkSize bytes fill buffer and got receives the bytes read;
                // the set is set up and released for each frame.
                c->initAsyncXfer(n, count, c->chunkSize, 0x81, buffer);
                c->startAsyncXfer(1000, 100, &got, c->bWorking);
                c->releaseAsyncXfer();
            } else {
                c->BulkRead(0x81, buffer, n, &got, 1000);
            }
            auto word = [&](int i) { return static_cast<uint16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8); };
            const int words = n / 2;
            // A frame passes only when complete, opened by 0x5A7E, closed by 0x3CF0 and with its
            // second word equal to its second-to-last.
            if (got < n || word(0) != 0x5A7E || word(words - 1) != 0x3CF0 || word(1) != word(words - 2)) {
                c->NoteShortFrame(n, got);
                ++c->lostFrames;
                // In video a bad frame is counted and the loop goes on; a snap gives up after
                // three bad frames without calling SnapDone.
                if (c->bSnap && ++failures >= 3)
                    break;
                continue;
            }
            if (c->bSnap) {
                // A snap stops the stream before handing over, and a frame that does not end clean
                // ends the snap as failed.
                c->SendVendorCmd(0xAA);
                if (!c->SnapFrameEndsClean(0x81)) {
                    c->SnapDone(false);
                    break;
                }
            }
            // The four bytes at each end, which hold the markers, are zeroed before the frame is
            // handed over.
            memset(buffer, 0, 4);
            memset(buffer + n - 4, 0, 4);
            bool accepted = c->HandOverFrame(n);
            if (c->bSnap) {
                c->SnapDone(accepted);
                break;
            }
            // A video frame the frame buffer refuses counts as dropped; the count was reset at the
            // start of the run.
            if (!accepted)
                ++c->iDroppedFrames;
        }
        // However the loop ended, the stream is stopped and the auto control thread is ended.
        c->SendVendorCmd(0xAA);
        c->stopAutoControlThr();
    }
};

using TestCamera = TestCameraT<CCameraBase>;
using TestCoolCamera = TestCameraT<CCameraCool>;

inline void registerTestCameras() {
    zwo::registerCameraClass(kTestPid, [] { return new TestCamera(); });
    // The cooled class is built with true, the same argument openDirect passes.
    zwo::registerCameraClass(kTestCooledPid, [] { return new TestCoolCamera(true); });
}
