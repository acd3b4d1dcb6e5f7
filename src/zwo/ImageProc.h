#pragma once
// CImageProc: the pixel operations a camera's GetImage applies to a frame after it left the frame
// buffer: software binning (mixing colours, or keeping the Bayer pattern), flips, gamma look-up, dark
// subtraction, software white balance and debayering of 8-bit raw Bayer frames into 24-bit colour
// (bytes blue, green, red) or 8-bit luminance, and the raw colour statistics of automatic white balance.
//
// W and H are always the output size; a binned operation reads W x n by H x n input pixels from the
// buffer and writes its W x H result over the start of it. Nothing allocates or locks; one object
// belongs to one camera, and Debayer is not reentrant per object.

#include <cstdint>

class CImageProc {
public:
    CImageProc();

    void InitTables();
    void SetWB(int red, int blue);
    void SetBayerPattern(int pattern);
    void UpdateBayerPositions(bool vertical, bool horizontal);
    // mode 0: 8-bit luminance; mode 1: 24-bit colour (B, G, R).
    void Debayer(const unsigned char *raw, unsigned char *out, int W, int H, int mode, bool vertical,
                 bool horizontal);
    void SoftBin(unsigned char *frame8, uint16_t *frame16, int W, int H, int n, bool is16);
    void BayerBin(unsigned char *frame8, uint16_t *frame16, int W, int H, int n, bool is16);
    void Flip(unsigned char *frame, int W, int H, bool is16, bool vertical, bool horizontal);
    void ApplyLUT8(unsigned char *frame, const unsigned char *table, int W, int H);
    void ApplyLUT16(uint16_t *frame, const uint16_t *table, int W, int H);
    void SubDark(unsigned char *frame, int W, int H, int offset, const unsigned char *dark);
    void GetRawColorStats(const void *raw, int x0, int y0, int w, int h, int rowLength, int frameHeight,
                          int deviations[3], int means[3], bool is16);

    int bayerPattern() const { return m_pattern; }
    bool whiteBalanceOn() const { return m_wbOn; }
    const unsigned char *redTable() const { return m_redTable; }
    const unsigned char *blueTable() const { return m_blueTable; }

    // The luminance conversion of the debayered pixel b, g, r: 0.257 R + 0.504 G + 0.098 B, without
    // the studio-range offset of 16.
    static unsigned char Luminance(unsigned char b, unsigned char g, unsigned char r);

private:
    enum Slot { GreenRedRow = 0, GreenBlueRow = 1, Blue = 2, Red = 3 };
    unsigned char m_cell[12] = {};
    int m_patternCodes[4] = {0, 1, 1, 2};
    int m_debayerCodes[4] = {2, 1, 1, 0};
    int m_posX[4] = {}, m_posY[4] = {};
    int m_pattern = 0;
    bool m_positionsValid = false;
    bool m_wbOn = false;
    bool m_cachedVertical = false, m_cachedHorizontal = false;
    unsigned char m_blueTable[256];
    unsigned char m_redTable[256];
};
