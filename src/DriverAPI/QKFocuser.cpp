#include "DriverAPI/QKFocuser.h"

#include "DriverAPI/DriverAPILog.h"
#include "DriverAPI/QKFocuserDelegate.h"

QKFocuser::QKFocuser() = default;

QKFocuserDelegate *QKFocuser::delegate() const {
    return _delegate.get();
}

void QKFocuser::setDelegate(QKFocuserDelegate *delegate) {
    _delegate.set(delegate);
}

double QKFocuser::temperatureCompensation() const {
    qkAbstractMethodCalled("QKFocuser::temperatureCompensation");
}

void QKFocuser::setTemperatureCompensation(double) {
    qkAbstractMethodCalled("QKFocuser::setTemperatureCompensation");
}

bool QKFocuser::connect(QKFocuserDelegate *delegate) {
    setDelegate(delegate);
    return true;
}

void QKFocuser::disconnect() {
    // The false notification goes out while the delegate is still stored; the lock is not held
    // during the call so that the delegate may read the focuser.
    if (QKFocuserDelegate *current = delegate()) {
        if (auto self = shared<QKFocuser>())
            current->focuserNotificationConnected(self, false);
        else
            qCWarning(lcDriverAPI, "Focuser disconnected while not shared; the panel is not told");
    }
    setDelegate(nullptr);
}
