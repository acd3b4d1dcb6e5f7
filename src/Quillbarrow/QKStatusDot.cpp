/*
 * Paints the status light as a 12 x 12 pixmap: a transparent square with an antialiased filled
 * circle, one colour for each of the three known names and gray for any other.
 */
#include "Quillbarrow/QKStatusDot.h"

#include <QColor>
#include <QPainter>

namespace {

QColor statusColour(const QString &name) {
    if (name == QLatin1String("NSStatusAvailable"))
        return QColor(40, 180, 60);
    if (name == QLatin1String("NSStatusPartiallyAvailable"))
        return QColor(230, 180, 30);
    if (name == QLatin1String("NSStatusUnavailable"))
        return QColor(210, 40, 40);
    return QColor(150, 150, 150);
}

} // namespace

QPixmap statusDot(const QString &name) {
    QPixmap dot(12, 12);
    dot.fill(Qt::transparent);
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(statusColour(name));
    // The 10 x 10 circle at (1, 1) leaves a one-pixel transparent margin on every side.
    painter.drawEllipse(1, 1, 10, 10);
    painter.end();
    return dot;
}
