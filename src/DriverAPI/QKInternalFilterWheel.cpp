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
    if (delegate) {
        delegate->filterWheelNotificationConnected(shared<QKFilterWheel>(), true);
        // The camera may have read its slot before the panel connected the wheel, and reports a
        // slot only when it changes: without this the panel would show none until the first move.
        if (const int slot = _camera->filter(); slot > 0)
            delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), slot);
    }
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
