#pragma once
// IC24CameraDriver: the driver for Atik IC24 cameras on the USB bus. Its protocol work arrives later; until
// then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKCameraDriver.h"

#include <QString>

class QKDriverDelegate;

class IC24CameraDriver : public QKCameraDriver {
public:
    explicit IC24CameraDriver(QKDriverDelegate *delegate);

    // "Atik IC24 Camera Driver".
    QString name() const override;
};
