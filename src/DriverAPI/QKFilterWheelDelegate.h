#pragma once
// QKFilterWheelDelegate: how a filter wheel reports to the filter wheel panel. It includes
// QKDeviceDelegate, then three operations in a fixed order. Called on the wheel's own threads;
// the panel moves its work to the main thread itself.

#include "DriverAPI/QKDeviceDelegate.h"

#include <QStringList>
#include <memory>
#include <optional>

class QKFilterWheel;

class QKFilterWheelDelegate : public QKDeviceDelegate {
public:
    // 1. The wheel finished connecting (true) or disconnected (false).
    virtual void filterWheelNotificationConnected(const std::shared_ptr<QKFilterWheel> &wheel,
                                                  bool connected) = 0;

    // 2. The wheel reached this slot, numbered from 1; 0 or less while it moves.
    virtual void filterWheelNotificationFilter(const std::shared_ptr<QKFilterWheel> &wheel, int filter) = 0;

    // 3. The wheel's own filter names changed (wheels that store names, such as INDI wheels);
    // absent = no names.
    virtual void filterWheelNotificationNames(const std::shared_ptr<QKFilterWheel> &wheel,
                                              const std::optional<QStringList> &names) = 0;
};
