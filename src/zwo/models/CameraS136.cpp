/*
 * Drives the VUD136UZ colour sensor on the generic second-generation camera by supplying its model
 * description and the sensor steps the base calls. The pixel clock chosen by SetCMOSClk sets
 * divider() and the minimum line length m_minLine. SetFPSPerc turns the bandwidth share into a
 * line length usPkg, counted in 148.5 MHz cycles. writeExposure turns the stored exposure into
 * frame and shutter lines at that line length. Register access is taken under regLock().
 */
#include "CameraS136.h"

#include "ZwoTime.h"

#include <algorithm>

using zwo::sleepMs;

namespace {
// Clocks are in kHz. This slowest clock is the one forced for exposures of 500 ms and more, and
// SetFPSPerc refuses to run while iCMOSClk is below it.
constexpr int kSlowClock = 37125;

// The two USB budgets feed the frame-rate formula in SetFPSPerc. SetFPSPerc publishes fMaxFPS only
// for exposures under calcFpsBelowUs.
Gen2Model vud136() {
    Gen2Model m{};
    m.className = "CCameraS136MC";
    m.modelName = "ZWO VUD136UZ";
    m.shortName = "VUD136UZ";
    m.productId = 0x136A;
    m.maxWidth = 1944;
    m.maxHeight = 1224;
    m.pixelUm = 2.8;
    m.bayer = 3;
    m.colour = true;
    m.offersHardwareBin = false;
    m.initialLine = 4400;
    m.initialMinLine = 4400;
    m.elecPerADU = 4.0f;
    m.presets[0] = 9;
    m.presets[1] = 25;
    m.presets[2] = 0;
    m.presets[3] = 0;
    m.regStartX = 0x303C;
    m.regStartY = 0x3038;
    m.gain = Gen2GainForm::Plain16;
    m.asyncRead = true;
    m.asyncSingle = true;
    m.streamPauseMs = 10;
    m.gainMax = 480;
    m.expMax = 4000000;
    m.autoGainMax = 240;
    m.autoExpCapSec = 4;
    m.usb3BandwidthPerc = 80;
    m.initialClock = kSlowClock;
    m.minClock = kSlowClock;
    m.usb3Budget = 256981;
    m.usb2Budget = 42830;
    m.calcFpsBelowUs = 500000;
    return m;
}
const Gen2Model kVud136 = vud136();
} // namespace

CCameraS136MC::CCameraS136MC() : CCameraGen2<CCameraBase>(kVud136) {}

bool CCameraS136MC::InitCamera() {
    if (!initCommon())
        return false;
    {
        std::lock_guard lock(regLock());
        WriteCMOSReg8(0x3003, 1);
        sleepMs(20);
        WriteCMOSReg8(0x3044, 0x61);
        WriteCMOSReg8(0x3005, 1);
        WriteCamReg(0, 0);
        sleepMs(20);
        WriteCamReg(1, 1);
        WriteCamReg(10, 1);
        for (uint16_t r = 12; r <= 15; ++r)
            WriteCamReg(r, 128);
        WriteCMOSReg8(0x3007, 0x40);
    }
    // The clock is set before gain and exposure because writeExposure reads iCMOSClk and usPkg.
    SetGamma(iGamma);
    SetWB(iWBRed, iWBBlue, bAutoWB);
    SetBrightness(iBrightness);
    if (bAutoBandwidth)
        iBandwidthPerc = 80;
    SetCMOSClk();
    SetGain(iGain, bAutoGain);
    SetExp(lExpTimeUs, bAutoExp);
    return true;
}

// Each known clock sets a 0x3009 value and a minimum line. 37125 gives 2 and 4400 (0 and 2200 with
// sensor 2x2 binning), 74250 gives 1 and 2200, and 148500 gives 0 and 1100 (2200 binned). Any
// other value writes nothing to the sensor but is still stored.
bool CCameraS136MC::SetCMOSClk(int kHz) {
    if (!isOpen())
        return false;
    DbgPrint("SetCMOSClk", "set clk %d M!\n", kHz);
    std::lock_guard lock(regLock());
    const bool hw2 = hardwareBin2();
    if (kHz == kSlowClock) {
        WriteCMOSReg8(0x3009, hw2 ? 0 : 2);
        m_minLine = hw2 ? 2200 : 4400;
    } else if (kHz == 74250) {
        WriteCMOSReg8(0x3009, 1);
        m_minLine = 2200;
    } else if (kHz == 148500) {
        WriteCMOSReg8(0x3009, 0);
        m_minLine = hw2 ? 2200 : 1100;
    }
    iCMOSClk = kHz;
    return true;
}

// Sensor 2x2 binning always takes the slowest clock. Otherwise only high-speed 8-bit output gets
// 148.5 MHz, and every other mode gets 74.25 MHz.
bool CCameraS136MC::SetCMOSClk() {
    if (hardwareBin2())
        return SetCMOSClk(kSlowClock);
    if (!isOpen())
        return false;
    std::lock_guard lock(regLock());
    const bool normal = !bHighSpeed || b16Bit;
    const int clock = normal ? 74250 : 148500;
    DbgPrint("SetCMOSClk", "set clk %d M!\n", clock);
    WriteCMOSReg8(0x3009, normal ? 1 : 0);
    m_minLine = normal ? 2200 : 1100;
    iCMOSClk = clock;
    return true;
}

void CCameraS136MC::SetBitMode(bool sixteen) {
    std::lock_guard lock(regLock());
    b16Bit = sixteen;
    const bool hw2 = hardwareBin2();
    if (bHighSpeed && !sixteen && !hw2) {
        WriteCMOSReg8(0x3044, 0x60);
        WriteCMOSReg8(0x3005, 0);
        WriteCamReg(1, 0);
        WriteCamReg(10, 0);
    } else {
        WriteCMOSReg8(0x3044, 0x61);
        WriteCMOSReg8(0x3005, hw2 ? 0 : 1);
        WriteCamReg(1, sixteen ? 5 : 1);
        WriteCamReg(10, sixteen ? 1 : 0);
    }
    // m_usb2Host picks the budget that SetFPSPerc uses.
    m_usb2Host = !bUSB3Host;
}

bool CCameraS136MC::Cam_SetResolution() {
    DbgPrint("Cam_SetResolution", "SetResolution!\n");
    std::lock_guard lock(regLock());
    const bool hw2 = hardwareBin2();
    const int rows = sensorRows(), cols = sensorCols();
    // With sensor 2x2 binning, four extra columns are programmed. The values go out low byte
    // first.
    const int width = iImgWidth * iBin + (hw2 ? 4 : 0), height = iImgHeight * iBin;
    WriteCMOSReg8(0x3006, hw2 ? 0x22 : 0);
    WriteCamReg(2, 4);
    WriteCamReg(6, hw2 ? 7 : 13);
    WriteCMOSReg8(0x303E, static_cast<uint8_t>(width));
    WriteCMOSReg8(0x303F, static_cast<uint8_t>(width >> 8));
    WriteCMOSReg8(0x303A, static_cast<uint8_t>(height));
    WriteCMOSReg8(0x303B, static_cast<uint8_t>(height >> 8));
    WriteCamReg(8, static_cast<uint8_t>(rows));
    WriteCamReg(9, static_cast<uint8_t>(rows >> 8));
    WriteCamReg(4, static_cast<uint8_t>(cols));
    WriteCamReg(5, static_cast<uint8_t>(cols >> 8));
    return true;
}

void CCameraS136MC::SetWB(int red, int blue, bool autoWB) {
    bAutoWB = autoWB;
    red = std::clamp(red, 1, 99);
    blue = std::clamp(blue, 1, 99);
    iWBRed = red;
    iWBBlue = blue;
    std::lock_guard lock(regLock());
    // Percent scales to units of 1/256, so 50 gives 128. Red goes to cam register 14 and blue to
    // 13.
    WriteCamReg(14, static_cast<uint16_t>(red * 256 / 100));
    WriteCamReg(13, static_cast<uint16_t>(blue * 256 / 100));
}

bool CCameraS136MC::SetFPSPerc(int percent, bool autoBandwidth) {
    if (iCMOSClk < kSlowClock)
        return false;
    std::lock_guard lock(regLock());
    const int n = takeBandwidthRequest(percent, autoBandwidth, 80);
    const int rows = sensorRows(), cols = sensorCols(), bytes = b16Bit ? 2 : 1;
    const float budget = m_usb2Host ? m.usb2Budget : m.usb3Budget;
    // Example on USB3 at 80 percent, 8-bit, full 1944 x 1224 frame: 256981 * 80 * 10 / 1224 / 1944
    // is about 86.4 fps, with rows + 21 lines per frame.
    const float fps = budget * static_cast<float>(iBandwidthPerc) * 10 / bytes / rows / cols;
    const int clock = iCMOSClk, d = divider();
    // x is twice the line time in pixel-clock cycles. At 74250 kHz, 1e6 / 86.4 / 1245 is about
    // 9.30 us, so x = 1380.
    const int x = static_cast<int>(static_cast<float>(clock) *
                                   (1000000 / fps / static_cast<float>(rows + 21)) * 2 / 1000);
    // Converted to 148.5 MHz cycles (1380 * 2 / 2 = 1380), then raised to m_minLine and capped at
    // 16 bits; here the minimum of 2200 wins.
    int hmax = x * d / 2;
    hmax = std::min(std::max(hmax, m_minLine.load()), 0xFFFF);
    usPkg = static_cast<uint16_t>(hmax);
    WriteCMOSReg8(0x3001, 1);
    WriteCMOSReg8(0x301B, static_cast<uint8_t>(hmax));
    WriteCMOSReg8(0x301C, static_cast<uint8_t>(hmax >> 8));
    WriteCMOSReg8(0x3001, 0);
    // For the example, 2 * 74250 * 1000 / (1245 * 2200) gives about 54.2 fps.
    const double rate = static_cast<double>(d) * clock * 1000 / ((rows + 21) * static_cast<double>(hmax));
    DbgPrint("SetFPSPerc", "clk:%d fps:%2.2f size:%2.2f 1H:%dp value:%d pkg:%d \n", clock, rate,
             rows * static_cast<double>(cols) * bytes * rate / 1000 / 1000, x, n, hmax);
    // The exposure the sensor runs is VMAX - SHS1 lines of the new length: keep it the stored one.
    writeExposure();
    if (lExpTimeUs < static_cast<uint64_t>(m.calcFpsBelowUs)) {
        fMaxFPS = static_cast<float>(rate);
        fDataRate = static_cast<float>(rows * static_cast<double>(cols) * rate / 1000 / 1000);
        DbgPrint("CalcMaxFPS", "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n", clock,
                 static_cast<double>(fDataRate), rate, hmax);
    }
    return true;
}

bool CCameraS136MC::SetExp(uint64_t exposure, bool autoExp) {
    std::lock_guard lock(regLock());
    bAutoExp = autoExp;
    // Crossing 500 ms switches the clock and recomputes the line length before the exposure is
    // written.
    exposure = std::clamp<uint64_t>(exposure, 32, 4000000);
    lExpTimeUs = exposure;
    if (exposure >= 500000) {
        if (iCMOSClk != kSlowClock) {
            DbgPrint("SetExp", "exp > 500ms Set slowest speed\n");
            SetCMOSClk(kSlowClock);
            SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
        }
    } else if (iCMOSClk == kSlowClock) {
        DbgPrint("SetExp", "exp < 500ms recover speed\n");
        SetCMOSClk();
        SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    }
    return writeExposure();
}

bool CCameraS136MC::writeExposure() {
    std::lock_guard lock(regLock());
    const uint64_t exposure = lExpTimeUs;
    const int rows = sensorRows(), d = divider(), clock = iCMOSClk;
    const float offset = bHighSpeed ? 2.64f : 3.85f;
    const int lineClocks = usPkg / d;
    // Line time in us: 2200 / 2 = 1100 cycles at 74250 kHz gives about 14.81 us, so a 1224-row
    // frame lasts about 1244 * 14.81 + 3.85, or 18433 us.
    const float t = static_cast<float>(lineClocks) * 1000 / static_cast<float>(clock);
    const int frameTime = static_cast<int>(static_cast<float>(rows + 20) * t + offset);
    uint64_t vmax, shs1;
    const uint64_t lines = static_cast<uint64_t>((static_cast<float>(exposure) - offset) / t);
    // Exposures longer than a frame stretch VMAX, so 100000 us gives 6749 lines and VMAX 6750.
    // Shorter ones keep VMAX at rows + 21 and delay the shutter, so 10000 us gives 674 lines and
    // SHS1 = 1245 - 674 = 571. Zero lines puts SHS1 at rows + 20.
    if (exposure > static_cast<uint64_t>(frameTime)) {
        vmax = lines + 1;
        shs1 = 0;
    } else {
        vmax = static_cast<uint64_t>(rows + 21);
        shs1 = lines == 0 ? static_cast<uint64_t>(rows + 20) : static_cast<uint64_t>(rows + 21) - lines;
    }
    vmax = std::min<uint64_t>(vmax, 0xFFFFF);
    iExpLines = static_cast<int>(static_cast<int64_t>(vmax) - static_cast<int64_t>(shs1) - 1);
    DbgPrint("SetExp", "VMAX:0x%x SSH1:0X%x 1h:%dp %2.2fus 1f:%d mode:%d timeus:%d\n",
             static_cast<unsigned>(vmax), static_cast<unsigned>(shs1), 2 * lineClocks, static_cast<double>(t),
             frameTime, 0, static_cast<int>(exposure));
    WriteCMOSReg8(0x3001, 1);
    // VMAX and SHS1 go out as three bytes each, low byte first, between writes of 1 and 0 to
    // 0x3001.
    for (int i = 0; i < 3; ++i)
        WriteCMOSReg8(static_cast<uint16_t>(0x3018 + i), static_cast<uint8_t>(vmax >> (8 * i)));
    for (int i = 0; i < 3; ++i)
        WriteCMOSReg8(static_cast<uint16_t>(0x3020 + i), static_cast<uint8_t>(shs1 >> (8 * i)));
    return WriteCMOSReg8(0x3001, 0);
}

// Frame lines times line cycles: 1245 * 2200 * 1000 / 2 / 74250 is about 18444 us. The clock is
// floored at 1 so the division never sees zero.
int CCameraS136MC::threadFrameTimeUs() const {
    const double clock = std::max(1, iCMOSClk.load());
    return static_cast<int>((iBin * iImgHeight + 21) * static_cast<double>(usPkg) * 1000 / divider() / clock);
}

void CCameraS136MC::StartSensorStream() {
    std::lock_guard lock(regLock());
    WriteCMOSReg8(0x3000, 0);
    sleepMs(10);
    WriteCMOSReg8(0x3002, 0);
    sleepMs(50);
    WriteCMOSReg8(0x3049, 10);
}

void CCameraS136MC::StopSensorStream() {
    std::lock_guard lock(regLock());
    WriteCMOSReg8(0x3000, 1);
    WriteCMOSReg8(0x3002, 1);
}
