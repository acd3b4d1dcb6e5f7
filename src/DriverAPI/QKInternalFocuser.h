#pragma once
// QKInternalFocuser: a camera's built-in focuser presented as an ordinary (timed) focuser. It
// forwards speed and the moves to the camera's built-in focuser operations and keeps the camera
// alive while it exists. Created only by QKInternalFocuserDriver::added.

#include "DriverAPI/QKFocuser.h"

#include <memory>

class QKCamera;

class QKInternalFocuser : public QKFocuser {
public:
    // `camera` must not be null.
    explicit QKInternalFocuser(std::shared_ptr<QKCamera> camera);

    const std::shared_ptr<QKCamera> &camera() const { return _camera; }

    // The camera's name followed by " (internal)".
    QString name() const override;
    // Timed: a built-in focuser cannot report a position.
    QKFocuserType type() const override { return QKFocuserType::Timed; }
    double speed() const override;
    void setSpeed(double speed) override;
    // Always 0.
    int64_t position() const override { return 0; }
    // Stores the delegate, then sends it focuserNotificationConnected(true); returns true.
    bool connect(QKFocuserDelegate *delegate) override;
    void moveIn() override;
    void moveOut() override;
    void stop() override;
    void moveIn(int64_t amount) override;
    void moveOut(int64_t amount) override;

private:
    const std::shared_ptr<QKCamera> _camera;
};
