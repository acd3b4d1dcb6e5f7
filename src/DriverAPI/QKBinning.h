#pragma once
// Binning factors of a camera frame.

#include <cstdint>

struct QKBinning {
    int64_t horizontal = 1;
    int64_t vertical = 1;
};
