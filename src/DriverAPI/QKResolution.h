#pragma once
// Sensor size in pixels at 1x1 binning.

#include <cstdint>

struct QKResolution {
    int64_t width = 0;
    int64_t height = 0;
};
