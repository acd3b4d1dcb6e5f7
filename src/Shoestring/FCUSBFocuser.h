#pragma once
// FCUSBFocuser: the Shoestring FCUSB focuser controller, an HID device that turns the focuser
// motor in or out at a PWM power while told to and sends nothing back. A timed move is the move
// report followed, after the given milliseconds, by a stop scheduled on the main queue (dropped
// when another move or a stop was sent meanwhile); while the motor runs the panel is told the position is
// unknown, after a stop that it is 0.
//
// Threads: main thread only (the panel's calls, the HID layer, the delayed stops). A delayed stop
// that fires after the focuser was unplugged finds its record gone and sends nothing.

#include "DriverAPI/QKFocuser.h"
#include "usb/HIDDeviceLayer.h"

#include <memory>

class FCUSBFocuser : public QKFocuser {
public:
    explicit FCUSBFocuser(HIDHandle handle) : _handle(std::move(handle)) {}

    QString name() const override { return QStringLiteral("FCUSB Focuser"); }
    QKFocuserType type() const override { return QKFocuserType::Timed; }
    // The PWM power as a fraction of 255.
    double speed() const override { return _power / 255.0; }
    // A fraction from 0 to 1 (values outside are held to it); the power byte is speed x 255 with
    // the fraction cut off.
    void setSpeed(double speed) override;
    int64_t position() const override { return 0; }

    bool connect(QKFocuserDelegate *delegate) override;
    void disconnect() override;

    void moveIn() override;
    void moveOut() override;
    void stop() override;
    // Amounts in milliseconds.
    void moveIn(int64_t amount) override;
    void moveOut(int64_t amount) override;

private:
    void send(uint8_t mask, bool unknownPosition);
    void stopLater(int64_t milliseconds);

    const HIDHandle _handle;
    uint8_t _mask = 0;
    uint8_t _power = 255;
    // Counts the reports sent: a timed move's stop is sent only if nothing was sent after the move,
    // so an earlier move's stop does not cut a later move short.
    uint64_t _sent = 0;
};

// The three watches of the family: vendor 0x134A, products 0x9023, 0x9024 and 0x903F.
std::vector<std::unique_ptr<HIDWatch>> fcusbWatch(HIDDriverDelegate *driver);
// Sends {mask, power} with report ID `mask`.
void fcusbSend(const HIDHandle &handle, uint8_t mask, uint8_t power);
