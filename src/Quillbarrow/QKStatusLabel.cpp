#include "Quillbarrow/QKStatusLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

#include <algorithm>

QKStatusLabel::QKStatusLabel(QWidget *parent, int lines) : QLabel(parent), lines_(std::max(1, lines)) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setTextFormat(Qt::PlainText);
}

QSize QKStatusLabel::sizeHint() const {
    // Its lines high even while empty, so the panels do not move when the first message comes.
    const int margins = QLabel::minimumSizeHint().height() - fontMetrics().height();
    return {0, std::max(0, margins) + fontMetrics().height() + (lines_ - 1) * fontMetrics().lineSpacing()};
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

QStringList QKStatusLabel::shownLines(const QString &text, const QFontMetrics &metrics, int width,
                                      int lines) {
    if (lines <= 1 || metrics.horizontalAdvance(text) <= width)
        return {shownText(text, metrics, width)};
    // Where a line may end: after a blank, or after a "/" inside a word (a path cut between its
    // folders), but nowhere inside double quotes.
    QList<qsizetype> breaks;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"') || c == QChar(0x201c) || c == QChar(0x201d))
            quoted = c == QChar(0x201d) ? false : c == QChar(0x201c) ? true : !quoted;
        if (quoted)
            continue;
        if (c == QLatin1Char(' ') ||
            (c == QLatin1Char('/') && i + 1 < text.size() && text.at(i + 1) != QLatin1Char(' ') && i > 0 &&
             text.at(i - 1) != QLatin1Char(' ')))
            breaks.append(i + 1);
    }
    QStringList shown;
    qsizetype start = 0;
    while (int(shown.size()) < lines - 1) {
        const QString rest = text.mid(start);
        if (metrics.horizontalAdvance(rest) <= width)
            break;
        qsizetype end = -1;
        for (const qsizetype candidate : std::as_const(breaks)) {
            if (candidate <= start)
                continue;
            if (metrics.horizontalAdvance(text.mid(start, candidate - start).trimmed()) > width)
                break;
            end = candidate;
        }
        if (end < 0)
            break; // a word longer than the line: the rest is cut as one line
        shown.append(text.mid(start, end - start).trimmed());
        start = end;
    }
    shown.append(shownText(text.mid(start).trimmed(), metrics, width));
    return shown;
}

QStringList QKStatusLabel::shownLines() const {
    return shownLines(text(), fontMetrics(), contentsRect().width(), lines_);
}

void QKStatusLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QStringList shown = shownLines();
    const int flags = QStyle::visualAlignment(layoutDirection(), alignment());
    // One line is placed in the whole area (centred by the alignment), as a plain label places it.
    QRect line = lines_ == 1 ? area : QRect(area.left(), area.top(), area.width(), fontMetrics().height());
    for (const QString &text : shown) {
        style()->drawItemText(&painter, line, flags, palette(), isEnabled(), text, foregroundRole());
        line.translate(0, fontMetrics().lineSpacing());
    }
}

bool QKStatusLabel::event(QEvent *event) {
    // The whole message, when it is cut.
    if (event->type() == QEvent::ToolTip) {
        QString shown = shownLines().join(QString()), whole = text();
        if (shown.remove(QLatin1Char(' ')) != whole.remove(QLatin1Char(' ')))
            QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}
