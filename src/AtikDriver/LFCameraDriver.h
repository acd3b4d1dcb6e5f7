#pragma once
// LFCameraDriver: the driver for Atik LF cameras on the USB bus. Its protocol work arrives later; until then
// it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKCameraDriver.h"

#include <QString>

class QKDriverDelegate;

class LFCameraDriver : public QKCameraDriver {
public:
    explicit LFCameraDriver(QKDriverDelegate *delegate);

    // "Atik LF Camera Driver".
    QString name() const override;
};
