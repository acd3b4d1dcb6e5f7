#pragma once
// QBMainWindow: the application's window. It makes every long-lived object of the shell (the
// application delegate, the panel controllers with their status lines, the INDI connection
// manager, the program's INDI device, the guiding link, What's New, the help viewer, the preferences
// sheet and the version check), connects their outlets and
// lays the panels out: the camera panel on the left beside the image, the device panels docked on
// the right, the sequencer, batch browser, plate solver and INDI servers in tabs below, each panel
// scrolling when the window is too small for it (the window fits a 1366 x 768 screen); and puts the panels'
// commands into its menus (File: open a frame; View: zoom and crosshair; Camera: the camera panel's
// seven commands; Go: the batch browser).
//
// The window owns all of these objects. The controllers are members, so they (and the panels they
// own) go before the window's own children are deleted.

#include <QMainWindow>

#include <memory>

class QDockWidget;
class QLabel;
class QBApplicationDelegate;
class QBBatchController;
class QBImageController;
class QBINDIController;
class QBServer;
class QBSolverController;
class QFClient;
class QHClient;
class QKCameraController;
class QKFilterWheelController;
class QKFocuserController;
class QKSequencerController;
class QKStatusController;
class QKWhatsNew;
class QBHelpViewer;
class QBPreferencesSheet;
class VersionCheck;

class QBMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit QBMainWindow(QWidget *parent = nullptr);
    ~QBMainWindow() override;

    QBApplicationDelegate *delegate() const { return delegate_.get(); }
    QKCameraController *cameraController() const { return camera_.get(); }
    QKFilterWheelController *filterWheelController() const { return filterWheel_.get(); }
    QKFocuserController *focuserController() const { return focuser_.get(); }
    QKSequencerController *sequencerController() const { return sequencer_.get(); }
    QBImageController *imageController() const { return image_.get(); }
    QBBatchController *batchController() const { return batch_.get(); }
    QBSolverController *solverController() const { return solver_.get(); }
    QBINDIController *indiController() const { return indi_.get(); }
    QBServer *server() const { return server_.get(); }
    QFClient *guider() const { return guider_.get(); }
    QHClient *telescope() const { return telescope_.get(); }
    QKWhatsNew *whatsNew() const { return whatsNew_.get(); }
    QBPreferencesSheet *preferenceSheet() const { return preferenceSheet_; }
    QBHelpViewer *helpViewer() const { return helpViewer_.get(); }
    VersionCheck *versionCheck() const { return versionCheck_.get(); }

    // Status lines: one per panel, and the window's own.
    QKStatusController *cameraStatus() const { return cameraStatus_.get(); }
    QKStatusController *filterWheelStatus() const { return filterWheelStatus_.get(); }
    QKStatusController *focuserStatus() const { return focuserStatus_.get(); }
    QKStatusController *sequencerStatus() const { return sequencerStatus_.get(); }
    QKStatusController *imageStatus() const { return imageStatus_.get(); }
    QKStatusController *batchStatus() const { return batchStatus_.get(); }
    QKStatusController *solverStatus() const { return solverStatus_.get(); }
    QKStatusController *windowStatus() const { return windowStatus_.get(); }

private:
    void connectOutlets();
    void layOutPanels();
    void buildMenus();
    // How a panel scrolls when the window gives it less room than it asks for: up and down only (it
    // keeps its width), or both ways.
    enum class PanelScroll { Vertical, Both };
    // The panel, scrolling as `scroll` says, with its status label under it; the label is shown by
    // `status` (none without a status line).
    QWidget *withStatusLine(QWidget *panel, QKStatusController *status, PanelScroll scroll, int lines = 1);

    std::unique_ptr<QKStatusController> cameraStatus_, filterWheelStatus_, focuserStatus_, sequencerStatus_,
        imageStatus_, batchStatus_, solverStatus_, windowStatus_;
    std::unique_ptr<QBINDIController> indi_;
    std::unique_ptr<QBServer> server_;
    std::unique_ptr<QFClient> guider_;
    std::unique_ptr<QHClient> telescope_;
    std::unique_ptr<QKWhatsNew> whatsNew_;
    std::unique_ptr<QBHelpViewer> helpViewer_;
    std::unique_ptr<VersionCheck> versionCheck_;
    QBPreferencesSheet *preferenceSheet_ = nullptr; // a child of the window
    QDockWidget *sequencerDock_ = nullptr;          // a child of the window; the bottom docks' first tab
    std::unique_ptr<QKCameraController> camera_;
    std::unique_ptr<QKFilterWheelController> filterWheel_;
    std::unique_ptr<QKFocuserController> focuser_;
    std::unique_ptr<QKSequencerController> sequencer_;
    std::unique_ptr<QBImageController> image_;
    std::unique_ptr<QBBatchController> batch_;
    std::unique_ptr<QBSolverController> solver_;
    std::unique_ptr<QBApplicationDelegate> delegate_;
};
