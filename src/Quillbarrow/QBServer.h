#pragma once
// QBServer: the program's own INDI server (INDIPanelServer: its device "Quillbarrow" and what a
// client's requests do) joined to the camera, filter wheel and focuser panels, announced by Bonjour
// as the INDI service "Quillbarrow".
//
// Publishing: the panels call the publishers after each change of their controls or devices; each
// copies the panel's state into the properties and sends them to every client.
// Remote requests: INDIPanelServer checks them and works the panels through the hooks below: the
// control is set and the control's action called (a capture run through the capture session's own
// start, in the folder already chosen); the action then publishes the result. A batch that ends
// failed puts CAPTURE in Alert with the reason.
//
// Threads: everything here runs on the main thread (requests arrive there from the connections;
// see INDIApplicationServer). The outlets are set by the main window before any panel publishes;
// while one is null its publishers and requests do nothing.

#include "INDIDriver/INDIPanelServer.h"
#include "Quillbarrow/QBCaptureLinks.h"

#include <QObject>
#include <QStringList>

#include <cstdint>
#include <memory>

class QHClient;
class QKCameraController;
class QKFilterWheelController;
class QKFocuserController;
class QKStatusController;

class QBServer : public QObject, public INDIPanelServer, public QBCaptureServerLink {
    Q_OBJECT
public:
    // Builds the device; nobody can connect until `serve`.
    explicit QBServer(QObject *parent = nullptr);
    // Listens on a system-chosen port and (with `publish`) announces the service "Quillbarrow";
    // false when the socket cannot be set up (the device still exists, unreachable).
    bool serve(bool publish = true) { return start(QString::fromLatin1(NAME), publish); }
    ~QBServer() override;

    // Outlets, set by the main window; not owned.
    QKStatusController *statusController = nullptr;
    QKCameraController *cameraController = nullptr;
    QKFilterWheelController *filterWheelController = nullptr;
    QKFocuserController *focuserController = nullptr;
    QHClient *qhClient = nullptr;

    // Camera panel publishers.
    void defCamera();
    void setCamera();
    void setBinning();
    void setCooler();
    void setDuration();
    void setTimelapse();
    void setCount();
    void setName();
    void setCapture();
    // Info publishers: the selected camera's sensor (and the field of view for the telescope
    // application), and the capture's frame number and remaining time.
    void setCCDInfo();
    void setCaptureInfo();

    // QBCaptureServerLink: the capture session publishes its run and takes the remote clients'
    // header cards for its frames.
    void captureInfoChanged() override { setCaptureInfo(); }
    QStringList captureHeaderCards() const override { return fitsHeader(); }

    // Filter wheel panel publishers.
    void defFilterWheel();
    void setFilterWheel();
    void setFilter();

    // Focuser panel publishers.
    void defFocuser();
    void setFocuser();
    void setStep();
    void setMoveInwardOutward(bool inward, bool outward);
    void setPosition(int64_t position);

protected:
    bool hasPanel(Panel panel) const override;
    bool controlLocked(const QString &property) const override;
    bool chooseEntry(const QString &property, const QString &entry) override;
    void setField(const QString &property, const QString &text) override;
    double fromCelsius(double celsius) const override;
    Start startCapture() override;
    void abortCapture() override;
    void move(bool inward) override;
    void showStatus(const QString &text) const override;
    void fitsHeaderChanged() override;

private:
    void setCoolerValue();
    // Sends a field the camera panel (or, for STEP, the focuser panel) holds as it now holds it:
    // Ok while the panel's device is connected, Idle without one. A client's refused request left
    // it in Alert; the value sent is the panel's own again, and its state says so.
    void sendField(const std::shared_ptr<INDIProperty> &property,
                   const std::shared_ptr<INDIProperty> &device);
    // The camera panel's fields were locked (a batch or a sequence) at the last capture update: once
    // they are given back, a field a client was refused meanwhile says it holds the panel's value.
    bool fieldsLocked_ = false;
};
