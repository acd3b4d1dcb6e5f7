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

QString QKStatusLabel::shownText(const QString &text, const QFontMetrics &metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    // A save failure names the folder in its middle and the reason at its end ("Failed to save image:
    // Cannot write M42_001.fits in /home/…/M42: No space left on device"): cutting the whole message
    // in its middle would take the folder away, the one thing the observer can change.
    qsizetype first = -1, last = -1;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(QLatin1Char(' '), start);
        if (end < 0)
            end = text.size();
        if (QStringView(text).mid(start, end - start).contains(QLatin1Char('/'))) {
            if (first < 0)
                first = start;
            last = end;
        }
        start = end + 1;
    }
    if (first >= 0) {
        const QString before = text.left(first), path = text.mid(first, last - first), after = text.mid(last);
        // The reason stays whole, then the folder; the words before the path are cut in their middle
        // (keeping what happened, at their start), down to a few characters at each end.
        const int afterWidth = metrics.horizontalAdvance(after);
        const int pathWidth = metrics.horizontalAdvance(path);
        const int fewest = std::min(metrics.horizontalAdvance(before),
                                    metrics.horizontalAdvance(QStringLiteral("Failed to…in ")));
        const auto cutBefore = [&](int room) {
            return metrics.horizontalAdvance(before) <= room
                       ? before
                       : metrics.elidedText(before, Qt::ElideMiddle, room);
        };
        QString shown;
        if (afterWidth + pathWidth + fewest <= width) {
            shown =
                metrics.elidedText(before, Qt::ElideMiddle, width - afterWidth - pathWidth) + path + after;
        } else {
            // The folder itself is cut in its middle, keeping its start and its last folders.
            const int pathRoom = width - afterWidth - fewest;
            if (pathRoom >= metrics.horizontalAdvance(QStringLiteral("/abc…xyz/")))
                shown = cutBefore(fewest) + metrics.elidedText(path, Qt::ElideMiddle, pathRoom) + after;
        }
        if (!shown.isEmpty() && metrics.horizontalAdvance(shown) <= width)
            return shown;
    }
    return metrics.elidedText(text, Qt::ElideMiddle, width);
}

void QKStatusLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = shownText(text(), fontMetrics(), area.width());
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
