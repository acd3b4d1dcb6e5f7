#pragma once
// QBImageGraphs: the two small graphs of the image window, drawn from the marked star's histories.
//
// - The drift graph (460 x 110 points) plots how far the star has wandered in x and y from where it
//   was picked (origin minus position, so a star moving toward larger values runs below the middle
//   line), over a white grid with one line per whole pixel of deviation.
// - The profile graph (170 x 130 points) plots the star's width, peak and half-flux size, each on
//   its own scale with its largest value at the top edge.
//
// Geometry: graph coordinates are points with the origin at the lower-left corner and y upward;
// history entry i is drawn at x = 2i. Both pictures start transparent. They are drawn at
// `pixelsPerPoint` device pixels per point (the QImage carries that device pixel ratio), so a
// 1-point line on a whole point position covers whole pixels, and lines on the top and bottom
// edges still show their inner half.
//
// Pure functions of their inputs; any thread, though the window calls them on the main thread.
// Each draws into the picture `into` handed in when it has the graph's size and format and no one
// else holds it (the window keeps its last pictures: fresh memory's first touch costs a page fault
// per page, more than drawing the graph), else into a new picture.

#include <QColor>
#include <QImage>
#include <QPointF>

#include <optional>
#include <vector>

namespace QBImageGraphs {

constexpr int driftWidth = 460;   // points: 230 entries of 2 points
constexpr int driftHeight = 110;  // points: half the height (55) shows the full scale
constexpr int profileWidth = 170; // points: 85 entries of 2 points
constexpr int profileHeight = 130;
constexpr int pixelsPerPoint = 2;
// At most this many grid lines on each side of the drift graph's middle line: one per point of
// half height. A larger deviation thins the grid instead of drawing lines closer than a point.
constexpr int maxGridLinesPerSide = 55;

// The drift graph's full scale in pixels of deviation: the largest |origin - position| of either
// coordinate over all entries, at least 1.05. Entries whose deviation is not a finite number are
// left out.
double driftFullScale(const std::vector<QPointF> &drift, double xOrigin, double yOrigin);

// Heights (graph points from the bottom) of the drift graph's horizontal grid lines for a full
// scale D (pixels, >= 1.05): one line per whole pixel of deviation k = -N ... N (N = D truncated),
// at 55 - k x 55 / D. Beyond N = maxGridLinesPerSide only every ceil(N / maxGridLinesPerSide)-th
// whole pixel gets a line, so a drift of millions of pixels still draws at most 111 lines.
std::vector<double> driftGridLines(double fullScale);

// Least-squares slopes of x and of y against the entry number (0, 1, ...), in image pixels per
// displayed frame, positive when the coordinate grows. None with fewer than two entries (no trend)
// or when a slope is not a finite number.
std::optional<QPointF> driftTrend(const std::vector<QPointF> &drift);

// The drift graph: grid (white), middle line (dark grey), position line at x = 2n (white), then,
// when there are entries, the x curve in `xColor` and the y curve in `yColor`. Each curve starts at
// the middle line and has one vertex per entry after the first, limited to the graph's height.
QImage driftGraph(const std::vector<QPointF> &drift, double xOrigin, double yOrigin, const QColor &xColor,
                  const QColor &yColor, QImage into = QImage());

// The profile graph: nothing (transparent) when `fwhm` is empty; otherwise a white base line and
// position line at x = 2n, then the width curve (`xColor`, full scale at least 1.5 pixels), the
// peak curve (`yColor`) and the half-flux curve (`zColor`), each scaled to its largest entry. A
// history whose entries are all 0 is drawn along the bottom edge. The three lists are the same
// length (the window appends and trims them together).
QImage profileGraph(const std::vector<double> &fwhm, const std::vector<double> &peak,
                    const std::vector<double> &hfd, const QColor &xColor, const QColor &yColor,
                    const QColor &zColor, QImage into = QImage());

} // namespace QBImageGraphs
