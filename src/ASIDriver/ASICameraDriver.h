#pragma once
// ASICameraDriver: the driver of ZWO ASI cameras through the ZWO camera kit. It lists the cameras
// once, when the camera panel creates it: the kit opens each camera to read its properties, so the
// listing runs on the driver's lane (QKDeviceLane), never on the main thread, and every camera it
// found is announced from the main thread afterwards (the panel is told of them when the listing
// is over, not before the constructor returns). A camera attached later is listed when the driver is
// made again. Devices are keyed by their bridge record.
//
// A camera that leaves the bus is recognised when a kit call finds it gone (an exposure's readout,
// a cooler poll): the camera reports it (ASICamera's unplug hook) and the driver drops it like an
// unplugged camera of the other families, so the panel says the exposure in flight is lost and
// shows the camera disconnected. Main thread: the table, added and removed.

#include "ASIDriver/ASICameraHelper.h"
#include "DriverAPI/QKCameraDriver.h"
#include "DriverAPI/QKDeviceLane.h"

#include <QString>

#include <map>
#include <memory>

class ASICamera;
class QKDriverDelegate;

class ASICameraDriver : public QKCameraDriver, public ASICameraDriverCallbacks {
public:
    explicit ASICameraDriver(QKDriverDelegate *delegate);
    ~ASICameraDriver() override;

    // "ASI Camera Driver".
    QString name() const override;

    // The cameras found, by bridge record; main thread only.
    const std::map<const ASICameraRecord *, std::shared_ptr<ASICamera>> &devices() const { return _devices; }

    // Main thread.
    void added(const ASICameraHandle &handle, const QString &name) override;
    // A camera that left the bus, taken out of the table: unloaded, closed in the kit on its lane
    // and reported removed; an unknown one changes nothing. Main thread.
    void removed(const ASICameraHandle &handle);

    // What the listing and the cameras' reports reach while the driver lives: cleared by the
    // destructor (main thread), read on the main thread only.
    struct Link {
        ASICameraDriver *driver = nullptr;
    };

private:
    std::map<const ASICameraRecord *, std::shared_ptr<ASICamera>> _devices;
    std::shared_ptr<Link> _link = std::make_shared<Link>();
    QKDeviceLane _lane; // the listing
};
