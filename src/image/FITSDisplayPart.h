#pragma once
// renderDisplayPart: a part of a frame's stretched display picture at any scale, straight from the
// samples, into a picture the caller keeps.
//
// The display picture of a frame at scale s (picture points per frame pixel) is
// int(width x s) x int(height x s) points; its point (i, j) (row j from the top) shows the frame at
// ((i + 0.5) / s - 0.5, (j + 0.5) / s - 0.5) in pixel coordinates (column, row from the top),
// interpolated bilinearly between the four pixels around it (edges repeated), each pixel stretched
// as FITSImage::image() stretches it (levels from black to white, a gray 65535 pure red). At s = 1
// it is image() itself, sample for sample; at other scales it is image() drawn smoothly at that
// size, as a painter draws it, without ever making the full-size picture.
//
// Only `part` (a rectangle of the display picture, clipped to it) is rendered: `target` becomes a
// part.width() x part.height() picture in QImage::Format_RGB32 whose top-left point is part's
// top-left point. The cost is set by the part's size, not the frame's. `target` is reused when it
// has that size and format and no one else shares its pixels; otherwise it is replaced.
//
// The frame is only read (black(), white() and the planes); one thread at a time may render into a
// given target, and the frame's pixels must not change meanwhile. The rows are rendered on all cores
// (QKParallel), the same points on any thread count.

#include <QImage>
#include <QRect>

class FITSImage;

// The size of the whole display picture of `image` at `scale`: empty without planes, for a scale
// that is not a positive finite number, or for a picture of more than FITSImage::maxPixels points.
QSize displayPictureSize(const FITSImage &image, double scale);
// The same for a frame of `width` x `height` pixels (display convention) not yet at hand.
QSize displayPictureSize(double width, double height, double scale);

// Renders the clipped `part` of the display picture at `scale` into `target`. False (target
// untouched) when the picture or the clipped part is empty.
bool renderDisplayPart(const FITSImage &image, double scale, const QRect &part, QImage &target);
