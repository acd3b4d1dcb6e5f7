#pragma once
// QBImageController: the image window. Display, stretch, zoom, markers and graphs are built later.
// Meanwhile `view` only keeps the frame as the one on show and hands back the marked star as it
// stands (none is ever marked yet).

#include "image/FITSStar.h"

#include <QObject>
#include <QRectF>

#include <memory>
#include <optional>

class FITSImage;
class QKCameraController;
class QKStatusController;
class QBSolverController;
namespace Ui {
class QBImageController;
}

class QBImageController : public QObject {
    Q_OBJECT
public:
    explicit QBImageController(QObject *parent = nullptr);
    ~QBImageController() override;

    QWidget *panel() const { return panel_.get(); }
    std::unique_ptr<Ui::QBImageController> ui;

    // Outlets, set by the main window before initialize; not owned.
    QKCameraController *cameraController = nullptr;
    QBSolverController *solverController = nullptr;
    QKStatusController *statusController = nullptr;

    std::shared_ptr<FITSImage> current; // the frame on show, or none
    std::optional<FITSStar> marker;     // the star picked in the frame, or none
    std::optional<QRectF> subframe;     // a dragged rectangle, pixels of the frame on show, or none
    double zoom = 1.0;                  // image pixels per view point

    // Shows the frame and returns the marked star measured on it, or none when no star is marked.
    // For now: keeps the frame as `current` and returns `marker` unmeasured.
    std::optional<FITSStar> view(std::shared_ptr<FITSImage> image);

    // At launch, last of the panels. Does nothing yet.
    void initialize();
    // Preferences sheet opened / confirmed. Do nothing yet.
    void loadPreferences();
    void savePreferences();

private:
    std::unique_ptr<QWidget> panel_;
};
