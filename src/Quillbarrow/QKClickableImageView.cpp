/*
 * Draws the picture at its origin and turns mouse events into delegate calls in view coordinates
 * (y up). A left press records downPoint; moves with the button held report an unfinished drag
 * from it, and the release reports either a click or a finished drag and clears it. Moves without
 * a button and the pointer leaving are reported only after setImage() has turned tracking on. The
 * right button reports a deselection.
 */
#include "Quillbarrow/QKClickableImageView.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace {

// The centre of the view pixel that holds `point` (view coordinates, y up).
QPointF pixelCentre(const QPointF &point) {
    // With y up, the pixel holding y spans ceil(y) - 1 to ceil(y): the point (3.2, 7.6) lies in
    // pixel (3, 7) and gives (3.5, 7.5).
    return QPointF(std::floor(point.x()) + 0.5, std::ceil(point.y()) - 0.5);
}

} // namespace

QKClickableImageView::QKClickableImageView(QWidget *parent) : QWidget(parent) {}

void QKClickableImageView::setImage(const QImage &image, QPoint origin) {
    image_ = image;
    origin_ = origin;
    // Moves without a button and the pointer leaving are only of interest over a picture.
    tracking_ = true;
    setMouseTracking(true);
    update();
}

QPointF QKClickableImageView::viewPoint(const QPointF &widgetPosition) const {
    // In a view 100 high, widget y 0 (the top edge) becomes view y 100.
    return QPointF(widgetPosition.x(), height() - widgetPosition.y());
}

QPointF QKClickableImageView::clamped(const QPointF &point) const {
    double x = point.x(), y = point.y();
    if (x < 0)
        x = 0;
    else if (x > width())
        x = width();
    if (y < 0)
        y = 0;
    else if (y > height())
        y = height();
    return QPointF(x, y);
}

QRectF QKClickableImageView::rectangleTo(const QPointF &point) const {
    // Needs downPoint set. A drag from (10, 20) to (4, 30) first gives width -6; the width is
    // flipped to 6 and the left edge moved to 4, so the origin stays the lower-left corner.
    QRectF rect(*downPoint, QSizeF(point.x() - downPoint->x(), point.y() - downPoint->y()));
    if (rect.width() < 0) {
        rect.setWidth(-rect.width());
        rect.moveLeft(point.x());
    }
    if (rect.height() < 0) {
        rect.setHeight(-rect.height());
        rect.moveTop(point.y());
    }
    return rect;
}

void QKClickableImageView::paintEvent(QPaintEvent *) {
    if (image_.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(origin_, image_);
}

void QKClickableImageView::mousePressEvent(QMouseEvent *event) {
    event->accept();
    if (event->button() == Qt::LeftButton) {
        // Without a delegate no press is recorded, so the later move and release report nothing
        // either.
        if (delegate)
            downPoint = viewPoint(event->position());
    } else if (event->button() == Qt::RightButton) {
        if (delegate)
            delegate->deselected();
    }
}

void QKClickableImageView::mouseMoveEvent(QMouseEvent *event) {
    event->accept();
    if (!delegate)
        return;
    // Only the current corner goes through clamped(); the press corner is used as recorded.
    if (event->buttons() & Qt::LeftButton) {
        if (downPoint)
            delegate->draggedFinished(rectangleTo(clamped(viewPoint(event->position()))), false);
    } else if (tracking_) {
        delegate->moved(pixelCentre(viewPoint(event->position())));
    }
}

void QKClickableImageView::mouseReleaseEvent(QMouseEvent *event) {
    event->accept();
    if (event->button() != Qt::LeftButton || !delegate || !downPoint)
        return;
    const QPointF point = viewPoint(event->position());
    // Cleared before the delegate runs: it may redraw, and a nested event must not see a stale press.
    const QPointF down = *downPoint;
    // Only a release at exactly the press point counts as a click; any movement in between makes
    // it a drag.
    if (point == down) {
        downPoint.reset();
        delegate->selected(pixelCentre(down));
    } else {
        const QRectF rect = rectangleTo(clamped(point));
        downPoint.reset();
        delegate->draggedFinished(rect, true);
    }
}

void QKClickableImageView::leaveEvent(QEvent *event) {
    QWidget::leaveEvent(event);
    // Before a picture is set, tracking_ is false and leaving the view reports nothing.
    if (delegate && tracking_)
        delegate->exited();
}
