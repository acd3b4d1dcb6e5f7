#pragma once
// QKCameraController: the camera panel. It lists the cameras the drivers find, connects the one
// the observer picks, restores that camera's capture settings, drives its cooler, gain and gamma,
// shows its temperature, and keeps the panel's controls in line with its state.
//
// Threads: the panel, its widgets and every field below live on the main thread. Drivers and the
// selected camera call the delegate operations from their own threads; each of those only captures
// its arguments and queues the work with dispatchMain(0, ...), so nothing is touched off the main
// thread and reports are handled in the order they were queued.
//
// Which camera a report is about: only the selected camera (`device`) is listened to. A report that
// names another camera (for example the previous camera's late report after the observer switched)
// is dropped, so it cannot reset or overwrite the state of the camera now selected.
//
// Outlets are non-owning pointers set by the main window before initialize(); any of them may be
// null (tests leave some out), and the panel then skips what it would have asked of it.
//
// Capture road: the run itself (batches, loops, waits, file names, header cards, saving) is the
// capture session (QBCaptureSession), which holds no widget. The panel presents it: its controls'
// actions call the session, and it answers the session's questions (the settings as the controls
// show them, the folder question, the display of each frame) as the session's observer, and hands
// it the INDI server, the guiding link and the batch browser as its links (QBCaptureLinks.h). The
// sequencer, the focuser's auto-focus and remote clients use the session through session().
//
// Units: temperatures are kept in degrees Celsius (`temperature`, the per-camera ".temperature"
// setting, the camera's cooler); what the observer sees and types is in the panel's unit, degrees
// Fahrenheit when "useFahrenheit" is on. Cooler power is in percent, durations in seconds.

#include "DriverAPI/QKBinning.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "Quillbarrow/QBCaptureSession.h"
#include "Quillbarrow/QBPanelLife.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QDialog;
class QWidget;
class FITSImage;
struct FITSStar;
class QKCamera;
class QKDriver;
class QKFilterWheelController;
class QKFocuserController;
class QKSequencerController;
class QKStatusController;
class QBImageController;
class QBBatchController;
class QBServer;
class QFClient;
class INDIController;

namespace Ui {
class QKCameraController;
}

class QKCameraController : public QObject,
                           public QKCameraDelegate,
                           public QKDriverDelegate,
                           private QBCaptureSessionObserver {
    Q_OBJECT
public:
    // Title of the camera pop-up's entry 0, which stands for no camera.
    static const char *const NO_CAMERA_TITLE;

    // Builds the panel widget from its form; reads no settings and creates no driver.
    explicit QKCameraController(QObject *parent = nullptr);
    ~QKCameraController() override;

    // The panel widget, owned by the controller (the main window places it, not owns it).
    QWidget *panel() const;

    // The form; public so the main window can put the menu commands into its menus and tests can
    // drive the controls.
    std::unique_ptr<Ui::QKCameraController> ui;

    // --- Outlets (non-owning, set before initialize; may be null). ---
    QKFilterWheelController *filterWheelController = nullptr;
    QKFocuserController *focuserController = nullptr;
    QKSequencerController *sequencerController = nullptr;
    QBImageController *imageController = nullptr;
    QBBatchController *batchController = nullptr;
    QBServer *server = nullptr;
    QFClient *qfClient = nullptr;
    INDIController *indiController = nullptr;
    QKStatusController *statusController = nullptr;

    // --- Life cycle. ---
    // Creates the camera drivers the settings allow, selects no camera, restores the guiding
    // switches, reads the file-name flags, fills the exposure lists and shows the temperature unit.
    void initialize();
    // Disconnects the selected camera and asks the guiding application to resume guiding.
    void shutdown();
    void loadPreferences();
    // Re-reads the file-name flags and the temperature unit after the preferences sheet.
    void savePreferences();

    // --- Temperatures. ---
    // Panel unit -> degrees Celsius, and back, by the unit in force now.
    double toCelsius(double temperature) const;
    double fromCelsius(double temperature) const;
    // Shows a sensor temperature (°C) and cooler power (%) in the temperature text; either may be
    // absent. Remembers both for a later change of unit.
    void updateTemperature(std::optional<double> temperature, std::optional<double> power);
    // Re-reads "useFahrenheit" and redraws the cooler label and presets, keeping the set point.
    void updateTemperatureUnit();

    // --- Actions (the sender is not used; each action reads its own controls). ---
    void cameraSelected(QObject *sender = nullptr);
    void binningSelected(QObject *sender = nullptr);
    void coolerChanged(QObject *sender = nullptr);
    void gainChanged(QObject *sender = nullptr);
    void gammaChanged(QObject *sender = nullptr);
    void durationChanged(QObject *sender = nullptr);
    void timeLapseChanged(QObject *sender = nullptr);
    void countChanged(QObject *sender = nullptr);
    void nameChanged(QObject *sender = nullptr);
    void dither(QObject *sender = nullptr);
    void suspendGuider(QObject *sender = nullptr);

    // --- Capture road: the controls' commands, passed to the session (main thread). ---
    // Capture: the session's capture, asking for the folder unless the session's selectFolder is
    // off (see QBCaptureSession::capture).
    void captureAction(QObject *sender = nullptr);
    // A batch in the folder already chosen, never asking (remote clients). Refused like Capture, and
    // also while a batch or loop runs.
    void captureBatch(QObject *sender = nullptr);
    // The preview loop: frames shown, never saved, until aborted. Needs a connected camera.
    void previewAction(QObject *sender = nullptr);
    // The focus loop, or turns a running preview loop into it.
    void focusAction(QObject *sender = nullptr);
    // The segmented control: the segment `sender` performs its command.
    void capture(QObject *sender = nullptr);
    // Abort (also a remote client's ABORT): the session's run, and the sequence in progress.
    void abortAction(QObject *sender = nullptr);
    // Applies the rectangle dragged in the image window as the camera's readout frame (clipped to
    // the sensor; an empty rectangle is ignored), or resets the frame to the whole sensor.
    void frame(QObject *sender = nullptr);
    // The folder question. Called with the folder to start in (empty: none yet) and a completion
    // that gets the chosen folder, or none when the observer cancelled. The default opens a folder
    // dialog on the panel; tests replace it. The completion may run later or inside the call.
    std::function<void(const QString &start, std::function<void(std::optional<QString>)> done)>
        folderQuestion;

    // Brings every control, the status light and the neighbouring panels in line with the state.
    void updateControls();

    // The name of the status image shown: "NSStatusNone", "NSStatusAvailable",
    // "NSStatusPartiallyAvailable" or "NSStatusUnavailable".
    QString statusImageName() const { return statusImageName_; }
    void setStatusImage(const QString &name);

    // --- QKDriverDelegate (any thread). ---
    void driverNotificationDeviceAdded(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override;
    void driverNotificationDeviceRemoved(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override;
    void driverNotificationMessage(QKDriver *driver, const QString &message) override;

    // --- QKDeviceDelegate, QKGuiderDelegate, QKCameraDelegate (any thread). ---
    void deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &device, bool error,
                                        const QString &message) override;
    void guiderNotificationConnected(const std::shared_ptr<QKGuider> &, bool) override {}
    void cameraNotificationConnected(const std::shared_ptr<QKCamera> &camera, bool connected) override;
    void cameraNotificationTemperaturePower(const std::shared_ptr<QKCamera> &camera,
                                            std::optional<double> temperature,
                                            std::optional<double> power) override;
    void cameraNotificationRemainingTime(const std::shared_ptr<QKCamera> &camera,
                                         double remainingTime) override;
    void cameraNotificationImage(const std::shared_ptr<QKCamera> &camera,
                                 const std::shared_ptr<FITSImage> &image) override;
    void cameraNotificationEnabledGainMinMax(const std::shared_ptr<QKCamera> &camera, bool enabled,
                                             double gain, double min, double max) override;
    void cameraNotificationEnabledGammaMinMax(const std::shared_ptr<QKCamera> &camera, bool enabled,
                                              double gamma, double min, double max) override;
    // Shutter, battery and the tethered cameras' settings: the panel shows none of them.
    void cameraNotificationEnabledShutterMinMax(const std::shared_ptr<QKCamera> &, bool, double, double,
                                                double) override {}
    void cameraNotificationBatteryLevel(const std::shared_ptr<QKCamera> &, int) override {}
    void
    cameraNotificationIsoChangedShutterChangedApertureChangedExposureCompensationChangedMeteringChangedFocusingChangedWhiteBalanceChangedQualityChanged(
        const std::shared_ptr<QKCamera> &, bool, bool, bool, bool, bool, bool, bool, bool) override {}
    void
    cameraNotificationModeTetheringEnabledPreviewEnabledIsoEnabledShutterEnabledApertureEnabledExposureCompensationEnabledMeteringEnabledFocusingEnabledWhiteBalanceEnabledQualityEnabled(
        const std::shared_ptr<QKCamera> &, const QString &, bool, bool, bool, bool, bool, bool, bool, bool,
        bool, bool) override {}

    // The capture run this panel presents (main thread; see QBCaptureSession for its threads).
    QBCaptureSession &session() { return session_; }
    const QBCaptureSession &session() const { return session_; }

    // --- State (main thread; read by the sequencer, the INDI device and the tests). ---
    std::vector<std::unique_ptr<QKDriver>> drivers; // made by initialize, kept for the run
    std::vector<std::shared_ptr<QKCamera>> devices; // entry k is camera pop-up entry k + 1
    std::shared_ptr<QKCamera> device;               // the selected camera, connecting or connected
    QString cameraTitle;
    int cameraIndex = 0;
    bool cameraConnected = false;
    QList<QKBinning> supportedBinning; // entry k is binning pop-up entry k
    int binningIndex = 0;
    std::optional<double> temperature; // degrees Celsius
    std::optional<double> power;       // percent
    bool useFahrenheit = false;
    QString tempUnit = QStringLiteral("°C");
    bool gainEnabled = false;
    bool gammaEnabled = false;

private:
    // The work of the reports, on the main thread, for a camera already known to be the one meant.
    void handleConnected(const std::shared_ptr<QKCamera> &camera, bool connected);
    void handleSlider(bool gamma, const std::shared_ptr<QKCamera> &camera, bool enabled, double value,
                      double min, double max);
    void handleDeviceAdded(const std::shared_ptr<QKDevice> &device);
    void handleDeviceRemoved(const std::shared_ptr<QKDevice> &device);
    // True when `camera` is the selected camera (reports about any other camera are dropped).
    bool isSelected(const std::shared_ptr<QKDevice> &camera) const;
    // Queues `work` for the main thread, where it runs only while this panel still exists.
    void onMain(std::function<void()> work);

    void message(const QString &format, const QVariantList &arguments = {});
    void log(const QString &format, const QVariantList &arguments = {});
    void sliderChanged(bool gamma);
    std::unique_ptr<QWidget> panel_;
    QString statusImageName_;
    // The folder dialog the default folder question has open (none: none open).
    QPointer<QDialog> folderDialog_;
    // Guards the queued work against a panel destroyed before it runs (tests make many panels).
    QBPanelLife life_;
    QBCaptureSession session_{*this};

    // QBCaptureSessionObserver.
    QBCaptureSettings captureSettings() const override;
    std::shared_ptr<QKCamera> captureCamera() const override;
    bool captureCameraConnected() const override;
    void captureStateChanged() override;
    void captureProgress(double maximum, double value) override;
    double captureProgressMaximum() const override;
    void captureCountText(const QString &text) override;
    void captureStatusImage(const QString &name) override;
    void captureBeep() override;
    void captureAbortPending() override;
    void captureAskFolder(const QString &start, std::function<void(std::optional<QString>)> done) override;
    void captureFolderQuestionEnded() override;
    void captureFramesComing(int width, int height) override;
    std::function<void()> capturePrepare(const std::shared_ptr<FITSImage> &image) override;
    std::optional<FITSStar> captureShow(const std::shared_ptr<FITSImage> &image) override;
    void captureFocusStarted() override;
    void captureFocusFrame(const FITSStar &star) override;
    void captureRunEnded(bool failed) override;
};
