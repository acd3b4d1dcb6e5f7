#pragma once
// QBBatchController: the batch browser, the observer's way back through the frames of the current
// batch.
//
// The capture session tells it, through its batch link, when a batch starts and each file it wrote
// (QBFrameFile writes frames without ever replacing a file); the browser records the paths written
// in `batch`, and keeps the browsing controls (previous frame, show in the file manager, next
// frame; each both a segment of `browseButtons` and a menu action) enabled to match the list and
// the current position. Browsing has the image window read the stored file back and show it, off
// the main thread (QBImageController::showFile): the window keeps its frame until the new one is
// ready, and the last step asked for is the one shown. No frame is kept in memory. The list lives only in
// memory: `reset` empties it when a batch starts.
//
// Threads: main thread only (the capture session's reports and `save` come from main-thread
// handlers; the browsing commands come from the controls). No lock.

#include "Quillbarrow/QBCaptureLinks.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class FITSImage;
class QAction;
class QBImageController;
class QButtonGroup;
class QKStatusController;
namespace Ui {
class QBBatchController;
}

class QBBatchController : public QObject, public QBCaptureBatchLink {
    Q_OBJECT
public:
    explicit QBBatchController(QObject *parent = nullptr);
    ~QBBatchController() override;

    // The panel: the list of the batch's files above the segmented control `browseButtons`, whose
    // three buttons are the segments 0 previous ("previousButton"), 1 show in the file manager
    // ("showInFinderButton") and 2 next ("nextButton").
    QWidget *panel() const { return panel_.get(); }
    std::unique_ptr<Ui::QBBatchController> ui;
    QWidget *browseButtons() const;
    // The menu commands, owned by the panel; the window puts them in its menus.
    QAction *previousImageMenu() const;
    QAction *showInFinderMenu() const;
    QAction *nextImageMenu() const;

    // Outlets, set by the main window before initialize; not owned. Without an image window a
    // browsed frame is neither read nor shown; without a status line messages are dropped.
    QBImageController *imageController = nullptr;
    QKStatusController *statusController = nullptr;

    // Reveals a file in the desktop's file manager; false when nothing could be opened (the panel
    // then says so). By default opens the file's folder with the desktop's default application for
    // folders; tests replace it to record the request.
    std::function<bool(const QString &file)> fileRevealer;

    // Full paths of the files stored in the current batch, in the order stored.
    QStringList batch;
    // 1-based position of the current frame in `batch`; 0 exactly when `batch` is empty.
    int index = 0;

    // Writes the frame under `path` (a full path) without replacing any file: when `path` exists,
    // under the first free "<path without extension>-NNN.fits", NNN from 001 to 099. On success the
    // written path is appended to `batch` and becomes the current frame, and "Image %@ saved" is
    // shown with it; returns true. When nothing could be written (no frame, no pixels, the folder
    // cannot be written, all 99 numbered names taken) shows "Failed to save image", leaves `batch`
    // and `index` as they were and returns false. Existing files are never touched.
    bool save(const std::shared_ptr<FITSImage> &image, const QString &path);

    // Lists a file written elsewhere (by writeFrameFile) as save does.
    void stored(const QString &written);
    // Forgets the frames of the previous batch (the files stay on disk).
    void reset();
    // QBCaptureBatchLink: the capture session's batch starts / stored a frame.
    void captureBatchStarted() override { reset(); }
    void captureFrameStored(const QString &path) override { stored(path); }

    // At launch, after the sequencer: sets the controls for the empty batch.
    void initialize();
    // Preferences sheet opened / confirmed: the browser has no settings.
    void loadPreferences();
    void savePreferences();

    // --- Actions (the sender is not used). Each needs a non-empty batch and does nothing without.
    // Steps back (forward) one frame, never past either end, then shows "Image %@" with the current
    // frame's path and has the image window read the frame back from its file and show it once
    // read; a frame that cannot be shown is reported in the image window's sentence for it
    // (QBImageController::showFile). At an end the end frame is read and shown again.
    void previousImage(QObject *sender = nullptr);
    void nextImage(QObject *sender = nullptr);
    // Asks the desktop to show the current frame's file in its folder; changes nothing else.
    void showInFinder(QObject *sender = nullptr);
    // The segmented control's action: segment 0 previousImage, 1 showInFinder, 2 nextImage, any
    // other value nothing.
    void browser(int segment);

    // Enables the controls to match `batch` and `index`: all off for an empty batch; otherwise the
    // control and the show command on, previous from the second frame on, next before the last.
    void updateBrowser();

private:
    // Has the image window read the current frame back from its file and show it.
    void showCurrent();

    std::unique_ptr<QWidget> panel_;
    QButtonGroup *segments_ = nullptr; // owned by the panel
};
