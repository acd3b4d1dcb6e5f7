#include "DriverAPI/QKFilterWheel.h"

QKFilterWheel::QKFilterWheel() = default;

QKFilterWheelDelegate *QKFilterWheel::delegate() const {
    std::lock_guard guard(_delegateLock);
    return _delegate;
}

void QKFilterWheel::setDelegate(QKFilterWheelDelegate *delegate) {
    std::lock_guard guard(_delegateLock);
    _delegate = delegate;
}

bool QKFilterWheel::connect(QKFilterWheelDelegate *delegate) {
    setDelegate(delegate);
    return true;
}

void QKFilterWheel::disconnect() {
    setDelegate(nullptr);
}
