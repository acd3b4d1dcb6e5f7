#pragma once
// SICameraDriver: "Camera Simulator Driver". On construction it creates one simulated camera and
// reports it added to its delegate; it keeps no device list and never reports a removal. When the
// camera's sample frame cannot be loaded it announces no camera and tells the panel why.
//
// Threads: created by the camera panel on the main thread; reports on that thread.

#include "DriverAPI/QKCameraDriver.h"

class SICameraDriver : public QKCameraDriver {
public:
    explicit SICameraDriver(QKDriverDelegate *delegate);

    QString name() const override { return QStringLiteral("Camera Simulator Driver"); }
};
