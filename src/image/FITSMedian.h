#pragma once
// binnedMedian: the median estimate FITSImage::median() gives, found from one pass over the plane.
//
// FITSImage::median() reads the plane three times (sum, squared deviations, binning). Every step
// depends only on a sample's value, so here the plane is read once into a count of each of the
// 65536 values and the three steps run over the counts. The sum and the mean are the same to the
// bit (the sum of integers is exact in a double either way); the squared deviations are added in
// another order, so the deviation may differ from median()'s in its last double bit, which could
// move the single-precision deviation, and with it the bins, only when it lies on a rounding
// boundary of single precision. The result is otherwise the same number.
//
// The frame is only read; the count runs on all cores (QKParallel), the same number on any thread
// count. Any thread, while no one changes the frame's pixels.

class FITSImage;

// The binned median of the gray plane, else of the red plane; -1 without a plane or an estimate
// (all samples equal, for one).
double binnedMedian(const FITSImage &image);
