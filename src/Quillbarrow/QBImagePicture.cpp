#include "Quillbarrow/QBImagePicture.h"

#include "image/FITSImage.h"

#include "Common/QKThread.h"

#include <QPainter>

#include <cmath>
#include <utility>

void QBImagePicture::follow(const std::shared_ptr<FITSImage> &frame) {
    if (cache_.frame == frame)
        return;
    // The previous frame and its full-size pictures are tens to hundreds of megabytes: they are
    // let go on the background queue, where freeing them does not hold up the window.
    dispatchBackground([frame = std::exchange(cache_.frame, frame),
                        stretched = std::exchange(cache_.stretched, QImage()),
                        scaled = std::exchange(cache_.scaled, QImage())]() mutable {
        frame.reset();
        stretched = QImage();
        scaled = QImage();
    });
    cache_.debayered = false;
    hasMedian_ = false;
}

void QBImagePicture::debayerOnce(const std::shared_ptr<FITSImage> &frame) {
    follow(frame);
    frame->setMaskType(FITSImage::MaskRGGB);
    if (cache_.debayered)
        return;
    // Debayering rebuilds the colour planes from the gray one, so doing it again gives the same planes.
    frame->debayer();
    cache_.debayered = true;
}

double QBImagePicture::median(const std::shared_ptr<FITSImage> &frame) {
    follow(frame);
    if (!hasMedian_) {
        cache_.median = frame->median();
        hasMedian_ = true;
        ++medians_;
    }
    return cache_.median;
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

    if (cache_.stretched.isNull() || cache_.gray != frame->gray() || cache_.red != frame->red() ||
        cache_.black != frame->black() || cache_.white != frame->white()) {
        // image() hands out the frame's display buffer; the copy owns its pixels, so a later
        // stretch of the same frame cannot change a picture already shown.
        cache_.stretched = frame->image().copy();
        cache_.gray = frame->gray();
        cache_.red = frame->red();
        cache_.black = frame->black();
        cache_.white = frame->white();
        ++stretches_;
        if (cache_.stretched.isNull())
            return QImage();
    }
    if (cache_.scaled.isNull() || cache_.scale != scale || scaledFrom_ != cache_.stretched.cacheKey() ||
        cache_.scaled.size() != QSize(width, height)) {
        cache_.scaled = scaledPicture(cache_.stretched, w, h);
        cache_.scale = scale;
        scaledFrom_ = cache_.stretched.cacheKey();
    }

    QImage result = cache_.scaled.copy();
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
    cache_ = prepared;
    hasMedian_ = true;
    ++medians_;
    if (!cache_.stretched.isNull())
        ++stretches_;
    scaledFrom_ = cache_.stretched.cacheKey();
}
