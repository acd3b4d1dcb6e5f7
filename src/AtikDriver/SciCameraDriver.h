#pragma once
// SciCameraDriver: the driver for Atik Sci cameras on the USB bus. Its protocol work arrives later; until
// then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKCameraDriver.h"

#include <QString>

class QKDriverDelegate;

class SciCameraDriver : public QKCameraDriver {
public:
    explicit SciCameraDriver(QKDriverDelegate *delegate);

    // "Atik Sci Camera Driver".
    QString name() const override;
};
