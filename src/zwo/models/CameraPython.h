#pragma once
// The 640 x 480 Python-sensor cameras, ZED031OD (colour) and ZEV031UZ (mono). CCameraPython holds the
// sensor's fixed register sequences (resets, clocks, base settings, power, run bit, timing programs);
// the two model classes add the second-generation style of frame: camera registers for the read-out
// size and bit mode, frames with the markers 0x5A7E / 0x3CF0 and a repeated frame count, read as one
// 1 MiB asynchronous transfer on endpoint 0x81. Exposure is 16..64000 us in one sensor register.
//
// The timing programs are the maker's data: "VEV031-normal.words" (91 words) and
// "VEV031-highspeed.words" (95 words), 16-bit little-endian, read from the maker-data folder.

#include "CameraBase.h"

#include <cstdint>
#include <string>
#include <vector>

class CCameraPython : public CCameraBase {
public:
    void HoldResets();
    void SetupClocks();
    void EnableClocks();
    void UploadBaseSettings();
    void PowerUp();
    void PowerDown();
    void StartSensor();
    void StopSensor();
    // Stop the sensor and upload a timing program; false (nothing sent) when its file is missing or
    // malformed, with the camera's error text naming it.
    bool LoadTimingNormal();
    bool LoadTimingHighSpeed();

    static constexpr const char *kNormalFile = "VEV031-normal.words";
    static constexpr const char *kHighSpeedFile = "VEV031-highspeed.words";
    // Reads and checks a timing program: its word count, the sample words, and words 0..39 of the other.
    static bool loadTiming(bool highSpeed, std::vector<uint16_t> &words, std::string &error);

    // One step of a sequence: the whole register when `high` < 0, else bits low..high.
    struct Step {
        uint16_t reg;
        int8_t high, low;
        uint16_t value;
    };

protected:
    void run(const Step *steps, size_t count);
    template <size_t N> void run(const Step (&steps)[N]) { run(steps, N); }
    bool loadTiming(bool highSpeed);
};

struct PythonModel {
    const char *className;
    const char *modelName;
    const char *shortName;
    int productId;
    bool colour;
};

class CCameraS031 : public CCameraPython {
public:
    explicit CCameraS031(const PythonModel &model);
    ~CCameraS031() override;

    bool InitCamera() override;
    void CloseCamera() override;
    bool SetResolution(int width, int height, int bin, int code) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int value) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetHardwareBin(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    void SetWB(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t microseconds, bool autoExp) override;
    bool GetImage(unsigned char *buffer, int size, int waitMs) override;
    float GetSensorTemp() override;

    bool Cam_SetResolution();

private:
    static void WorkingFunc(CCameraBase *camera);
    void work();
    // Read-out size W x H, and the line width of the timing.
    int readWidth() const;
    int readHeight() const;
    int lineWidth() const;
    int frameBytes() const;
    bool hardwareBin2() const { return bHardwareBin && iBin == 2; }
    void writeBitMode();
    // Stores the geometry of a region that fits and is aligned for `hardwareBin`; false otherwise.
    bool applyResolution(int width, int height, int bin, int code, bool hardwareBin);

    const PythonModel m_model;
    bool m_firstWorker = true;
    bool m_prevAutoBandwidth = false;
    float m_fps = 0;
};

class CCameraS031MC : public CCameraS031 {
public:
    CCameraS031MC();
};
class CCameraS031MM : public CCameraS031 {
public:
    CCameraS031MM();
};
