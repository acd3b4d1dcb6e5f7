/*
 * Plays a first-generation camera on an emulated device. attach installs a request handler and a
 * frame source that share one FirstGenState, so what requests change (CPU hold, loaded program,
 * pixel depth, sensor commands) shapes later replies and frames. Frames are cut from the sensor
 * registers' window and stamped with the head word, and with the tail word on USB 3 models.
 * programOf gives the per-address records a RAM load of an image should leave in the state's
 * program.
 */
#include "ZwoFirstGenPersonality.h"

#include <algorithm>

namespace firstgen {

namespace {
// Reads the window registers as they stand at each frame; a register never written reads 0, since
// operator[] inserts it. Micron example: maxWidth 752, reg 0x04 = 640 and reg 0x01 = 1 give x0 =
// 752 + 1 - 1 - 640 = 112.
std::vector<uint8_t> makeFrame(ZwoCameraEmulator::Device &d, const FirstGenState &s) {
    auto reg = [&](uint16_t r) { return static_cast<int>(d.cmos16[r]); };
    int x0, y0, w, h;
    if (s.window == FirstGenWindow::Ruz) {
        x0 = reg(0x02) - 20;
        y0 = reg(0x01) - 12;
        w = reg(0x04) + 1;
        h = reg(0x03) + 1;
    } else if (s.window == FirstGenWindow::Aptina034) {
        x0 = reg(0x3004);
        y0 = reg(0x3002);
        w = reg(0x3008) - x0 + 1;
        h = reg(0x3006) - y0 + 1;
    } else if (s.window == FirstGenWindow::Aptina) {
        x0 = reg(0x3004);
        y0 = reg(0x3002) - 2;
        w = reg(0x3008) - x0 + 1;
        h = reg(0x3006) - reg(0x3002) + 1;
    } else {
        w = reg(0x04);
        h = reg(0x03);
        x0 = s.maxWidth + 1 - reg(0x01) - w;
        y0 = reg(0x02) - 4;
    }
    // A window with no area or a negative origin falls back to the full sensor, as with all-zero
    // registers under the Ruz mapping (x0 = -20); far edges are not checked.
    if (w <= 0 || h <= 0 || x0 < 0 || y0 < 0) {
        x0 = y0 = 0;
        w = s.maxWidth;
        h = s.maxHeight;
    }
    const int depth = s.sixteen ? 2 : 1;
    // Noted so the emulator's extraRows fault can add or drop whole rows.
    d.frameRowBytes = static_cast<size_t>(w) * depth;
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * depth);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = (static_cast<size_t>(y) * w + x) * depth;
            if (depth == 1) {
                // Pixels follow sensor coordinates, so a spot keeps its value in any subframe.
                f[i] = pixel8(x0 + x, y0 + y, d.frameCount);
            } else {
                const uint16_t v = pixel12(x0 + x, y0 + y, d.frameCount);
                const uint16_t word = static_cast<uint16_t>(v << 4);
                // For v = 0xABC: High12 sends AB 0C, Ten sends its low 10 bits as AF 00, WordLE C0
                // AB, WordBE AB C0.
                switch (s.packing) {
                case FirstGenPacking::High12:
                    f[i] = static_cast<uint8_t>(v >> 4);
                    f[i + 1] = static_cast<uint8_t>(v & 0x0F);
                    break;
                case FirstGenPacking::Ten:
                    f[i] = static_cast<uint8_t>((v & 0x3FF) >> 2);
                    f[i + 1] = static_cast<uint8_t>((v & 3) << 6);
                    break;
                case FirstGenPacking::WordLE:
                    f[i] = static_cast<uint8_t>(word);
                    f[i + 1] = static_cast<uint8_t>(word >> 8);
                    break;
                case FirstGenPacking::WordBE:
                    f[i] = static_cast<uint8_t>(word >> 8);
                    f[i + 1] = static_cast<uint8_t>(word);
                    break;
                }
            }
        }
    // The head word overwrites the first bytes, least significant first (0xBB00AA11 becomes 11 AA
    // 00 BB); the tail needs 8 bytes so it never overlaps the head.
    for (int i = 0; i < 4 && i < static_cast<int>(f.size()); ++i)
        f[static_cast<size_t>(i)] = static_cast<uint8_t>(s.headWord >> (8 * i));
    if (s.tail && f.size() >= 8)
        for (size_t i = 0; i < 4; ++i)
            f[f.size() - 4 + i] = static_cast<uint8_t>(s.tailWord >> (8 * i));
    return f;
}
} // namespace

std::shared_ptr<FirstGenState> attach(ZwoCameraEmulator::Device &device, int maxWidth, int maxHeight,
                                      FirstGenWindow window, FirstGenPacking packing) {
    auto state = std::make_shared<FirstGenState>();
    state->window = window;
    state->packing = packing;
    state->maxWidth = maxWidth;
    state->maxHeight = maxHeight;
    device.frameEndpoint = 0x82;
    device.maxPacketSize = state->packetSize;
    device.frameDelayMs = 5;
    device.requestHandler = [state](ZwoCameraEmulator::Device &d, uint8_t requestType, uint8_t request,
                                    uint16_t value, uint16_t index, unsigned char *data,
                                    uint16_t length) -> int {
        // Only the ZAR034IR command-register read is answered here, big-endian: bit 15 set for
        // busyLeft reads after a command, then commandStatus; other reads pass on.
        if (requestType & 0x80) {
            if (request == 0xA7 && value == 0x40 && state->window == FirstGenWindow::Aptina034 && data &&
                length >= 2) {
                uint16_t v = d.cmos16[0x40];
                if (state->busyLeft > 0) {
                    --state->busyLeft;
                    v |= 0x8000;
                } else {
                    v = static_cast<uint16_t>(state->commandStatus);
                }
                data[0] = static_cast<uint8_t>(v >> 8);
                data[1] = static_cast<uint8_t>(v);
                return 2;
            }
            return ZwoCameraEmulator::kNotHandled;
        }
        switch (request) {
        case 0xA6:
            // Logs the command and rearms the busy count, then passes the write on; 0x8100 keeps
            // the high byte of 0xFC00 as the requested state, and 0x8101 after 0x28 sets it to
            // 0x31.
            if (value == 0x40 && state->window == FirstGenWindow::Aptina034) {
                state->commands.push_back(index);
                state->busyLeft = state->commandBusyReads;
                if (index == 0x8100)
                    state->requestedState = static_cast<uint16_t>(d.cmos16[0xFC00] >> 8);
                if (index == 0x8101 && state->requestedState == 0x28)
                    d.cmos16[0xFC00] = 0x3100;
            }
            return ZwoCameraEmulator::kNotHandled;
        // 0xE600 = 1 holds the CPU; 0 while held counts a load and marks re-enumeration; other
        // values change nothing. Other writes are program records by address, the last per address
        // kept.
        case 0xA0:
            if (value == 0xE600 && length == 1 && data) {
                if (data[0] == 1) {
                    state->cpuHeld = true;
                } else if (data[0] == 0 && state->cpuHeld) {
                    state->cpuHeld = false;
                    ++state->programLoads;
                    d.reenumerating = true; // the loaded program starts and the device enumerates anew
                }
            } else {
                if (!state->cpuHeld)
                    state->recordOutsideHold = true;
                state->program[value].assign(data, data + length);
            }
            return length;
        case 0xB5:
            // Example: value 0x0001 with index 0x0002 gives 0x10002.
            state->frameBlocks = value << 16 | index;
            return length;
        case 0xAB:
            state->sixteen = false;
            return ZwoCameraEmulator::kNotHandled;
        case 0xAC:
            state->sixteen = true;
            return ZwoCameraEmulator::kNotHandled;
        default:
            return ZwoCameraEmulator::kNotHandled;
        }
    };
    // Built at read time, so depth and window changes reach the next frame.
    device.frameSource = [state](ZwoCameraEmulator::Device &d) { return makeFrame(d, *state); };
    return state;
}

// attach's defaults (Aptina window, High12) with the tail word and endpoint 0x81; packet size and
// the 5 ms frame delay stay as attach set them.
std::shared_ptr<FirstGenState> attachUsb3(ZwoCameraEmulator::Device &device) {
    auto state = attach(device, 1280, 960);
    state->tail = true;
    device.frameEndpoint = 0x81;
    return state;
}

// From byte 8, records of big-endian length, big-endian address and data, ending at a first byte
// of 0x80 or under four bytes left. Example: 00 02 E6 00 01 02 gives program[0xE600] = {01, 02};
// overlong records are cut at the image end.
std::map<uint16_t, std::vector<uint8_t>> programOf(const std::vector<uint8_t> &image) {
    std::map<uint16_t, std::vector<uint8_t>> program;
    size_t pos = 8;
    while (pos + 4 <= image.size() && image[pos] != 0x80) {
        const size_t length = static_cast<size_t>(image[pos]) << 8 | image[pos + 1];
        const uint16_t address = static_cast<uint16_t>(image[pos + 2] << 8 | image[pos + 3]);
        program[address].assign(image.begin() + static_cast<long>(pos + 4),
                                image.begin() + static_cast<long>(std::min(image.size(), pos + 4 + length)));
        pos += 4 + length;
    }
    return program;
}

} // namespace firstgen
