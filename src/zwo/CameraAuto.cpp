// Automatic exposure, gain and white balance, the auto-control thread, gamma tables and the time mark.

#include "CameraBase.h"

#include "ZwoTime.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>

using namespace zwo;

namespace {

// Models whose 16-bit samples carry the measured byte low.
bool samplesLowByte(const char *model) {
    // The model name is compared in full with strcmp against each listed name, so any other name
    // gives false and the high byte is used, including a longer name that merely starts with a
    // listed one.
    static const char *const names[] = {"ZWO VEV120AZ", "ZWO VUR120UZ", "ZWO VIR120OZ-I", "ZWO DAV120ER-A",
                                        "ZWO RUZ130OV"};
    for (const char *n : names)
        if (strcmp(model, n) == 0)
            return true;
    return false;
}

// Eleven 8 x 16 bitmaps, one byte per row, with bit k of a byte lighting column k of the cell.
// AddTimeMark indexes them by character minus '0', so the ten digits and ':', which follows '9',
// each have a glyph.
const unsigned char kGlyphs[11][16] = {
    {0x00, 0x00, 0x38, 0x6c, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0xc6, 0x6c, 0x38, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x7e, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x1e, 0x18, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0xfe, 0xc6, 0x0c, 0x18, 0x30, 0x60, 0x60, 0xc6, 0xc6, 0xc6, 0x7c, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x3c, 0x66, 0xc6, 0xc0, 0xc0, 0x60, 0x38, 0x60, 0xc6, 0xc6, 0x7c, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0xf8, 0x60, 0x60, 0xfe, 0x66, 0x66, 0x6c, 0x6c, 0x78, 0x70, 0x60, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x3c, 0x66, 0xc6, 0xc0, 0xc0, 0x6e, 0x3e, 0x06, 0x06, 0x06, 0xfe, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x38, 0x6c, 0xc6, 0xc6, 0xc6, 0x6e, 0x3e, 0x06, 0x06, 0x6c, 0x78, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x30, 0x30, 0x66, 0x66, 0xfe, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x7c, 0xc6, 0xc6, 0xc6, 0x6c, 0x38, 0x6c, 0xc6, 0xc6, 0xc6, 0x7c, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x3c, 0x6c, 0xc0, 0xc0, 0xf8, 0xec, 0xc6, 0xc6, 0xc6, 0x6c, 0x38, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x38, 0x38, 0x00, 0x00, 0x00, 0x00, 0x38, 0x38, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
};

} // namespace

// Estimates the frame's brightness on a jittered grid and moves gain or exposure one step toward
// iDestBrightness per call. The auto-control thread calls it once per pass, so a large error
// closes over several calls.
void CCameraBase::AutoExpGain(const void *frame) {
    if (!frame)
        return;
    int W, H;
    // W and H are the row length and row count used to index the frame. With hardware binning they
    // are the image size, doubled at bin 4; otherwise they are the binned size times iBin.
    if (IsHardwareBin()) {
        W = iImgWidth;
        H = iImgHeight;
        if (iBin == 4) {
            W *= 2;
            H *= 2;
        }
    } else {
        W = iImgWidth * iBin;
        H = iImgHeight * iBin;
    }
    const bool is16 = b16Bit;
    const bool lowByte = samplesLowByte(szModelName);
    // The generator is reseeded from the wall clock on every call, so the one-pixel jitter of the
    // grid changes from second to second but repeats within one second.
    std::minstd_rand random(static_cast<unsigned>(time(nullptr)));
    int64_t sum = 0, count = 0;
    // Samples a grid of 64 columns by 48 rows, each point moved right or down by 0 or 1. Only
    // points inside the middle three fifths of each axis count: with W = 1000, x must lie within
    // 200..800, which keeps 39 of the 64 columns.
    for (int i = 0; i < 64; ++i) {
        int x = static_cast<int>(i * W / 64.0f) + static_cast<int>(random() % 2);
        if (x < W / 5.0f || x > 4 * W / 5.0f)
            continue;
        for (int j = 0; j < 48; ++j) {
            int y = static_cast<int>(j * H / 48.0f) + static_cast<int>(random() % 2);
            if (y < H / 5.0f || y > 4 * H / 5.0f)
                continue;
            size_t index = static_cast<size_t>(y) * W + x;
            // For 16-bit frames only one byte of each sample is summed, so the mean stays on the
            // 0..255 scale of the target.
            if (is16) {
                uint16_t p = static_cast<const uint16_t *>(frame)[index];
                sum += lowByte ? (p & 0xFF) : (p >> 8);
            } else {
                sum += static_cast<const unsigned char *>(frame)[index];
            }
            ++count;
        }
    }
    if (count == 0)
        return;
    // The +1 keeps a black frame's mean at 1, not 0. The mean is then scaled for binning, by iBin
    // squared for 8-bit software binning (times 4 at bin 2) and by 4 for hardware bin 4, and
    // capped at 255.
    int64_t mean = sum / count + 1;
    if (!is16 && !IsHardwareBin())
        mean *= static_cast<int64_t>(iBin) * iBin;
    if (IsHardwareBin() && iBin == 4)
        mean *= 4;
    mean = std::min<int64_t>(mean, 255);

    const int target = iDestBrightness;
    // A dead band of 15 % of the target: with target 100 nothing changes while the mean lies
    // within 85..115.
    const int tol = target * 15 / 100;
    // Gain steps of 1 % and 2 % of the gain range: a range of 0..600 gives steps of 6 and 12.
    const int r100 = (iGainMax - iGainMin) / 100, r50 = (iGainMax - iGainMin) / 50;
    const uint64_t exposure = lExpTimeUs;
    const int gain = iGain;
    const int gainMax = iAutoGainMax;
    auto exposureUp = [&] {
        uint64_t limit = static_cast<uint64_t>(std::max(0, iAutoExpMaxSec.load())) * 1000000ull;
        // Lengthens the exposure in proportion to the shortfall. Target 100, mean 80 and 200000 us
        // give 20 x 200000 / 200 = 20000 us more, never beyond iAutoExpMaxSec seconds, and a
        // negative maximum counts as zero.
        int64_t step = (target - mean) * static_cast<int64_t>(exposure) / 200;
        SetExp(std::min<uint64_t>(limit, exposure + static_cast<uint64_t>(std::max<int64_t>(step, 0))),
               bAutoExp);
    };
    auto exposureDown = [&] {
        // Shortens at half the rate of exposureUp: mean 130, target 100 and 200000 us give 15000
        // us less. The step is clamped so the exposure cannot drop below zero.
        int64_t step = (mean - target) * static_cast<int64_t>(exposure) / 400;
        SetExp(exposure - static_cast<uint64_t>(std::clamp<int64_t>(step, 0, static_cast<int64_t>(exposure))),
               true);
    };
    // Tells whether the exposure may be raised. It may whenever iExpLines is above 2. Otherwise
    // the mean must be at least 30 % under the target (70 or less for target 100), and at
    // iExpLines 1 or less at least 45 % under (55 or less). brightFine mirrors this above the
    // target.
    auto darkFine = [&] {
        int L = iExpLines;
        return L > 2 || (mean <= target - target * 30 / 100 && (L > 1 || mean <= target - target * 45 / 100));
    };
    auto brightFine = [&] {
        int L = iExpLines;
        return L > 2 || (mean >= target + target * 30 / 100 && (L > 1 || mean >= target + target * 45 / 100));
    };
    // Too dark. With manual exposure, gain rises by 2 %. With manual gain, the exposure rises.
    // With both automatic, gain rises first; exposures up to 100 ms may also lengthen and take a
    // second gain step, while longer ones take another gain step until gain reaches iAutoGainMax,
    // and only then lengthen.
    if (mean < target - tol) {
        if (!bAutoExp) {
            SetGain(std::min(gainMax, gain + r50), bAutoGain);
        } else if (!bAutoGain) {
            if (darkFine())
                exposureUp();
        } else {
            SetGain(std::min(gainMax, iGain + r100), bAutoGain);
            if (exposure <= 100000) {
                if (darkFine())
                    exposureUp();
                SetGain(std::min(gainMax, iGain + r100), bAutoGain);
            } else if (iGain == gainMax) {
                exposureUp();
            } else {
                SetGain(std::min(gainMax, iGain + r50), bAutoGain);
            }
        }
    } else if (mean > target + tol) {
        // Too bright. With manual exposure, gain drops by 1 %. Exposures over 100 ms are shortened
        // first. Shorter ones with auto gain may shorten and then lose one or two 1 % gain steps,
        // not below 1.
        if (!bAutoExp) {
            SetGain(gain - r100, bAutoGain);
        } else if (exposure > 100000) {
            exposureDown();
        } else if (bAutoGain) {
            if (brightFine())
                exposureDown();
            SetGain(std::max(1, iGain - r100), bAutoGain);
            if (iExpLines <= 2)
                SetGain(std::max(1, iGain - r100), bAutoGain);
        } else if (brightFine()) {
            exposureDown();
        }
    }
    DbgPrint("AutoExpGain", "Dest:%d Mean:%d  gain:%d exp:%llu reg:0x%x\n", target, static_cast<int>(mean),
             iGain.load(), static_cast<unsigned long long>(lExpTimeUs.load()), iExpLines.load());
}

// Only colour cameras get white balance; on a mono camera the call does nothing.
void CCameraBase::AutoWB(const void *frame) {
    if (bColor)
        AutoWB_RAW(frame);
}

void CCameraBase::AutoWB_RAW(const void *frame) {
    if (!frame)
        return;
    int W, H;
    if (IsHardwareBin()) {
        W = iImgWidth * (iBin == 4 ? 2 : 1);
        H = iImgHeight * (iBin == 4 ? 2 : 1);
    } else {
        W = iImgWidth * iBin;
        H = iImgHeight * iBin;
    }
    // Cuts the frame into a 16 x 16 grid of blocks; any remainder columns and rows at the right
    // and bottom are not sampled. Each block's per-channel mean counts with its dev value as
    // weight.
    const int bw = W / 16, bh = H / 16;
    double weighted[3] = {0, 0, 0};
    int64_t weights[3] = {0, 0, 0};
    int firstMean[3] = {0, 0, 0};
    bool negative = false;
    for (int by = 0; by < 16; ++by) {
        for (int bx = 0; bx < 16; ++bx) {
            int dev[3], mean[3];
            imgProc.GetRawColorStats(frame, bx * bw, by * bh, bw, bh, W, H, dev, mean, b16Bit);
            for (int c = 0; c < 3; ++c) {
                if (bx == 0 && by == 0)
                    firstMean[c] = mean[c];
                if (dev[c] < 0)
                    negative = true;
                weighted[c] += static_cast<double>(mean[c]) * dev[c];
                weights[c] += dev[c];
            }
        }
    }
    if (negative)
        DbgPrint("AutoWB_RAW", "err0\n");
    float average[3];
    for (int c = 0; c < 3; ++c) {
        // When a channel has no weight at all, the top-left block's mean stands in. Otherwise the
        // +1 in the divisor keeps the result finite and slightly low.
        average[c] = weights[c] == 0
                         ? static_cast<float>(firstMean[c])
                         : static_cast<float>(weighted[c] / (static_cast<double>(weights[c]) + 1));
        if (average[c] <= 0)
            DbgPrint("AutoWB_RAW", "err1\n");
    }
    const int R = static_cast<int>(average[0]), G = static_cast<int>(average[1]),
              B = static_cast<int>(average[2]);
    // Stops when the channels already agree: within 10 of green while auto exposure or gain is
    // also adjusting, and within 4 otherwise.
    if ((bAutoExp || bAutoGain) && std::abs(G - R) <= 10 && std::abs(G - B) <= 10)
        return;
    if (std::abs(G - R) <= 4 && std::abs(G - B) <= 4)
        return;
    const int red = iWBRed, blue = iWBBlue;
    // Scales each channel by green over that channel: red 50 with G 120 and R 100 gives 50 x 120 /
    // 101 = 59. Integer division can freeze small values, so below 5 a channel darker than green
    // goes up by at least one: red 3 with G 110 and R 100 gives 3, then 4.
    int newRed = red * G / (R + 1);
    if (red < 5 && R < G && newRed <= red)
        ++newRed;
    int newBlue = blue * G / (B + 1);
    if (blue < 5 && B < G && newBlue <= blue)
        ++newBlue;
    DbgPrint("AutoWB_RAW", " IR:%d IB:%d\n", newRed, newBlue);
    SetWB(newRed, newBlue, bAutoWB);
}

// Runs only while capture (bWorking) and the auto thread are both on. The frame time is read once,
// so a mode change after the start is not seen until the thread starts again.
void CCameraBase::SetGainExpFunc() {
    const int frameTime = iFrameTimeUs;
    sleepMs(200);
    int k = 0;
    while (bWorking && m_autoRunning) {
        // Adjusts only while both the frame time and the exposure are under iAutoCtrlMaxUs; longer
        // frames are left as they are.
        if (frameTime < iAutoCtrlMaxUs &&
            lExpTimeUs < static_cast<uint64_t>(std::max(0, iAutoCtrlMaxUs.load()))) {
            if (bAutoExp || bAutoGain)
                WithLatestFrame([this](const unsigned char *frame) { AutoExpGain(frame); });
            if (bColor && bAutoWB) {
                // White balance runs on every fourth pass: k counts 1, 2, 3, and the next pass
                // runs it and resets k to 0.
                if (k < 3) {
                    ++k;
                } else {
                    WithLatestFrame([this](const unsigned char *frame) { AutoWB_RAW(frame); });
                    k = 0;
                }
            }
        }
        // Sleeps about 100 ms in 10 ms slices, so a stop is noticed within one slice.
        for (int i = 0; i < 10 && bWorking && m_autoRunning; ++i)
            sleepMs(10);
    }
    DbgPrint("SetGainExpFunc", "Thread SetGainExpFunc Exit!\n");
}

// m_autoRunning is set before the thread starts so its loop condition already holds. A failed
// thread creation clears the flag again, and a second call while running does nothing.
void CCameraBase::startAutoControlThr() {
    std::lock_guard lock(m_autoLock);
    if (m_autoRunning)
        return;
    m_autoRunning = true;
    try {
        m_autoThread = std::thread(&CCameraBase::SetGainExpFunc, this);
    } catch (...) {
        m_autoRunning = false;
    }
}

// The flag is cleared before the join so the loop ends. m_autoLock is held through the join, so a
// start made at the same time waits until the old thread is gone.
void CCameraBase::stopAutoControlThr() {
    std::lock_guard lock(m_autoLock);
    if (!m_autoRunning)
        return;
    m_autoRunning = false;
    DbgPrint("stopAutoControlThr", "AutoControlThr wait >>\n");
    if (m_autoThread.joinable())
        m_autoThread.join();
    DbgPrint("stopAutoControlThr", "AutoControlThr wait <<\n");
}

// Fails until InitBuffers has made the 16-bit table. The exponent runs from 1.98 at gamma 1
// through 1.0 at 50 to 0.5 at 100; gamma 75 gives 0.75, which maps an input of 0.5 to about 0.59.
bool CCameraBase::SetGamma(int gamma) {
    if (!pGammaLUT16)
        return false;
    gamma = std::clamp(gamma, 1, 100);
    iGamma = gamma;
    float e = gamma <= 50 ? (200 - 2 * gamma) / 100.0f : (150 - gamma) / 100.0f;
    for (int i = 0; i < 65536; ++i)
        pGammaLUT16[i] =
            static_cast<uint16_t>(std::min(65535, static_cast<int>(std::pow(i / 65535.0, e) * 65535)));
    for (int j = 0; j < 256; ++j)
        ucGammaLUT8[j] =
            static_cast<unsigned char>(std::min(255, static_cast<int>(std::pow(j / 255.0, e) * 255)));
    return true;
}

void CCameraBase::AddTimeMark(unsigned char *image, int width, int code, int height) {
    if (!image || (code != 0 && code != 1))
        return;
    // The stamp covers columns width - 200 .. width - 73 and rows 7 .. 22; smaller images get none.
    if (width < 200 || height < 23)
        return;
    // Code 1 means three bytes per pixel and code 0 one byte.
    const int bpp = code == 1 ? 3 : 1;
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char date[48], clock[48];
    // Both strings are eight characters, year-month-day digits and hh:mm:ss; % 10000 keeps the
    // year to four digits.
    snprintf(date, sizeof date, "%4d%02d%02d", (local.tm_year + 1900) % 10000, local.tm_mon + 1,
             local.tm_mday);
    snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    const int left = width - 200;
    // Sums the 16 x 128 pixels under the stamp, averaging the channels, to pick contrasting ink.
    // Below 0x41000 (an average under 130) the ink is 180, below 0x5A000 (under 180) it is 220,
    // and brighter areas get 120.
    unsigned sum = 0;
    for (int row = 7; row < 23; ++row)
        for (int col = left; col < left + 128; ++col) {
            const unsigned char *p = image + (static_cast<size_t>(row) * width + col) * bpp;
            sum += bpp == 3 ? (p[0] + p[1] + p[2]) / 3 : p[0];
        }
    const unsigned char ink = sum < 0x41000 ? 180 : sum < 0x5A000 ? 220 : 120;
    auto draw = [&](const char *text, int x0) {
        for (int c = 0; c < 8 && text[c]; ++c) {
            // Characters outside '0'..':' are skipped but still take up their 8-pixel cell.
            int glyph = text[c] - '0';
            if (glyph < 0 || glyph > 10)
                continue;
            for (int row = 0; row < 16; ++row)
                for (int bit = 0; bit < 8; ++bit)
                    if (kGlyphs[glyph][row] & (1 << bit)) {
                        unsigned char *p =
                            image + (static_cast<size_t>(row + 7) * width + x0 + 8 * c + bit) * bpp;
                        // Every channel of a lit pixel gets the same ink value.
                        memset(p, ink, static_cast<size_t>(bpp));
                    }
        }
    };
    // The date starts at width - 200 and the clock at width - 128, each eight 8-pixel cells wide,
    // leaving 8 pixels between them.
    draw(date, left);
    draw(clock, width - 128);
}
