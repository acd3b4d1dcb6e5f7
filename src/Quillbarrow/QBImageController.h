#pragma once
// QBImageController: the image window. view() is the one road by which a frame reaches the screen:
// the camera panel calls it for every frame, the batch browser for every stored frame it steps to,
// and the window itself after loading a file and after every pointer action.
//
// Coordinates: image positions are frame pixels with the origin at the lower-left corner of the
// frame as shown, x to the right and y upward; a point of the image view becomes an image position
// by multiplying it by `zoom`. `subframe` and `mouse` use these coordinates; `marker`, `drift`,
// `xOrigin` and `yOrigin` use the image model's star convention (y = frame height - row, see
// FITSStar.h), one pixel above the display convention.
//
// The median is found once per frame; the picture is made only for the part of the frame the
// scroll view shows, at the zoom shown, and made again for that part alone when the view is
// panned, resized or zoomed (QBImagePicture). None of that recomputes statistics.
//
// Main thread only; device reports reach view() through the main queue.

#include "Quillbarrow/QBImagePicture.h"
#include "Quillbarrow/QKClickableImageView.h"
#include "image/FITSStar.h"

#include <QColor>
#include <QObject>
#include <QPointF>
#include <QRect>
#include <QRectF>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class FITSImage;
class QFileDialog;
class QKCameraController;
class QKSequencerController;
class QKStatusController;
class QBSolverController;
namespace Ui {
class QBImageController;
}

class QBImageController : public QObject, public QKClickableImageViewDelegate {
    Q_OBJECT
public:
    explicit QBImageController(QObject *parent = nullptr);
    ~QBImageController() override;

    QWidget *panel() const { return panel_.get(); }
    // The window's controls. The drift and Bahtinov panels (ui->driftGraphPanel, ui->bahtinovPanel)
    // are separate tool windows; the menu commands (ui->loadMenu, the four zoom commands and
    // ui->crosshairMenu) are actions for the main window's menus. The buttons of the segmented
    // controls ui->zoomButtons and ui->panelButton are grouped as their segments 0 to 3.
    std::unique_ptr<Ui::QBImageController> ui;

    // Outlets, set by the main window before initialize; not owned.
    QKCameraController *cameraController = nullptr;
    QBSolverController *solverController = nullptr;
    QKSequencerController *sequencerController = nullptr;
    QKStatusController *statusController = nullptr;

    // Graph colours, from the settings "xGraphColor", "yGraphColor", "ZGraphColor" at construction.
    const QColor X_COLOR;
    const QColor Y_COLOR;
    const QColor Z_COLOR;

    std::shared_ptr<FITSImage> current; // the frame on show, or none
    bool zoomToFit = true;              // view() fits every frame to the scroll view
    double zoom = 1.0;                  // image pixels per view point (2 shows the frame at 50 %)
    std::optional<FITSStar> marker;     // the star picked in the frame, re-measured in every frame
    bool crosshair = false;             // draw the crosshair over the frame
    std::optional<QRectF> subframe;     // the dragged rectangle, whole image pixels (display convention)
    bool subframeFinished = false;      // the drag that set `subframe` has ended
    double xOrigin = 0.0;               // the marked star's position when it was picked
    double yOrigin = 0.0;
    std::vector<QPointF> drift;   // the marked star's centres, oldest first, at most 230
    std::vector<double> fwhm;     // its mean Gaussian width (sx + sy) / 2, pixels, at most 85
    std::vector<double> peak;     // its peak / 65535, at most 85
    std::vector<double> hfd;      // its FITSStar::hfd (shown as "HFD"), pixels, at most 85
    std::optional<QPointF> mouse; // last pointer position over the frame, image pixels

    // Shows the frame and returns the marked star measured on it, or none when no star is marked.
    // The frame becomes `current` and is changed in place (stretch, colour planes, overlays). A null
    // frame is ignored.
    std::optional<FITSStar> view(std::shared_ptr<FITSImage> image);

    // The whole-frame work of showing a new frame, to run off the main thread before view(): the
    // stretch points, debayering, the median, the part of the picture in view at the zoom the window
    // will show (rendered into the window's spare buffer, which the work takes over), and the
    // marked star measured. Called on the main thread, it takes what it needs from the window now
    // and returns the work, which any thread may run once, on a frame nobody else uses meanwhile;
    // view() of that frame then only installs the results. A frame shown without it is worked on
    // by view() itself.
    std::function<void()> prepare(const std::shared_ptr<FITSImage> &image);

    // Frames of `width` x `height` pixels are coming (a camera connected, or its binning, readout
    // frame or debayering changed; an empty size: none): the window's pictures for them (the part
    // rendered and the view's picture) are made ahead at the size the view will show them, off the
    // main thread, and again whenever the zoom changes, so a frame's work does not meet fresh pages.
    void framesComing(QSize frame);

    // Reads the FITS file at `path` and shows it through view(), the read and the frame's display
    // work (as prepare() sets it up) off the main thread; the window keeps the frame on show until
    // the new one is ready. A later call supersedes an earlier one still under way, so the last
    // file asked for is the one shown; one file is read at a time, and a read a later call
    // supersedes gives up (within one read of a gzip or bzip2 file's stream), letting its memory
    // go, so the file asked for next is read at once. When the file cannot be read or
    // holds no image, nothing changes and `failed` is called (main thread) with the problem and the
    // sentence that says why, for the screen as it stands: the reader's own for a file it refused
    // ("Cannot open F: the bzip2 file ends before its image does"), "F holds no image" for a file
    // without one; F is `path`. Not called when a later call has superseded this one; a new frame
    // shown meanwhile (a camera's) supersedes it too.
    enum class FileProblem { Unreadable, NoImage };
    void showFile(const QString &path, std::function<void(FileProblem, const QString &why)> failed = {});
    // True while a file asked for by showFile is being read or prepared.
    bool isLoadingFile() const { return filesInFlight_ > 0 || nextFile_.has_value(); }
    // Reads a FITS file for showFile, on a background thread, giving the refusal's sentence in `why`
    // when it returns no image (FITSImage::initWithPath unless replaced; tests replace it, before
    // asking, to hold a read back).
    std::function<std::shared_ptr<FITSImage>(const QString &path, QString *why)> fileReader;

    // `subframe` as a camera reads it out: whole pixels of the frame on show counted from its
    // top-left corner (rows from the top), clipped to the frame. None without a subframe or frame.
    std::optional<QRect> readoutFrame() const;

    // At launch, last of the panels: disables the controls that need a frame, reads the crosshair
    // flag and the overlay colours.
    void initialize();
    // Preferences sheet opened: re-reads "crosshair".
    void loadPreferences();
    // Preferences sheet confirmed: applies "hidePanels" and shows the frame again.
    void savePreferences();
    // Asks for a FITS file and shows it (sender ignored). The chooser is window-modal; a file the
    // image model cannot read is reported on the status line, in the reader's sentence, and changes
    // nothing. That line goes when the next frame is shown (a camera's, a file's or a batch's).
    void load(QObject *sender);
    // The open chooser while it is up (for the window and for tests); null otherwise.
    QFileDialog *openPanel() const { return openPanel_; }

    // --- Zoom, stretch, crosshair and panel actions. The sender is not used. Each changes a little
    // state and shows the frame on show again through view(); none draws anything itself.
    // Zoom steps act only with a frame on show. In and out halve and double `zoom` within 0.25
    // (400 %) and 8 (12.5 %); actual size sets 1. Each clears `zoomToFit` and shows "Zoom to %d%%".
    void zoomIn(QObject *sender = nullptr);
    void zoomOut(QObject *sender = nullptr);
    void zoomActualSize(QObject *sender = nullptr);
    // Sets `zoomToFit` and shows the frame fitted to the scroll view. (The flag has the name.)
    void zoomToFitAction(QObject *sender = nullptr);
    // The zoom buttons: segment 0 in, 1 actual size, 2 fit, 3 out; any other value nothing.
    void zoomAction(int segment);
    // The automatic-stretch button was switched: shows the frame with the automatic points or the
    // sliders' and reports "black point = %d; white point = %d".
    void autoSTF(QObject *sender = nullptr);
    // A stretch slider moved (Moved: dragging or keyboard) or the mouse button was released on it
    // (Released). Any change ends the automatic stretch; only a release shows the frame with the
    // sliders' points. Reports the frame's points after the last display. Nothing without a frame.
    enum class SliderEvent { Moved, Released };
    void stfChanged(SliderEvent event);
    // Inverts `crosshair` and shows the frame again (the setting "crosshair" is not written).
    void toggleCrosshair(QObject *sender = nullptr);
    // Bring the drift / Bahtinov panel to the front; both hide while the application is inactive
    // when "hidePanels" (default true) says so. Opening the Bahtinov panel shows the frame again so
    // that its crop appears at once.
    void showDrift(QObject *sender = nullptr);
    void showBahtinov(QObject *sender = nullptr);
    // The panel buttons: segment 0 drift, 1 Bahtinov, 2 sequencer, 3 plate solver; other values
    // nothing.
    void panel(int segment);

    // Draw the drift graph (into driftGraphImage, with the trend texts) and the profile graph (into
    // psfGraphImage, with the colours of the profile texts) from the histories; see QBImageGraphs.
    // The trend texts read "--" while fewer than two centres give no trend.
    void paintDriftGraph();
    void paintPSFGraph();
    // The graphs' last two pictures each: the label shows one, the next is drawn into the other.
    QImage driftPictures_[2], psfPictures_[2];
    int nextDriftPicture_ = 0, nextPSFPicture_ = 0;

    // Pointer actions from the image view (view coordinates, see QKClickableImageView.h).
    void selected(const QPointF &point) override;
    void draggedFinished(const QRectF &rect, bool finished) override;
    void deselected() override;
    void moved(const QPointF &point) override;
    void exited() override;

    // The picture of the frame on show; its counters let tests see what redisplays redo.
    const QBImagePicture &picture() const { return picture_; }

protected:
    // Catches the mouse release on the stretch sliders.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The zoom and stretch controls and the zoom commands, which need a frame to act on.
    void enableFrameControls(bool enabled);
    // The rectangle of the picture the scroll view can show (picture points).
    QRect visibleArea() const;
    // The zoom that fits `frame` into `area` when `fit`, else `zoom`.
    static double fittedZoom(const FITSImage &frame, QSize area, bool fit, double zoom);
    static double fittedZoom(double width, double height, QSize area, bool fit, double zoom);
    // Makes the pictures for the frames coming (framesComing) at the view's present zoom.
    void prepareBuffers();
    QSize comingFrame_;
    uint64_t buffersAsked_ = 0; // buffers made for an earlier request are dropped
    // Sizes the image view to the whole picture at the zoom and shows the part in view, overlays
    // drawn in. Measures nothing.
    void showVisiblePart();
    void updateBahtinov(FITSImage &frame);
    void zoomMessage();
    void stretchMessage();
    void openFile(const QString &path);
    void message(const QString &format, const QVariantList &arguments);
    // Hide `panel` while the application is inactive (or not).
    void setHidesOnDeactivate(QWidget *panel, bool hides);
    void applicationStateChanged(Qt::ApplicationState state);

    // What prepare() made for the frame it was called for (filled by the work it returned).
    struct Prepared {
        QBImagePicture::Prepared picture;
        std::optional<QPointF> marker; // where the star was marked when the work was set up
        std::optional<FITSStar> star;  // that star measured on the frame
        // The graphs' next pictures, their memory touched by the work rather than by the window.
        QImage driftPicture, psfPicture;
        std::atomic<bool> done{false}; // set last by the work; nothing above is read before
    };
    std::shared_ptr<Prepared> prepared_;

    // Files asked for by showFile: each request and each new frame shown takes a new number; a file
    // read or prepared for an older number is dropped. `filesInFlight_` counts the files being read
    // or prepared. One read runs at a time; the latest request waiting for it is `nextFile_`.
    struct FileRequest {
        QString path;
        std::function<void(FileProblem, const QString &)> failed;
        uint64_t generation = 0;
    };
    void readNextFile();
    // Tells the read under way, if any, that its file is no longer wanted.
    void abandonFileRead();
    void fileRead(const FileRequest &request, const std::shared_ptr<FITSImage> &image, const QString &why);
    uint64_t fileGeneration_ = 0;
    int filesInFlight_ = 0;
    bool readingFile_ = false;
    std::optional<FileRequest> nextFile_;
    // Set when the file being read is no longer wanted; null while none is read.
    std::shared_ptr<std::atomic<bool>> readAbandoned_;
    // Guards queued work against a window destroyed before it runs; never reset.
    const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    std::unique_ptr<QWidget> panel_;
    QBImagePicture picture_;
    bool showing_ = false; // showVisiblePart() is running
    // What the Bahtinov panel shows in place of a crop: how to get one (the form's text).
    QString bahtinovHint_;
    QFileDialog *openPanel_ = nullptr;
    // The refusal of an opened file on the status line, which the next frame shown takes away
    // unless another message has replaced it; empty when none is shown.
    QString refusal_;
    std::vector<QWidget *> hiddenWhileInactive_;
};
