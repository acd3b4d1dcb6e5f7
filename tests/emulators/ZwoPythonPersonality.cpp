/*
 * Installs a frame source that builds each frame from the camera and sensor registers. Nothing is
 * sent unless bit 0 of sensor register 192 is set and camera register 0 is 1. Otherwise the frame
 * holds rows x columns of first-generation pattern pixels, taken at the windowed sensor position
 * and stepping by 2 when binning. The four marker words are then written over the frame's first
 * two and last two 16-bit words.
 */
#include "ZwoPythonPersonality.h"

#include "ZwoFirstGenPersonality.h"

namespace python031 {

void attach(ZwoCameraEmulator::Device &device) {
    device.frameEndpoint = 0x81;
    device.frameDelayMs = 2;
    device.frameSource = [](ZwoCameraEmulator::Device &d) -> std::vector<uint8_t> {
        if (!(d.cmos16[192] & 1) || d.camRegs[0] != 1)
            return {}; // the sensor does not run: nothing arrives
        // Each size is little-endian across its register pair: register 4 = 0x80 and register 5 =
        // 0x02 give 640 columns.
        const int W = d.camRegs[4] | d.camRegs[5] << 8, H = d.camRegs[8] | d.camRegs[9] << 8;
        const int depth = d.camRegs[10] == 17 ? 2 : 1;
        // The start column is the low byte of sensor register 256 times 8, so a low byte of 3
        // starts the window at sensor column 24.
        const int x0 = (d.cmos16[256] & 0xFF) * 8, y0 = d.cmos16[257];
        const int step = d.camRegs[2] == 2 ? 2 : 1; // the sensor bins 2 x 2
        d.frameRowBytes = static_cast<size_t>(W) * depth;
        std::vector<uint8_t> f(static_cast<size_t>(W) * H * depth);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const size_t i = (static_cast<size_t>(y) * W + x) * depth;
                if (depth == 1) {
                    f[i] = firstgen::pixel8(x0 + step * x, y0 + step * y, d.frameCount);
                } else {
                    const uint16_t v = static_cast<uint16_t>(
                        firstgen::pixel12(x0 + step * x, y0 + step * y, d.frameCount) << 4);
                    f[i] = static_cast<uint8_t>(v);
                    f[i + 1] = static_cast<uint8_t>(v >> 8);
                }
            }
        // The markers overwrite the pixel data at both ends as little-endian words. A frame under
        // 8 bytes keeps its pixels and gets no markers.
        const size_t words = f.size() / 2;
        auto put = [&](size_t word, uint16_t v) {
            f[2 * word] = static_cast<uint8_t>(v);
            f[2 * word + 1] = static_cast<uint8_t>(v >> 8);
        };
        if (words >= 4) {
            put(0, 0x5A7E);
            put(1, d.frameCount);
            put(words - 2, d.frameCount);
            put(words - 1, 0x3CF0);
        }
        return f;
    };
}

} // namespace python031
