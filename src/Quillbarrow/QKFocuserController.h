#pragma once
// QKFocuserController: the focuser panel. The panel's moves, backlash handling and auto-focus are
// built later. Meanwhile it creates its drivers at launch and lists the focusers they report, but
// connects none, and `autofocus` does nothing.
//
// Threads: main thread only; driver reports hop there with dispatchMain(0, ...).

#include "DriverAPI/QKDriverDelegate.h"

#include <QObject>

#include <memory>
#include <vector>

struct FITSStar;
class QComboBox;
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

class QKFocuserController : public QObject, public QKDriverDelegate {
    Q_OBJECT
public:
    explicit QKFocuserController(QObject *parent = nullptr);
    ~QKFocuserController() override;

    QWidget *panel() const { return panel_.get(); }
    std::unique_ptr<Ui::QKFocuserController> ui;

    // The focuser chooser; entry 0 stands for no focuser.
    QComboBox *focuserPopup() const;

    // Outlets, set by the main window before initialize; not owned.
    QKCameraController *cameraController = nullptr;
    QKStatusController *statusController = nullptr;
    INDIController *indiController = nullptr;
    QBServer *server = nullptr;

    std::vector<std::unique_ptr<QKDriver>> drivers;
    std::vector<std::shared_ptr<QKDevice>> devices;
    std::shared_ptr<QKFocuser> device; // the selected focuser; none yet
    bool focuserConnected = false;

    // At launch, after the filter wheel panel: creates the focuser drivers in their fixed order
    // ("useSimulator", "useShoestring", then INDI always).
    void initialize();
    // Preferences sheet opened / confirmed. Do nothing yet.
    void loadPreferences();
    void savePreferences();
    // busy: the camera panel runs a batch, a sequence or a loop. Disables the focuser pop-up.
    void updateControls(bool busy);
    // The camera panel's Focus command starts a new run. Does nothing yet.
    void resetAutofocus();
    // One auto-focus step from the star marked in the latest frame. Does nothing yet.
    void autofocus(const FITSStar &star);

    // QKDriverDelegate (any thread).
    void driverNotificationDeviceAdded(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override;
    void driverNotificationDeviceRemoved(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override;
    void driverNotificationMessage(QKDriver *driver, const QString &message) override;

private:
    std::unique_ptr<QWidget> panel_;
};
