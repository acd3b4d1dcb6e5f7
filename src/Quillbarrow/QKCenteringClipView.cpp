#include "Quillbarrow/QKCenteringClipView.h"

QKCenteringClipView::QKCenteringClipView(QWidget *parent) : QScrollArea(parent) {
    // The picture keeps the size the image window gives it; the area only places and scrolls it.
    setWidgetResizable(false);
    setAlignment(Qt::AlignCenter);
    viewport()->setCursor(Qt::CrossCursor);
}
