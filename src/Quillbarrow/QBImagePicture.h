#pragma once
// QBImagePicture: the image window's picture of the frame on show, kept between displays.
//
// Stretching (and debayering) a frame and finding its median read every pixel, while the window
// shows the same frame again on every zoom step, pointer click, drag and overlay change. The work
// that reads the whole frame is therefore done once per frame (the stretch again only when the
// black or white point changes, the scaled copy only when the zoom changes); each display then only
// copies the screen-sized picture and draws the overlays over it.
//
// The frame is treated as unchanging once shown: a frame whose pixels are edited in place must be
// shown as a new object (the camera and the batch browser always hand over new frames). A frame
// whose planes were replaced (debayering) is noticed and rendered again.
//
// Ownership: the cache keeps the frame it was drawn from alive (std::shared_ptr) and every picture
// it hands out owns its pixels, so no picture outlives the pixels it shows.
// Main thread only, but for prepare(), which any thread may run on a frame no other thread uses
// yet; its result is handed to adopt() on the main thread.

#include <QColor>
#include <QImage>

#include <cstdint>
#include <memory>

class FITSImage;

class QBImagePicture {
public:
    // The whole-frame work done ahead for one frame: debayered or not, its median, the stretched
    // picture (and the frame planes and points it was made from), and that picture scaled.
    struct Prepared {
        std::shared_ptr<FITSImage> frame;
        bool debayered = false;
        double median = -1;
        QImage stretched;
        const uint16_t *gray = nullptr;
        const uint16_t *red = nullptr;
        double black = 0;
        double white = 0;
        QImage scaled;
        double scale = 0;
    };
    // Does the work of debayerOnce (when `debayer`), median and picture at `scale` for a frame
    // whose black and white points are set. Any thread; the frame must not be in use elsewhere.
    static Prepared prepare(const std::shared_ptr<FITSImage> &frame, bool debayer, double scale);
    // Takes over what prepare() made, so the calls that follow for that frame find it done.
    void adopt(const Prepared &prepared);

    // Debayers `frame` with the RGGB pattern unless this frame was already debayered here.
    void debayerOnce(const std::shared_ptr<FITSImage> &frame);
    // The frame's median (FITSImage::median), found once per frame.
    double median(const std::shared_ptr<FITSImage> &frame);
    // The frame stretched between its black and white points, scaled by `scale` (picture points per
    // frame pixel), with its star markers, frame rectangle and crosshair drawn in. Null for a frame
    // without pixel planes or a scale that gives no picture.
    QImage picture(const std::shared_ptr<FITSImage> &frame, double scale);

    // Overlay colours and marker size (picture points), the same the image model draws with.
    void setMarkerColorSize(const QColor &color, double size);
    void setCrosshairColor(const QColor &color);

    // Counters for tests: how often a whole frame was stretched, and its median found.
    int64_t stretchCount() const { return stretches_; }
    int64_t medianCount() const { return medians_; }
    // The stretched full-size picture last made (no overlays); null before the first.
    QImage stretched() const { return cache_.stretched; }

private:
    static QImage scaledPicture(const QImage &stretched, double width, double height);
    void follow(const std::shared_ptr<FITSImage> &frame);

    // The frame the cached values belong to, and the values: made here or taken over by adopt().
    Prepared cache_;
    bool hasMedian_ = false;
    int64_t scaledFrom_ = 0; // cacheKey of the stretched picture it was made from

    QColor markerColor_ = QColor::fromRgbF(1, 0.5, 0);
    double markerSize_ = 10.0;
    QColor crosshairColor_ = QColor(Qt::green);
    int64_t stretches_ = 0;
    int64_t medians_ = 0;
};
