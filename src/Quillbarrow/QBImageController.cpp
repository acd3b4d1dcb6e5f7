#include "Quillbarrow/QBImageController.h"

#include "Common/QKFormat.h"
#include "Common/QKStatusController.h"
#include "Common/QKThread.h"
#include "Common/QKUserDefaults.h"
#include "Quillbarrow/QBImageGraphs.h"
#include "Quillbarrow/QBSolverController.h"
#include "Quillbarrow/QBWindowPlacement.h"
#include "Quillbarrow/QKCameraController.h"
#include "Quillbarrow/QKSequencerController.h"
#include "image/FITSDisplayPart.h"
#include "image/FITSImage.h"
#include "ui_QBImageController.h"

#include <QAction>
#include <QButtonGroup>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLocale>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace {

constexpr size_t driftLength = 230;  // one drift entry per displayed frame, 2 graph points each
constexpr size_t profileLength = 85; // likewise for the width, peak and half-flux histories
constexpr double minimumZoom = 0.25; // 400 %, the nearest a zoom step goes
constexpr double maximumZoom = 8;    // 12.5 %, the farthest

QColor colorSetting(const QString &key, const QKColor &defaultValue) {
    const QKColor c = standardDefaults().colorForKeyDefaultValue(key, defaultValue);
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}

// Measurement labels follow the user's locale.
QString localized(const char *format, const QVariantList &arguments) {
    return stringWithFormatLocale(QString::fromUtf8(format), arguments, QLocale());
}

void setTextColor(QLabel *label, const QColor &color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

// The buttons of a segmented control, as segments 0, 1, ... in order.
QButtonGroup *segments(QWidget *control, std::initializer_list<QAbstractButton *> buttons) {
    auto *group = new QButtonGroup(control);
    int segment = 0;
    for (QAbstractButton *button : buttons)
        group->addButton(button, segment++);
    return group;
}

} // namespace

QBImageController::QBImageController(QObject *parent)
    : QObject(parent), ui(std::make_unique<Ui::QBImageController>()),
      X_COLOR(colorSetting(QStringLiteral("xGraphColor"), QKColor{0, 0, 0.7, 1})),
      Y_COLOR(colorSetting(QStringLiteral("yGraphColor"), QKColor{0.7, 0, 0.7, 1})),
      Z_COLOR(colorSetting(QStringLiteral("ZGraphColor"), QKColor{0, 0.7, 0, 1})),
      panel_(std::make_unique<QWidget>()) {
    fileReader = [](const QString &path, QString *why) { return FITSImage::initWithPath(path, why); };
    ui->setupUi(panel_.get());
    ui->imageView->delegate = this;
    // The open command works from the window itself and from any menu the main window puts it in.
    panel_->addAction(ui->loadMenu);
    connect(ui->loadMenu, &QAction::triggered, this, [this] { load(ui->loadMenu); });
    // Likewise the zoom and crosshair commands.
    for (QAction *command :
         {ui->zoomInMenu, ui->zoomActualSizeMenu, ui->zoomToFitMenu, ui->zoomOutMenu, ui->crosshairMenu})
        panel_->addAction(command);
    connect(ui->zoomInMenu, &QAction::triggered, this, [this] { zoomIn(ui->zoomInMenu); });
    connect(ui->zoomActualSizeMenu, &QAction::triggered, this,
            [this] { zoomActualSize(ui->zoomActualSizeMenu); });
    connect(ui->zoomToFitMenu, &QAction::triggered, this, [this] { zoomToFitAction(ui->zoomToFitMenu); });
    connect(ui->zoomOutMenu, &QAction::triggered, this, [this] { zoomOut(ui->zoomOutMenu); });
    connect(ui->crosshairMenu, &QAction::triggered, this, [this] { toggleCrosshair(ui->crosshairMenu); });

    connect(segments(ui->zoomButtons,
                     {ui->zoomInButton, ui->zoomActualSizeButton, ui->zoomToFitButton, ui->zoomOutButton}),
            &QButtonGroup::idClicked, this, &QBImageController::zoomAction);
    connect(segments(ui->panelButton, {ui->driftPanelButton, ui->bahtinovPanelButton,
                                       ui->sequencerPanelButton, ui->solverPanelButton}),
            &QButtonGroup::idClicked, this, [this](int segment) { panel(segment); });
    // Only the user's switch counts; view() never switches it.
    connect(ui->autoSTFButton, &QToolButton::clicked, this, [this] { autoSTF(ui->autoSTFButton); });
    // view() moves the sliders with their signals blocked, so a value change here is the user's.
    for (QSlider *slider : {ui->blackPointSlider, ui->whitePointSlider}) {
        connect(slider, &QSlider::valueChanged, this, [this] { stfChanged(SliderEvent::Moved); });
        slider->installEventFilter(this);
    }
    // Panning or resizing the scroll view shows the part that came into view; nothing is measured.
    for (QScrollBar *bar : {ui->scrollView->horizontalScrollBar(), ui->scrollView->verticalScrollBar()})
        connect(bar, &QScrollBar::valueChanged, this, [this] { showVisiblePart(); });
    ui->scrollView->installEventFilter(this);
    // The statistics and graphs beside the picture scroll on their own when the window is short
    // (the bottom panels take their room on a laptop screen), so the picture keeps the height left.
    // The column keeps the width it asks for (a graph never stretches), with room for the scroll bar.
    const int sideWidth = ui->sidePanel->sizeHint().width();
    ui->sidePanel->setMaximumWidth(sideWidth);
    ui->sideScroll->setFixedWidth(sideWidth +
                                  ui->sideScroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    ui->sideScroll->setMinimumHeight(
        std::min(ui->sidePanel->minimumSizeHint().height(), 6 * ui->sideScroll->fontMetrics().height()));
    bahtinovHint_ = ui->bahtinovView->text();
    // The drift and Bahtinov panels float beside the window and hide while the application is
    // inactive until the preferences say otherwise.
    for (QWidget *floating :
         {static_cast<QWidget *>(ui->driftGraphPanel), static_cast<QWidget *>(ui->bahtinovPanel)}) {
        floating->setParent(panel_.get(), Qt::Tool);
        floating->hide();
        setHidesOnDeactivate(floating, true);
    }
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(application, &QGuiApplication::applicationStateChanged, this,
                &QBImageController::applicationStateChanged);
}

QBImageController::~QBImageController() {
    alive_->store(false);
    ui->imageView->delegate = nullptr;
}

void QBImageController::enableFrameControls(bool enabled) {
    for (QWidget *control :
         {ui->zoomButtons, static_cast<QWidget *>(ui->blackPointSlider),
          static_cast<QWidget *>(ui->whitePointSlider), static_cast<QWidget *>(ui->autoSTFButton)})
        control->setEnabled(enabled);
    for (QAction *command : {ui->zoomInMenu, ui->zoomActualSizeMenu, ui->zoomToFitMenu, ui->zoomOutMenu})
        command->setEnabled(enabled);
}

QRect QBImageController::visibleArea() const {
    // The largest the viewport can be: a little more than it shows beside scroll bars, which costs
    // a strip of points and keeps the part right whether or not the bars are up.
    return QRect(
        QPoint(ui->scrollView->horizontalScrollBar()->value(), ui->scrollView->verticalScrollBar()->value()),
        ui->scrollView->maximumViewportSize());
}

std::function<void()> QBImageController::prepare(const std::shared_ptr<FITSImage> &image) {
    if (!image)
        return {};
    auto prepared = std::make_shared<Prepared>();
    prepared_ = prepared;
    const bool automatic = ui->autoSTFButton->isChecked();
    const double black = ui->blackPointSlider->value(), white = ui->whitePointSlider->value();
    const bool debayer = standardDefaults().boolForKey(QStringLiteral("debayerImages"));
    const std::optional<QRectF> rect = subframe;
    const std::optional<FITSStar> star = marker;
    const QRect visible = visibleArea();
    const bool fit = zoomToFit;
    const double shownZoom = zoom;
    // The graphs' pictures the next frame draws into, unless the labels still hold them.
    const auto spare = [](QImage &picture) {
        return picture.isDetached() ? std::exchange(picture, QImage()) : QImage();
    };
    prepared->driftPicture = spare(driftPictures_[nextDriftPicture_]);
    prepared->psfPicture = spare(psfPictures_[nextPSFPicture_]);
    return [image, prepared, automatic, black, white, debayer, rect, star, visible, fit, shownZoom,
            buffer = picture_.takeSpareBuffer(), shownBuffer = picture_.takeSpareShownBuffer()]() mutable {
        // The same steps, in the same order, as view() takes for a frame shown without this.
        FITSImage &frame = *image;
        frame.setBlack(automatic ? frame.autoBlack() : black);
        frame.setWhite(automatic ? frame.autoWhite() : white);
        if (rect) {
            frame.setFrame(*rect);
        } else {
            const QRectF kept = frame.frame();
            frame.setFrame(QRectF(kept.topLeft(), QSizeF(0, 0)));
        }
        const double scale = 1.0 / fittedZoom(frame, visible.size(), fit, shownZoom);
        prepared->picture = QBImagePicture::prepare(image, debayer, scale, visible, std::move(buffer),
                                                    std::move(shownBuffer));
        if (star) {
            FITSStar measured = *star;
            frame.updatePSF(measured);
            prepared->marker = star->point();
            prepared->star = measured;
            // Blank graphs: pictures of the graphs' size, their pages touched here.
            prepared->driftPicture =
                QBImageGraphs::driftGraph({}, 0, 0, QColor(), QColor(), std::move(prepared->driftPicture));
            prepared->psfPicture = QBImageGraphs::profileGraph({}, {}, {}, QColor(), QColor(), QColor(),
                                                               std::move(prepared->psfPicture));
        }
        prepared->done = true;
    };
}

double QBImageController::fittedZoom(const FITSImage &frame, QSize area, bool fit, double zoom) {
    return fittedZoom(frame.width(), frame.height(), area, fit, zoom);
}

double QBImageController::fittedZoom(double width, double height, QSize area, bool fit, double zoom) {
    // A frame or view without extent has nothing to fit; the zoom then stays as it was.
    if (fit && width > 0 && height > 0 && area.width() > 0 && area.height() > 0)
        return std::max(width / area.width(), height / area.height());
    return zoom;
}

void QBImageController::framesComing(QSize frame) {
    comingFrame_ = frame;
    prepareBuffers();
}

void QBImageController::prepareBuffers() {
    const uint64_t asked = ++buffersAsked_;
    if (comingFrame_.isEmpty())
        return;
    // The part prepare() renders for such a frame: the visible area at the zoom view() will take.
    const QRect visible = visibleArea();
    const double scale =
        1.0 / fittedZoom(comingFrame_.width(), comingFrame_.height(), visible.size(), zoomToFit, zoom);
    const QSize part = visible
                           .intersected(QRect(QPoint(0, 0), displayPictureSize(comingFrame_.width(),
                                                                               comingFrame_.height(), scale)))
                           .size();
    if (part.isEmpty())
        return;
    // Tens of megabytes at most, but a page fault per page on first touch: made on the background
    // queue, handed to the picture on the main thread unless a later request came meanwhile.
    dispatchBackground([this, alive = QPointer<QBImageController>(this), asked, part] {
        std::vector<QImage> buffers;
        for (int i = 0; i < 4; ++i) {
            QImage buffer(part, QImage::Format_RGB32);
            if (buffer.isNull())
                break;
            buffer.fill(Qt::black);
            buffers.push_back(std::move(buffer));
        }
        dispatchMain(0, [this, alive, asked, buffers = std::move(buffers)]() mutable {
            if (alive && asked == buffersAsked_)
                picture_.offerBuffers(std::move(buffers));
        });
    });
}

std::optional<FITSStar> QBImageController::view(std::shared_ptr<FITSImage> image) {
    if (!image)
        return marker;
    FITSImage &frame = *image;
    // The whole-frame work done ahead for this frame, if it was.
    const std::shared_ptr<Prepared> prepared =
        prepared_ && prepared_->done.load() && prepared_->picture.frame == image ? prepared_ : nullptr;
    prepared_.reset();
    if (prepared) {
        picture_.adopt(std::move(prepared->picture));
        if (!prepared->driftPicture.isNull())
            driftPictures_[nextDriftPicture_] = std::move(prepared->driftPicture);
        if (!prepared->psfPicture.isNull())
            psfPictures_[nextPSFPicture_] = std::move(prepared->psfPicture);
    }

    // Stretch: the automatic points move the sliders with them; otherwise the sliders rule, a black
    // point above the white one included. Setting the sliders here is not a user's change.
    if (ui->autoSTFButton->isChecked()) {
        const QSignalBlocker blockBlack(ui->blackPointSlider), blockWhite(ui->whitePointSlider);
        ui->blackPointSlider->setValue(int(std::lround(frame.autoBlack())));
        ui->whitePointSlider->setValue(int(std::lround(frame.autoWhite())));
        frame.setBlack(frame.autoBlack());
        frame.setWhite(frame.autoWhite());
    } else {
        frame.setBlack(ui->blackPointSlider->value());
        frame.setWhite(ui->whitePointSlider->value());
    }
    if (standardDefaults().boolForKey(QStringLiteral("debayerImages")))
        picture_.debayerOnce(image);
    frame.setCrosshair(crosshair);

    enableFrameControls(true);

    // A new frame on show supersedes a file still being read for the window, and the refusal of a
    // file opened before it no longer describes what the window shows.
    if (image != current) {
        ++fileGeneration_;
        abandonFileRead();
        if (!refusal_.isEmpty() && statusController && statusController->lastMessage() == refusal_)
            statusController->messageText(QString());
        refusal_.clear();
    }

    // The frame shown so far may be the last hold on hundreds of megabytes: it is let go on the
    // background queue.
    dispatchBackground([previous = std::exchange(current, image)] {});

    if (subframe) {
        frame.setFrame(*subframe);
    } else {
        const QRectF kept = frame.frame();
        frame.setFrame(QRectF(kept.topLeft(), QSizeF(0, 0)));
    }

    if (marker) {
        FITSStar &star = *marker;
        frame.setMarker(star.point());
        if (prepared && prepared->star && prepared->marker == star.point())
            star = *prepared->star;
        else
            frame.updatePSF(star);
        if (drift.size() >= driftLength)
            drift.erase(drift.begin());
        drift.push_back(star.point());
        paintDriftGraph();
        if (fwhm.size() >= profileLength) {
            fwhm.erase(fwhm.begin());
            peak.erase(peak.begin());
            hfd.erase(hfd.begin());
        }
        const double width = (star.sx + star.sy) / 2;
        ui->FWHMText->setText(localized("FWHM %.2f", {2.355 * width}));
        ui->HFDText->setText(localized("HFD %.2f", {star.hfd}));
        ui->peakText->setText(localized("peak %d", {qlonglong(std::trunc(star.peak))}));
        ui->backgroundText->setText(localized("background %.0f", {star.background}));
        fwhm.push_back(width);
        hfd.push_back(star.hfd);
        peak.push_back(star.peak / 65535);
        paintPSFGraph();
    } else {
        frame.clearMarkers();
        drift.clear();
        paintDriftGraph();
        const QString none = QStringLiteral("--");
        for (QLabel *label :
             {ui->FWHMText, ui->HFDText, ui->peakText, ui->backgroundText, ui->driftAXText, ui->driftBXText})
            label->setText(none);
        fwhm.clear();
        hfd.clear();
        peak.clear();
        paintPSFGraph();
    }

    ui->frameSizeText->setText(localized("%.0f", {frame.width()}) + QStringLiteral(" x ") +
                               localized("%.0f", {frame.height()}));
    ui->minText->setText(localized("%.0f", {frame.min()}));
    ui->maxText->setText(localized("%.0f", {frame.max()}));
    ui->averageText->setText(localized("%.0f", {frame.average()}));
    ui->blackPointText->setText(localized("%.0f", {frame.black()}));
    ui->whitePointText->setText(localized("%.0f", {frame.white()}));
    ui->medianText->setText(localized("%.0f", {picture_.median(image)}));

    zoom = fittedZoom(frame, ui->scrollView->maximumViewportSize(), zoomToFit, zoom);
    showVisiblePart();

    ui->histogramView->setPixmap(QPixmap::fromImage(frame.histogramImage()));

    if (ui->bahtinovPanel->isVisible())
        updateBahtinov(frame);

    if (solverController)
        solverController->updateControls();
    return marker;
}

void QBImageController::showVisiblePart() {
    if (!current || showing_)
        return;
    // Sizing the view moves the scroll bars, which would ask for the part again half-way.
    showing_ = true;
    const QSize size = displayPictureSize(*current, 1.0 / zoom);
    ui->imageView->resize(size.isValid() ? size : QSize(0, 0));
    const QBImagePicture::Shown shown = picture_.picture(current, 1.0 / zoom, visibleArea());
    ui->imageView->setImage(shown.image, shown.origin);
    showing_ = false;
}

void QBImageController::updateBahtinov(FITSImage &frame) {
    if (!subframe) {
        // An empty box would leave the observer guessing: it says how to get a measurement.
        ui->bahtinovView->clear();
        ui->bahtinovView->setText(bahtinovHint_);
        ui->focusErrorText->setText(QStringLiteral("--"));
        ui->cfzText->setText(QStringLiteral("--"));
        return;
    }
    const QRectF &rect = *subframe;
    const QPointF centre(rect.x() + rect.width() / 2, rect.y() + rect.height() / 2);
    const int radius = std::clamp(int(std::max(rect.width(), rect.height()) / 2), 30, 150);
    // The spikes are sought only once the drag has ended; while dragging the error reads 0.
    const QImage crop = frame.bahtinovImageSizeDetect(centre, radius, subframeFinished);
    ui->bahtinovView->setPixmap(QPixmap::fromImage(crop));
    const double zone = frame.criticalFocusZone();
    const double error = frame.focusError();
    // A detection that found no spikes has no error to give.
    if (!std::isfinite(error))
        ui->focusErrorText->setText(QStringLiteral("--"));
    else
        ui->focusErrorText->setText(localized(zone > 0 ? "%.2f µm" : "%.2f px", {error}));
    ui->cfzText->setText(zone > 0 ? localized("±%.2f µm", {zone}) : QStringLiteral("±0 px"));
}

std::optional<QRect> QBImageController::readoutFrame() const {
    if (!subframe || !current)
        return std::nullopt;
    const QRectF clipped = subframe->intersected(QRectF(0, 0, current->width(), current->height()));
    if (clipped.isEmpty())
        return std::nullopt;
    // Display rectangles count y up from the bottom edge; the camera counts rows down from the top.
    const int left = int(clipped.x());
    const int width = int(clipped.width());
    const int height = int(clipped.height());
    const int top = int(current->height() - clipped.y() - clipped.height());
    return QRect(left, top, width, height);
}

void QBImageController::initialize() {
    enableFrameControls(false);
    QKUserDefaults &defaults = standardDefaults();
    crosshair = defaults.boolForKey(QStringLiteral("crosshair"));
    const QColor crosshairColor = colorSetting(QStringLiteral("crosshairColor"), QKColor{0, 1, 0, 1});
    FITSImage::setCrosshairColor(crosshairColor);
    picture_.setCrosshairColor(crosshairColor);
    const QColor markerColor = colorSetting(QStringLiteral("markerColor"), QKColor{1, 0.5, 0, 1});
    const double markerSize = defaults.doubleForKeyDefaultValue(QStringLiteral("markerSize"), 10.0);
    FITSImage::setMarkerColorSize(markerColor, markerSize);
    picture_.setMarkerColorSize(markerColor, markerSize);
}

void QBImageController::loadPreferences() {
    crosshair = standardDefaults().boolForKey(QStringLiteral("crosshair"));
}

void QBImageController::savePreferences() {
    const bool hides = standardDefaults().boolForKeyDefaultValue(QStringLiteral("hidePanels"), true);
    setHidesOnDeactivate(ui->driftGraphPanel, hides);
    setHidesOnDeactivate(ui->bahtinovPanel, hides);
    // Settings read on every display (debayering) take effect at once.
    if (current)
        view(current);
}

void QBImageController::load(QObject *) {
    if (openPanel_) {
        openPanel_->raise();
        return;
    }
    auto *chooser = new QFileDialog(panel_.get());
    chooser->setWindowModality(Qt::WindowModal);
    chooser->setFileMode(QFileDialog::ExistingFile);
    chooser->setAcceptMode(QFileDialog::AcceptOpen);
    chooser->setOption(QFileDialog::ReadOnly); // no creating folders from here
    chooser->setNameFilter(tr("FITS files (*.fit *.fits)"));
    chooser->setLabelText(QFileDialog::Accept, tr("Select FITS file"));
    openPanel_ = chooser;
    connect(chooser, &QFileDialog::finished, this, [this, chooser](int result) {
        openPanel_ = nullptr;
        chooser->deleteLater();
        const QStringList chosen = chooser->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty())
            openFile(chosen.first());
    });
    chooser->open();
}

void QBImageController::openFile(const QString &path) {
    // A file that cannot be shown leaves the frame on show and the window's state as they were.
    showFile(path, [this](FileProblem, const QString &why) {
        if (!statusController)
            return;
        statusController->messageText(why);
        refusal_ = statusController->lastMessage();
    });
}

void QBImageController::showFile(const QString &path,
                                 std::function<void(FileProblem, const QString &why)> failed) {
    // A file of tens of megabytes takes a good part of a second to read and prepare: the window
    // stays with its frame and answers meanwhile, and stepping on quickly through a batch reads
    // only the file the observer stopped at, not each one passed.
    // A read still under way is for a file nobody wants any more: it gives up within one read of
    // its stream and lets its memory go, and the file asked for now is read next. A gzip or bzip2
    // file may take many seconds to unzip.
    nextFile_ = FileRequest{path, std::move(failed), ++fileGeneration_};
    abandonFileRead();
    if (!readingFile_)
        readNextFile();
}

void QBImageController::abandonFileRead() {
    if (readAbandoned_)
        readAbandoned_->store(true);
}

void QBImageController::readNextFile() {
    if (!nextFile_)
        return;
    readingFile_ = true;
    ++filesInFlight_;
    FileRequest request = std::move(*nextFile_);
    nextFile_.reset();
    readAbandoned_ = std::make_shared<std::atomic<bool>>(false);
    dispatchBackground(
        [this, alive = alive_, request = std::move(request), read = fileReader, abandoned = readAbandoned_] {
            QString why;
            std::shared_ptr<FITSImage> image;
            if (read) {
                const FITSImage::AbandonedWhen abandonment(*abandoned);
                image = read(request.path, &why);
            }
            dispatchMain(0, [this, alive, request, image, why] {
                if (alive->load())
                    fileRead(request, image, why);
            });
        });
}

void QBImageController::fileRead(const FileRequest &request, const std::shared_ptr<FITSImage> &image,
                                 const QString &why) {
    readingFile_ = false;
    readAbandoned_.reset();
    if (request.generation != fileGeneration_) {
        --filesInFlight_;
        dispatchBackground([image] {});
    } else {
        if (!image || !image->hasPlanes()) {
            --filesInFlight_;
            // The reader's own sentence says why it refused the file; a reader that gave none
            // still gets a sentence naming the file.
            if (request.failed) {
                if (image)
                    request.failed(FileProblem::NoImage,
                                   QStringLiteral("%1 holds no image").arg(request.path));
                else
                    request.failed(FileProblem::Unreadable,
                                   !why.isEmpty()
                                       ? why
                                       : QStringLiteral("Cannot read %1 as a FITS file").arg(request.path));
            }
        } else {
            // The display work set up with the window as it is now, done off the main thread like a
            // camera frame's; the frame is shown unless something newer came meanwhile.
            std::function<void()> work = prepare(image);
            dispatchBackground(
                [this, alive = alive_, work = std::move(work), image, generation = request.generation] {
                    if (work)
                        work();
                    dispatchMain(0, [this, alive, image, generation] {
                        if (!alive->load())
                            return;
                        --filesInFlight_;
                        if (generation == fileGeneration_)
                            view(image);
                        else
                            dispatchBackground([image] {}); // a frame's memory is let go off this thread
                    });
                });
        }
    }
    readNextFile();
}

void QBImageController::message(const QString &format, const QVariantList &arguments) {
    if (statusController)
        statusController->message(format, arguments);
}

void QBImageController::zoomMessage() {
    message(QStringLiteral("Zoom to %d%%"), {qlonglong(std::trunc(100 / zoom))});
}

void QBImageController::stretchMessage() {
    message(QStringLiteral("black point = %d; white point = %d"),
            {qlonglong(std::trunc(current->black())), qlonglong(std::trunc(current->white()))});
}

void QBImageController::zoomIn(QObject *) {
    if (!current)
        return;
    zoomToFit = false;
    zoom = std::max(zoom / 2, minimumZoom);
    zoomMessage();
    view(current);
    prepareBuffers();
}

void QBImageController::zoomOut(QObject *) {
    if (!current)
        return;
    zoomToFit = false;
    zoom = std::min(zoom * 2, maximumZoom);
    zoomMessage();
    view(current);
    prepareBuffers();
}

void QBImageController::zoomActualSize(QObject *) {
    if (!current)
        return;
    zoomToFit = false;
    zoom = 1;
    zoomMessage();
    view(current);
    prepareBuffers();
}

void QBImageController::zoomToFitAction(QObject *) {
    if (!current)
        return;
    zoomToFit = true;
    view(current);
    prepareBuffers();
}

void QBImageController::zoomAction(int segment) {
    switch (segment) {
    case 0:
        zoomIn(ui->zoomButtons);
        break;
    case 1:
        zoomActualSize(ui->zoomButtons);
        break;
    case 2:
        zoomToFitAction(ui->zoomButtons);
        break;
    case 3:
        zoomOut(ui->zoomButtons);
        break;
    default:
        break;
    }
}

void QBImageController::autoSTF(QObject *) {
    if (!current)
        return;
    view(current);
    stretchMessage();
}

void QBImageController::stfChanged(SliderEvent event) {
    if (!current)
        return;
    // Any manual change ends the automatic stretch.
    ui->autoSTFButton->setChecked(false);
    // Redrawing while the knob is dragged would restretch the whole frame at every step.
    if (event == SliderEvent::Released)
        view(current);
    stretchMessage();
}

bool QBImageController::eventFilter(QObject *watched, QEvent *event) {
    if (watched == ui->scrollView && event->type() == QEvent::Resize)
        showVisiblePart();
    if (event->type() == QEvent::MouseButtonRelease &&
        (watched == ui->blackPointSlider || watched == ui->whitePointSlider) &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
        stfChanged(SliderEvent::Released);
    return QObject::eventFilter(watched, event);
}

void QBImageController::toggleCrosshair(QObject *) {
    crosshair = !crosshair;
    if (current)
        view(current);
}

void QBImageController::showDrift(QObject *) {
    QWidget *floating = ui->driftGraphPanel;
    floating->show();
    placeOnScreen(floating, ui->scrollView);
    floating->raise();
    floating->activateWindow();
    setHidesOnDeactivate(floating,
                         standardDefaults().boolForKeyDefaultValue(QStringLiteral("hidePanels"), true));
}

void QBImageController::showBahtinov(QObject *) {
    QWidget *floating = ui->bahtinovPanel;
    setHidesOnDeactivate(floating,
                         standardDefaults().boolForKeyDefaultValue(QStringLiteral("hidePanels"), true));
    floating->show();
    placeOnScreen(floating, ui->scrollView);
    floating->raise();
    floating->activateWindow();
    // The crop and focus error are made only while the panel is visible.
    if (current)
        view(current);
}

void QBImageController::panel(int segment) {
    switch (segment) {
    case 0:
        showDrift(ui->panelButton);
        break;
    case 1:
        showBahtinov(ui->panelButton);
        break;
    case 2:
        if (sequencerController)
            sequencerController->panel(ui->panelButton);
        break;
    case 3:
        if (solverController)
            solverController->panel(ui->panelButton);
        break;
    default:
        break;
    }
}

void QBImageController::paintDriftGraph() {
    // Drawn into the picture the label does not show, so a new frame meets no fresh memory here.
    QImage &graph = driftPictures_[nextDriftPicture_];
    nextDriftPicture_ ^= 1;
    graph =
        QBImageGraphs::driftGraph(drift, xOrigin, yOrigin, X_COLOR, Y_COLOR, std::exchange(graph, QImage()));
    ui->driftGraphImage->setPixmap(QPixmap::fromImage(graph));
    if (drift.empty())
        return;
    setTextColor(ui->driftAXText, X_COLOR);
    setTextColor(ui->driftBXText, Y_COLOR);
    // A single centre has no trend yet.
    const std::optional<QPointF> slope = QBImageGraphs::driftTrend(drift);
    ui->driftAXText->setText(slope ? localized("X %.4f", {slope->x()}) : QStringLiteral("--"));
    ui->driftBXText->setText(slope ? localized("Y %.4f", {slope->y()}) : QStringLiteral("--"));
}

void QBImageController::paintPSFGraph() {
    QImage &graph = psfPictures_[nextPSFPicture_];
    nextPSFPicture_ ^= 1;
    graph = QBImageGraphs::profileGraph(fwhm, peak, hfd, X_COLOR, Y_COLOR, Z_COLOR,
                                        std::exchange(graph, QImage()));
    ui->psfGraphImage->setPixmap(QPixmap::fromImage(graph));
    if (fwhm.empty())
        return;
    setTextColor(ui->FWHMText, X_COLOR);
    setTextColor(ui->peakText, Y_COLOR);
    setTextColor(ui->HFDText, Z_COLOR);
}

void QBImageController::selected(const QPointF &point) {
    if (!current)
        return;
    const QPointF position(point.x() * zoom, point.y() * zoom);
    // Stars count y in the star convention, one pixel above the display convention of the view.
    marker = current->findStarRadius(QPointF(position.x(), position.y() + 1), 5);
    drift.clear();
    fwhm.clear();
    hfd.clear();
    peak.clear();
    if (marker) {
        current->updatePSF(*marker);
        xOrigin = marker->x;
        yOrigin = marker->y;
    }
    view(current);
    // Focus needs a marked star: it is offered (or withdrawn) as the star is picked.
    if (cameraController)
        cameraController->updateControls();
}

void QBImageController::draggedFinished(const QRectF &rect, bool finished) {
    QRectF scaled(std::round(rect.x() * zoom), std::round(rect.y() * zoom), std::round(rect.width() * zoom),
                  std::round(rect.height() * zoom));
    // Rounding may carry an edge past the frame; and a rectangle without area is no readout frame.
    if (current)
        scaled = scaled.intersected(QRectF(0, 0, current->width(), current->height()));
    if (scaled.isEmpty())
        return;
    subframe = scaled;
    subframeFinished = finished;
    message(QStringLiteral("frame [%d, %d]+[%d, %d]"),
            {qlonglong(scaled.x()), qlonglong(scaled.y()), qlonglong(scaled.width()),
             qlonglong(scaled.height())});
    if (current)
        view(current);
}

void QBImageController::deselected() {
    marker.reset();
    subframe.reset();
    if (current)
        view(current);
    if (cameraController)
        cameraController->updateControls();
}

void QBImageController::moved(const QPointF &point) {
    if (!current)
        return;
    mouse = QPointF(point.x() * zoom, point.y() * zoom);
    ui->mousePosition->setText(current->value(*mouse));
}

void QBImageController::exited() {
    mouse.reset();
    ui->mousePosition->setText(QString());
}

void QBImageController::setHidesOnDeactivate(QWidget *panel, bool hides) {
    panel->setProperty("hidesOnDeactivate", hides);
}

void QBImageController::applicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) {
        for (QWidget *panel : hiddenWhileInactive_)
            panel->show();
        hiddenWhileInactive_.clear();
        return;
    }
    for (QWidget *panel :
         {static_cast<QWidget *>(ui->driftGraphPanel), static_cast<QWidget *>(ui->bahtinovPanel)}) {
        if (panel->isVisible() && panel->property("hidesOnDeactivate").toBool()) {
            panel->hide();
            hiddenWhileInactive_.push_back(panel);
        }
    }
}
