#pragma once
// QBServer: the program's own INDI device, which mirrors the camera, filter wheel and focuser panels
// as INDI properties for remote clients. The INDI server is built later. Meanwhile no client can
// connect, so every publisher does nothing and `fitsHeader` has no cards.

#include <QObject>
#include <QStringList>

#include <cstdint>

class QKCameraController;
class QKFilterWheelController;
class QKFocuserController;

class QBServer : public QObject {
    Q_OBJECT
public:
    explicit QBServer(QObject *parent = nullptr);

    // Outlets, set by the main window; not owned.
    QKCameraController *cameraController = nullptr;
    QKFilterWheelController *filterWheelController = nullptr;
    QKFocuserController *focuserController = nullptr;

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
    void setCaptureInfo();
    // Ready FITS cards of the telescope and site values clients sent; empty when there are none.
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
};
