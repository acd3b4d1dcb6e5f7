#pragma once
// Pixel size of a sensor in micrometres, not multiplied by the binning. (The type's name is
// QKPizelSize, as the rest of the system spells it.)

struct QKPizelSize {
    double width = 0.0;
    double height = 0.0;
};
