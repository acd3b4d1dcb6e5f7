#pragma once
// GPCameraDriver: the driver for Atik GP cameras on the USB bus. Its protocol work arrives later; until then
// it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKCameraDriver.h"

#include <QString>

class QKDriverDelegate;

class GPCameraDriver : public QKCameraDriver {
public:
    explicit GPCameraDriver(QKDriverDelegate *delegate);

    // "Atik GP Camera Driver".
    QString name() const override;
};
