#pragma once
// The first-generation 1280 x 960 cameras (VUR120UZ mono, VEV120AZ colour): a Cypress FX2 controller whose
// program the kit loads into its RAM at every open, a sensor reached by 16-bit register requests, vendor
// commands without data, and one synchronous bulk read per frame on endpoint 0x82. Every frame starts with
// the head word 0xBB00AA11. The two models share everything but the gains of colour and the output.
//
// Timing: the clock field is the pixel clock in MHz (24 while exposures are long), usPkg the line length
// (sensor register 0x300C), iExpLines the integration lines (0x3012). Exposures above 4 s, or needing
// more than 0xFFFF lines, are timed by the host between the 0xAE and 0xAF commands.

#include "CameraBase.h"
#include "FirstGenData.h"

#include <cstdint>
#include <vector>

struct FirstGenModel {
    const char *className;
    const char *modelName;
    const char *shortName;
    int productId;
    bool colour;
    const char *fx2File;
    size_t fx2Size;
    uint16_t reg306E; // the output set-up of the window write nothing calls
    // The firmware is loaded only when endpoint 0x82 reports 1024-byte packets (a camera that reports
    // 512 runs its own program already).
    bool loadOnlyAt1024 = false;
    bool gamma16 = true;         // 16-bit frames get the gamma table
    bool alwaysBayerBin = false; // colour bins keep the Bayer pattern whatever "Mono bin" says
    bool wordsHighFirst = false; // 16-bit pixels arrive as words, high byte first (not 12-bit packed)
    // The USB3 versions: frames end with the tail word (the working thread checks both markers), the
    // clock needs no 24/48 MHz commands and is not halved, and long exposures hold 0x1FFF lines.
    bool usb3 = false;
};

class CCameraFirstGen : public CCameraBase {
public:
    explicit CCameraFirstGen(const FirstGenModel &model);
    ~CCameraFirstGen() override;

    bool OpenCamera(int instance) override;
    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int code) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int value) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    void SetWB(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t microseconds, bool autoExp) override;
    bool GetImage(unsigned char *buffer, int size, int waitMs) override;
    float GetSensorTemp() override;

    bool SetCMOSClk(int clk);
    void SelectCMOSClk();
    bool Cam_SetResolution();
    bool SetBitMode(bool sixteen);

    static constexpr uint32_t kHeadWord = 0xBB00AA11;
    // The host's share of a long exposure: the readout of 0x2FFF lines at the clock field, in ms.
    int64_t longReadoutMs() const;
    // Lines the sensor holds while the host times an exposure.
    int longExposureLines() const;
    // The host-timed exposure E between the start and stop commands; returns the read-out time R (ms).
    int64_t timeLongExposure(uint64_t exposureUs);
    // After a host-timed frame: brightness, gain and temperature again, and the mode left when the
    // exposure now fits the sensor (the clock of short exposures restored by recoverClock).
    void finishLongFrame(int gainBefore);
    virtual void recoverClock();

protected:
    // Colour gain of a gain value (the colour column of the gain table).
    static int colourGain(int gain);
    int frameBytes() const;
    int frameTimeUs() const;
    // The maximum packet size of endpoint 0x82 of the device at this camera's path; 0 when not found.
    int endpointPacketSize();
    // After a single exposure's whole frame: stops the sensor's output, then tells whether nothing
    // followed the frame. Bytes that still come belong to a frame longer than this one, which is
    // refused (the reason is kept for the bridge).
    bool StopOutputAndCheckFrameEnd(unsigned char endpoint);

    const FirstGenModel m_model;
    bool m_firstWorker = true;
    bool m_prevAutoBandwidth = false;

private:
    static void WorkingFunc(CCameraBase *camera);
    void work();

    std::vector<unsigned char> m_fx2;
    uint16_t m_calA = 1, m_calB = 0;
    float m_lastTemp = 0;
};

// "ZWO VUR120UZ" and "ZWO VEV120AZ".
class CCameraS120MM : public CCameraFirstGen {
public:
    CCameraS120MM();
};
class CCameraS120MC : public CCameraFirstGen {
public:
    CCameraS120MC();
};
