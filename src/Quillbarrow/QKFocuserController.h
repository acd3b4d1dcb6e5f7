#pragma once
// QKFocuserController: the focuser panel. It owns the focuser drivers the settings enable, lists
// the focusers they report, connects the one the observer picks, keeps its speed and its
// per-focuser step and backlash settings, moves it by hand (press and hold, or counted steps with
// backlash compensation) and runs auto-focus on the star marked in the image window.
//
// Threads: the panel, its widgets and every field below live on the main thread. Drivers and the
// selected focuser call the delegate operations from their own threads; each of those only
// captures its arguments and queues the work with dispatchMain(0, ...). Adding and removing
// focusers also holds the lock of `devices` while the list and the pop-up change together.
//
// Units: steps, initial and final step and backlash are in the focuser's move units: steps for a
// Stepper focuser, milliseconds for a Timed one. Speed is a fraction of full speed (1.0 = 100 %).
//
// Auto-focus: the capture session's focus loop calls resetAutofocus, which reads the step fields
// once and starts the search (QBFocusSearch), then hands it the marked star of every frame through
// autofocus(). The panel is the search's observer: it moves the focuser and asks the capture
// session for frames and, at the end, for preview frames. After a move the next frame is started
// by the focuser's first position report, or, for a Timed focuser, which may report none, once the
// move's time has passed.
//
// Outlets are non-owning pointers set by the main window before initialize(); tests may leave
// any of them null, and the panel then skips what it would have asked of it.

#include "DriverAPI/QKDriverDelegate.h"
#include "DriverAPI/QKFocuserDelegate.h"
#include "Quillbarrow/QBFocusSearch.h"
#include "Quillbarrow/QBPanelLife.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct FITSStar;
class QComboBox;
class QLineEdit;
class QKCameraController;
class QKDevice;
class QKDriver;
class QKFocuser;
class QKStatusController;
class INDIController;
class QBServer;
namespace Ui {
class QKFocuserController;
}

class QKFocuserController : public QObject,
                            public QKDriverDelegate,
                            public QKFocuserDelegate,
                            private QBFocusSearchObserver {
    Q_OBJECT
public:
    // Title of the pop-up's entry 0, which stands for no focuser.
    static const char *const NO_FOCUSER_TITLE;

    // Builds the panel widget from its form; reads no settings and creates no driver.
    explicit QKFocuserController(QObject *parent = nullptr);
    ~QKFocuserController() override;

    // The panel widget, owned by the controller (the main window places it).
    QWidget *panel() const { return panel_.get(); }
    // The form; public so the INDI server and tests can reach the controls.
    std::unique_ptr<Ui::QKFocuserController> ui;

    // The focuser chooser; entry 0 stands for no focuser, entry k + 1 for devices[k].
    QComboBox *focuserPopup() const;
    // The step of a manual move; the INDI server reads and sets it.
    QLineEdit *stepField() const;

    // --- Outlets (non-owning, set before initialize; may be null). ---
    QKCameraController *cameraController = nullptr;
    QKStatusController *statusController = nullptr;
    INDIController *indiController = nullptr;
    QBServer *server = nullptr;

    // --- Life cycle. ---
    // At launch, after the camera and filter wheel panels: creates the focuser drivers in their
    // fixed order (the simulator when "useSimulator", the Shoestring FCUSB driver when
    // "useShoestring", then INDI always) and sets the speed slider's range.
    void initialize();
    // At termination, after the filter wheel panel: disconnects the selected focuser.
    void shutdown();
    // Preferences sheet opened: nothing to do.
    void loadPreferences();
    // Preferences sheet confirmed: re-reads the speed range, the stepper mode and the selected
    // focuser's step settings. Reads settings only.
    void savePreferences();

    // busy: the camera panel runs a batch, a sequence or a preview or focus loop. The pop-up is
    // enabled only when not busy; the moves and the speed only while a focuser is connected; the
    // step fields only for a connected focuser in stepper mode.
    void updateControls(bool busy);

    // --- Actions (main thread). ---
    // The pop-up's choice: disconnects the focuser selected so far and connects the chosen one.
    void focuserSelected(QObject *sender = nullptr);
    // Applies the slider's speed to the focuser and stores it under the focuser's ".speed".
    void speedChanged(QObject *sender = nullptr);
    // Stores the five step fields under the focuser's keys; a field that does not hold a usable
    // whole number is refused with a message and its stored value kept.
    void stepChanged(QObject *sender = nullptr);

    // The three buttons: 0 move in, 1 stop, 2 move out; each press and each release is one call.
    // Stop stops on its press alone; In and Out act on both (see moveIn and moveOut).
    enum class ButtonEvent { Press, Release };
    void movementControl(int segment, ButtonEvent event);
    // A button press starts a continuous move of a focuser with the timed behaviour (step 0, or a
    // Timed focuser outside stepper mode) and its release stops it; otherwise the release makes one
    // step move.
    void moveIn(ButtonEvent event);
    void moveOut(ButtonEvent event);
    void stop(QObject *sender = nullptr);
    // One step move of the step field's count, with backlash on a reversal (remote MOVE requests).
    void moveIn();
    void moveOut();

    // --- Auto-focus (main thread). ---
    // Starts a new run with the step fields' values (read now, kept for the run). Refuses (message, and the
    // camera panel's auto-focus turned off so its loop runs as a preview) when no focuser is connected, when
    // it is not in stepper mode, or when the initial or final step or a backlash is not usable. Returns the
    // refusal as shown on this panel's status line (the camera panel says it too); empty when the run starts.
    QString resetAutofocus();
    // Whether `shown` is the refusal for want of stepper mode and the selected focuser is in stepper
    // mode now, so a line that said it (this panel's or the camera panel's) can let it go.
    bool stepperRefusalLifted(const QString &shown) const;
    // One step of the search from the star marked in the frame just taken.
    void autofocus(const FITSStar &star);
    // The sharpness figure of a star: (peak / hfd) / (sx + sy); larger is sharper. Not finite for
    // a star the measurement could not fit (hfd or both widths 0).
    static double quality(const FITSStar &star);

    // --- QKDriverDelegate (any thread). ---
    void driverNotificationDeviceAdded(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override;
    void driverNotificationDeviceRemoved(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override;
    void driverNotificationMessage(QKDriver *driver, const QString &message) override;

    // --- QKDeviceDelegate, QKFocuserDelegate (any thread). ---
    void deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &device, bool error,
                                        const QString &message) override;
    void focuserNotificationConnected(const std::shared_ptr<QKFocuser> &focuser, bool connected) override;
    void focuserNotificationPosition(const std::shared_ptr<QKFocuser> &focuser,
                                     std::optional<int64_t> position) override;
    // Temperatures are not shown: ignored.
    void focuserNotificationTemperature(const std::shared_ptr<QKFocuser> &focuser,
                                        std::optional<double> temperature) override;

    // --- State (main thread; read by the camera panel, the INDI server and the tests). ---
    std::vector<std::unique_ptr<QKDriver>> drivers;  // made by initialize, kept for the run
    std::vector<std::shared_ptr<QKFocuser>> devices; // entry k is pop-up entry k + 1
    std::shared_ptr<QKFocuser> device;               // the selected focuser, connecting or connected
    bool focuserConnected = false;
    int focuserIndex = 0;
    int64_t lastMove = 0; // last manual step move: 1 inward, -1 outward, 0 none yet

    // The auto-focus search of the run in progress (or the last one).
    const QBFocusSearch &focusSearch() const { return search_; }

private:
    // The work of the reports, on the main thread.
    void handleConnected(const std::shared_ptr<QKFocuser> &focuser, bool connected);
    void handlePosition(const std::shared_ptr<QKFocuser> &focuser, int64_t position);
    void handleDeviceAdded(const std::shared_ptr<QKFocuser> &focuser);
    void handleDeviceRemoved(const std::shared_ptr<QKDevice> &removed);
    // Queues `work` for the main thread, where it runs only while this panel still exists.
    void onMain(std::function<void()> work);

    // Stepper mode for `focuser`: a Stepper, or any focuser with "useStepperMode" on.
    static bool isStepper(const QKFocuser &focuser);
    void showPosition(int64_t position);
    void showNoSteps();
    void loadSteps(const QKFocuser &focuser, int64_t stepDefault);
    void showSpeed(double speed);
    // The whole number in `field`, or none (with a message naming the field) when it is not one or
    // is below `minimum`.
    std::optional<int64_t> fieldValue(const QLineEdit *field, int64_t minimum);
    // a + b, or none (with a message) when the sum leaves the 64-bit range.
    std::optional<int64_t> moveCount(int64_t steps, int64_t backlash);
    // The step move of the manual moves, with backlash on a reversal.
    void stepMove(bool inward);
    // The timed behaviour of a press: step 0, or a Timed focuser outside stepper mode.
    bool timedPress();
    void pressMove(bool inward, ButtonEvent event);

    // The move's frame when the focuser has reported after an auto-focus move.
    void nextAutofocusFrame();
    // QBFocusSearchObserver: moves, frames and the end of the run go to the focuser and the
    // capture session.
    void focusMove(bool outward, int64_t count, bool frameDue) override;
    void focusNextFrame() override;
    void focusEnded() override;
    void focusMessage(const QString &format, const QVariantList &arguments) override;
    void focusBeep() override;

    void message(const QString &format, const QVariantList &arguments = {});
    QString lastMessage_; // the text of the last message, as formatted
    void moveState(bool inward, bool outward);

    std::unique_ptr<QWidget> panel_;
    bool cameraBusy_ = false; // the camera panel's last busy flag
    // Each auto-focus move and each run gets a new number, so the timed fallback of an earlier move
    // or run cannot start a frame meant for a later one.
    uint64_t autofocusMoveNumber_ = 0;
    // Guards the queued work against a panel destroyed before it runs (tests make many panels).
    QBPanelLife life_;
    QBFocusSearch search_{*this};
};
