/*
 * Loads a camera's hot-pixel list and correction switch from the settings store, writes them back,
 * and overwrites those pixels in a read-out image. The constructor and Save both address the
 * section that sectionFor builds, so a map saved under a serial is the one later loaded for it.
 * Remap asks ImageIndex for each pixel's byte offset in the sub-frame and skips any pixel it
 * rejects.
 */
#include "HotPixelMap.h"

#include "QSIRegistry.h"

#include <cstring>

namespace {
std::string sectionFor(const std::string &serial) {
    return "SOFTWARE/QSI/Map/" + serial + "/";
}
} // namespace

HotPixelMap::HotPixelMap(const std::string &serialNumber) : SerialNumber(serialNumber) {
    const std::string section = sectionFor(serialNumber);
    QSIRegistry registry;
    int enable = 0;
    // A failed query leaves Enable false, the same as a stored 0.
    Enable = registry.QueryNumber(section, "Enable", 0, 0, &enable, 4) == 0 && enable != 0;
    // Indices are read from 0 upward, and the first index lacking either X or Y ends the list, so
    // entries after a gap are never loaded.
    for (int i = 0;; ++i) {
        int x = 0, y = 0;
        if (registry.QueryNumber(section, "X" + std::to_string(i), 0, 0, &x, 4) != 0 ||
            registry.QueryNumber(section, "Y" + std::to_string(i), 0, 0, &y, 4) != 0)
            break;
        Pixels.emplace_back(x, y);
    }
}

bool HotPixelMap::Save() {
    if (SerialNumber.empty())
        SerialNumber = "Default";
    const std::string section = sectionFor(SerialNumber);
    QSIRegistry registry;
    // Clearing the section first stops a shorter list from leaving older X and Y entries at higher
    // indices, which the constructor would load back.
    registry.DeleteSection(section);
    registry.SetNumber(section, "Enable", Enable ? 1 : 0);
    for (size_t i = 0; i < Pixels.size(); ++i) {
        registry.SetNumber(section, "X" + std::to_string(i), Pixels[i].X);
        registry.SetNumber(section, "Y" + std::to_string(i), Pixels[i].Y);
    }
    return true;
}

void HotPixelMap::SetPixels(const std::vector<HotPixel> &pixels) {
    if (&pixels != &Pixels)
        Pixels = pixels;
}

bool HotPixelMap::ImageIndex(const HotPixel &pixel, int32_t extraBytesPerRow, const DeviceDetails &details,
                             QSILog &log, const ExposureSettings &exposure, int64_t &index) const {
    const int64_t x = pixel.X, y = pixel.Y;
    if (x >= details.ArrayColumns || y >= details.ArrayRows) {
        log.Log(2, "Remap pixel: x=%d, y=%d not in CCD imager area.", pixel.X, pixel.Y);
        return false;
    }
    const int64_t binX = exposure.BinFactorX, binY = exposure.BinFactorY;
    const int64_t left = exposure.ColumnOffset * binX, top = exposure.RowOffset * binY;
    const int64_t width = exposure.ColumnsToRead * binX, height = exposure.RowsToRead * binY;
    if (binX < 1 || binY < 1 || x < left || x >= left + width || y < top || y >= top + height) {
        log.Log(2, "Remap pixel: x=%d, y=%d not in image area.", pixel.X, pixel.Y);
        return false;
    }
    // Example: binX 2, ColumnOffset 10, ColumnsToRead 100, binY 1, RowOffset 0 and
    // extraBytesPerRow 0. Pixel (25, 3) passes the checks above, since 20 <= 25 < 220, and gives
    // (12 - 10) * 2 + 3 * 200 = 604.
    const int64_t at =
        (x / binX - exposure.ColumnOffset) * 2 +
        (y / binY - exposure.RowOffset) * (int64_t{exposure.ColumnsToRead} * 2 + extraBytesPerRow);
    index = at;
    log.Log(2, "Remap pixel: x=%d, y=%d at image index: %lld", pixel.X, pixel.Y,
            static_cast<long long>(index));
    return true;
}

void HotPixelMap::Remap(uint16_t *image, int32_t extraBytesPerRow, DeviceDetails details,
                        uint16_t replacement, QSILog &log, ExposureSettings exposure) const {
    if (!Enable)
        return;
    log.Log(2, "Hot Pixel Remap enabled.");
    auto *bytes = reinterpret_cast<uint8_t *>(image);
    for (const HotPixel &pixel : Pixels) {
        log.Log(2, "Remap pixel: x=%d, y=%d", pixel.X, pixel.Y);
        int64_t index = 0;
        if (!ImageIndex(pixel, extraBytesPerRow, details, log, exposure, index))
            continue;
        uint16_t old = 0;
        // The offset is in bytes and can be odd when extraBytesPerRow is odd, so the value is
        // copied rather than read through a uint16_t pointer.
        std::memcpy(&old, bytes + index, sizeof old);
        log.Log(2, "Remap pixel: x=%d, y=%d, old value: %d, new value: %d.", pixel.X, pixel.Y, old,
                replacement);
        std::memcpy(bytes + index, &replacement, sizeof replacement);
    }
}
