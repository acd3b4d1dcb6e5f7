#pragma once
// The USB3 versions of the DER120 cameras, VIR120OZ-I (colour) and DAV120ER-A (mono): the sensor and
// its register operations of the first-generation frame, but no firmware load, a clock chosen from the
// over-clock percentage, frames read as 1 MiB asynchronous transfers on endpoint 0x81 with the head word
// 0xBB00AA11 at the start and the tail word 0x11AA00BB at the end, and long exposures of 0x1FFF lines.

#include "CameraFirstGen.h"

class CCameraS120S : public CCameraFirstGen {
public:
    explicit CCameraS120S(const FirstGenModel &model);

    bool OpenCamera(int instance) override;
    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int code) override;
    bool SetStartPos(int x, int y) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetOverCLKPerc(int percent) override;
    bool SetExp(uint64_t microseconds, bool autoExp) override;

    void CalcMaxFPS();

protected:
    // Short exposures run at the over-clock clock with the bandwidth's line length.
    void recoverClock() override;

    static constexpr uint32_t kTailWord = 0x11AA00BB;
    static constexpr int kChunk = 1048576;
    // The table: the first 109 entries of the DER120 table, then these six.
    static std::vector<zwo::RegEntry> registerTable(const std::vector<zwo::RegEntry> &der120);

private:
    static void WorkingFunc(CCameraBase *camera);
    void work();
    int autoBandwidthPerc() const { return bUSB3Host ? 100 : 86; }

    int m_fullRate = 91; // G: the data rate that 100 % bandwidth stands for
};

class CCameraS120MC_S : public CCameraS120S {
public:
    CCameraS120MC_S();
};
class CCameraS120MM_S : public CCameraS120S {
public:
    CCameraS120MM_S();
};
