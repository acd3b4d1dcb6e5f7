#pragma once
// A subframe in sensor pixels at 1x1 binning, whatever the binning: a region chosen in a binned
// frame becomes a QKFrame by multiplying it by that frame's binning and adding that frame's
// `left` and `top`.

#include <cstdint>

struct QKFrame {
    int64_t left = 0;
    int64_t top = 0;
    int64_t width = 0;
    int64_t height = 0;
};
