#pragma once
// The feature bytes a camera returns to GetFeatures: byte n describes feature n, present when
// it is exactly 1.

#include <array>
#include <cstddef>
#include <cstdint>

class CameraFeatures {
public:
    static constexpr int Count = 254;

    CameraFeatures() { Bytes.fill(0); }
    // Byte i = bytes[i] for i below count (at most Count), 0 for the rest.
    void Set(const uint8_t *bytes, int32_t count);

    bool HasHSRExposure() const { return Bytes[0] == 1; }
    bool HasPVIMode() const { return Bytes[1] == 1; }
    bool HasLockCamera() const { return Bytes[3] == 1; }
    bool HasBasicHWTrigger() const { return Bytes[4] == 1; }

    std::array<uint8_t, Count> Bytes;
};
