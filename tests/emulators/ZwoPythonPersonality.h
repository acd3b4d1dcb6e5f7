#pragma once
// The ZED031OD and ZEV031UZ (640 x 480 Python sensor) as the emulator plays them: sensor registers that
// read back (so bit-field writes merge), the run bit (bit 0 of sensor register 192) and camera register 0
// (1 streams) that together let frames flow, the read-out size in camera registers 4/5 (columns) and
// 8/9 (rows), the bit mode in camera register 10 (17 = 16-bit), and the window in sensor registers 256
// (start column / 8 in the low byte) and 257 (first row). Frames carry the second-generation markers:
// 0x5A7E and the frame count first, the count again and 0x3CF0 last. Pixels follow the sensor position
// as in the first-generation personality (pixel8, and pixel12 shifted left by 4 as a little-endian word).

#include "ZwoCameraEmulator.h"

namespace python031 {
void attach(ZwoCameraEmulator::Device &device);
} // namespace python031
