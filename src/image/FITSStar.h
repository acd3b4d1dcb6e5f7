#pragma once
// One measured star of a frame.
//
// Coordinates use the star convention of the image model: x is the column (0 at the left edge),
// y = image height - row, so y runs from 1 at the bottom row to the height at the top row. All
// lengths are in pixels, sample values in raw 16-bit sample units.
//
// A star is a plain value: it is made by FITSImage::findStarRadius (or by a caller) and then
// refined in place by FITSImage::updatePosition or FITSImage::updatePSF, usually once per frame.

#include <QPointF>

struct FITSStar {
    double x = 0;     // column, pixels (star convention)
    double y = 0;     // height - row, pixels (star convention)
    double fit = 0;   // matched-filter score of the search that found the star
    double total = 0; // sum of the box values normalised to 0 ... 10000 of the last measurement
    double a = 0;     // amplitude; no measurement sets it, left to the caller
    double sx = 0;    // Gaussian width (standard deviation) along the wider axis, pixels; sx >= sy
    double sy = 0;    // Gaussian width (standard deviation) along the narrower axis, pixels
    double theta = 0; // profile angle in radians, as stored by the fit (pi minus the model angle)
    double hfd = 0;   // half-flux RADIUS in pixels (the radius holding half the box's flux), not a diameter
    double peak = 0;  // raw sample of the measuring box's centre pixel
    double background = 0; // smallest raw sample of the measuring box

    // (x, y) as a point in the star convention.
    QPointF point() const { return QPointF(x, y); }

    // A star at (x, y) with the given search score; every other field 0.
    static FITSStar starWithXYFit(double x, double y, double fit);
};
