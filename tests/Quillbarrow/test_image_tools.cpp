// The image window's tools: zoom steps and limits, the stretch controls, the crosshair and panel
// commands, the drift and profile graphs (sampled where their lines must fall), and the main
// window's menus for the image window and the batch browser.

#include "Common/QKUserDefaults.h"
#include "ImageWindowTestSupport.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QBImageGraphs.h"
#include "Quillbarrow/QBMainWindow.h"
#include "Quillbarrow/QKClickableImageView.h"
#include "Quillbarrow/QKSequencerController.h"
#include "image/FITSImage.h"
#include "ui_QBImageController.h"

#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QSlider>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

namespace {

QString fixed(double value, int decimals) {
    return QLocale().toString(value, 'f', decimals);
}

// Samples a graph at a point of graph coordinates (points, y up from the bottom edge). A 1-point
// line through that point covers the device pixels around it; this looks at the few device pixels
// nearest to it and answers whether one of them is `color` (opaque, each channel within 3).
bool graphShows(const QImage &graph, double x, double y, const QColor &color) {
    const int scale = QBImageGraphs::pixelsPerPoint;
    const double logicalHeight = graph.height() / double(scale);
    const int column = int(std::floor(x * scale)), row = int(std::floor((logicalHeight - y) * scale));
    for (int r = row - 1; r <= row; ++r)
        for (int c = column - 1; c <= column; ++c) {
            if (r < 0 || c < 0 || r >= graph.height() || c >= graph.width())
                continue;
            const QColor seen = graph.pixelColor(c, r);
            if (seen.alpha() >= 250 && std::abs(seen.red() - color.red()) <= 3 &&
                std::abs(seen.green() - color.green()) <= 3 && std::abs(seen.blue() - color.blue()) <= 3)
                return true;
        }
    return false;
}

// Nothing drawn at all around the point.
bool graphEmptyAt(const QImage &graph, double x, double y) {
    const int scale = QBImageGraphs::pixelsPerPoint;
    const double logicalHeight = graph.height() / double(scale);
    const int column = int(std::floor(x * scale)), row = int(std::floor((logicalHeight - y) * scale));
    for (int r = std::max(row - 1, 0); r <= std::min(row, graph.height() - 1); ++r)
        for (int c = std::max(column - 1, 0); c <= std::min(column, graph.width() - 1); ++c)
            if (graph.pixelColor(c, r).alpha() != 0)
                return false;
    return true;
}

const QColor white(Qt::white);
const QColor grey = QColor::fromRgbF(1.0f / 3, 1.0f / 3, 1.0f / 3);

class ImageToolsTest : public ImageWindowFixture {
protected:
    QImage driftImage() { return window.ui->driftGraphImage->pixmap().toImage(); }
    QImage profileImage() { return window.ui->psfGraphImage->pixmap().toImage(); }
};

// Each row starts from a zoom factor, runs one zoom command and expects the new factor, the status
// message and a picture redrawn at that factor.
TEST_F(ImageToolsTest, ZoomStepsHalveAndDoubleWithinTheLimits) {
    const auto frame = starFrame(300, 200, 200, 40);
    struct Case {
        double from;
        void (QBImageController::*command)(QObject *);
        double zoom;
        const char *message;
    };
    const Case cases[] = {
        {1, &QBImageController::zoomIn, 0.5, "Zoom to 200%"},
        {0.5, &QBImageController::zoomIn, 0.25, "Zoom to 400%"},
        {0.25, &QBImageController::zoomIn, 0.25, "Zoom to 400%"}, // the limit, still redrawn
        {1, &QBImageController::zoomOut, 2, "Zoom to 50%"},
        {4, &QBImageController::zoomOut, 8, "Zoom to 12%"},
        {8, &QBImageController::zoomOut, 8, "Zoom to 12%"},
        {3.7, &QBImageController::zoomIn, 1.85, "Zoom to 54%"},  // from a fitted factor
        {0.2, &QBImageController::zoomIn, 0.25, "Zoom to 400%"}, // a fitted 500 % shrinks to 400 %
        {5, &QBImageController::zoomOut, 8, "Zoom to 12%"},
        {0.3, &QBImageController::zoomActualSize, 1, "Zoom to 100%"},
    };
    window.view(frame);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        window.zoom = c.from;
        window.zoomToFit = true;
        window.view(frame); // zoom to fit would refit; the command must clear it first
        window.zoom = c.from;
        status.setLastMessage(QString());
        (window.*c.command)(nullptr);
        EXPECT_DOUBLE_EQ(window.zoom, c.zoom);
        EXPECT_FALSE(window.zoomToFit);
        EXPECT_EQ(status.lastMessage(), QString::fromLatin1(c.message));
        EXPECT_EQ(imageView()->size(), QSize(int(300 / c.zoom + 1e-6), int(200 / c.zoom + 1e-6)));
    }
}

TEST_F(ImageToolsTest, ZoomButtonsMenusAndFitDispatchOnlyWithAFrame) {
    // Without a frame nothing changes, not even the fit flag.
    window.zoomToFit = true;
    for (int segment = 0; segment < 4; ++segment)
        window.zoomAction(segment);
    window.ui->zoomOutMenu->trigger();
    EXPECT_TRUE(window.zoomToFit);
    EXPECT_DOUBLE_EQ(window.zoom, 1);
    EXPECT_TRUE(status.lastMessage().isEmpty());

    const auto frame = starFrame(300, 200, 200, 40);
    window.zoomToFit = false;
    window.view(frame);
    window.ui->zoomInButton->click();
    EXPECT_DOUBLE_EQ(window.zoom, 0.5);
    window.ui->zoomOutButton->click();
    window.ui->zoomOutButton->click();
    EXPECT_DOUBLE_EQ(window.zoom, 2);
    window.ui->zoomActualSizeButton->click();
    EXPECT_DOUBLE_EQ(window.zoom, 1);
    window.ui->zoomInMenu->trigger();
    EXPECT_DOUBLE_EQ(window.zoom, 0.5);
    window.ui->zoomOutMenu->trigger();
    EXPECT_DOUBLE_EQ(window.zoom, 1);
    window.zoomAction(7); // no such segment
    EXPECT_DOUBLE_EQ(window.zoom, 1);

    // Fit: the flag is set and the frame refitted, without a message.
    window.ui->scrollView->resize(600, 600);
    status.setLastMessage(QString());
    window.ui->zoomToFitButton->click();
    EXPECT_TRUE(window.zoomToFit);
    EXPECT_DOUBLE_EQ(window.zoom, 0.5);
    EXPECT_EQ(imageView()->image().size(), QSize(600, 400));
    EXPECT_TRUE(status.lastMessage().isEmpty());
    window.zoomToFit = false;
    window.ui->zoomToFitMenu->trigger();
    EXPECT_TRUE(window.zoomToFit);
}

// Every redisplay with a star marked measures it once more: three zoom steps add three entries.
TEST_F(ImageToolsTest, EachZoomStepWithAStarMarkedExtendsTheHistories) {
    window.view(starFrame(300, 200, 200, 40));
    click(imageView(), QPointF(201, 41));
    ASSERT_TRUE(window.marker.has_value());
    for (int i = 0; i < 3; ++i)
        window.zoomIn();
    EXPECT_EQ(window.drift.size(), 4u);
    EXPECT_EQ(window.fwhm.size(), 4u);
    EXPECT_EQ(window.fwhm[1], window.fwhm[3]);
}

TEST_F(ImageToolsTest, StretchSlidersEndTheAutomaticStretchAndRedrawOnRelease) {
    // Without a frame the sliders change nothing, the automatic segment included.
    window.ui->blackPointSlider->setValue(100);
    EXPECT_TRUE(window.ui->autoSTFButton->isChecked());

    const auto frame = starFrame(300, 200, 200, 40);
    window.view(frame);
    const double autoBlack = frame->autoBlack(), autoWhite = frame->autoWhite();
    const int64_t renders = window.picture().renderCount();
    const QColor backgroundBefore = imageView()->image().pixelColor(10, 10);

    // Moving a slider (dragging, keyboard) ends the automatic stretch but does not redraw; the
    // message gives the points of the last redraw.
    window.ui->blackPointSlider->setValue(0);
    window.ui->whitePointSlider->setValue(4000);
    EXPECT_FALSE(window.ui->autoSTFButton->isChecked());
    EXPECT_EQ(frame->black(), autoBlack);
    EXPECT_EQ(window.picture().renderCount(), renders);
    EXPECT_EQ(status.lastMessage(), QStringLiteral("black point = %1; white point = %2")
                                        .arg(qlonglong(std::trunc(autoBlack)))
                                        .arg(qlonglong(std::trunc(autoWhite))));

    // Releasing the mouse on the slider redraws with both sliders' points.
    sendMouse(window.ui->whitePointSlider, QEvent::MouseButtonRelease, QPointF(5, 5), Qt::LeftButton,
              Qt::NoButton);
    EXPECT_EQ(frame->black(), 0);
    EXPECT_EQ(frame->white(), 4000);
    EXPECT_EQ(window.picture().renderCount(), renders + 1);
    EXPECT_EQ(window.ui->whitePointText->text(), QStringLiteral("4000"));
    EXPECT_EQ(status.lastMessage(), QStringLiteral("black point = 0; white point = 4000"));
    // The background (1000 of 0 ... 4000) is brighter than under the automatic points.
    EXPECT_GT(imageView()->image().pixelColor(10, 10).lightness(), backgroundBefore.lightness());

    // Selecting the automatic segment again moves the sliders back to the frame's values.
    window.ui->autoSTFButton->click();
    EXPECT_TRUE(window.ui->autoSTFButton->isChecked());
    EXPECT_EQ(window.ui->blackPointSlider->value(), std::lround(autoBlack));
    EXPECT_EQ(window.ui->whitePointSlider->value(), std::lround(autoWhite));
    EXPECT_EQ(frame->black(), autoBlack);
    EXPECT_EQ(status.lastMessage(), QStringLiteral("black point = %1; white point = %2")
                                        .arg(qlonglong(std::trunc(autoBlack)))
                                        .arg(qlonglong(std::trunc(autoWhite))));
}

TEST_F(ImageToolsTest, CrosshairCommandTogglesTheFlagAndRedraws) {
    window.ui->crosshairMenu->trigger(); // without a frame only the flag flips
    EXPECT_TRUE(window.crosshair);
    const auto frame = starFrame(300, 200, 200, 40);
    window.view(frame);
    EXPECT_TRUE(frame->crosshair());
    window.toggleCrosshair();
    EXPECT_FALSE(window.crosshair);
    EXPECT_FALSE(frame->crosshair());
    EXPECT_FALSE(standardDefaults().boolForKey(QStringLiteral("crosshair"))); // not written
}

TEST_F(ImageToolsTest, PanelButtonsOpenTheDriftAndBahtinovPanels) {
    standardDefaults().setBoolForKey(false, QStringLiteral("hidePanels"));
    window.ui->driftPanelButton->click();
    EXPECT_TRUE(window.ui->driftGraphPanel->isVisible());
    EXPECT_FALSE(window.ui->driftGraphPanel->property("hidesOnDeactivate").toBool());

    // Opening the Bahtinov panel shows the crop of the subframe at once.
    const auto frame = starFrame(600, 500, 300, 250);
    window.view(frame);
    window.subframe = QRectF(290, 240, 20, 10);
    standardDefaults().removeObjectForKey(QStringLiteral("hidePanels"));
    window.panel(1);
    EXPECT_TRUE(window.ui->bahtinovPanel->isVisible());
    EXPECT_TRUE(window.ui->bahtinovPanel->property("hidesOnDeactivate").toBool());
    EXPECT_EQ(window.ui->bahtinovView->pixmap().size(), QSize(61, 61));
    EXPECT_EQ(window.ui->cfzText->text(), QStringLiteral("±0 px"));

    // Without outlets the sequencer and solver segments do nothing; other segments likewise.
    window.panel(2);
    window.panel(3);
    window.panel(-1);
}

// A click marks the star; the window then draws both graphs and colours the texts; a second frame
// with the star moved one pixel gives the first trend.
TEST_F(ImageToolsTest, PickingAStarDrawsBothGraphsAndTheTrend) {
    window.view(starFrame(300, 200, 200, 40));
    EXPECT_TRUE(profileImage().isNull() || profileImage().pixelColor(50, 50).alpha() == 0);
    click(imageView(), QPointF(201, 41));
    ASSERT_TRUE(window.marker.has_value());

    for (QLabel *label : {window.ui->driftAXText, window.ui->driftBXText})
        EXPECT_EQ(label->text(), QStringLiteral("--")); // one centre: no trend yet
    EXPECT_EQ(window.ui->driftAXText->palette().color(QPalette::WindowText), window.X_COLOR);
    EXPECT_EQ(window.ui->driftBXText->palette().color(QPalette::WindowText), window.Y_COLOR);
    EXPECT_EQ(window.ui->FWHMText->palette().color(QPalette::WindowText), window.X_COLOR);
    EXPECT_EQ(window.ui->peakText->palette().color(QPalette::WindowText), window.Y_COLOR);
    EXPECT_EQ(window.ui->HFDText->palette().color(QPalette::WindowText), window.Z_COLOR);
    EXPECT_EQ(driftImage().size(), QSize(920, 220));
    EXPECT_EQ(profileImage().size(), QSize(340, 260));
    EXPECT_TRUE(graphShows(driftImage(), 2, 30, white)); // the position line after one entry

    window.view(starFrame(300, 200, 201, 40));
    ASSERT_EQ(window.drift.size(), 2u);
    const double dx = window.drift[1].x() - window.drift[0].x();
    const double dy = window.drift[1].y() - window.drift[0].y();
    EXPECT_NEAR(dx, 1, 0.1);
    EXPECT_EQ(window.ui->driftAXText->text(), QStringLiteral("X ") + fixed(dx, 4));
    EXPECT_EQ(window.ui->driftBXText->text(), QStringLiteral("Y ") + fixed(dy, 4));
    // The star moved right by less than the 1.05-pixel floor of the full scale: the x curve runs
    // below the middle line by dx x 55 / 1.05 points.
    const double below = 55 - dx * 55 / 1.05;
    EXPECT_TRUE(graphShows(driftImage(), 2, below, window.X_COLOR));

    // Dropping the star leaves a graph without curves and dashes in the texts.
    window.deselected();
    EXPECT_EQ(window.ui->driftAXText->text(), QStringLiteral("--"));
    EXPECT_TRUE(graphShows(driftImage(), 0, 30, white));
    EXPECT_FALSE(graphShows(driftImage(), 2, below, window.X_COLOR));
}

TEST(ImageGraphs, EmptyDriftGraphShowsThreeGridLinesTheZeroLineAndThePosition) {
    const QColor x = Qt::blue, y = Qt::magenta;
    const QImage graph = QBImageGraphs::driftGraph({}, 0, 0, x, y);
    EXPECT_EQ(graph.size(), QSize(920, 220));
    EXPECT_EQ(graph.devicePixelRatio(), 2);
    const double spacing = 55 / 1.05;
    EXPECT_TRUE(graphShows(graph, 200, 55 + spacing, white)); // about 107.4
    EXPECT_TRUE(graphShows(graph, 200, 55 - spacing, white)); // about 2.6
    EXPECT_TRUE(graphShows(graph, 200, 55, grey));
    EXPECT_TRUE(graphShows(graph, 0, 80, white)); // position line at x = 0
    EXPECT_TRUE(graphEmptyAt(graph, 200, 80));
    EXPECT_TRUE(graphEmptyAt(graph, 200, 30));
}

// Origin (100, 50); entries move the star so that each curve visits the middle, a known height,
// and both limits. Largest deviation 3.7 pixels: seven grid lines.
TEST(ImageGraphs, DriftCurvesPlotOriginMinusPositionWithinTheGraph) {
    const QColor xColor = QColor::fromRgbF(0, 0, 0.7f), yColor = QColor::fromRgbF(0.7f, 0, 0.7f);
    std::vector<QPointF> drift{{100, 50}};
    for (int i = 1; i <= 10; ++i)
        drift.emplace_back(100 - 1.85, 50); // x curve at 55 + 1.85 x 55 / 3.7 = 82.5
    for (int i = 11; i <= 20; ++i)
        drift.emplace_back(100, 50 + 3.7); // y curve at 55 - 55 = 0
    for (int i = 21; i <= 30; ++i)
        drift.emplace_back(100 + 3.7, 50 - 3.7); // x at 0, y at 110, drawn at 109
    const QImage graph = QBImageGraphs::driftGraph(drift, 100, 50, xColor, yColor);

    EXPECT_TRUE(graphShows(graph, 10, 82.5, xColor));
    EXPECT_TRUE(graphShows(graph, 10, 55, yColor));
    EXPECT_TRUE(graphShows(graph, 30, 55, xColor));
    EXPECT_TRUE(graphShows(graph, 30, 0, yColor));
    EXPECT_TRUE(graphShows(graph, 50, 0, xColor));
    EXPECT_TRUE(graphShows(graph, 50, 109, yColor));
    EXPECT_TRUE(graphShows(graph, 62, 30, white)); // position line at 2 x 31 entries

    const double spacing = 55 / 3.7;
    for (int k = -3; k <= 3; ++k) {
        if (k != 0) {
            EXPECT_TRUE(graphShows(graph, 300, 55 - k * spacing, white)) << k;
        }
    }
    EXPECT_TRUE(graphShows(graph, 300, 55, grey));
    EXPECT_TRUE(graphEmptyAt(graph, 300, 55 + 3.5 * spacing));
    EXPECT_TRUE(graphEmptyAt(graph, 300, 55 + 2.5 * spacing));

    // Drawn into a picture kept from an earlier graph, the same graph: nothing of the old one stays,
    // and the picture's memory is reused. A picture someone else holds, or of another size, is not.
    QImage kept = QBImageGraphs::driftGraph({{0, 0}, {-1e7, 0}}, 0, 0, Qt::blue, Qt::magenta);
    const uchar *memory = kept.constBits();
    const QImage again = QBImageGraphs::driftGraph(drift, 100, 50, xColor, yColor, std::move(kept));
    EXPECT_EQ(again, graph);
    EXPECT_EQ(again.constBits(), memory);
    const QImage held = again;
    EXPECT_NE(QBImageGraphs::driftGraph(drift, 100, 50, xColor, yColor, held).constBits(), held.constBits());
    EXPECT_EQ(QBImageGraphs::driftGraph(drift, 100, 50, xColor, yColor,
                                        QImage(8, 8, QImage::Format_ARGB32_Premultiplied)),
              graph);
}

TEST(ImageGraphs, TrendIsTheLeastSquaresSlopeOfEachCoordinate) {
    struct Case {
        std::vector<QPointF> drift;
        std::optional<QPointF> slope;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{10, 20}}, std::nullopt},
        {{{10, 20}, {12, 19}}, QPointF(2, -1)},
        {{{0, 0}, {1, 5}, {2, 0}, {3, 5}}, QPointF(1, 1)},
    };
    for (const Case &c : cases) {
        const std::optional<QPointF> slope = QBImageGraphs::driftTrend(c.drift);
        ASSERT_EQ(slope.has_value(), c.slope.has_value()) << c.drift.size();
        if (slope) {
            EXPECT_NEAR(slope->x(), c.slope->x(), 1e-12);
            EXPECT_NEAR(slope->y(), c.slope->y(), 1e-12);
        }
    }
}

// One line per whole pixel of deviation while they are at least a point apart; a huge deviation
// thins the grid instead of drawing a line per pixel.
TEST(ImageGraphs, DriftGridHasOneLinePerPixelAndIsCapped) {
    const std::vector<double> seven = QBImageGraphs::driftGridLines(3.7);
    ASSERT_EQ(seven.size(), 7u);
    EXPECT_NEAR(seven.front(), 55 + 3 * 55 / 3.7, 1e-9);
    EXPECT_NEAR(seven[3], 55, 1e-9);
    EXPECT_NEAR(seven.back(), 55 - 3 * 55 / 3.7, 1e-9);
    EXPECT_EQ(QBImageGraphs::driftGridLines(1.05).size(), 3u);
    EXPECT_EQ(QBImageGraphs::driftGridLines(55.9).size(), 111u);

    for (const double huge : {56.0, 1e4, 1e7, 1e300}) {
        SCOPED_TRACE(huge);
        const std::vector<double> lines = QBImageGraphs::driftGridLines(huge);
        EXPECT_LE(lines.size(), 111u);
        EXPECT_GE(lines.size(), 3u);
        EXPECT_NEAR(lines[lines.size() / 2], 55, 1e-9);
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_GE(lines[i - 1] - lines[i], 0.99); // never closer than a point
            EXPECT_GE(lines[i], -1e-9);
            EXPECT_LE(lines[i - 1], 110 + 1e-9);
        }
    }

    // The graph itself with such a drift: the curve sits at its limit.
    const QImage graph = QBImageGraphs::driftGraph({{0, 0}, {-1e7, 0}}, 0, 0, Qt::blue, Qt::magenta);
    EXPECT_TRUE(graphShows(graph, 2, 109, Qt::blue));
    EXPECT_EQ(QBImageGraphs::driftFullScale({{0, 0}, {std::nan(""), 3}}, 0, 0), 3);
}

TEST(ImageGraphs, ProfileCurvesEachUseTheirOwnFullScale) {
    const QColor x = QColor::fromRgbF(0, 0, 0.7f), y = QColor::fromRgbF(0.7f, 0, 0.7f),
                 z = QColor::fromRgbF(0, 0.7f, 0);
    // Widths below 1.5 use the 1.5 floor (65 points); peaks 0.15 then the largest 0.6 (32.5, then
    // the top edge); half-flux 3 then the largest 4 (97.5, then the top).
    const QImage graph = QBImageGraphs::profileGraph(
        {0.75, 0.75, 0.75, 0.75, 0.75, 0.75}, {0.15, 0.15, 0.15, 0.6, 0.6, 0.6}, {3, 3, 3, 3, 3, 4}, x, y, z);
    EXPECT_EQ(graph.size(), QSize(340, 260));
    EXPECT_TRUE(graphShows(graph, 6, 65, x));
    EXPECT_TRUE(graphShows(graph, 2, 32.5, y));
    EXPECT_TRUE(graphShows(graph, 8, 130, y));
    EXPECT_TRUE(graphShows(graph, 4, 97.5, z));
    EXPECT_TRUE(graphShows(graph, 10, 130, z));
    EXPECT_TRUE(graphShows(graph, 50, 0, white));   // base line
    EXPECT_TRUE(graphShows(graph, 12, 100, white)); // position line at 2 x 6 entries
    EXPECT_TRUE(graphEmptyAt(graph, 100, 50));

    // One entry: a curve of one point, so nothing of its colour is drawn.
    const QImage single = QBImageGraphs::profileGraph({1.0}, {0.5}, {2}, x, y, z);
    for (int row = 0; row < single.height(); ++row)
        for (int column = 0; column < single.width(); ++column)
            ASSERT_NE(single.pixelColor(column, row).rgb(), x.rgb()) << column << "," << row;
    EXPECT_TRUE(graphShows(single, 2, 100, white));

    // A history of zeros has no scale: it runs along the bottom edge.
    const QImage zeros = QBImageGraphs::profileGraph({1, 1, 1}, {0.5, 0.5, 0.5}, {0, 0, 0}, x, y, z);
    EXPECT_TRUE(graphShows(zeros, 2, 0, z));

    // No entries: a blank picture.
    const QImage blank = QBImageGraphs::profileGraph({}, {}, {}, x, y, z);
    for (int row = 0; row < blank.height(); ++row)
        for (int column = 0; column < blank.width(); ++column)
            ASSERT_EQ(blank.pixelColor(column, row).alpha(), 0);
}

TEST_F(ImageToolsTest, MainWindowPutsTheImageAndBatchCommandsInItsMenus) {
    standardDefaults().setBoolForKey(false, QStringLiteral("useSimulator"));
    QBMainWindow main;
    QBImageController *image = main.imageController();
    EXPECT_EQ(image->sequencerController, main.sequencerController());

    QList<QAction *> inMenus;
    for (QAction *menu : main.menuBar()->actions())
        if (menu->menu())
            inMenus += menu->menu()->actions();
    for (QAction *command :
         {image->ui->loadMenu, image->ui->zoomInMenu, image->ui->zoomActualSizeMenu, image->ui->zoomToFitMenu,
          image->ui->zoomOutMenu, image->ui->crosshairMenu, main.batchController()->previousImageMenu(),
          main.batchController()->showInFinderMenu(), main.batchController()->nextImageMenu()})
        EXPECT_TRUE(inMenus.contains(command)) << command->text().toStdString();

    // The menu command drives the window, and the panel button reaches the sequencer panel.
    image->zoomToFit = false;
    image->view(starFrame(300, 200, 200, 40));
    image->ui->zoomOutMenu->trigger();
    EXPECT_DOUBLE_EQ(image->zoom, 2);
    image->panel(2);
    EXPECT_TRUE(main.sequencerController()->panel()->isVisibleTo(&main));
}

} // namespace
