#pragma once
// QuickerCameraDriver: the driver for Atik Quicker cameras on the USB bus. Its protocol work arrives later;
// until then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKCameraDriver.h"

#include <QString>

class QKDriverDelegate;

class QuickerCameraDriver : public QKCameraDriver {
public:
    explicit QuickerCameraDriver(QKDriverDelegate *delegate);

    // "Atik Quicker Camera Driver".
    QString name() const override;
};
