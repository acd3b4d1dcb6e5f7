#pragma once
// QKGuiderDelegate: a guider's connection change. Nothing in the system sends it today; the
// camera panel implements it (through QKCameraDelegate) with an empty body.

#include <memory>

class QKGuider;

class QKGuiderDelegate {
public:
    virtual ~QKGuiderDelegate() = default;

    virtual void guiderNotificationConnected(const std::shared_ptr<QKGuider> &guider, bool connected) = 0;
};
