#pragma once
// QBApplicationDelegate: starts and stops the panels in their fixed order and handles the first
// launch of each version.
//
// Launch finished (main thread, once):
//   1. first-launch test of the settings store ("initialized_" + the application version);
//   2. first launch only: `preferences` (every panel's loadPreferences), then What's New, which
//      runs modally, then the settings are written to disk;
//   3. initialize: camera, filter wheel, focuser, plate solver, sequencer, batch browser, image
//      window;
//   4. initialize of the INDI connection manager, last.
// So on a first launch every loadPreferences runs before any initialize, and no driver is created
// until What's New has been closed.
//
// About to quit: shutdown of the camera panel, then of the filter wheel panel; nothing else.
//
// Outlets are set by the main window and are required: the operations use them unchecked. The
// delegate owns none of them.

#include <QObject>
#include <QString>

#include <functional>

class QWidget;
class INDIController;
class QBBatchController;
class QBImageController;
class QBSolverController;
class QKCameraController;
class QKFilterWheelController;
class QKFocuserController;
class QKSequencerController;
class QKStatusController;
class QKWhatsNew;

class QBApplicationDelegate : public QObject {
    Q_OBJECT
public:
    explicit QBApplicationDelegate(QObject *parent = nullptr);

    // Outlets.
    QWidget *window = nullptr;
    QKCameraController *cameraController = nullptr;
    QKFilterWheelController *filterWheelController = nullptr;
    QKFocuserController *focuserController = nullptr;
    QBSolverController *solverController = nullptr;
    QKSequencerController *sequencerController = nullptr;
    QBBatchController *batchController = nullptr;
    QBImageController *imageController = nullptr;
    QKStatusController *statusController = nullptr;
    INDIController *indiController = nullptr;
    QKWhatsNew *whatsNew = nullptr;

    // Shows What's New and returns when it has been closed. Empty: `whatsNew->show()`, a modal run.
    // Tests put a recorder here so that a first launch needs no user to close a dialog.
    std::function<void()> whatsNewPresenter;
    // Told the name of each panel call just before the delegate makes it ("camera.initialize",
    // "filterWheel.shutdown", "settings.synchronize", ...); empty by default. For diagnostics and
    // tests.
    std::function<void(const QString &call)> callObserver;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // Closing the last window quits the application.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

    // Menu commands (the sender is ignored).
    // Opens the preferences: every panel's loadPreferences, in the panels' order, then the INDI
    // connection manager's. The preferences sheet itself is built later; until then nothing opens.
    void preferences(QObject *sender);
    void showWhatsNew(QObject *sender);

private:
    void call(const char *name, const std::function<void()> &work);
};
