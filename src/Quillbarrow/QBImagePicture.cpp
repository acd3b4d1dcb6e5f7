#include "Quillbarrow/QBImagePicture.h"

#include "image/FITSImage.h"

#include "Common/QKThread.h"

#include <QPainter>

#include <cmath>
#include <utility>

void QBImagePicture::follow(const std::shared_ptr<FITSImage> &frame) {
    if (frame_ == frame)
        return;
    // The previous frame and its full-size pictures are tens to hundreds of megabytes: they are
    // let go on the background queue, where freeing them does not hold up the window.
    dispatchBackground([frame = std::exchange(frame_, frame), stretched = std::exchange(stretched_, QImage()),
                        scaled = std::exchange(scaled_, QImage())]() mutable {
        frame.reset();
        stretched = QImage();
        scaled = QImage();
    });
    debayered_ = false;
    hasMedian_ = false;
}

void QBImagePicture::debayerOnce(const std::shared_ptr<FITSImage> &frame) {
    follow(frame);
    frame->setMaskType(FITSImage::MaskRGGB);
    if (debayered_)
        return;
    // Debayering rebuilds the colour planes from the gray one, so doing it again gives the same planes.
    frame->debayer();
    debayered_ = true;
}

double QBImagePicture::median(const std::shared_ptr<FITSImage> &frame) {
    follow(frame);
    if (!hasMedian_) {
        median_ = frame->median();
        hasMedian_ = true;
        ++medians_;
    }
    return median_;
}

void QBImagePicture::setMarkerColorSize(const QColor &color, double size) {
    markerColor_ = color;
    markerSize_ = size;
}

void QBImagePicture::setCrosshairColor(const QColor &color) {
    crosshairColor_ = color;
}

QImage QBImagePicture::picture(const std::shared_ptr<FITSImage> &frame, double scale) {
    follow(frame);
    if (!frame->hasPlanes() || !(scale > 0) || !std::isfinite(scale))
        return QImage();
    // Sizes are truncated like the model's own scaled picture; the small allowance keeps a fitted
    // 3000 / 5 from becoming 599.
    const double w = frame->width() * scale, h = frame->height() * scale;
    const int width = int(w + 1e-6), height = int(h + 1e-6);
    if (width < 1 || height < 1 || double(width) * double(height) > double(FITSImage::maxPixels))
        return QImage();

    if (stretched_.isNull() || stretchedGray_ != frame->gray() || stretchedRed_ != frame->red() ||
        stretchedBlack_ != frame->black() || stretchedWhite_ != frame->white()) {
        // image() hands out the frame's display buffer; the copy owns its pixels, so a later
        // stretch of the same frame cannot change a picture already shown.
        stretched_ = frame->image().copy();
        stretchedGray_ = frame->gray();
        stretchedRed_ = frame->red();
        stretchedBlack_ = frame->black();
        stretchedWhite_ = frame->white();
        ++stretches_;
        if (stretched_.isNull())
            return QImage();
    }
    if (scaled_.isNull() || scaledBy_ != scale || scaledFrom_ != stretched_.cacheKey() ||
        scaled_.size() != QSize(width, height)) {
        scaled_ = scaledPicture(stretched_, w, h);
        scaledBy_ = scale;
        scaledFrom_ = stretched_.cacheKey();
    }

    QImage result = scaled_.copy();
    QPainter painter(&result);
    FITSImage::Overlays overlays;
    overlays.markers = frame->markers();
    overlays.markerColor = markerColor_;
    overlays.markerSize = markerSize_;
    overlays.frame = frame->frame();
    overlays.crosshair = frame->crosshair();
    overlays.crosshairColor = crosshairColor_;
    FITSImage::drawOverlays(painter, w, h, scale, overlays);
    painter.end();
    return result;
}

QImage QBImagePicture::scaledPicture(const QImage &stretched, double w, double h) {
    QImage scaled(int(w + 1e-6), int(h + 1e-6), QImage::Format_ARGB32_Premultiplied);
    scaled.fill(Qt::transparent);
    QPainter painter(&scaled);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(0, 0, w, h), stretched);
    painter.end();
    return scaled;
}

QBImagePicture::Prepared QBImagePicture::prepare(const std::shared_ptr<FITSImage> &frame, bool debayer,
                                                 double scale) {
    Prepared prepared;
    prepared.frame = frame;
    if (debayer) {
        frame->setMaskType(FITSImage::MaskRGGB);
        frame->debayer();
        prepared.debayered = true;
    }
    prepared.median = frame->median();
    if (!frame->hasPlanes() || !(scale > 0) || !std::isfinite(scale))
        return prepared;
    const double w = frame->width() * scale, h = frame->height() * scale;
    const int width = int(w + 1e-6), height = int(h + 1e-6);
    if (width < 1 || height < 1 || double(width) * double(height) > double(FITSImage::maxPixels))
        return prepared;
    prepared.stretched = frame->image().copy();
    if (prepared.stretched.isNull())
        return prepared;
    prepared.gray = frame->gray();
    prepared.red = frame->red();
    prepared.black = frame->black();
    prepared.white = frame->white();
    prepared.scaled = scaledPicture(prepared.stretched, w, h);
    prepared.scale = scale;
    return prepared;
}

void QBImagePicture::adopt(const Prepared &prepared) {
    follow(prepared.frame);
    debayered_ = prepared.debayered;
    median_ = prepared.median;
    hasMedian_ = true;
    ++medians_;
    if (prepared.stretched.isNull())
        return;
    stretched_ = prepared.stretched;
    stretchedGray_ = prepared.gray;
    stretchedRed_ = prepared.red;
    stretchedBlack_ = prepared.black;
    stretchedWhite_ = prepared.white;
    ++stretches_;
    scaled_ = prepared.scaled;
    scaledBy_ = prepared.scale;
    scaledFrom_ = stretched_.cacheKey();
}
