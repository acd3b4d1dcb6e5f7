/*
 * Presents a camera's built-in focuser as a timed focuser by forwarding speed and every move to
 * the camera. It sends only the connected notification itself; disconnect is left to QKFocuser,
 * which sends the false one.
 */
#include "DriverAPI/QKInternalFocuser.h"

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKFocuserDelegate.h"

#include <cassert>

QKInternalFocuser::QKInternalFocuser(std::shared_ptr<QKCamera> camera) : _camera(std::move(camera)) {
    assert(_camera != nullptr);
}

QString QKInternalFocuser::name() const {
    return _camera->name() + QStringLiteral(" (internal)");
}

double QKInternalFocuser::speed() const {
    return _camera->speed();
}

void QKInternalFocuser::setSpeed(double speed) {
    _camera->setSpeed(speed);
}

bool QKInternalFocuser::connect(QKFocuserDelegate *delegate) {
    QKFocuser::connect(delegate);
    // A null delegate is still stored, clearing the old one, and nothing is sent, yet true is
    // returned.
    if (delegate)
        delegate->focuserNotificationConnected(shared<QKFocuser>(), true);
    return true;
}

void QKInternalFocuser::moveIn() {
    _camera->moveIn();
}

void QKInternalFocuser::moveOut() {
    _camera->moveOut();
}

void QKInternalFocuser::stop() {
    _camera->stop();
}

void QKInternalFocuser::moveIn(int64_t amount) {
    _camera->moveIn(amount);
}

void QKInternalFocuser::moveOut(int64_t amount) {
    _camera->moveOut(amount);
}
