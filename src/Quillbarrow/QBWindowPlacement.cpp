/*
 * Fits windows onto a screen's available area. placeOnScreen marks each window with a dynamic
 * property once it has been placed, so only its first call anchors it beside another widget; later
 * calls only clamp the window where it already is. fitNewWindowOnScreen sizes and centres a window
 * before it has a frame.
 */
#include "Quillbarrow/QBWindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace {
const char *const PLACED_PROPERTY = "placedOnScreen";
} // namespace

void placeOnScreen(QWidget *window, const QWidget *beside) {
    QScreen *screen = beside ? beside->screen() : window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();

    const bool first = !window->property(PLACED_PROPERTY).toBool();
    const QSize extra = window->frameGeometry().size() - window->geometry().size();
    // The size is bounded by the area less the frame. For example, with an area of 1920x1050 and a
    // frame adding 0x30, a window of 800x1200 becomes 800x1020. minimumSize still wins over this
    // bound.
    const QSize inside = window->size().boundedTo(area.size() - extra).expandedTo(window->minimumSize());
    if (inside != window->size())
        window->resize(inside);
    const QSize outer = inside + extra;

    QPoint at = window->frameGeometry().topLeft();
    if (first && beside) {
        const QPoint corner = beside->mapToGlobal(QPoint(0, beside->height()));
        // The frame's bottom edge is set level with the bottom of `beside`'s left edge.
        at = QPoint(corner.x(), corner.y() - outer.height());
    }
    // std::max keeps the upper bound at least as large as the lower one, as std::clamp requires,
    // so a window larger than the area pins to the left or top edge.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    window->move(at);
    window->setProperty(PLACED_PROPERTY, true);
}

void fitNewWindowOnScreen(QWidget *window) {
    const QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // Room for the frame a window manager adds: a title bar and thin borders.
    const int titleBar = 2 * window->fontMetrics().height() + 8;
    const int border = window->fontMetrics().height() / 3;
    const QSize size =
        window->size().boundedTo(QSize(area.width() - 2 * border, area.height() - titleBar - border));
    window->resize(size);
    window->move(area.left() + std::max(0, (area.width() - size.width()) / 2 - border),
                 area.top() + std::max(0, (area.height() - titleBar - border - size.height()) / 2));
}
