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
// Capture road: a batch (Capture, a remote batch or a sequencer row), the preview loop and the
// focus loop each start one exposure; every frame that arrives is shown, given the panel's header
// cards, saved when it belongs to a batch, and then starts the next exposure at once or after the
// time-lapse wait. The wait runs on the background queue (or the sequencer's thread) in half-second
// steps through QKTime, reads only the atomic `abort` flag and hands every change of a control to
// the main thread. A batch is refused, and the panel stays idle, without a camera, without an output
// folder or with a count below 1; a frame that cannot be saved ends its batch as failed.
//
// Units: temperatures are kept in degrees Celsius (`temperature`, the per-camera ".temperature"
// setting, the camera's cooler); what the observer sees and types is in the panel's unit, degrees
// Fahrenheit when "useFahrenheit" is on. Cooler power is in percent, durations in seconds.

#include "DriverAPI/QKBinning.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "Quillbarrow/QBPanelLife.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

class QKCameraController : public QObject, public QKCameraDelegate, public QKDriverDelegate {
    Q_OBJECT
public:
    // The exposure tables offered by the duration, time-lapse and count combo boxes here and in the
    // sequencer: durations in seconds, waits between frames in seconds, frames per batch.
    static const std::array<double, 20> DURATIONS;
    static const std::array<int, 11> TIMELAPSES;
    static const std::array<int, 8> COUNTS;
    // The same tables as the texts the combo boxes list.
    static QStringList durationChoices();
    static QStringList timeLapseChoices();
    static QStringList countChoices();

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

    // --- Capture road (main thread unless stated). ---
    // Capture: asks for the output folder unless "useDefaultFolder" is on and a folder is known or
    // `selectFolder` is off, then starts a batch of the count field's number of frames. Refused with
    // a message (and the sequencer told the batch failed) without a camera, a folder or a count of
    // at least 1.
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
    void abortAction(QObject *sender = nullptr);
    // Applies the rectangle dragged in the image window as the camera's readout frame (clipped to
    // the sensor; an empty rectangle is ignored), or resets the frame to the whole sensor.
    void frame(QObject *sender = nullptr);
    // Starts one exposure of the duration field's seconds on the selected camera.
    void startExposure(bool dark);
    // Waits `interval` seconds on the background queue, then starts the next exposure unless the
    // wait was aborted or the run ended meanwhile.
    void startExposureDelayedTimelapse(bool dark, int interval);
    // Blocks the calling thread (never the main thread) for `seconds` in half-second steps of device
    // time, blinking the status light; ends within a second of an abort ("Aborted", panel idle), and
    // quietly within half a second when the run it was called in ends or is replaced.
    void delay(int seconds);
    // True while a wait between frames (or a sequencer's delay) is in progress on another thread.
    bool isWaiting() const;

    // The folder question. Called with the folder to start in (empty: none yet) and a completion
    // that gets the chosen folder, or none when the observer cancelled. The default opens a folder
    // dialog on the panel; tests replace it. The completion may run later or inside the call.
    std::function<void(const QString &start, std::function<void(std::optional<QString>)> done)>
        folderQuestion;

    // The full path for frame `index` of the current batch: the folder, the name and the optional
    // filter, binning, duration and temperature parts. The name and the filter title come from
    // outside (typed or sent by remote clients), so separators, ".." and control characters in them
    // are replaced. Empty without a folder.
    QString imagePath(int index) const;
    // One observer header card from a keyword and a value, or none (with the reason in `problem`)
    // when the keyword breaks the FITS rules or is reserved, or the card would not be valid. Values
    // that are not FITS numbers, logicals or well-formed quoted strings are quoted.
    static std::optional<QString> observerCard(const QString &keyword, const QString &value,
                                               QString *problem = nullptr);
    // `text` as a FITS string value: in single quotes, embedded quotes doubled.
    static QString fitsString(const QString &text);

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
    void guiderNotificationConnected(const std::shared_ptr<QKGuider> &guider, bool connected) override;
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
    void cameraNotificationEnabledShutterMinMax(const std::shared_ptr<QKCamera> &camera, bool enabled,
                                                double shutter, double min, double max) override;
    void cameraNotificationBatteryLevel(const std::shared_ptr<QKCamera> &camera, int batteryLevel) override;
    void
    cameraNotificationIsoChangedShutterChangedApertureChangedExposureCompensationChangedMeteringChangedFocusingChangedWhiteBalanceChangedQualityChanged(
        const std::shared_ptr<QKCamera> &camera, bool isoChanged, bool shutterChanged, bool apertureChanged,
        bool exposureCompensationChanged, bool meteringChanged, bool focusingChanged,
        bool whiteBalanceChanged, bool qualityChanged) override;
    void
    cameraNotificationModeTetheringEnabledPreviewEnabledIsoEnabledShutterEnabledApertureEnabledExposureCompensationEnabledMeteringEnabledFocusingEnabledWhiteBalanceEnabledQualityEnabled(
        const std::shared_ptr<QKCamera> &camera, const QString &mode, bool tetheringEnabled,
        bool previewEnabled, bool isoEnabled, bool shutterEnabled, bool apertureEnabled,
        bool exposureCompensationEnabled, bool meteringEnabled, bool focusingEnabled,
        bool whiteBalanceEnabled, bool qualityEnabled) override;

    // --- State (main thread; read by the sequencer, the INDI device and the tests). ---
    std::vector<std::unique_ptr<QKDriver>> drivers; // made by initialize, kept for the run
    std::vector<std::shared_ptr<QKCamera>> devices; // entry k is camera pop-up entry k + 1
    std::shared_ptr<QKCamera> device;               // the selected camera, connecting or connected
    QString cameraTitle;
    int cameraIndex = 0;
    bool cameraConnected = false;
    QList<QKBinning> supportedBinning; // entry k is binning pop-up entry k
    int binningIndex = 0;
    std::optional<QString> folder;
    int imageIndex = 0;
    double duration = 0.0;
    int remainingCount = 0;         // -1 preview or focus loop, 0 idle, n > 0 frames left
    std::atomic<bool> abort{false}; // read by waits on other threads
    bool autofocus = false;
    bool guidingSuspended = false;
    bool selectFolder = true;
    std::optional<double> temperature; // degrees Celsius
    std::optional<double> power;       // percent
    bool useFahrenheit = false;
    QString tempUnit = QStringLiteral("°C");
    bool encodeDuration = false;
    bool encodeBinning = false;
    bool encodeFilter = false;
    bool encodeTemperature = false;
    bool gainEnabled = false;
    bool gammaEnabled = false;

private:
    // The work of the reports, on the main thread, for a camera already known to be the one meant.
    void handleConnected(const std::shared_ptr<QKCamera> &camera, bool connected);
    void handleLostImage(const std::shared_ptr<QKCamera> &camera);
    void handleSlider(bool gamma, const std::shared_ptr<QKCamera> &camera, bool enabled, double value,
                      double min, double max);
    void handleDeviceAdded(const std::shared_ptr<QKDevice> &device);
    void handleDeviceRemoved(const std::shared_ptr<QKDevice> &device);
    // True when `camera` is the selected camera (reports about any other camera are dropped).
    bool isSelected(const std::shared_ptr<QKDevice> &camera) const;
    // Queues `work` for the main thread, where it runs only while this panel still exists.
    void onMain(std::function<void()> work);

    // Capture road helpers.
    void handleImage(const std::shared_ptr<QKCamera> &camera, const std::shared_ptr<FITSImage> &image);
    void handleRemainingTime(const std::shared_ptr<QKCamera> &camera, double remaining);
    void addHeaderCards(FITSImage &image);
    // Saves a batch frame; false (the batch already ended as failed) when it could not be stored.
    bool saveImage(const std::shared_ptr<FITSImage> &image);
    // Starts a batch; `chosen` is the folder the observer just picked, if any.
    void startBatch(const std::optional<QString> &chosen);
    // A start that cannot go ahead: the message, the panel idle, the sequencer told.
    void refuseBatch(const QString &format);
    bool canExpose() const;
    // A batch or loop starts / ends. The sequencer hears about each run's end exactly once.
    void openRun();
    void endRun(bool failed);
    void setProgress(double maximum, double value);
    // delay() bound to run number `run`: it stops as soon as that run is no longer the current one.
    void delayInRun(int seconds, quint64 run);
    void beginWait();
    void endWait();

    void message(const QString &format, const QVariantList &arguments = {});
    void log(const QString &format, const QVariantList &arguments = {});
    void sliderChanged(bool gamma);
    void createDrivers();
    // Reads the flags that choose the parts of a frame's file name.
    void readFileNameFlags();

    std::unique_ptr<QWidget> panel_;
    QString statusImageName_;
    // Each start and each end of a batch or loop gets a new number, so a wait of a run that ended
    // (a device error, the camera unplugged) stops, and one that ends late cannot start an exposure
    // in the run that replaced it. Atomic: the waits on other threads compare it on every step.
    std::atomic<quint64> runGeneration_{0};
    bool runOpen_ = false; // a run was started and the sequencer has not yet heard its end
    // An exposure was started and neither its frame nor its empty frame has come back: only then
    // does an abort get a report from the camera that ends the run.
    bool exposing_ = false;
    // The run whose time-lapse wait is pending (0: none); that wait ends the run on an abort.
    quint64 waitRun_ = 0;
    // Waits in progress on other threads; the destructor aborts them and waits for them to end
    // before the panel goes away.
    mutable std::mutex waitLock_;
    std::condition_variable waitEnded_;
    int waits_ = 0;
    QSet<QObject *> pendingActions_; // combo boxes whose action is queued
    // Guards the queued work against a panel destroyed before it runs (tests make many panels).
    QBPanelLife life_;
};
