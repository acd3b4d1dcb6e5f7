/*
 * Builds a star from a search's position and score, leaving every other field at its default of
 * zero.
 */
#include "image/FITSStar.h"

FITSStar FITSStar::starWithXYFit(double x, double y, double fit) {
    FITSStar star;
    star.x = x;
    star.y = y;
    star.fit = fit;
    return star;
}
