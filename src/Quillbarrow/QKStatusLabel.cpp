#include "Quillbarrow/QKStatusLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

#include <algorithm>

QKStatusLabel::QKStatusLabel(QWidget *parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setTextFormat(Qt::PlainText);
}

QSize QKStatusLabel::sizeHint() const {
    // A line high even while empty, so the panels do not move when the first message comes.
    return {0, std::max(QLabel::minimumSizeHint().height(), fontMetrics().height())};
}

QSize QKStatusLabel::minimumSizeHint() const {
    return sizeHint();
}

void QKStatusLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shown, foregroundRole());
}

bool QKStatusLabel::event(QEvent *event) {
    // The whole message, when it is cut.
    if (event->type() == QEvent::ToolTip) {
        if (fontMetrics().horizontalAdvance(text()) > contentsRect().width())
            QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}
