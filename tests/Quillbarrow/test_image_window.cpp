// The image window's frame display: statistics and star labels, stretch, zoom, pointer picks and
// drags on the shown frame, the cached picture, and opening FITS files.

#include "Common/QKUserDefaults.h"
#include "ImageWindowTestSupport.h"
#include "QBTestSupport.h"
#include "Quillbarrow/QBBatchController.h"
#include "Quillbarrow/QBImageController.h"
#include "Quillbarrow/QKCenteringClipView.h"
#include "Quillbarrow/QKClickableImageView.h"
#include "image/FITSDisplayPart.h"
#include "image/FITSImage.h"
#include "ui_QBImageController.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>

namespace {

// A frame whose every pixel tells where it is: value = 100 x row + column (row 0 at the top).
std::shared_ptr<FITSImage> positionFrame(int width, int height) {
    auto *plane = static_cast<uint16_t *>(std::malloc(size_t(width) * size_t(height) * sizeof(uint16_t)));
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            plane[size_t(r) * width + c] = uint16_t(100 * r + c);
    return FITSImage::initWithPixelsWidthHeightGray(width, height, plane);
}

void drag(QWidget *widget, QPointF from, QPointF to) {
    sendMouse(widget, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

// Writes `fits` gzipped to `path`, followed in the same member by an extension of `zeroMiB` MiB of
// zeros: each MiB is one deflate block after a full flush, written again, so a file of a few MB
// unzips to gigabytes and takes seconds to unzip. The member's checksum and length cover it all.
bool writeLongGzip(const QString &path, const QByteArray &fits, int64_t zeroMiB) {
    constexpr int64_t kMiB = int64_t(1) << 20;
    z_stream zip{};
    if (deflateInit2(&zip, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    auto pass = [&](const QByteArray &bytes, int flush) {
        QByteArray made;
        std::vector<char> out(1 << 16);
        zip.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
        zip.avail_in = unsigned(bytes.size());
        int result = Z_OK;
        do {
            zip.next_out = reinterpret_cast<Bytef *>(out.data());
            zip.avail_out = unsigned(out.size());
            result = deflate(&zip, flush);
            made.append(out.data(), qsizetype(out.size() - zip.avail_out));
        } while (flush == Z_FINISH ? result == Z_OK : zip.avail_out == 0);
        return made;
    };
    QByteArray header;
    for (const QByteArray &card :
         {QByteArray("XTENSION= 'IMAGE   '"), QByteArray("BITPIX  =                    8"),
          QByteArray("NAXIS   =                    1"),
          QByteArray("NAXIS1  = ") + QByteArray::number(qint64(zeroMiB * kMiB)).rightJustified(20),
          QByteArray("PCOUNT  =                    0"), QByteArray("GCOUNT  =                    1"),
          QByteArray("END")})
        header += card.leftJustified(80, ' ');
    header = header.leftJustified(2880, ' ');
    const QByteArray start = fits + header, zeros(kMiB, '\0');
    const QByteArray padding((2880 - zeroMiB * kMiB % 2880) % 2880, '\0');
    const QByteArray head = pass(start, Z_FULL_FLUSH), block = pass(zeros, Z_FULL_FLUSH),
                     pad = pass(padding, Z_FULL_FLUSH);
    QByteArray tail = pass(QByteArray(), Z_FINISH);
    deflateEnd(&zip);
    if (tail.size() < 8)
        return false;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(start.constData()), uInt(start.size()));
    const uLong zerosCrc = crc32(0, reinterpret_cast<const Bytef *>(zeros.constData()), uInt(zeros.size()));
    for (int64_t i = 0; i < zeroMiB; ++i)
        crc = crc32_combine(crc, zerosCrc, z_off_t(kMiB));
    crc = crc32_combine(crc,
                        crc32(0, reinterpret_cast<const Bytef *>(padding.constData()), uInt(padding.size())),
                        z_off_t(padding.size()));
    const uint32_t length = uint32_t(start.size() + zeroMiB * kMiB + padding.size());
    for (int k = 0; k < 4; ++k) {
        tail[tail.size() - 8 + k] = char((crc >> (8 * k)) & 0xff);
        tail[tail.size() - 4 + k] = char((length >> (8 * k)) & 0xff);
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(head) != head.size())
        return false;
    for (int64_t i = 0; i < zeroMiB; ++i)
        if (file.write(block) != block.size())
            return false;
    return file.write(pad) == pad.size() && file.write(tail) == tail.size();
}

double labelNumber(const QLabel *label) {
    const QString text = label->text();
    return QLocale().toDouble(text.mid(text.lastIndexOf(QLatin1Char(' ')) + 1));
}

class ImageWindowTest : public ImageWindowFixture {
protected:
    // Picks `path` in the window's open chooser and confirms (or cancels) it, as the observer does;
    // true once the chooser has closed and the window has read and shown (or refused) the file.
    bool openThroughChooser(const QString &path, bool accept = true) {
        window.load(nullptr);
        QFileDialog *chooser = window.openPanel();
        if (!chooser)
            return false;
        EXPECT_EQ(chooser->labelText(QFileDialog::Accept), QStringLiteral("Select FITS file"));
        EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFile);
        EXPECT_TRUE(chooser->nameFilters().join(QString()).contains(QStringLiteral("*.fits")));
        EXPECT_TRUE(chooser->nameFilters().join(QString()).contains(QStringLiteral("*.fit ")));
        chooser->selectFile(path);
        // QFileDialog keeps its accept() protected; the dialog's own is the button's action.
        QDialog *dialog = chooser;
        if (accept)
            dialog->accept();
        else
            dialog->reject();
        // The file is read and shown off the main thread.
        return window.openPanel() == nullptr &&
               QTest::qWaitFor([&] { return !window.isLoadingFile(); }, sanitizerBound(20000));
    }
};

TEST_F(ImageWindowTest, ShowsStatisticsAndDashesWithoutAStar) {
    const QList<QWidget *> controls{window.ui->zoomButtons, window.ui->blackPointSlider,
                                    window.ui->whitePointSlider, window.ui->autoSTFButton};
    const QList<QAction *> commands{window.ui->zoomInMenu, window.ui->zoomActualSizeMenu,
                                    window.ui->zoomToFitMenu, window.ui->zoomOutMenu};
    for (QWidget *control : controls)
        EXPECT_FALSE(control->isEnabled());
    for (QAction *command : commands)
        EXPECT_FALSE(command->isEnabled());

    const auto frame = starFrame(300, 200, 200, 40);
    EXPECT_FALSE(window.view(frame).has_value());
    EXPECT_EQ(window.current, frame);
    for (QWidget *control : controls)
        EXPECT_TRUE(control->isEnabled());
    for (QAction *command : commands)
        EXPECT_TRUE(command->isEnabled());

    EXPECT_EQ(window.ui->frameSizeText->text(), QStringLiteral("300 x 200"));
    EXPECT_EQ(window.ui->minText->text(), QStringLiteral("1000"));
    EXPECT_LE(labelNumber(window.ui->maxText), 21000);
    EXPECT_NEAR(labelNumber(window.ui->averageText), frame->average(), 0.5);
    EXPECT_NEAR(labelNumber(window.ui->medianText), frame->median(), 0.5);
    EXPECT_NEAR(labelNumber(window.ui->medianText), 1000, 1);
    for (QLabel *label : {window.ui->FWHMText, window.ui->HFDText, window.ui->peakText,
                          window.ui->backgroundText, window.ui->driftAXText, window.ui->driftBXText})
        EXPECT_EQ(label->text(), QStringLiteral("--")) << label->objectName().toStdString();
    EXPECT_TRUE(window.drift.empty());
    EXPECT_TRUE(window.fwhm.empty());
    EXPECT_FALSE(window.ui->histogramView->pixmap().isNull());
}

TEST_F(ImageWindowTest, FrameWithoutPixelsShowsNoPicture) {
    window.zoomToFit = true;
    window.ui->scrollView->resize(600, 600);
    window.view(FITSImage::init());
    EXPECT_TRUE(imageView()->image().isNull());
    EXPECT_EQ(window.ui->frameSizeText->text(), QStringLiteral("0 x 0"));
    EXPECT_EQ(window.ui->medianText->text(), QStringLiteral("-1"));
    EXPECT_DOUBLE_EQ(window.zoom, 1.0);
}

TEST_F(ImageWindowTest, AutomaticStretchMovesTheSlidersManualStretchTakesThem) {
    const auto frame = starFrame(300, 200, 200, 40);
    window.ui->autoSTFButton->setChecked(true);
    window.view(frame);
    EXPECT_EQ(frame->black(), frame->autoBlack());
    EXPECT_EQ(frame->white(), frame->autoWhite());
    EXPECT_EQ(window.ui->blackPointSlider->value(), std::lround(frame->autoBlack()));
    EXPECT_EQ(window.ui->whitePointSlider->value(), std::lround(frame->autoWhite()));
    EXPECT_EQ(window.ui->blackPointText->text(), QString::number(frame->autoBlack(), 'f', 0));

    // A black point above the white point is passed on as it is.
    window.ui->autoSTFButton->setChecked(false);
    window.ui->blackPointSlider->setValue(5000);
    window.ui->whitePointSlider->setValue(2000);
    window.view(frame);
    EXPECT_EQ(frame->black(), 5000);
    EXPECT_EQ(frame->white(), 2000);
    EXPECT_EQ(window.ui->blackPointText->text(), QStringLiteral("5000"));
    EXPECT_EQ(window.ui->whitePointText->text(), QStringLiteral("2000"));
}

// A click on the star marks it at any zoom; its labels give the star's known profile; a right click
// drops it again. The star sits near the top of an asymmetric frame, so a y flipped the wrong way
// would miss it.
TEST_F(ImageWindowTest, ClickOnAStarMarksAndMeasuresItAtEveryZoom) {
    constexpr int width = 300, height = 200, column = 200, row = 40;
    constexpr double sigma = 1.5, amplitude = 20000, background = 1000;
    for (double zoom : {1.0, 2.0, 0.5}) {
        SCOPED_TRACE(zoom);
        window.zoom = zoom;
        window.view(starFrame(width, height, column, row, sigma, amplitude, background));
        click(imageView(), QPointF((column + 1) / zoom, (row + 1) / zoom));

        ASSERT_TRUE(window.marker.has_value());
        EXPECT_NEAR(window.marker->x, column, 0.05);
        EXPECT_NEAR(window.marker->y, height - row, 0.05); // star convention: height - row
        EXPECT_DOUBLE_EQ(window.xOrigin, window.marker->x);
        EXPECT_DOUBLE_EQ(window.yOrigin, window.marker->y);
        EXPECT_EQ(window.current->markers().size(), 1u);

        EXPECT_NEAR(labelNumber(window.ui->FWHMText), 2.355 * sigma, 0.15);
        EXPECT_NEAR(labelNumber(window.ui->HFDText), sigma * std::sqrt(2 * std::log(2.0)), 0.25);
        EXPECT_EQ(window.ui->peakText->text(), QStringLiteral("peak 21000"));
        // The box minimum: its corners, 4 pixels off in both directions.
        const long corner = std::lround(background + amplitude * std::exp(-32 / (2 * sigma * sigma)));
        EXPECT_EQ(window.ui->backgroundText->text(), QStringLiteral("background %1").arg(corner));
        EXPECT_EQ(window.drift.size(), 1u);
        EXPECT_EQ(window.fwhm.size(), 1u);
        EXPECT_EQ(window.hfd.size(), 1u);
        EXPECT_NEAR(window.peak.at(0), 21000.0 / 65535, 1e-9);

        // The next frame re-measures the same star and returns it.
        const std::optional<FITSStar> star = window.view(starFrame(width, height, column + 1, row));
        ASSERT_TRUE(star.has_value());
        EXPECT_NEAR(star->x, column + 1, 0.05);
        EXPECT_EQ(window.drift.size(), 2u);

        sendMouse(imageView(), QEvent::MouseButtonPress, QPointF(5, 5), Qt::RightButton, Qt::RightButton);
        EXPECT_FALSE(window.marker.has_value());
        EXPECT_EQ(window.ui->FWHMText->text(), QStringLiteral("--"));
        EXPECT_TRUE(window.drift.empty());
        EXPECT_TRUE(window.current->markers().empty());
    }
}

TEST_F(ImageWindowTest, ClickAwayFromAnyStarDropsTheMarker) {
    window.view(starFrame(300, 200, 200, 40));
    click(imageView(), QPointF(201, 41));
    ASSERT_TRUE(window.marker.has_value());
    click(imageView(), QPointF(50, 150));
    EXPECT_FALSE(window.marker.has_value());
    EXPECT_TRUE(window.fwhm.empty());
    EXPECT_EQ(window.ui->HFDText->text(), QStringLiteral("--"));
}

TEST_F(ImageWindowTest, HistoriesKeepTheLastEntries) {
    const auto frame = starFrame(100, 80, 50, 40);
    window.view(frame);
    click(imageView(), QPointF(51, 41));
    ASSERT_TRUE(window.marker.has_value());
    // Full histories whose entries tell their age; one more frame drops the oldest of each.
    window.drift.clear();
    for (int i = 0; i < 230; ++i)
        window.drift.emplace_back(i, i);
    window.fwhm.assign(85, 0);
    window.peak.assign(85, 0);
    window.hfd.assign(85, 0);
    window.fwhm.front() = -1;
    window.view(frame);
    ASSERT_EQ(window.drift.size(), 230u);
    EXPECT_EQ(window.drift.front(), QPointF(1, 1));
    EXPECT_EQ(window.drift.back(), window.marker->point());
    ASSERT_EQ(window.fwhm.size(), 85u);
    EXPECT_EQ(window.fwhm.front(), 0);
    EXPECT_GT(window.fwhm.back(), 1);
    EXPECT_EQ(window.peak.size(), 85u);
    EXPECT_EQ(window.hfd.size(), 85u);
}

// The view takes the size of the whole picture at the zoom, so that the scroll view scrolls over it;
// the picture it holds covers only what the scroll view can show.
TEST_F(ImageWindowTest, ZoomScalesThePictureAndFitFillsTheScrollView) {
    window.ui->scrollView->resize(400, 300);
    const auto frame = starFrame(300, 200, 200, 40);
    struct Case {
        double zoom;
        QSize view;
        QSize picture;
    };
    for (const Case &c : {Case{1, {300, 200}, {300, 200}}, Case{2, {150, 100}, {150, 100}},
                          Case{0.25, {1200, 800}, {400, 300}}, Case{8, {37, 25}, {37, 25}}}) {
        window.zoom = c.zoom;
        window.view(frame);
        EXPECT_EQ(imageView()->size(), c.view) << c.zoom;
        EXPECT_EQ(imageView()->image().size(), c.picture) << c.zoom;
        EXPECT_EQ(imageView()->imageOrigin(), QPoint(0, 0)) << c.zoom;
    }

    window.ui->scrollView->resize(600, 600);
    window.zoomToFit = true;
    window.view(starFrame(3000, 2000, 100, 100));
    EXPECT_DOUBLE_EQ(window.zoom, 5); // the width governs
    EXPECT_EQ(imageView()->image().size(), QSize(600, 400));
    // A frame smaller than the view is enlarged.
    window.view(frame);
    EXPECT_DOUBLE_EQ(window.zoom, 0.5);
    EXPECT_EQ(imageView()->image().size(), QSize(600, 400));
}

// A drag near the top of a 300 x 200 frame selects rows near the top of the readout, whatever the
// zoom; the same rectangle cut by the image model holds exactly those rows.
TEST_F(ImageWindowTest, SubframeDragNearTheTopReadsOutTheTopRows) {
    for (double zoom : {1.0, 2.0}) {
        SCOPED_TRACE(zoom);
        window.zoom = zoom;
        window.subframe.reset();
        window.view(positionFrame(300, 200));
        drag(imageView(), QPointF(100 / zoom, 10 / zoom), QPointF(150 / zoom, 50 / zoom));

        ASSERT_TRUE(window.subframe.has_value());
        EXPECT_EQ(*window.subframe, QRectF(100, 150, 50, 40)); // display convention: y up from the bottom
        EXPECT_TRUE(window.subframeFinished);
        EXPECT_EQ(status.lastMessage(), QStringLiteral("frame [100, 150]+[50, 40]"));
        EXPECT_EQ(window.current->frame(), QRectF(100, 150, 50, 40));
        ASSERT_TRUE(window.readoutFrame().has_value());
        EXPECT_EQ(*window.readoutFrame(), QRect(100, 10, 50, 40)); // rows counted from the top

        const auto cut = positionFrame(300, 200);
        ASSERT_TRUE(cut->subframe(*window.subframe));
        ASSERT_EQ(cut->pixelsWide(), 50);
        ASSERT_EQ(cut->pixelsHigh(), 40);
        EXPECT_EQ(cut->gray()[0], 100 * 10 + 100); // its top-left pixel: row 10, column 100
        EXPECT_EQ(cut->gray()[39 * 50 + 49], 100 * 49 + 149);
    }
}

TEST_F(ImageWindowTest, SubframeIsRoundedClippedAndNeverEmpty) {
    // Without a frame the rectangle is still recorded and reported.
    window.zoom = 2;
    window.draggedFinished(QRectF(10.3, 20.7, 5.2, 3.1), false);
    EXPECT_EQ(*window.subframe, QRectF(21, 41, 10, 6));
    EXPECT_FALSE(window.subframeFinished);
    EXPECT_EQ(status.lastMessage(), QStringLiteral("frame [21, 41]+[10, 6]"));
    EXPECT_FALSE(window.readoutFrame().has_value());

    // At 200 % a drag to beyond the picture's corner: the end is clamped to the picture, and the
    // rounded right edge (0.5 + 299.5 -> 1 + 300) is clipped to the frame.
    window.zoom = 0.5;
    window.view(positionFrame(300, 200));
    drag(imageView(), QPointF(1, 400), QPointF(700, -50));
    EXPECT_EQ(*window.subframe, QRectF(1, 0, 299, 200));
    EXPECT_EQ(*window.readoutFrame(), QRect(1, 0, 299, 200));

    // A rectangle without area is ignored: the last one stays and nothing is reported.
    status.setLastMessage(QString());
    sendMouse(imageView(), QEvent::MouseButtonPress, QPointF(40, 40), Qt::LeftButton, Qt::LeftButton);
    sendMouse(imageView(), QEvent::MouseMove, QPointF(40, 40), Qt::NoButton, Qt::LeftButton);
    sendMouse(imageView(), QEvent::MouseMove, QPointF(90, 40), Qt::NoButton, Qt::LeftButton);
    sendMouse(imageView(), QEvent::MouseButtonRelease, QPointF(90, 40), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(*window.subframe, QRectF(1, 0, 299, 200));
    EXPECT_TRUE(status.lastMessage().isEmpty());

    sendMouse(imageView(), QEvent::MouseButtonPress, QPointF(5, 5), Qt::RightButton, Qt::RightButton);
    EXPECT_FALSE(window.subframe.has_value());
    EXPECT_EQ(window.current->frame().size(), QSizeF(0, 0));
}

TEST_F(ImageWindowTest, PointerShowsThePixelUnderIt) {
    window.view(positionFrame(300, 200));
    sendMouse(imageView(), QEvent::MouseMove, QPointF(10, 3), Qt::NoButton, Qt::NoButton);
    // Widget row 3 is frame row 3, display y 196.
    EXPECT_EQ(window.ui->mousePosition->text(), QStringLiteral("[10, 196] = %1").arg(100 * 3 + 10));
    EXPECT_EQ(*window.mouse, QPointF(10.5, 196.5));
    sendMouse(imageView(), QEvent::MouseMove, QPointF(299, 199), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(window.ui->mousePosition->text(), QStringLiteral("[299, 0] = %1").arg(100 * 199 + 299));
    sendMouse(imageView(), QEvent::MouseMove, QPointF(300, 10), Qt::NoButton, Qt::NoButton);
    EXPECT_TRUE(window.ui->mousePosition->text().isEmpty());
    sendMouse(imageView(), QEvent::MouseMove, QPointF(10, 3), Qt::NoButton, Qt::NoButton);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(imageView(), &leave);
    EXPECT_TRUE(window.ui->mousePosition->text().isEmpty());
    EXPECT_FALSE(window.mouse.has_value());
}

// Pointer actions and overlay changes draw over the part already rendered; zooming and panning
// render the part in view again; none of them finds the median again. Only a new stretch or a new
// frame is rendered anew, and only a new frame measured.
TEST_F(ImageWindowTest, ZoomPanAndOverlaysNeverRecomputeStatistics) {
    window.ui->scrollView->resize(400, 300);
    const auto frame = starFrame(300, 200, 200, 40);
    window.view(frame);
    const QBImagePicture &picture = window.picture();
    const int64_t medians = picture.medianCount();
    const QImage firstShown = imageView()->image();

    struct Change {
        const char *name;
        std::function<void()> act;
        bool renders;
    };
    QScrollBar *across = window.ui->scrollView->horizontalScrollBar();
    const std::vector<Change> changes{
        {"move",
         [&] { sendMouse(imageView(), QEvent::MouseMove, QPointF(20, 20), Qt::NoButton, Qt::NoButton); },
         false},
        {"click", [&] { click(imageView(), QPointF(201, 41)); }, false},
        {"drag", [&] { drag(imageView(), QPointF(20, 20), QPointF(80, 60)); }, false},
        {"crosshair", [&] { window.toggleCrosshair(); }, false},
        {"zoom in", [&] { window.zoomIn(); }, true},
        {"pan", [&] { across->setValue(across->value() + 150); }, true},
        {"zoom out", [&] { window.zoomOut(); }, true},
        {"right click",
         [&] {
             sendMouse(imageView(), QEvent::MouseButtonPress, QPointF(5, 5), Qt::RightButton,
                       Qt::RightButton);
         },
         false},
    };
    // A window smaller than the picture at 200 %, so that there is something to pan.
    window.panel()->resize(500, 400);
    window.panel()->show();
    ASSERT_LT(window.ui->scrollView->maximumViewportSize().width(), 600);
    for (const Change &change : changes) {
        const int64_t renders = picture.renderCount();
        const qint64 shownBefore = imageView()->image().cacheKey();
        change.act();
        EXPECT_EQ(picture.medianCount(), medians) << change.name;
        EXPECT_EQ(picture.renderCount(), renders + (change.renders ? 1 : 0)) << change.name;
        if (std::string(change.name) != "move") {
            EXPECT_NE(imageView()->image().cacheKey(), shownBefore) << change.name; // shown again
        }
    }
    window.panel()->hide();

    const int64_t renders = picture.renderCount();
    window.ui->autoSTFButton->setChecked(false);
    window.ui->blackPointSlider->setValue(0);
    window.ui->whitePointSlider->setValue(30000);
    window.view(frame);
    EXPECT_EQ(picture.renderCount(), renders + 1);
    EXPECT_EQ(picture.medianCount(), medians);

    // A new frame is rendered and measured afresh; the picture shown earlier keeps its own pixels.
    const QImage kept = firstShown.copy();
    window.view(starFrame(300, 200, 100, 100));
    EXPECT_EQ(picture.renderCount(), renders + 2);
    EXPECT_EQ(picture.medianCount(), medians + 1);
    EXPECT_EQ(firstShown, kept);
}

// At 400 % the view covers 1200 x 800 points, more than the scroll view shows: the picture is the
// part in view, and panning shows the part that comes into view, point for point the same as the
// whole picture at that zoom.
TEST_F(ImageWindowTest, PanningAtFourHundredPercentShowsTheVisiblePart) {
    window.panel()->resize(700, 500);
    window.panel()->show();
    window.zoom = 0.25;
    const auto frame = positionFrame(300, 200);
    window.view(frame);
    const QSize area = window.ui->scrollView->maximumViewportSize();
    ASSERT_LT(area.width(), 1200);
    ASSERT_LT(area.height(), 800);
    QImage whole;
    ASSERT_TRUE(renderDisplayPart(*frame, 4, QRect(0, 0, 1200, 800), whole));
    for (const QPoint &scroll : {QPoint(0, 0), QPoint(500, 200), QPoint(1200, 800)}) {
        window.ui->scrollView->horizontalScrollBar()->setValue(scroll.x());
        window.ui->scrollView->verticalScrollBar()->setValue(scroll.y());
        const QPoint origin(window.ui->scrollView->horizontalScrollBar()->value(),
                            window.ui->scrollView->verticalScrollBar()->value());
        EXPECT_EQ(imageView()->imageOrigin(), origin);
        const QImage part = imageView()->image();
        EXPECT_EQ(part.size(), area.boundedTo(QSize(1200, 800) - QSize(origin.x(), origin.y())));
        EXPECT_EQ(part, whole.copy(QRect(origin, part.size())));
    }
    window.panel()->hide();
}

// Frames of one size go into the same buffers, whether the window works on them itself or a
// background job prepares them.
TEST_F(ImageWindowTest, BuffersAreReusedAcrossFramesOfOneSize) {
    window.ui->scrollView->resize(400, 300);
    window.zoom = 0.5;
    const QBImagePicture &picture = window.picture();
    for (int warmUp = 0; warmUp < 2; ++warmUp) {
        const auto frame = starFrame(300, 200, 100 + warmUp, 50);
        window.prepare(frame)();
        window.view(frame);
    }
    const int64_t allocations = picture.allocationCount();
    const int64_t renders = picture.renderCount();
    for (int i = 0; i < 4; ++i) {
        const auto frame = starFrame(300, 200, 120 + i, 60);
        if (i % 2 == 0)
            window.prepare(frame)();
        window.view(frame);
    }
    EXPECT_EQ(picture.renderCount(), renders + 4);
    EXPECT_EQ(picture.allocationCount(), allocations);
}

// The buffers a background job fills ahead (the view's picture, the graphs' pictures) hold what the
// window would have drawn itself: frame after frame, prepared or not, a prepared window shows the
// same picture, overlays, graphs and labels as a window that does all the work itself.
TEST_F(ImageWindowTest, PreparedFramesShowWhatTheWindowDrawsItself) {
    QKStatusController otherStatus;
    QBImageController direct;
    direct.statusController = &otherStatus;
    direct.initialize();
    direct.zoomToFit = false;
    for (QBImageController *w : {&window, &direct}) {
        w->ui->scrollView->resize(400, 300);
        w->zoom = 0.5;
        FITSStar marked;
        marked.x = 150;
        marked.y = 200 - 100;
        w->marker = marked;
    }
    const auto graph = [](const QLabel *label) { return label->pixmap().toImage(); };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The star wanders, so the drift and profile graphs change from frame to frame.
        const auto frame = starFrame(300, 200, 150 + i, 100 - i, 1.5 + 0.2 * i);
        const auto same = starFrame(300, 200, 150 + i, 100 - i, 1.5 + 0.2 * i);
        if (i != 2) // one frame in between shown without the job, as a browsed file is
            window.prepare(frame)();
        window.view(frame);
        direct.view(same);
        ASSERT_FALSE(imageView()->image().isNull());
        EXPECT_EQ(imageView()->image(), direct.ui->imageView->image());
        EXPECT_EQ(imageView()->imageOrigin(), direct.ui->imageView->imageOrigin());
        EXPECT_EQ(graph(window.ui->driftGraphImage), graph(direct.ui->driftGraphImage));
        EXPECT_EQ(graph(window.ui->psfGraphImage), graph(direct.ui->psfGraphImage));
        EXPECT_EQ(window.ui->FWHMText->text(), direct.ui->FWHMText->text());
        EXPECT_EQ(window.ui->driftAXText->text(), direct.ui->driftAXText->text());
    }
}

TEST_F(ImageWindowTest, DebayersEachFrameOnce) {
    standardDefaults().setBoolForKey(true, QStringLiteral("debayerImages"));
    const auto raw = starFrame(64, 48, 30, 20);
    raw->setBayerOffsetX(0);
    raw->setBayerOffsetY(0);
    window.view(raw);
    ASSERT_TRUE(raw->hasColour());
    EXPECT_EQ(raw->maskType(), FITSImage::MaskRGGB);
    const uint16_t *red = raw->red();
    window.view(raw);
    EXPECT_EQ(raw->red(), red);

    // Without Bayer offsets the frame stays gray.
    const auto gray = starFrame(64, 48, 30, 20);
    window.view(gray);
    EXPECT_FALSE(gray->hasColour());
}

TEST_F(ImageWindowTest, BahtinovPanelMeasuresTheSubframeWhileShown) {
    const auto frame = starFrame(600, 500, 300, 250);
    // Opened before any frame, and on a frame without a subframe, the panel says what to do rather
    // than showing an empty box.
    const auto saysWhatToDo = [&] {
        const QString hint = window.ui->bahtinovView->text();
        return window.ui->bahtinovView->pixmap().isNull() && hint.contains(QLatin1String("rectangle")) &&
               hint.contains(QLatin1String("Bahtinov"));
    };
    window.showBahtinov();
    EXPECT_TRUE(window.ui->bahtinovPanel->isVisible());
    EXPECT_TRUE(saysWhatToDo()) << window.ui->bahtinovView->text().toStdString();
    window.view(frame);
    EXPECT_TRUE(saysWhatToDo()) << window.ui->bahtinovView->text().toStdString();
    EXPECT_EQ(window.ui->focusErrorText->text(), QStringLiteral("--"));
    EXPECT_EQ(window.ui->cfzText->text(), QStringLiteral("--"));

    struct Case {
        QRectF subframe;
        int halfSize;
    };
    for (const Case &c :
         {Case{{290, 240, 20, 10}, 30}, Case{{50, 50, 500, 400}, 150}, Case{{250, 230, 101, 40}, 50}}) {
        window.subframe = c.subframe;
        window.subframeFinished = false;
        window.view(frame);
        EXPECT_EQ(window.ui->bahtinovView->pixmap().size(), QSize(2 * c.halfSize + 1, 2 * c.halfSize + 1))
            << c.halfSize;
        EXPECT_TRUE(window.ui->bahtinovView->text().isEmpty()); // the crop replaces the hint
        // No focal length or aperture in the header, and no detection while dragging.
        EXPECT_EQ(window.ui->focusErrorText->text(), QLocale().toString(0.0, 'f', 2) + QStringLiteral(" px"));
        EXPECT_EQ(window.ui->cfzText->text(), QStringLiteral("±0 px"));
    }

    // A hidden panel is left as it was.
    window.ui->bahtinovPanel->hide();
    window.subframe.reset();
    window.view(frame);
    EXPECT_EQ(window.ui->cfzText->text(), QStringLiteral("±0 px"));
    EXPECT_FALSE(window.ui->bahtinovView->pixmap().isNull());
    // Shown again without a subframe: the hint is back.
    window.showBahtinov();
    EXPECT_TRUE(saysWhatToDo());
}

// The drift and Bahtinov windows open wholly on the screen: the first time in the bottom left
// corner of the picture, later where they were left, moved back onto the screen when they were left
// partly off it.
TEST_F(ImageWindowTest, FloatingPanelsOpenWhollyOnTheScreen) {
    QWidget *panel = window.panel();
    const QRect area = panel->screen()->availableGeometry();
    panel->setGeometry(QRect(area.topLeft() + QPoint(40, 30), QSize(area.width() - 80, area.height() - 60)));
    panel->show();
    QWidget *picture = window.ui->scrollView;
    const QPoint corner = picture->mapToGlobal(QPoint(0, picture->height()));
    const struct {
        void (QBImageController::*show)(QObject *);
        QWidget *floating;
    } panels[] = {{&QBImageController::showDrift, window.ui->driftGraphPanel},
                  {&QBImageController::showBahtinov, window.ui->bahtinovPanel}};
    for (const auto &[show, floating] : panels) {
        SCOPED_TRACE(floating->objectName().toStdString());
        (window.*show)(nullptr);
        ASSERT_TRUE(floating->isVisible());
        EXPECT_TRUE(area.contains(floating->frameGeometry()));
        EXPECT_EQ(floating->frameGeometry().bottomLeft(), corner - QPoint(0, 1));

        const QPoint partlyOff[] = {{area.right() - 50, area.bottom() - 40},
                                    {area.left() - 200, area.top() - 100},
                                    {area.left() + 10, area.bottom() - 5}};
        for (const QPoint &left : partlyOff) {
            floating->hide();
            floating->move(left);
            (window.*show)(nullptr);
            EXPECT_TRUE(area.contains(floating->frameGeometry())) << left.x() << ", " << left.y();
        }
        // Left wholly on the screen, it opens where it was.
        floating->hide();
        floating->move(area.topLeft() + QPoint(10, 20));
        (window.*show)(nullptr);
        EXPECT_EQ(floating->frameGeometry().topLeft(), area.topLeft() + QPoint(10, 20));
        floating->hide();
    }
}

TEST_F(ImageWindowTest, PreferencesReadTheCrosshairAndRedisplay) {
    EXPECT_FALSE(window.crosshair);
    EXPECT_EQ(window.X_COLOR, QColor::fromRgbF(0, 0, 0.7f));
    EXPECT_EQ(window.Z_COLOR, QColor::fromRgbF(0, 0.7f, 0));
    standardDefaults().setBoolForKey(true, QStringLiteral("crosshair"));
    window.savePreferences();
    EXPECT_FALSE(window.crosshair); // taken only when the sheet opens
    window.loadPreferences();
    EXPECT_TRUE(window.crosshair);

    const auto frame = starFrame(300, 200, 200, 40);
    window.view(frame);
    click(imageView(), QPointF(201, 41));
    ASSERT_EQ(window.fwhm.size(), 1u);
    window.savePreferences();
    EXPECT_EQ(window.fwhm.size(), 2u); // shown again
    EXPECT_TRUE(frame->crosshair());
}

// Opening a file: the chooser offers FITS files; a good file is shown; an unreadable one is
// reported and the frame on show stays.
TEST_F(ImageWindowTest, LoadShowsAFitsFileAndRefusesBadOnes) {
    const QString good = dir.filePath(QStringLiteral("star.fits"));
    ASSERT_TRUE(starFrame(120, 90, 60, 30)->saveToReplace(good, true).ok());
    const QString garbage = dir.filePath(QStringLiteral("garbage.fits"));
    const QString truncated = dir.filePath(QStringLiteral("truncated.fits"));
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(5000, 'x'));
        ASSERT_TRUE(QFile::copy(good, truncated));
        QFile cut(truncated);
        ASSERT_TRUE(cut.resize(2880 + 1000)); // the header and part of the pixels
    }

    auto open = [this](const QString &path, bool accept) { return openThroughChooser(path, accept); };

    ASSERT_TRUE(open(good, true));
    ASSERT_TRUE(window.current);
    EXPECT_EQ(window.current->path(), good);
    EXPECT_EQ(window.ui->frameSizeText->text(), QStringLiteral("120 x 90"));
    const auto shown = window.current;

    for (const QString &bad : {garbage, truncated}) {
        status.setLastMessage(QString());
        ASSERT_TRUE(open(bad, true));
        EXPECT_EQ(window.current, shown);
        EXPECT_TRUE(status.lastMessage().contains(QFileInfo(bad).fileName()))
            << status.lastMessage().toStdString();
        EXPECT_EQ(window.ui->frameSizeText->text(), QStringLiteral("120 x 90"));
    }

    ASSERT_TRUE(open(good, false)); // cancelled
    EXPECT_EQ(window.current, shown);
}

// A file the reader refuses is reported on the window's line in the reader's own sentence, the same
// words the log gets, naming the file and saying why; the next frame the window shows takes that
// line away, whichever road it came by. Each row is one such road.
TEST_F(ImageWindowTest, ARefusedFileIsReportedInTheReadersWordsUntilTheNextFrame) {
    const QString good = dir.filePath(QStringLiteral("star.fits"));
    ASSERT_TRUE(starFrame(120, 90, 60, 30)->saveToReplace(good, true).ok());
    const QString cut = dir.filePath(QStringLiteral("half-copied.fits.bz2"));
    writeHalfCopiedBzip2(starFrame(120, 90, 40, 50), cut);
    QString readersWords;
    ASSERT_EQ(FITSImage::initWithPath(cut, &readersWords), nullptr);
    ASSERT_TRUE(readersWords.startsWith(QStringLiteral("Cannot open %1: the bzip2 file ").arg(cut)))
        << readersWords.toStdString();

    QKStatusController batchStatus;
    QBBatchController browser;
    browser.imageController = &window;
    browser.statusController = &batchStatus;
    browser.initialize();
    ASSERT_TRUE(browser.save(starFrame(120, 90, 80, 20), dir.filePath(QStringLiteral("batch.fits"))));

    struct Road {
        const char *what;
        std::function<void()> showNext;
        QString shown; // the path of the frame shown next; empty for a frame from memory
    };
    const std::shared_ptr<FITSImage> cameraFrame = starFrame(64, 48, 30, 20);
    const Road roads[] = {
        {"a frame from the camera", [&] { window.view(cameraFrame); }, QString()},
        {"a file opened", [&] { ASSERT_TRUE(openThroughChooser(good)); }, good},
        {"a step in the batch browser",
         [&] {
             browser.nextImage();
             ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isLoadingFile(); }, sanitizerBound(20000)));
         },
         browser.batch.value(0)},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.what);
        window.view(starFrame(100, 80, 50, 40));
        const std::shared_ptr<FITSImage> before = window.current;
        ASSERT_TRUE(openThroughChooser(cut));
        EXPECT_EQ(status.lastMessage(), readersWords);
        EXPECT_EQ(window.current, before);

        road.showNext();
        ASSERT_NE(window.current, before);
        if (!road.shown.isEmpty()) {
            EXPECT_EQ(window.current->path(), road.shown);
        }
        EXPECT_EQ(status.lastMessage(), QString());
    }

    // A message that replaced the refusal stays when the next frame comes.
    ASSERT_TRUE(openThroughChooser(cut));
    ASSERT_EQ(status.lastMessage(), readersWords);
    window.zoomIn();
    const QString zoomed = status.lastMessage();
    ASSERT_NE(zoomed, readersWords);
    window.view(starFrame(100, 80, 50, 40));
    EXPECT_EQ(status.lastMessage(), zoomed);
}

// A file asked for while another is still being read is read at once: the read under way gives up
// and lets its memory go, whichever road asks (the batch browser, the next frame and File > Open
// all ask through showFile). The first file is a gzipped frame whose member runs on for 3 GB after
// it, which the reader unzips to its end for the checksum over the frame: before the mend the first
// read unzipped all of it and returned its frame, and the second file waited for it.
TEST_F(ImageWindowTest, AFileAskedForWhileAnotherIsReadIsReadAtOnce) {
    const QString plain = dir.filePath(QStringLiteral("first.fits"));
    ASSERT_TRUE(starFrame(120, 90, 60, 30)->saveToReplace(plain, true).ok());
    QFile plainFile(plain);
    ASSERT_TRUE(plainFile.open(QIODevice::ReadOnly));
    const QString first = dir.filePath(QStringLiteral("long.fits.gz"));
    ASSERT_TRUE(writeLongGzip(first, plainFile.readAll(), 3072));
    const QString second = dir.filePath(QStringLiteral("second.fits"));
    ASSERT_TRUE(starFrame(64, 48, 30, 20)->saveToReplace(second, true).ok());

    // What each read gave, in the reader's words, and whether it began.
    struct Read {
        QString path, why;
        bool image = false;
    };
    std::mutex lock;
    std::vector<Read> reads;
    std::atomic<bool> firstBegun{false};
    window.fileReader = [&](const QString &path, QString *why) {
        if (path == first)
            firstBegun = true;
        std::shared_ptr<FITSImage> image = FITSImage::initWithPath(path, why);
        const std::lock_guard<std::mutex> held(lock);
        reads.push_back({path, *why, bool(image)});
        return image;
    };
    auto readsSoFar = [&] {
        const std::lock_guard<std::mutex> held(lock);
        return reads;
    };

    window.showFile(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstBegun.load(); }, kHangMs));
    ASSERT_TRUE(openThroughChooser(second));
    ASSERT_TRUE(window.current);
    EXPECT_EQ(window.current->path(), second);
    EXPECT_EQ(window.ui->frameSizeText->text(), QStringLiteral("64 x 48"));
    const std::vector<Read> done = readsSoFar();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].path, first);
    EXPECT_FALSE(done[0].image) << "the first file was read whole: " << done[0].why.toStdString();
    EXPECT_EQ(done[0].why,
              QStringLiteral("Cannot open %1: its reading was given up for another file").arg(first));
    EXPECT_EQ(done[1].path, second);
    EXPECT_TRUE(done[1].image);
    // A read given up says nothing on the window's line.
    EXPECT_EQ(status.lastMessage(), QString());
}

} // namespace
