#pragma once
// QKFocuser: the focuser kind of QKDevice, what every focuser (the simulator, the Shoestring
// FCUSB focuser, INDI focusers) provides to the focuser panel, its auto-focus and the INDI server.
//
// Threads:
// - The panel calls connect, disconnect, setSpeed and the moves on the main thread.
// - The focuser reports from its worker, a hardware callback or an INDI parser thread. Every
//   report reads the delegate with delegate(), which takes the focuser's delegate lock and
//   returns null once disconnect has dropped it; a report that finds null is skipped. The lock
//   is held only while the pointer is read, never while a delegate is called; panels outlive
//   devices, so a report that read the delegate just before the drop is still safe.
//
// Lifecycle: connect (base stores the delegate; the concrete focuser opens its hardware and sends
// focuserNotificationConnected(true), then its temperature) -> moves, each followed by
// focuserNotificationPosition -> disconnect (the concrete focuser stops its worker and calls
// QKFocuser::disconnect, which sends one focuserNotificationConnected(false) while the delegate is
// still stored and then drops it).

#include "DriverAPI/QKDelegateSlot.h"
#include "DriverAPI/QKDevice.h"
#include "DriverAPI/QKFocuserType.h"

#include <cstdint>
#include <mutex>
#include <optional>

class QKFocuserDelegate;

class QKFocuser : public QKDevice {
public:
    QKFocuser();

    // The stored delegate, read under the focuser's lock; null when not connected.
    QKFocuserDelegate *delegate() const;

    virtual QKFocuserType type() const = 0;
    // Movement speed as a fraction (1.0 is 100 %).
    virtual double speed() const = 0;
    virtual void setSpeed(double speed) = 0;
    // Current position in steps.
    virtual int64_t position() const = 0;
    // Temperature in degrees Celsius; absent when the focuser has no sensor.
    virtual std::optional<double> temperature() const { return std::nullopt; }
    virtual bool hasTemperatureCompensation() const { return false; }
    // Only on focusers whose hasTemperatureCompensation is true (none in the system today).
    virtual double temperatureCompensation() const;
    virtual void setTemperatureCompensation(double temperatureCompensation);

    // Stores the delegate (replacing an earlier one) and returns true; sends nothing.
    virtual bool connect(QKFocuserDelegate *delegate);

    // Start moving in or out until stop.
    virtual void moveIn() = 0;
    virtual void moveOut() = 0;
    virtual void stop() = 0;
    // Move in or out by `amount`: steps for a Stepper focuser, milliseconds for a Timed one.
    virtual void moveIn(int64_t amount) = 0;
    virtual void moveOut(int64_t amount) = 0;

    // If a delegate is stored, sends it focuserNotificationConnected(false); then drops it. A
    // second call sends nothing.
    virtual void disconnect();

protected:
    // Replaces the stored delegate under the focuser's lock.
    void setDelegate(QKFocuserDelegate *delegate);

private:
    QKDelegateSlot<QKFocuserDelegate> _delegate;
};
