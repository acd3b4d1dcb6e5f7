#pragma once
// QKFilterWheelController: the filter wheel panel (a pop-up of wheels and a pop-up of the connected
// wheel's filters). The panel's full behaviour is built later. Meanwhile it creates its drivers at
// launch and lists the wheels they report, but connects none: the filter pop-up stays empty,
// `filterTitle` stays empty and the rest of the system sees a panel without a wheel.
//
// Threads: main thread only; driver reports hop there with dispatchMain(0, ...).

#include "DriverAPI/QKDriverDelegate.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QComboBox;
class QKCameraController;
class QKDriver;
class QKFilterWheel;
class QKDevice;
class QKSequencerController;
class QKStatusController;
class INDIController;
class QBServer;
namespace Ui {
class QKFilterWheelController;
}

class QKFilterWheelController : public QObject, public QKDriverDelegate {
    Q_OBJECT
public:
    explicit QKFilterWheelController(QObject *parent = nullptr);
    ~QKFilterWheelController() override;

    QWidget *panel() const { return panel_.get(); }
    std::unique_ptr<Ui::QKFilterWheelController> ui;

    // The wheel chooser (item 0: no wheel) and the filter chooser (item i: slot i + 1).
    QComboBox *filterWheelPopup() const;
    QComboBox *filterPopup() const;

    // Outlets, set by the main window before initialize; not owned.
    QKCameraController *cameraController = nullptr;
    QKSequencerController *sequencerController = nullptr;
    QKStatusController *statusController = nullptr;
    INDIController *indiController = nullptr;
    QBServer *server = nullptr;

    // Own state, read by the camera panel, the sequencer and the INDI device.
    std::vector<std::unique_ptr<QKDriver>> drivers;
    std::vector<std::shared_ptr<QKDevice>> devices;
    std::shared_ptr<QKFilterWheel> device; // the selected wheel; none yet
    qint64 filterWheelIndex = 0;
    QString filterWheelTitle;
    bool filterWheelConnected = false;
    qint64 filterIndex = 0;
    QString filterTitle; // name of the slot last reached; empty without a wheel
    bool isMoving = false;

    // At launch, second of the panels: creates the filter wheel drivers in their fixed order.
    void initialize();
    // At termination, after the camera panel: disconnects the selected wheel and forgets it.
    void shutdown();
    // Preferences sheet opened / confirmed. Do nothing yet.
    void loadPreferences();
    void savePreferences();
    // busy: the camera panel runs a batch, a sequence or a loop. Enables the wheel pop-up exactly
    // when not busy, and the filter pop-up when not busy, a wheel is connected and not moving.
    void updateControls(bool busy);

    // QKDriverDelegate (any thread).
    void driverNotificationDeviceAdded(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override;
    void driverNotificationDeviceRemoved(QKDriver *driver, const std::shared_ptr<QKDevice> &device) override;
    void driverNotificationMessage(QKDriver *driver, const QString &message) override;

private:
    std::unique_ptr<QWidget> panel_;
};
