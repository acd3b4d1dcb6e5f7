#pragma once
// SXCameraDriver: the driver for Starlight Xpress cameras on the USB bus. Its protocol work arrives later;
// until then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKCameraDriver.h"

#include <QString>

class QKDriverDelegate;

class SXCameraDriver : public QKCameraDriver {
public:
    explicit SXCameraDriver(QKDriverDelegate *delegate);

    // "SX Camera Driver".
    QString name() const override;
};
