#pragma once
// QKFilterWheel: the filter wheel kind of QKDevice, what every wheel provides to the filter wheel
// panel, the sequencer and the INDI server. Slots are numbered from 1.
//
// Threads:
// - The panel calls connect, disconnect and setFilter on the main thread.
// - The wheel reports from its worker, a hardware callback or an INDI parser thread. Every
//   report reads the delegate with delegate(), which takes the wheel's delegate lock and returns
//   null once disconnect has dropped it; a report that finds null is skipped. The lock is held
//   only while the pointer is read, never while a delegate is called; panels outlive devices, so
//   a report that read the delegate just before the drop is still safe.
//
// Lifecycle: connect (base stores the delegate; the concrete wheel opens its hardware and sends
// filterWheelNotificationConnected(true)) -> reports -> disconnect. Unlike the camera and the
// focuser, the base disconnect only drops the delegate: a concrete wheel sends
// filterWheelNotificationConnected(false) itself (when it has a delegate) and then calls
// QKFilterWheel::disconnect.

#include "DriverAPI/QKDelegateSlot.h"
#include "DriverAPI/QKDevice.h"

#include <QStringList>
#include <mutex>
#include <optional>

class QKFilterWheelDelegate;

class QKFilterWheel : public QKDevice {
public:
    QKFilterWheel();

    // The stored delegate, read under the wheel's lock; null when not connected.
    QKFilterWheelDelegate *delegate() const;

    // The words of a move given up before the wheel came to rest at `filter` (1-based), the same
    // from every family: the panel and a waiting sequence end the move with them.
    static QString notReachedWords(int filter) {
        return QStringLiteral("Filter wheel did not reach filter %1").arg(filter);
    }

    // The wheel's own filter names (wheels that store them, such as INDI wheels); absent here.
    virtual std::optional<QStringList> filterNames() const { return std::nullopt; }
    // Number of slots.
    virtual int filterCount() const = 0;
    // Current slot, numbered from 1.
    virtual int filter() const = 0;

    // Stores the delegate (replacing an earlier one) and returns true; sends nothing.
    virtual bool connect(QKFilterWheelDelegate *delegate);
    // Drops the delegate; sends nothing (see the class comment).
    virtual void disconnect();

    // Starts moving to `filter` (from 1); the wheel reports filterWheelNotificationFilter when
    // it gets there.
    virtual void setFilter(int filter) = 0;

protected:
    // Replaces the stored delegate under the wheel's lock.
    void setDelegate(QKFilterWheelDelegate *delegate);

private:
    QKDelegateSlot<QKFilterWheelDelegate> _delegate;
};
