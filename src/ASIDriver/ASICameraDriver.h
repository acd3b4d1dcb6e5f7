#pragma once
// ASICameraDriver: the driver of ZWO ASI cameras through the ZWO camera kit. It enumerates once,
// when the camera panel creates it (on the main thread): every camera listed then is announced
// before the constructor returns; a camera attached later is listed when the driver is made
// again. Devices are keyed by their bridge record; nothing reports a removal, so a camera pulled
// out stays listed and its operations fail with the kit's codes.

#include "ASIDriver/ASICameraHelper.h"
#include "DriverAPI/QKCameraDriver.h"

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

    void added(const ASICameraHandle &handle, const QString &name) override;
    // A camera taken out of the table: unloaded and reported removed; an unknown one changes
    // nothing.
    void removed(const ASICameraHandle &handle);

private:
    std::map<const ASICameraRecord *, std::shared_ptr<ASICamera>> _devices;
};
