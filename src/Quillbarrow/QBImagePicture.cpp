#include "Quillbarrow/QBImagePicture.h"

#include "image/FITSDisplayPart.h"
#include "image/FITSImage.h"
#include "image/FITSMedian.h"

#include "Common/QKThread.h"

#include <QPainter>

#include <cmath>
#include <cstring>
#include <utility>

void QBImagePicture::follow(const std::shared_ptr<FITSImage> &frame) {
    if (cache_.frame == frame)
        return;
    // The previous frame may be the last hold on hundreds of megabytes: it is let go on the
    // background queue, where freeing it does not hold up the window. The buffers stay.
    dispatchBackground([previous = std::exchange(cache_.frame, frame)] {});
    cache_.debayered = false;
    // A new frame's planes may sit where the last one's were: nothing rendered counts for it.
    cache_.source = Source();
    cache_.shown = QImage();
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
        cache_.median = binnedMedian(*frame);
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

QBImagePicture::Source QBImagePicture::sourceOf(const FITSImage &frame, double scale, const QRect &visible) {
    Source source;
    source.gray = frame.gray();
    source.red = frame.red();
    source.black = frame.black();
    source.white = frame.white();
    source.scale = scale;
    source.part = visible.intersected(QRect(QPoint(0, 0), displayPictureSize(frame, scale)));
    return source;
}

bool QBImagePicture::render(const FITSImage &frame, const Source &source, QImage &buffer, bool &allocated) {
    allocated = buffer.size() != source.part.size() || buffer.format() != QImage::Format_RGB32 ||
                !buffer.isDetached();
    return !source.part.isEmpty() && renderDisplayPart(frame, source.scale, source.part, buffer);
}

QBImagePicture::Shown QBImagePicture::picture(const std::shared_ptr<FITSImage> &frame, double scale,
                                              const QRect &visible) {
    follow(frame);
    Shown shown;
    const Source source = sourceOf(*frame, scale, visible);
    if (source.part.isEmpty())
        return shown;
    if (cache_.part.isNull() || !(cache_.source == source)) {
        bool allocated = false;
        cache_.shown = QImage();
        if (!render(*frame, source, cache_.part, allocated))
            return shown;
        cache_.source = source;
        allocations_ += allocated;
        ++renders_;
    }

    // The overlays go over a copy, so that changing them renders nothing; the copy alternates
    // between two buffers, one of which the view holds.
    QImage &out = shown_[nextShown_];
    nextShown_ ^= 1;
    if (!cache_.shown.isNull()) {
        // The copy a background job made of this very part.
        out = std::exchange(cache_.shown, QImage());
    } else {
        if (out.size() != cache_.part.size() || out.format() != cache_.part.format() || !out.isDetached()) {
            out = QImage(cache_.part.size(), cache_.part.format());
            ++allocations_;
        }
        std::memcpy(out.bits(), cache_.part.constBits(), size_t(cache_.part.sizeInBytes()));
    }
    QPainter painter(&out);
    painter.translate(-source.part.topLeft());
    FITSImage::Overlays overlays;
    overlays.markers = frame->markers();
    overlays.markerColor = markerColor_;
    overlays.markerSize = markerSize_;
    overlays.frame = frame->frame();
    overlays.crosshair = frame->crosshair();
    overlays.crosshairColor = crosshairColor_;
    FITSImage::drawOverlays(painter, frame->width() * scale, frame->height() * scale, scale, overlays);
    painter.end();
    shown.image = out;
    shown.origin = source.part.topLeft();
    shown.size = displayPictureSize(*frame, scale);
    return shown;
}

QBImagePicture::Prepared QBImagePicture::prepare(const std::shared_ptr<FITSImage> &frame, bool debayer,
                                                 double scale, const QRect &visible, QImage buffer,
                                                 QImage shownBuffer) {
    Prepared prepared;
    prepared.frame = frame;
    if (debayer) {
        frame->setMaskType(FITSImage::MaskRGGB);
        frame->debayer();
        prepared.debayered = true;
    }
    prepared.median = binnedMedian(*frame);
    prepared.source = sourceOf(*frame, scale, visible);
    if (render(*frame, prepared.source, buffer, prepared.allocated)) {
        prepared.part = std::move(buffer);
        const QImage &part = prepared.part;
        if (shownBuffer.size() != part.size() || shownBuffer.format() != part.format() ||
            !shownBuffer.isDetached()) {
            shownBuffer = QImage(part.size(), part.format());
            prepared.shownAllocated = true;
        }
        std::memcpy(shownBuffer.bits(), part.constBits(), size_t(part.sizeInBytes()));
        prepared.shown = std::move(shownBuffer);
    }
    return prepared;
}

QImage QBImagePicture::takeSpareBuffer() {
    return std::exchange(spare_, QImage());
}

QImage QBImagePicture::takeSpareShownBuffer() {
    // The one picture() fills next; the view holds the other.
    QImage &next = shown_[nextShown_];
    return next.isDetached() ? std::exchange(next, QImage()) : QImage();
}

void QBImagePicture::adopt(Prepared prepared) {
    follow(prepared.frame);
    // The part let go becomes the next frame's buffer, unless it is of another size than the one
    // made ahead (the first frames, or the view changed).
    QImage previous = std::exchange(cache_.part, QImage());
    if (!ahead_.isNull() && (previous.isNull() || previous.size() != ahead_.size()))
        spare_ = std::exchange(ahead_, QImage());
    else
        spare_ = std::move(previous);
    const bool rendered = !prepared.part.isNull();
    allocations_ += (prepared.allocated && rendered) + prepared.shownAllocated;
    cache_ = std::move(prepared);
    if (!rendered)
        cache_.source = Source();
    hasMedian_ = true;
    ++medians_;
    renders_ += rendered;
}

void QBImagePicture::offerBuffers(std::vector<QImage> buffers) {
    auto offered = buffers.begin();
    for (QImage *kept : {&spare_, &ahead_, &shown_[nextShown_], &shown_[nextShown_ ^ 1]}) {
        if (offered == buffers.end())
            return;
        // The second part buffer is only needed while the part on show is not of that size.
        if (kept == &ahead_ && !cache_.part.isNull() && cache_.part.size() == offered->size())
            continue;
        if ((kept->isNull() || kept->isDetached()) &&
            (kept->size() != offered->size() || kept->format() != offered->format()))
            *kept = std::move(*offered++);
    }
}

int64_t QBImagePicture::bufferBytes() const {
    int64_t bytes = 0;
    for (const QImage *kept : {&cache_.part, &cache_.shown, &spare_, &ahead_, &shown_[0], &shown_[1]})
        bytes += kept->sizeInBytes();
    return bytes;
}
