/*
 * Copies a GetFeatures reply into the feature bytes, zeroing every byte the reply lacks.
 */
#include "CameraFeatures.h"

void CameraFeatures::Set(const uint8_t *bytes, int32_t count) {
    // Extra reply bytes beyond Count are ignored; a null or negative count clears all.
    for (int i = 0; i < Count; ++i)
        Bytes[static_cast<size_t>(i)] = (bytes != nullptr && i < count) ? bytes[i] : 0;
}
