#pragma once
// The second-generation model frame: a sensor with 8-bit registers behind 16-bit addresses, a camera
// controller whose own registers hold the frame timing (0 mode, 1 latch, 4/5 and 8/9 frame size, 10
// output mode, 11 long-exposure trigger, 12..15 colour gains, 16..18 VMAX, 19/20 HMAX), frames on bulk
// endpoint 0x81 with the markers 0x5A7E / frame count at the start and frame count / 0x3CF0 at the end,
// and a working thread that checks every frame, counts drops, lowers the bandwidth on its own and resets
// the device when frames stop.
//
// One class template carries the frame over either camera base (CCameraBase, or CCameraCool for cooled
// twins); each model supplies a Gen2Model of its constants, register addresses and clock table. Model
// classes with steps of their own override the hooks below.

#include "CameraCool.h"
#include "SensorTable.h"

#include <cstdint>
#include <functional>
#include <vector>

// One row of a model's clock table: pixel clock, the clock-select value of sensor register 0x3009 (for
// gains up to 60 and above), and the minimum line length it allows.
struct Gen2Clock {
    int kHz;
    uint8_t select;
    uint8_t selectHighGain;
    int minLine;
};

enum class Gen2GainForm {
    ThirdsWithRangeBit,  // 0x3009 bit 0x10 above 60 (60 subtracted), 0x3014 := gain / 3
    Plain16,             // 0x3014/0x3015 := gain, low byte first
    Plain16WithRangeBit, // 0x3009 bit 0x10 above 60 (60 subtracted), 0x3014/0x3015 := the rest
    ThirdsOnly,          // 0x3014 := gain / 3, without the register hold
};

struct Gen2Model {
    const char *className; // log tag of the constructor; the destructor's is "~" + className
    const char *modelName;
    const char *shortName;
    int productId;
    int maxWidth, maxHeight;
    double pixelUm;
    int bayer;
    bool colour;
    bool offersHardwareBin;
    int initialLine;    // line length before the first SetFPSPerc
    int initialMinLine; // minimum line length before the first SetCMOSClk
    float elecPerADU;   // 0 when not set
    int presets[4];     // gain/offset presets; -1 when not set

    // Sensor start-up: a built-in table, or a maker-data file of the given form.
    const zwo::SensorReg *builtInTable;
    int builtInEntries;
    const zwo::SensorTableForm *tableFile;

    // Sensor registers that differ between sensors.
    uint16_t regWidth, regHeight, regStartX, regStartY; // low byte; the high byte follows
    uint16_t regBitMode;                                // 0xF1/0xE1 style: normal value, high-speed value
    uint8_t bitModeNormal, bitModeHighSpeed;
    bool extraBitModeRegs; // 0x3129, 0x317C, 0x31EC
    uint16_t regInitLow;   // written 0 after the start command (0x304B / 0x3049)
    uint16_t regInitEight; // written 8 during start-up (0x303A / 0x3036)
    uint8_t camReg2, camReg6, camReg2HwBin, camReg6HwBin;

    Gen2Clock clockHwBin, clockNormal, clockHighSpeed;
    uint8_t otherClockSelect; // the explicit-clock overload for a clock of no table row

    float usb3Budget; // bytes a second per bandwidth percent, over 10 (USB2: 43272)
    Gen2GainForm gain;
    int minShs1;           // least exposure start line inside the frame
    int shs1BeyondFrame;   // exposure start line when the exposure is longer than the frame
    bool storesFrameTime;  // SetExp stores the frame time; otherwise the thread works it out per frame
    bool asyncRead;        // continuous frames as asynchronous 1 MiB transfer sets
    bool asyncSingle;      // single exposures too
    int streamPauseMs;     // pause between the sensor's operate write and streaming
    bool longExpFlagReg25; // camera register 25 bit 0 follows long-exposure mode
    bool longExpGuard;     // sensor 0x305C := 0x10 through the long-exposure wait, 0x20 after

    // Values in which the models differ, the frame's by default.
    uint16_t regHold = 0x3001, regGain = 0x3014, regBrightness = 0x300A;
    int gainMax = 600, expMax = 2000000000, wbRedDefault = 52, wbBlueDefault = 95, autoGainMax = 300;
    int usb3BandwidthPerc = 100, initialClock = 9281;
    bool resolutionSetsClock = true;
    int gainDefault = 200, brightnessMax = 240, brightnessDefault = 1, autoExpCapSec = 2000;
    bool binsThreeAndFour = false; // bins 1 to 4 rather than 1 and 2
    int chunkBytes = 1048576;      // asynchronous transfer size
    // Sensor writes of the start-up before the start command; empty: the frame's, from the registers
    // above.
    std::vector<zwo::SensorReg> startWrites;
    int autoBandwidthUsb3 = 100; // bandwidth when auto bandwidth is switched on (USB2: 80)
    int minClock = 9281;         // SetFPSPerc refuses below it
    float usb2Budget = 43272;
    int frameRowsExtra = 17;         // frame time (rows + this) lines; VMAX rows + this + 1
    int calcFpsBelowUs = 100000;     // frame rate figures only for exposures below this
    bool binTwoColumnShift = false;  // defect maps shift bin-2 columns by -4
    bool rebuildFirstRow = false;    // GetImage copies the third row over the first
    bool resolutionSetsGain = false; // SetResolution ends with SetGain (analog limits follow the readout)
    int firstRowSource = 2;          // the row copied over the first: the third keeps the Bayer phase
    int patternAdjustMax = 0;        // the pattern adjustment control 0..this, offered when not 0
};

template <typename Base> class CCameraGen2 : public Base {
public:
    template <typename... BaseArgs> explicit CCameraGen2(const Gen2Model &model, BaseArgs... baseArgs);
    ~CCameraGen2() override;

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int code) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetHardwareBin(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    void SetWB(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t microseconds, bool autoExp) override;
    bool GetImage(unsigned char *buffer, int size, int waitMs) override;
    float GetSensorTemp() override;
    bool IsHardwareBin() override;

    virtual bool Cam_SetResolution();
    virtual bool SetCMOSClk();
    virtual bool SetCMOSClk(int kHz);
    virtual void SetBitMode(bool sixteen);
    void Set16Bit(bool on) { SetBitMode(on); }
    void CalcMaxFPS();
    virtual void StartSensorStream();
    virtual void StopSensorStream();

    int minLineLength() const { return m_minLine; }
    bool usb2HostFlag() const { return m_usb2Host; }

protected:
    const Gen2Model &m;

    virtual int sensorRows() const;
    virtual int sensorCols() const;
    // The bin GetImage still applies to the frame the sensor sent.
    virtual int softwareBin() const;
    // Whether the sensor bins a frame of this bin with the sensor-binning flag set.
    virtual bool binsOnSensor(int bin, bool flag) const { return flag && bin > 1; }
    int frameBytes() const;
    // The end of Cam_SetResolution: the output size into camera registers 8/9 (rows) and 4/5 (columns),
    // then the latch released.
    void writeOutputSize(int rows, int cols);
    uint8_t streamValue() const { return this->bLongExpMode ? 0xE1 : 0x21; }
    uint8_t standbyValue() const { return this->bLongExpMode ? 0xF1 : 0x31; }
    // The frame time the working thread plans its waits with.
    virtual int threadFrameTimeUs() const;
    virtual bool uploadTable();
    // The first steps of every start-up: the maker's table read, the working function installed, the
    // buffers and hot-pixel states made, the camera version read and the table uploaded.
    bool initCommon();
    // The last sensor steps of a start-up, under the register lock: the camera stopped, 0xAF sent,
    // sensor register `setReg` written with 1 and `clearReg` with 0, the camera started (0x30) and camera
    // registers 12-15 set to 128 under the latch.
    void finishSensorStart(uint16_t setReg, uint16_t clearReg);
    void startCooler(); // cooled twins: the cooler thread started with the cooler off
    // The end of a start-up: the cooler started, then gamma, white balance, offset, the bandwidth of auto
    // bandwidth, the clock, gain and exposure from the stored values.
    void finishStartUp();
    void enterLongExp();
    void leaveLongExp();
    // Stops a running capture around a change of geometry or format and starts it again in the mode it
    // had: a single exposure starts again with the new settings instead of turning into video.
    bool restartAround(const std::function<bool()> &change);
    bool acceptsRegion(int width, int height, int bin, int code, bool hardwareBin) const;
    bool applyResolution(int width, int height, int bin, int code, bool hardwareBin);
    void setLongExpFlag(bool on);
    // The white balance (1-99 each) into camera registers 12 and 15 on colour models; `latched` holds the
    // camera registers around the write.
    void writeWB(int red, int blue, bool autoWB, bool latched);
    // The frame length (VMAX, 24 bits) into camera registers 16-18, latched around the write.
    void writeFrameLines(uint64_t vmax) {
        this->WriteCamReg(1, 1);
        this->WriteCamReg(16, static_cast<uint8_t>(vmax));
        this->WriteCamReg(17, static_cast<uint8_t>(vmax >> 8));
        this->WriteCamReg(18, static_cast<uint8_t>(vmax >> 16));
        this->WriteCamReg(1, 0);
    }

    static void WorkingFunc(CCameraBase *camera);
    virtual void work();
    // Hooks of the working thread for sensors whose runs differ: whether a run stops the stream before
    // it starts it, the end check at the top of each pass, whether any short read of a long single
    // exposure is a lost frame, and the long exposure itself (returns the bytes received).
    virtual bool stopsStreamFirst() const { return true; }
    virtual bool passEnds(bool single, int fails, uint64_t exposure) const;
    virtual bool shortReadIsLost(bool) const { return false; }
    virtual int longExposureRead(unsigned char *buffer, int bytes, uint64_t exposure);
    // The start of a run once the sensor is stopped: the drop count and frame buffer reset, the automatic
    // control thread started for video, and the sensor streaming into a cleared endpoint.
    void beginRun(bool single);
    // After frames stop coming: the device reset and the sensor stream stopped and started again.
    void restartReadout();
    // Steps of the working thread. takeFrame checks a whole frame's markers and hands it over (Bad:
    // counted in `fails`; Done: the single exposure has its frame); badFrameSteps counts a dropped frame
    // and lowers the bandwidth after a burst; endRun is the end of a run that needs no device.
    enum class FrameResult { Next, Done, Bad };
    FrameResult takeFrame(unsigned char *buffer, int bytes, bool single, int frameTime, uint64_t exposure,
                          int &fails);
    void badFrameSteps(int &fails, uint64_t &lastBadBurst, uint64_t &autoBandwidthStart);
    void endRun(bool single);

    std::vector<zwo::SensorReg> m_table;
    std::atomic<int> m_minLine;
    std::atomic<bool> m_usb2Host{false};
    bool m_lastAutoBandwidth = false;
};

// ---- The models of this frame ----

class CCameraS290MC : public CCameraGen2<CCameraBase> {
public:
    CCameraS290MC();
};
class CCameraS290MM : public CCameraGen2<CCameraBase> {
public:
    CCameraS290MM();
};
class CCameraS226MC : public CCameraGen2<CCameraBase> {
public:
    CCameraS226MC();
};
class CCameraS224MC : public CCameraGen2<CCameraBase> {
public:
    CCameraS224MC();
};
class CCameraS224MC_C : public CCameraGen2<CCameraCool> {
public:
    CCameraS224MC_C();
};
class CCameraS185MC : public CCameraGen2<CCameraBase> {
public:
    CCameraS185MC();
};
class CCameraS185MC_C : public CCameraGen2<CCameraCool> {
public:
    CCameraS185MC_C();
};

// The ZID226UR's constants; the VAR224UV pair shares its sensor registers and clocks.
Gen2Model zid226Model();
// The ASI290MC's or ASI290MM's constants; the cooled twins take them with their own names.
Gen2Model asi290Model(bool colour);
// `model` under another class name, model name, short name and product ID (a twin or sibling).
inline Gen2Model renamedModel(Gen2Model model, const char *className, const char *modelName,
                              const char *shortName, int productId) {
    model.className = className;
    model.modelName = modelName;
    model.shortName = shortName;
    model.productId = productId;
    return model;
}

namespace zwo {
// The 47-entry ASI290 sensor table, built into the kit.
extern const SensorReg kAsi290Table[47];
extern const SensorTableForm kZid226Table;
extern const SensorTableForm kRaz224Table;
extern const SensorTableForm kDov185Table;
} // namespace zwo
