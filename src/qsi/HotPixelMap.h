#pragma once
// The known defective pixels of one camera's sensor (unbinned sensor coordinates) and the switch
// that turns their correction on, stored under the camera's serial in the settings file,
// section "SOFTWARE/QSI/Map/" + serial + "/": "Enable" (1 or 0), then "X" + i and "Y" + i for
// the pixel at list position i from 0.
//
// The pixel list is loaded whatever "Enable" holds, so switching correction on and saving keeps
// the stored pixels; Remap does nothing while correction is off.

#include "DeviceDetails.h"
#include "ExposureSettings.h"
#include "QSILog.h"

#include <string>
#include <vector>

struct HotPixel {
    HotPixel(int32_t x, int32_t y) : X(x), Y(y) {}
    int32_t X; // sensor column, unbinned
    int32_t Y; // sensor row, unbinned
    bool operator==(const HotPixel &) const = default;
};

class HotPixelMap {
public:
    HotPixelMap() = default;
    explicit HotPixelMap(const std::string &serialNumber); // loads the stored map

    // Writes the map (an empty serial becomes "Default"); true always.
    bool Save();
    std::vector<HotPixel> GetPixels() const { return Pixels; }
    void SetPixels(const std::vector<HotPixel> &pixels);

    // Overwrites every listed pixel that lies in the image (16-bit pixels, ColumnsToRead per
    // row followed by `extraBytesPerRow`) with `replacement`. Lines go to `log` at level 2.
    void Remap(uint16_t *image, int32_t extraBytesPerRow, DeviceDetails details, uint16_t replacement,
               QSILog &log, ExposureSettings exposure) const;
    // True and the byte index of the pixel in such an image, or false when it lies outside.
    bool ImageIndex(const HotPixel &pixel, int32_t extraBytesPerRow, const DeviceDetails &details,
                    QSILog &log, const ExposureSettings &exposure, int64_t &index) const;

    bool Enable = false;
    std::vector<HotPixel> Pixels;
    std::string SerialNumber;
};
