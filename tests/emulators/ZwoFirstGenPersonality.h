#pragma once
// The first-generation ZWO cameras (Cypress FX2 controller) as the emulator plays them: the FX2 RAM load
// (CPU held by 0xE600 = 1, records, CPU released by 0xE600 = 0, after which the device re-enumerates at
// its path with the loaded program), 16-bit sensor registers whose window registers (0x3002 first row
// + 2, 0x3004 first column, 0x3006 last row + 1, 0x3008 last column) define the frame, 8-bit or 16-bit
// pixels by the 0xAB / 0xAC commands, and frames on bulk endpoint 0x82 that start with the head word
// 0xBB00AA11.
//
// The ZAR034IR's sensor takes rows and columns without offsets (0x3002 first row, 0x3006 last row) and
// has a command register, 0x40: a command written there with bit 15 set reads back busy for
// `commandBusyReads` reads, then as its status (0 done); command 0x8100 takes the state parameter from the
// high byte of 0xFC00, command 0x8101 puts the state reached (0x31) there.
//
// The RUZ130OV's sensor: 0x01 first row + 12, 0x02 first column + 20, 0x03 rows - 1, 0x04 columns - 1.
//
// The 752 x 480 sensors frame the image with registers 0x01 (first column + 1, counted from the
// opposite edge), 0x02 (first row + 4), 0x03 (rows) and 0x04 (columns) instead.
//
// Pixels follow the sensor position, so a subframe shows where it was read: 8-bit pixels are
// pixel8(x, y, frame); 16-bit pixels are pixel12(x, y, frame) packed as the model sends them.

#include "ZwoCameraEmulator.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// How the sensor's registers frame the image.
enum class FirstGenWindow { Aptina, Micron, Aptina034, Ruz };
// How a 16-bit pixel travels: 12 bits as (upper 8, lower 4 in the low nibble); 10 bits as (upper 8, lower
// 2 in the top bits); the 12-bit value shifted left by 4 as a little-endian or big-endian word.
enum class FirstGenPacking { High12, Ten, WordLE, WordBE };

struct FirstGenState {
    FirstGenWindow window = FirstGenWindow::Aptina;
    FirstGenPacking packing = FirstGenPacking::High12;
    int maxWidth = 1280, maxHeight = 960;
    int packetSize = 512; // endpoint 0x82
    bool cpuHeld = false;
    bool recordOutsideHold = false; // a program record written while the CPU ran
    int programLoads = 0;           // completed RAM loads
    std::map<uint16_t, std::vector<uint8_t>> program;
    bool sixteen = false;
    uint32_t headWord = 0xBB00AA11;
    bool tail = false; // the USB3 DER120 models end each frame with the tail word
    uint32_t tailWord = 0x11AA00BB;
    int frameBlocks = -1; // the last frame-block count (request 0xB5)
    int commandBusyReads = 3;
    int commandStatus = 0;
    int busyLeft = 0;
    uint16_t requestedState = 0;
    std::vector<uint16_t> commands; // commands written to 0x40, in order
};

namespace firstgen {
// Attaches the personality to `device`; the returned state is shared with its handlers.
std::shared_ptr<FirstGenState> attach(ZwoCameraEmulator::Device &device, int maxWidth, int maxHeight,
                                      FirstGenWindow window = FirstGenWindow::Aptina,
                                      FirstGenPacking packing = FirstGenPacking::High12);

// The USB3 versions of the DER120 (no firmware load): frames on endpoint 0x81, read as asynchronous
// transfers, with the tail word after the pixels.
std::shared_ptr<FirstGenState> attachUsb3(ZwoCameraEmulator::Device &device);

inline uint8_t pixel8(int x, int y, int count) {
    return static_cast<uint8_t>((x * 3 + y * 7 + count * 11) & 0xFF);
}
inline uint16_t pixel12(int x, int y, int count) {
    return static_cast<uint16_t>((x * 37 + y * 91 + count * 13) & 0x0FFF);
}
// The program bytes an FX2 image loads, by address (records of the image, the end record left out).
std::map<uint16_t, std::vector<uint8_t>> programOf(const std::vector<uint8_t> &image);
} // namespace firstgen
