#pragma once
// QKClickableImageView: the image window's picture of the frame, which turns the mouse into five
// high-level events for its delegate.
//
// Points are in the view's own coordinates with the origin at the lower-left corner of the picture
// and y growing upward (the picture's rows are drawn top down, so view y = height - widget y). A
// click or a pointer move names the view pixel under the pointer and reports that pixel's centre; a
// dragged rectangle spans pixel edges, from the press corner to the current corner, so a drag over
// the picture covers exactly the pixels it passed. Only the corners of a drag are clamped to the
// view; click and move points are reported as they are.
//
// Pointer moves and the pointer leaving are reported only once a picture has been set.
// Main thread only, like every widget.

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <optional>

// What the view reports; the image window controller adopts it.
class QKClickableImageViewDelegate {
public:
    virtual ~QKClickableImageViewDelegate() = default;
    // The left button went down and came up at the same point (a click); `point` is the centre of
    // the view pixel clicked.
    virtual void selected(const QPointF &point) = 0;
    // The left button is dragged (finished false) or released away from where it went down
    // (finished true). `rect` has its origin at its lower-left corner and a non-negative size.
    virtual void draggedFinished(const QRectF &rect, bool finished) = 0;
    // The right button went down.
    virtual void deselected() = 0;
    // The pointer moved over the view; `point` is the centre of the view pixel under it.
    virtual void moved(const QPointF &point) = 0;
    // The pointer left the view.
    virtual void exited() = 0;
};

class QKClickableImageView : public QWidget {
    Q_OBJECT
public:
    explicit QKClickableImageView(QWidget *parent = nullptr);

    // Receiver of the events, not owned; nothing is reported without one.
    QKClickableImageViewDelegate *delegate = nullptr;
    // Where the left button went down (view coordinates, not clamped) until it is released.
    std::optional<QPointF> downPoint;

    QImage image() const { return image_; }
    // Where the picture's top-left corner lies in the view (widget coordinates, y down).
    QPoint imageOrigin() const { return origin_; }
    // Shows the picture with its top-left corner at `origin` (widget coordinates: the picture may
    // cover only the part of a larger view that is visible) and starts reporting pointer moves and
    // exits.
    void setImage(const QImage &image, QPoint origin = QPoint());

    // The view point of a widget position: y flipped so that it counts up from the bottom edge.
    QPointF viewPoint(const QPointF &widgetPosition) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QPointF clamped(const QPointF &point) const;
    QRectF rectangleTo(const QPointF &point) const;

    QImage image_;
    QPoint origin_;
    bool tracking_ = false;
};
