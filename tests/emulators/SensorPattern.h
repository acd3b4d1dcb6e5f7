#pragma once
// The known pixel pattern the emulated cameras read out, and its binned sums, so a test can tell
// which sensor pixels reached a file.

#include <algorithm>
#include <cstdint>
#include <vector>

// Sensor pixel (column, row), rows counted from the camera's first row read.
inline uint16_t sensorPattern(int column, int row) {
    return uint16_t((column * 3 + row * 17) % 3000 + 100);
}

// columns x rows binned pixels from (x, y), each the sum of its bin (held at 65535); a bin is cut
// at column `lastColumn` (exclusive) when it reaches past it.
inline std::vector<uint16_t> binnedPattern(int x, int y, int columns, int rows, int xBinning, int yBinning,
                                           int lastColumn = 1 << 30) {
    std::vector<uint16_t> out;
    out.reserve(size_t(std::max(columns, 0)) * size_t(std::max(rows, 0)));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            uint32_t sum = 0;
            for (int dy = 0; dy < yBinning; ++dy)
                for (int dx = 0; dx < xBinning && x + c * xBinning + dx < lastColumn; ++dx)
                    sum += sensorPattern(x + c * xBinning + dx, y + r * yBinning + dy);
            out.push_back(uint16_t(std::min<uint32_t>(sum, 65535)));
        }
    return out;
}

// A camera that sends `extraRows` rows more than a frame of `rowBytes` bytes a row holds (fewer
// when negative): the surplus rows repeat the frame's first rows, so a frame shifted by them
// still looks like a picture.
inline void misfitFrame(std::vector<uint8_t> &frame, size_t rowBytes, int extraRows) {
    if (rowBytes == 0 || frame.size() < rowBytes)
        return;
    if (extraRows < 0)
        frame.erase(frame.end() - long(std::min(frame.size(), rowBytes * size_t(-extraRows))), frame.end());
    for (int row = 0; row < extraRows; ++row)
        frame.insert(frame.end(), frame.begin(), frame.begin() + long(rowBytes));
}
