#pragma once
// ASICameraDriver: the driver for ZWO ASI cameras through the ZWO camera kit. Its protocol work arrives
// later; until then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKCameraDriver.h"

#include <QString>

class QKDriverDelegate;

class ASICameraDriver : public QKCameraDriver {
public:
    explicit ASICameraDriver(QKDriverDelegate *delegate);

    // "ASI Camera Driver".
    QString name() const override;
};
