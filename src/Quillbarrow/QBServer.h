#pragma once
// QBServer: the program's own INDI server and its one published device, "Quillbarrow", which
// mirrors the camera, filter wheel and focuser panels as INDI properties (groups "Camera
// Controller", "Filter Wheel Controller", "Focuser Controller", "Info" and "FITS") for remote
// clients, announced by Bonjour as the INDI service "Quillbarrow".
//
// Publishing: the panels call the publishers after each change of their controls or devices; each
// copies the panel's state into the properties and sends them to every client.
// Remote requests: a client's new values are applied to the panels the way the observer would: the
// control is set and the control's action called (a capture run through the capture session's own
// start, in the folder already chosen); the action then publishes the result. Requests for another
// device are ignored; numbers outside an item's range, read-only properties, a switch the property
// does not have, a control the panel has locked (during a batch: binning, cooler, duration, time
// lapse, count, name, camera, filter wheel and filter) and a capture that could not start are refused
// with state Alert, the reason in the update's message and on the status line. A batch that ends
// failed puts CAPTURE in Alert with the reason.
//
// Units: the cooler set point travels in degrees Celsius whatever unit the panel shows; 100 (the
// item's maximum) stands for the cooler off.
//
// Threads: everything here runs on the main thread (requests arrive there from the connections;
// see INDIApplicationServer). The outlets are set by the main window before any panel publishes;
// while one is null its publishers and requests do nothing.

#include "INDIDriver/INDIApplicationServer.h"

#include <QObject>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <set>

class INDIItem;
class INDINumberItem;
class INDIProperty;
class INDISwitchItem;
class INDITextItem;
class QHClient;
class QKCameraController;
class QKFilterWheelController;
class QKFocuserController;
class QKStatusController;

class QBServer : public QObject, public INDIApplicationServer {
    Q_OBJECT
public:
    // Builds the device; nobody can connect until `serve`.
    explicit QBServer(QObject *parent = nullptr);
    // Listens on a system-chosen port and (with `publish`) announces the service "Quillbarrow";
    // false when the socket cannot be set up (the device still exists, unreachable).
    bool serve(bool publish = true) { return start(QString::fromLatin1(NAME), publish); }
    ~QBServer() override;

    static const char *const NAME; // "Quillbarrow"

    // Outlets, set by the main window; not owned.
    QKStatusController *statusController = nullptr;
    QKCameraController *cameraController = nullptr;
    QKFilterWheelController *filterWheelController = nullptr;
    QKFocuserController *focuserController = nullptr;
    QHClient *qhClient = nullptr;

    // The published device.
    std::shared_ptr<INDIDevice> application() const { return application_; }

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
    // FITS cards of the telescope and site values a client set: "%-8s= %20G / %s", one per value
    // that was set (0 included), in item order.
    QStringList fitsHeader() const;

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
    std::vector<std::shared_ptr<INDIDevice>> devices() const override;
    void newTextVector(const QString &device, const QString &property, const QMap<QString, QString> &values,
                       const std::optional<QString> &message) override;
    void newNumberVector(const QString &device, const QString &property, const QMap<QString, double> &values,
                         const std::optional<QString> &message) override;
    void newSwitchVector(const QString &device, const QString &property, const QMap<QString, bool> &values,
                         const std::optional<QString> &message) override;

private:
    void build();
    void setCoolerValue();
    void send(const std::shared_ptr<INDIProperty> &property) const;
    void define(const std::shared_ptr<INDIProperty> &property) const;
    void showMessage(const std::optional<QString> &message) const;
    void refused(const QString &reason) const;
    // Refuses a request for `property` while the panel control it works is disabled; true then.
    bool locked(const QString &property);

    std::shared_ptr<INDIDevice> application_;
    std::shared_ptr<INDIProperty> cameraProperty, binningProperty, coolerProperty, durationProperty,
        timelapseProperty, countProperty, nameProperty, captureProperty, filterWheelProperty, filterProperty,
        focuserProperty, stepProperty, moveProperty, ccdInfoProperty, focuserInfoProperty,
        captureInfoProperty, fitsHeaderProperty;
    std::shared_ptr<INDINumberItem> coolerItem, durationItem, timelapseItem, countItem, stepItem,
        ccdWidthItem, ccdHeightItem, pixelWidthItem, pixelHeightItem, positionItem, currentImageItem,
        remainingTimeItem, apertureItem, focallenItem;
    std::shared_ptr<INDITextItem> nameItem;
    std::shared_ptr<INDISwitchItem> captureItem, abortItem, inwardItem, outwardItem;
    // FITS_HEADER items a client has set: only those make cards (a value set to 0 is kept).
    std::set<QString> fitsSet_;
};
