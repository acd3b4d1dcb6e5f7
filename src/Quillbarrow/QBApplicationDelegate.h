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
// Preferences: `preferences` fills the sheet's controls from the settings, lets every panel fill
// its own (loadPreferences: camera, filter wheel, focuser, plate solver, sequencer, batch browser,
// image window, INDI connection manager) and opens the sheet on the window without blocking.
// `preferencesOK` checks the FITS header rows first: a keyword FITS does not allow or reserves, or
// a value that is not plain ASCII, is refused with a message on the sheet, which stays open, and
// nothing is stored. Otherwise it closes the sheet, writes every control, lets every panel apply
// the settings (savePreferences, same order) and then writes the settings to disk.
// `preferencesCancel` closes the sheet and writes nothing.
//
// Outlets are set by the main window and are required: the operations use them unchecked. The
// delegate owns none of them.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QCheckBox;
class QDialog;
class QLineEdit;
class QRadioButton;
class QWidget;
class INDIController;
class QBHelpViewer;
class QBBatchController;
class QBImageController;
class QBSolverController;
class QKCameraController;
class QKFilterWheelController;
class QKFocuserController;
class QKSequencerController;
class QKStatusController;
class QKWhatsNew;
class VersionCheck;

class QBApplicationDelegate : public QObject {
    Q_OBJECT
public:
    explicit QBApplicationDelegate(QObject *parent = nullptr);

    // Outlets.
    QWidget *window = nullptr;
    QDialog *preferenceSheet = nullptr;
    QKCameraController *cameraController = nullptr;
    QKFilterWheelController *filterWheelController = nullptr;
    QKFocuserController *focuserController = nullptr;
    QBSolverController *solverController = nullptr;
    QKSequencerController *sequencerController = nullptr;
    QBBatchController *batchController = nullptr;
    QBImageController *imageController = nullptr;
    QKStatusController *statusController = nullptr;
    INDIController *indiController = nullptr;
    // The preferences sheet's controls.
    QCheckBox *debayerImages = nullptr;
    QLineEdit *debayerOffsetXText = nullptr, *debayerOffsetYText = nullptr;
    QCheckBox *encodeTemperature = nullptr, *encodeDuration = nullptr, *encodeBinning = nullptr,
              *encodeFilter = nullptr, *useFahrenheit = nullptr, *crosshair = nullptr, *hidePanels = nullptr,
              *resetImageIndex = nullptr;
    QRadioButton *set1Radio = nullptr, *set2Radio = nullptr;
    QLineEdit *set1Filter1Text = nullptr, *set1Filter2Text = nullptr, *set1Filter3Text = nullptr,
              *set1Filter4Text = nullptr, *set1Filter5Text = nullptr, *set1Filter6Text = nullptr,
              *set1Filter7Text = nullptr, *set1Filter8Text = nullptr, *set1Filter9Text = nullptr;
    QLineEdit *set2Filter1Text = nullptr, *set2Filter2Text = nullptr, *set2Filter3Text = nullptr,
              *set2Filter4Text = nullptr, *set2Filter5Text = nullptr, *set2Filter6Text = nullptr,
              *set2Filter7Text = nullptr, *set2Filter8Text = nullptr, *set2Filter9Text = nullptr;
    QLineEdit *name1 = nullptr, *name2 = nullptr, *name3 = nullptr, *name4 = nullptr, *name5 = nullptr,
              *name6 = nullptr, *name7 = nullptr, *name8 = nullptr, *name9 = nullptr;
    QLineEdit *value1 = nullptr, *value2 = nullptr, *value3 = nullptr, *value4 = nullptr, *value5 = nullptr,
              *value6 = nullptr, *value7 = nullptr, *value8 = nullptr, *value9 = nullptr;
    QLineEdit *speedMinText = nullptr, *speedMaxText = nullptr;
    QCheckBox *useStepperMode = nullptr;
    QCheckBox *useSimulator = nullptr, *useAtik = nullptr, *useSX = nullptr, *useASI = nullptr,
              *useRawASI = nullptr, *useQSI = nullptr, *useFLI = nullptr, *useShoestring = nullptr;
    QCheckBox *useINDIFilterNames = nullptr, *useINDILocalUploadMode = nullptr;
    QLineEdit *devicePortText = nullptr;
    QCheckBox *useDefaultFolder = nullptr;
    QKWhatsNew *whatsNew = nullptr;
    // Shows the two guides.
    QBHelpViewer *helpViewer = nullptr;
    // Queued when launching finishes; may stay empty (no check).
    VersionCheck *versionCheck = nullptr;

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

    // Menu commands and the sheet's buttons (the sender is ignored).
    void preferences(QObject *sender);
    void preferencesOK(QObject *sender);
    void preferencesCancel(QObject *sender);
    void showWhatsNew(QObject *sender);
    // The guides in English and in French, in the help viewer.
    void showGettingStarted(QObject *sender);
    void showPremiersPass(QObject *sender);
    // Open the product page (setting "productPage", an http or https address) in the browser and
    // start a message to "contactAddress" in the mail program. Neither is built in: when the
    // setting is empty or unusable, the window's status line says so.
    void showProductPage(QObject *sender);
    void contactUs(QObject *sender);

    // The message on the sheet when OK refused a header row; null when none is shown.
    QMessageBox *preferencesAlert() const;

private:
    void call(const char *name, const std::function<void()> &work);
    // The first problem of the header rows, as a message for the observer; empty when none.
    QString headerRowsProblem() const;
    void refusePreferences(const QString &message);

    QPointer<QMessageBox> preferencesAlert_; // owned by the sheet
};
