#pragma once
// QKFocuserDelegate: how a focuser reports to the focuser panel. It includes QKDeviceDelegate,
// then three operations in a fixed order. Called on the focuser's own threads; the panel moves
// its work to the main thread itself.

#include "DriverAPI/QKDeviceDelegate.h"

#include <cstdint>
#include <memory>
#include <optional>

class QKFocuser;

class QKFocuserDelegate : public QKDeviceDelegate {
public:
    // 1. The focuser finished connecting (true) or disconnected (false).
    virtual void focuserNotificationConnected(const std::shared_ptr<QKFocuser> &focuser, bool connected) = 0;

    // 2. The focuser's position in steps; absent for a focuser that cannot tell (a timed one)
    // or while it moves.
    virtual void focuserNotificationPosition(const std::shared_ptr<QKFocuser> &focuser,
                                             std::optional<int64_t> position) = 0;

    // 3. The focuser's temperature in degrees Celsius; absent = no sensor.
    virtual void focuserNotificationTemperature(const std::shared_ptr<QKFocuser> &focuser,
                                                std::optional<double> temperature) = 0;
};
