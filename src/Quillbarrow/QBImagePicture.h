#pragma once
// QBImagePicture: the image window's picture of the frame on show.
//
// The window shows a frame at its zoom inside a scroll view, so only the part of the picture that
// lies in the visible area is ever made: straight from the samples through the stretch, at the
// zoom shown (renderDisplayPart), never a full-size picture. At 12.5 % of a 61 MP frame that is
// under a megapixel; at 100 % and above it is the visible area and no more. Panning or resizing
// renders the newly visible part; zooming renders at the new scale; overlays (markers, subframe
// outline, crosshair) are drawn over a copy of the rendered part, so changing them renders nothing.
// None of these touches the frame's statistics: its median is found once per frame.
//
// Buffers: the rendered part and the picture handed to the view live in buffers kept from frame
// to frame and reused while their size stays (two of each, so that the one the view shows, or a
// background job renders into, is never written). A picture handed out keeps its pixels: writing
// into a buffer someone else still holds copies it first. A background job also copies its part
// into the view's next picture buffer, so the window thread neither copies the part nor meets
// fresh memory (a new buffer's first touch costs a page fault per page) for a prepared frame.
//
// The frame is treated as unchanging once shown: a frame whose pixels are edited in place must be
// shown as a new object (the camera and the batch browser always hand over new frames). A frame
// whose planes were replaced (debayering) is noticed and rendered again.
//
// Main thread only, but for prepare(), which any thread may run on a frame no other thread uses
// yet; its result is handed to adopt() on the main thread.

#include <QColor>
#include <QImage>
#include <QRect>

#include <cstdint>
#include <memory>
#include <vector>

class FITSImage;

class QBImagePicture {
public:
    // What a rendered part was made from; a part is rendered again when any of it changes.
    struct Source {
        const uint16_t *gray = nullptr;
        const uint16_t *red = nullptr;
        double black = 0;
        double white = 0;
        double scale = 0;
        QRect part; // in picture points, clipped to the picture
        bool operator==(const Source &) const = default;
    };
    // The whole-frame work done ahead for one frame: debayered or not, its median, and the part of
    // its picture the window will show.
    struct Prepared {
        std::shared_ptr<FITSImage> frame;
        bool debayered = false;
        double median = -1;
        QImage part;
        Source source;
        bool allocated = false; // the buffer handed in could not be reused
        // A copy of `part` in a buffer of its own, for the view's picture: the overlays are drawn
        // over it. Null until prepare() makes it, and once picture() has used it.
        QImage shown;
        bool shownAllocated = false; // the view's buffer handed in could not be reused
    };
    // The picture for the view: `image` (overlays drawn in) shows the rectangle at `origin` of a
    // whole picture of `size` points. A null image without pixel planes or for a scale that gives
    // no picture.
    struct Shown {
        QImage image;
        QPoint origin;
        QSize size;
    };

    // Debayers (when `debayer`) and finds the median of a frame whose black and white points are
    // set, and renders the part of its picture at `scale` that `visible` (picture points) covers,
    // into `buffer` when it fits, and copies it into `shownBuffer` when that fits (else into a new
    // buffer). Any thread; the frame must not be in use elsewhere.
    static Prepared prepare(const std::shared_ptr<FITSImage> &frame, bool debayer, double scale,
                            const QRect &visible, QImage buffer, QImage shownBuffer = QImage());
    // A buffer for prepare() to render into; the caller takes it over.
    QImage takeSpareBuffer();
    // The view's next picture buffer for prepare() to copy into, unless someone else still holds
    // it; the caller takes it over.
    QImage takeSpareShownBuffer();
    // Takes over what prepare() made, so the calls that follow for that frame find it done.
    void adopt(Prepared prepared);
    // Buffers made ahead, their pages touched, for the parts of the frames coming: each takes the
    // place of a kept buffer of another size, in turn the spare buffer for prepare(), the one for
    // the frame after (while the part on show is of another size) and the view's next two
    // pictures; a buffer someone else still holds stays. Extra buffers are let go.
    void offerBuffers(std::vector<QImage> buffers);

    // Debayers `frame` with the RGGB pattern unless this frame was already debayered here.
    void debayerOnce(const std::shared_ptr<FITSImage> &frame);
    // The frame's median (FITSImage::median's estimate, found in one pass: binnedMedian), found once
    // per frame.
    double median(const std::shared_ptr<FITSImage> &frame);
    // The part of the frame's picture at `scale` (picture points per frame pixel) that `visible`
    // covers, stretched between the frame's black and white points, with its star markers, frame
    // rectangle and crosshair drawn in.
    Shown picture(const std::shared_ptr<FITSImage> &frame, double scale, const QRect &visible);

    // Overlay colours and marker size (picture points), the same the image model draws with.
    void setMarkerColorSize(const QColor &color, double size);
    void setCrosshairColor(const QColor &color);

    // Counters for tests: how often a part was rendered from the samples, a frame's median found,
    // and a buffer had to be allocated (rather than reused).
    int64_t renderCount() const { return renders_; }
    int64_t medianCount() const { return medians_; }
    int64_t allocationCount() const { return allocations_; }
    // Bytes of the buffers kept for the parts and the view's pictures (for benchmarks).
    int64_t bufferBytes() const;
    // The part last rendered (no overlays); null before the first.
    QImage rendered() const { return cache_.part; }

private:
    static bool render(const FITSImage &frame, const Source &source, QImage &buffer, bool &allocated);
    static Source sourceOf(const FITSImage &frame, double scale, const QRect &visible);
    void follow(const std::shared_ptr<FITSImage> &frame);

    // The frame the cached values belong to, and the values: made here or taken over by adopt().
    Prepared cache_;
    bool hasMedian_ = false;
    QImage spare_;    // the other buffer for rendered parts
    QImage ahead_;    // a part buffer made ahead for the frame after the next (offerBuffers)
    QImage shown_[2]; // the pictures handed to the view, alternately
    int nextShown_ = 0;

    QColor markerColor_ = QColor::fromRgbF(1, 0.5, 0);
    double markerSize_ = 10.0;
    QColor crosshairColor_ = QColor(Qt::green);
    int64_t renders_ = 0;
    int64_t medians_ = 0;
    int64_t allocations_ = 0;
};
