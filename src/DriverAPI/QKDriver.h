#pragma once
// QKDriver: the root of every driver. A panel creates each driver it uses with itself as the
// delegate and keeps it for the rest of the run; the driver finds devices (hot-plug, enumeration,
// an INDI server, or a camera announcing a built-in device) and reports each one added or
// removed through the delegate, in the order the events happen. Each concrete driver keeps its
// own table of the devices it has found.
//
// The delegate is set once at construction and never changes, so it is read from any thread
// without a lock. It is a non-owning pointer: the panels outlive every driver.

#include <QString>

class QKDriverDelegate;

class QKDriver {
public:
    // `delegate` must not be null: a driver cannot exist without its panel.
    explicit QKDriver(QKDriverDelegate *delegate);
    QKDriver(const QKDriver &) = delete;
    QKDriver &operator=(const QKDriver &) = delete;
    virtual ~QKDriver() = default;

    // The panel that receives this driver's reports; never null.
    QKDriverDelegate *delegate() const { return _delegate; }

    // The driver's name, for example "Internal Filter Wheel Driver".
    virtual QString name() const = 0;

private:
    QKDriverDelegate *const _delegate;
};
