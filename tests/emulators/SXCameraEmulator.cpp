/*
 * Emulates the camera end of the pipe protocol. received takes each command of eight bytes or
 * more, dispatches on its second byte and queues replies on pipe 1 through the base class's
 * answer. A read command builds its pixels with frame(), which picks sensor rows by interlacing
 * and flags and sums bins of the shared sensor pattern. The pixels are then turned into
 * little-endian bytes, given extra or missing rows by misfitFrame, and answered after the exposure
 * the command carries. The state the host leaves behind (shutter, clears, readouts, cooler) is set
 * in received and read by tests through accessors that take _lock.
 */
#include "SXCameraEmulator.h"

#include "SensorPattern.h"

#include <algorithm>

namespace {
// Little-endian word at `at`; the caller keeps at + 1 inside data. Bytes 0x34, 0x12 give 0x1234.
uint16_t word(const std::vector<uint8_t> &data, size_t at) {
    return uint16_t(data[at] | (data[at + 1] << 8));
}

// Low byte first, so 0x1234 becomes 0x34, 0x12; the result is twice as long as samples.
std::vector<uint8_t> bytes(const std::vector<uint16_t> &samples) {
    std::vector<uint8_t> out;
    out.reserve(samples.size() * 2);
    for (const uint16_t s : samples) {
        out.push_back(uint8_t(s & 0xff));
        out.push_back(uint8_t(s >> 8));
    }
    return out;
}
} // namespace

SXCameraEmulator::SXCameraEmulator(SXSensor sensor, uint16_t productID)
    : EmulatedUSBDevice(0x1278, productID, 2), sensor(sensor) {}

uint16_t SXCameraEmulator::pattern(int column, int row) {
    return sensorPattern(column, row);
}

bool SXCameraEmulator::interlaced() const {
    // The camera's own rule for its model word.
    const int m = sensor.model;
    // Model 0x84 is interlaced whatever its bits; otherwise a low five-bit field of 22 to 25 rules
    // interlacing out even with 0x40 set (0x56 gives 22, so false), and any other model goes by
    // bit 0x40 (the default 0x09 gives false).
    if (m == 0x84)
        return true;
    if ((m & 0x1f) >= 22 && (m & 0x1f) <= 25)
        return false;
    return m & 0x40;
}

int SXCameraEmulator::sensorRows() const {
    // An interlaced sensor reports field rows, so a reported height of 48 means 96 sensor rows.
    return interlaced() ? 2 * sensor.height : sensor.height;
}

std::vector<uint16_t> SXCameraEmulator::expected(int x, int y, int width, int height, int xBinning,
                                                 int yBinning) const {
    // Integer division drops partial bins: width 64 with xBinning 3 gives 21 columns.
    return binnedPattern(x, y, width / xBinning, height / yBinning, xBinning, yBinning);
}

std::vector<uint16_t> SXCameraEmulator::frame(const std::vector<uint8_t> &command) const {
    const int flags = command[2];
    const int x = word(command, 8), y = word(command, 10), width = word(command, 12),
              height = word(command, 14);
    // A binning byte of 0 counts as 1. received has already checked that the command holds at
    // least 18 bytes.
    const int xBinning = std::max<int>(command[16], 1), yBinning = std::max<int>(command[17], 1);
    // Each output row sums these sensor rows: plain rows; on an interlaced sensor a field row
    // is one row of the field the flags name (5 even rows, 6 odd rows), or both rows of the pair
    // when the whole frame is read (flags 3).
    std::vector<uint16_t> out;
    // With y = 4 and yBinning 2, output row 1 takes k = 6 and 7; under flags 5 on an interlaced
    // sensor those are sensor rows 12 and 14.
    for (int r = 0; r < height / yBinning; ++r) {
        std::vector<int> rows;
        for (int k = y + r * yBinning; k < y + (r + 1) * yBinning; ++k) {
            if (!interlaced())
                rows.push_back(k);
            else if (flags == 5)
                rows.push_back(2 * k);
            else if (flags == 6)
                rows.push_back(2 * k + 1);
            else {
                rows.push_back(2 * k);
                rows.push_back(2 * k + 1);
            }
        }
        for (int c = 0; c < width / xBinning; ++c) {
            uint32_t sum = 0;
            for (const int row : rows)
                for (int dx = 0; dx < xBinning; ++dx)
                    sum += pattern(x + c * xBinning + dx, row);
            // Sums are held at 65535 so a large bin cannot wrap the 16-bit sample.
            out.push_back(uint16_t(std::min<uint32_t>(sum, 65535)));
        }
    }
    return out;
}

void SXCameraEmulator::received(int, const std::vector<uint8_t> &data) {
    // A silent camera drops every command; a shorter one is ignored because value and index are
    // read from bytes 2 to 5.
    if (silent || data.size() < 8)
        return;
    const uint8_t command = data[1];
    const uint16_t value = word(data, 2), index = word(data, 4);
    switch (command) {
    case 0x0E: // model
        if (garbledAnswers)
            answer(1, {0xFF, 0xFF});
        else
            answer(1, {uint8_t(sensor.model & 0xff), uint8_t(sensor.model >> 8)});
        break;
    case 0x08: { // sensor parameters
        // Bytes that are not written stay 0 in the 17-byte block.
        std::vector<uint8_t> p(17, 0);
        auto put = [&p](size_t at, int v) {
            p[at] = uint8_t(v & 0xff);
            p[at + 1] = uint8_t((v >> 8) & 0xff);
        };
        put(2, sensor.width);
        put(6, sensor.height);
        put(8, sensor.pixelWidth);
        put(10, sensor.pixelHeight);
        put(12, sensor.colorMatrix);
        p[14] = uint8_t(sensor.bitsPerPixel);
        p[16] = uint8_t((sensor.guiderPort ? 0x01 : 0) | (sensor.cooler ? 0x10 : 0) |
                        (sensor.shutter ? 0x20 : 0));
        if (garbledAnswers)
            p.assign(p.size(), 0xFF);
        answer(1, p);
        break;
    }
    case 0x06: // reset
        // A reset drops the answers already queued and sends nothing back.
        clearAnswers();
        break;
    case 0x20: // shutter
        // Only the exact word 0x4000 opens the shutter; any other value closes it.
        _shutterOpen = value == 0x4000;
        answer(1, {0, 0});
        break;
    case 0x01: // clear
        // Every clear is recorded, but only flags 8 gets an answer.
        _clears.push_back(value);
        if (value == 8)
            answer(1, {0, 0});
        break;
    case 0x02: // read after the exposure the command carries
    case 0x03: {
        if (data.size() < 18)
            return;
        // The readout is counted even when its pixels are withheld; a command shorter than 18
        // bytes is not.
        ++_readouts;
        // A budget of 0 sends nothing; the default -1 is never decremented, so it never runs out.
        if (withholdPixels || pixelReadouts == 0)
            return;
        if (pixelReadouts > 0)
            --pixelReadouts;
        // Only 0x02 with at least 22 bytes delays its answer: bytes 18 to 21 hold milliseconds, so
        // 1500 gives 1.5 s. A 0x03 read answers at once.
        const double seconds =
            command == 0x02 && data.size() >= 22
                ? double(uint32_t(data[18] | data[19] << 8 | data[20] << 16 | uint32_t(data[21]) << 24)) /
                      1000
                : 0;
        std::vector<uint8_t> pixels = bytes(frame(data));
        const int xBinning = std::max<int>(data[16], 1);
        // A row is two bytes per binned column: width 64 with xBinning 2 gives 64 bytes.
        misfitFrame(pixels, 2 * size_t(word(data, 12) / xBinning), extraRows);
        answer(1, std::move(pixels), seconds);
        break;
    }
    case 0x1E: // cooler
        _coolerWord = value;
        _coolerOn = index != 0;
        {
            // With the cooler on the measured word echoes the set point; off, it stays at 2930.
            // The third byte reports the on state.
            const uint16_t measured = _coolerOn ? value : 2930;
            answer(1, {uint8_t(measured & 0xff), uint8_t(measured >> 8), uint8_t(_coolerOn)});
        }
        break;
    default:
        break;
    }
}

bool SXCameraEmulator::shutterOpen() const {
    std::lock_guard guard(_lock);
    return _shutterOpen;
}

std::vector<int> SXCameraEmulator::clears() const {
    std::lock_guard guard(_lock);
    return _clears;
}

int SXCameraEmulator::readouts() const {
    std::lock_guard guard(_lock);
    return _readouts;
}

uint16_t SXCameraEmulator::coolerWord() const {
    std::lock_guard guard(_lock);
    return _coolerWord;
}

bool SXCameraEmulator::coolerOn() const {
    std::lock_guard guard(_lock);
    return _coolerOn;
}
