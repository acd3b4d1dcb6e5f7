#pragma once
// INDIFocuser: one focuser of an INDI server as a QKFocuser. A focuser that defines
// REL_FOCUS_POSITION is a stepper (moves by steps, reports ABS_FOCUS_POSITION); any other is timed
// (moves by FOCUS_TIMER). The direction of every move goes first in FOCUS_MOTION. A continuous move
// (moveIn/moveOut) runs legs of the longest timer the device allows, sending the next leg each time
// the server ends one in Ok or Idle, until stop. The speed is a fraction of the device's FOCUS_SPEED
// range.
//
// Threads: defined/updated run on the parser thread of the device's connection (under the connection
// manager's lock); the panel calls the operations on the main thread. Every field is an atomic.
// "Connected" reaches the panel on the main thread 0.5 s after the server's confirmation, unless the
// focuser was connected or disconnected again meanwhile; every other report runs on the thread that
// caused it.
//
// A leg that the server ends in Alert ends a continuous move: it is not sent again.
//
// Every FOCUS_TIMER report passes on a position: the last one the server reported for a focuser that
// defines ABS_FOCUS_POSITION (a timed move changes it only through the server's own reports), else 0.

#include "DriverAPI/QKFocuser.h"
#include "INDIDriver/INDIDeviceSupport.h"

#include <atomic>
#include <memory>
#include <mutex>

class INDIDevice;
class INDIItem;

class INDIFocuser : public QKFocuser {
public:
    static constexpr int64_t interfaceBit = 8;

    explicit INDIFocuser(std::shared_ptr<INDIDevice> device);

    // The INDI device's alias; its plain name; true.
    QString name() const override;
    QString baseName() const override;
    bool isINDI() const override { return true; }

    QKFocuserType type() const override { return type_.load(); }
    // The speed as a fraction of the device's range: 0 at its minimum, 1 at its maximum (0 when the
    // device defined no range). Setting it sends FOCUS_SPEED; it is not held to the range.
    double speed() const override;
    void setSpeed(double speed) override;
    // The last absolute position the server reported while not moving.
    int64_t position() const override { return position_.load(); }

    // Stores the delegate and sends the connect vectors; "connected" comes with the server's answer.
    bool connect(QKFocuserDelegate *delegate) override;
    // Continuous moves, until stop.
    void moveIn() override;
    void moveOut() override;
    // Ends a continuous move and sends FOCUS_ABORT_MOTION.
    void stop() override;
    // A move by `amount` steps (stepper) or timer units (timed); its sign is ignored: the direction
    // is the call's.
    void moveIn(int64_t amount) override;
    void moveOut(int64_t amount) override;
    // Sends DISCONNECT unless another panel still holds the device (sendDisconnect), then the base
    // reports "disconnected" and drops the delegate.
    void disconnect() override;

    // One item definition / update of this device, in stream order.
    void defined(const std::shared_ptr<INDIItem> &item);
    void updated(const std::shared_ptr<INDIItem> &item);

private:
    void startMove(bool inward);
    void continuousMove(bool inward);
    void move(bool inward, int64_t amount);
    void positionUpdated(const INDIItem &item);
    void timerUpdated(const INDIItem &item);
    void sendTimer(double value);

    const std::shared_ptr<INDIDevice> device_;
    std::atomic<double> maxTimer_{0};
    std::atomic<double> minSpeed_{0};
    std::atomic<double> maxSpeed_{0};
    std::atomic<double> speed_{0};
    std::atomic<QKFocuserType> type_{QKFocuserType::Timed};
    std::atomic<bool> canAbort_{false};
    std::atomic<int64_t> position_{0};
    std::atomic<bool> hasPosition_{false}; // ABS_FOCUS_POSITION was defined
    std::atomic<double> timer_{0};
    // A continuous move's next leg (the parser's thread) and a stop (the main thread) take turns.
    std::mutex legLock_;
    INDIDeviceSupport::ConnectionEpoch epoch_;
};
