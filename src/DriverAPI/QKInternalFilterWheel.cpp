#include "DriverAPI/QKInternalFilterWheel.h"

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKFilterWheelDelegate.h"

#include <cassert>

QKInternalFilterWheel::QKInternalFilterWheel(std::shared_ptr<QKCamera> camera) : _camera(std::move(camera)) {
    assert(_camera != nullptr);
}

QString QKInternalFilterWheel::name() const {
    return _camera->name() + QStringLiteral(" (internal)");
}

int QKInternalFilterWheel::filterCount() const {
    return _camera->filterCount();
}

int QKInternalFilterWheel::filter() const {
    return _camera->filter();
}

bool QKInternalFilterWheel::connect(QKFilterWheelDelegate *delegate) {
    QKFilterWheel::connect(delegate);
    if (delegate)
        delegate->filterWheelNotificationConnected(shared<QKFilterWheel>(), true);
    return true;
}

void QKInternalFilterWheel::disconnect() {
    if (QKFilterWheelDelegate *current = delegate())
        current->filterWheelNotificationConnected(shared<QKFilterWheel>(), false);
    QKFilterWheel::disconnect();
}

void QKInternalFilterWheel::setFilter(int filter) {
    _camera->setFilter(filter);
}
