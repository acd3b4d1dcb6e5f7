#pragma once
// QSICameraDriver: the driver for QSI cameras through the QSI camera kit. Its protocol work arrives later;
// until then it finds no devices and reports nothing to its delegate.

#include "DriverAPI/QKCameraDriver.h"

#include <QString>

class QKDriverDelegate;

class QSICameraDriver : public QKCameraDriver {
public:
    explicit QSICameraDriver(QKDriverDelegate *delegate);

    // "QSI Camera Driver".
    QString name() const override;
};
