#include "Quillbarrow/QBImagePicture.h"

#include "image/FITSImage.h"

#include <QPainter>

#include <cmath>

void QBImagePicture::follow(const std::shared_ptr<FITSImage> &frame) {
    if (frame_ == frame)
        return;
    frame_ = frame;
    debayered_ = false;
    hasMedian_ = false;
    stretched_ = QImage();
    scaled_ = QImage();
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
        scaled_ = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
        scaled_.fill(Qt::transparent);
        QPainter painter(&scaled_);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(0, 0, w, h), stretched_);
        painter.end();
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
