#pragma once
// Where windows open: the image window's floating windows (drift, Bahtinov) and the help windows,
// wholly on the available area of their screen, so no part of one opens behind a screen edge or
// panel bar. Main thread only.

class QWidget;

// Places `window` as it is shown (call it right after show(), when the window knows its size and
// frame). The first time, in the bottom left corner of `beside` (the picture of the image window),
// clear of the window's buttons, statistics and profile graph; later where the observer left it.
// Either way it is then moved onto the screen's available area, and made smaller only when it is
// larger than that area.
void placeOnScreen(QWidget *window, const QWidget *beside);

// For a window not yet shown: makes it no larger than its screen's available area, leaving room for
// a title bar and borders (a window manager's frame is not known before the window is shown), and
// centres it there.
void fitNewWindowOnScreen(QWidget *window);
