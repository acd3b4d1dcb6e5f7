/*
 * Connect and disconnect only replace the delegate in its slot, and each replacement starts a new
 * connection number.
 */
#include "DriverAPI/QKFilterWheel.h"

QKFilterWheel::QKFilterWheel() = default;

QKFilterWheelDelegate *QKFilterWheel::delegate() const {
    return _delegate.get();
}

void QKFilterWheel::setDelegate(QKFilterWheelDelegate *delegate) {
    _delegate.set(delegate);
}

bool QKFilterWheel::connect(QKFilterWheelDelegate *delegate) {
    setDelegate(delegate);
    return true;
}

void QKFilterWheel::disconnect() {
    setDelegate(nullptr);
}
