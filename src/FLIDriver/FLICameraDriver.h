#pragma once
// FLICameraDriver: the driver for FLI cameras on the USB bus. Its protocol work arrives later; until then it
// finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKCameraDriver.h"

#include <QString>

class QKDriverDelegate;

class FLICameraDriver : public QKCameraDriver {
public:
    explicit FLICameraDriver(QKDriverDelegate *delegate);

    // "FLI Camera Driver".
    QString name() const override;
};
