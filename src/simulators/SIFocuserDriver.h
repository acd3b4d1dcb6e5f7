#pragma once
// SIFocuserDriver: "Focuser Simulator Driver". On construction it creates one simulated focuser
// and reports it added to its delegate; it keeps no device list and never reports a removal.
//
// Threads: created by the focuser panel on the main thread; reports on that thread.

#include "DriverAPI/QKFocuserDriver.h"

class SIFocuserDriver : public QKFocuserDriver {
public:
    explicit SIFocuserDriver(QKDriverDelegate *delegate);

    QString name() const override { return QStringLiteral("Focuser Simulator Driver"); }
};
