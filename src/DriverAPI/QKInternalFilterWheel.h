#pragma once
// QKInternalFilterWheel: a camera's built-in filter wheel presented as an ordinary filter wheel.
// It forwards to the camera's built-in wheel operations and keeps the camera alive while it
// exists. Created only by QKInternalFilterWheelDriver::added.

#include "DriverAPI/QKFilterWheel.h"

#include <memory>

class QKCamera;

class QKInternalFilterWheel : public QKFilterWheel {
public:
    // `camera` must not be null.
    explicit QKInternalFilterWheel(std::shared_ptr<QKCamera> camera);

    const std::shared_ptr<QKCamera> &camera() const { return _camera; }

    // The camera's name followed by " (internal)".
    QString name() const override;
    int filterCount() const override;
    int filter() const override;
    // Stores the delegate, then sends it filterWheelNotificationConnected(true); returns true.
    bool connect(QKFilterWheelDelegate *delegate) override;
    // If a delegate is stored, sends it filterWheelNotificationConnected(false); then drops it.
    void disconnect() override;
    void setFilter(int filter) override;

private:
    const std::shared_ptr<QKCamera> _camera;
};
