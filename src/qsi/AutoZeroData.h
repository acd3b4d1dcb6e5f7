#pragma once
// The camera's AutoZero request for the image just taken (GetAutoZero and HSRExposure replies).

#include <cstdint>

struct AutoZeroData {
    bool ZeroEnable = false;     // the camera asks for AutoZero on this image
    uint16_t ZeroLevel = 0;      // bias level the overscan is moved to; also the hot-pixel value
    uint16_t ZeroPixelCount = 0; // 16-bit overscan pixels the camera sends after the reply
};
