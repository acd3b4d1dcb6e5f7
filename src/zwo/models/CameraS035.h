#pragma once
// The first-generation 752 x 480 and 640 x 480 cameras: RUD035AD (mono), ROD035UZ and VOD030EZ (colour).
// No firmware load and no register table: a few sensor writes set them up, the window registers 0x01 to
// 0x05 frame the image, register 0x0B holds the exposure rows, and every frame (endpoint 0x82) starts
// with the head word 0xBB00AA11. Timing follows one row model: row length L = Ws + max(Bmin, 660 - Ws)
// pixel clocks, frame time ((Hs + 45) x L + 4) / clock; exposures above 10 s or 0x7FFF rows are timed by
// the host between the 0xAE and 0xAF commands.
//
// The automatic steps of a run (exposure, gain and, on the colour models, white balance on the debayered
// frame) run on one thread per run, joined when the run ends; each step works on its own copy of the
// frame and its own debayer scratch.

#include "CameraBase.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct S035Model {
    const char *className;
    const char *modelName;
    const char *shortName;
    int productId;
    bool colour;
    int maxWidth;
    int expMax;
    int wbMax;
    int clock; // initial clock value, MHz
    int bMin;  // minimum horizontal blanking, pixel clocks
};

class CCameraS035 : public CCameraBase {
public:
    explicit CCameraS035(const S035Model &model);
    ~CCameraS035() override;

    bool OpenCamera(int instance) override;
    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int code) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    void SetWB(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t microseconds, bool autoExp) override;
    bool GetImage(unsigned char *buffer, int size, int waitMs) override;

    // The white-balance search of the colour models, on a debayered frame (bytes blue, green, red).
    void AutoWB(const unsigned char *bgr);

    static constexpr uint32_t kHeadWord = 0xBB00AA11;

protected:
    const S035Model m_model;

private:
    static void WorkingFunc(CCameraBase *camera);
    void work();
    void writeWindow();
    int rowLength() const;
    int frameBytes() const;
    // The run's automatic steps.
    void startSteps();
    void stopSteps();
    void postStep(std::vector<unsigned char> frame);
    void stepLoop();

    // Held around the image processor's white-balance tables: the run's step thread changes them while
    // the caller's thread debayers.
    std::mutex m_procLock;
    int m_prevGainIndex = 1;
    int m_paceCounter = 0;
    std::thread m_stepThread;
    std::mutex m_stepLock;
    std::condition_variable m_stepWake;
    std::vector<unsigned char> m_stepFrame;
    bool m_stepPending = false;
    bool m_stepRun = false;
};

class CCameraS035MM : public CCameraS035 {
public:
    CCameraS035MM();
};
class CCameraS035MC : public CCameraS035 {
public:
    CCameraS035MC();
};
class CCameraS030MC : public CCameraS035 {
public:
    CCameraS030MC();
};
