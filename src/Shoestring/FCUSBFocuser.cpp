/*
 * Drives the FCUSB motor with two-byte HID output reports of mask and power. Every move or stop
 * goes through send, which records the mask, counts the report and tells the delegate the position
 * is unknown while moving or 0 after a stop. A timed move schedules a stop on the main queue that
 * fires only if no report was sent since.
 */
#include "Shoestring/FCUSBFocuser.h"

#include "Common/QKThread.h"
#include "DriverAPI/QKFocuserDelegate.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {
constexpr uint8_t kMoveIn = 0x31;
constexpr uint8_t kMoveOut = 0x32;
constexpr uint8_t kStop = 0x20;
} // namespace

std::vector<std::unique_ptr<HIDWatch>> fcusbWatch(HIDDriverDelegate *driver) {
    std::vector<std::unique_ptr<HIDWatch>> watches;
    for (const uint16_t product : {0x9023, 0x9024, 0x903F})
        watches.push_back(hidWatchDevices(driver, 0x134A, product, nullptr, 2));
    return watches;
}

void fcusbSend(const HIDHandle &handle, uint8_t mask, uint8_t power) {
    const std::array<uint8_t, 2> report{mask, power};
    hidSendOutputReport(handle, mask, report);
}

void FCUSBFocuser::setSpeed(double speed) {
    // A NaN speed gives power 0, and 0.5 gives trunc(127.5) = 127.
    const double clamped = std::isnan(speed) ? 0.0 : std::clamp(speed, 0.0, 1.0);
    _power = uint8_t(std::trunc(clamped * 255));
}

void FCUSBFocuser::send(uint8_t mask, bool unknownPosition) {
    _mask = mask;
    ++_sent;
    fcusbSend(_handle, _mask, _power);
    if (QKFocuserDelegate *delegate = this->delegate())
        delegate->focuserNotificationPosition(shared<QKFocuser>(),
                                              unknownPosition ? std::nullopt : std::optional<int64_t>(0));
}

bool FCUSBFocuser::connect(QKFocuserDelegate *delegate) {
    QKFocuser::connect(delegate);
    _mask = kStop;
    _power = 0;
    fcusbSend(_handle, _mask, _power);
    if (delegate)
        delegate->focuserNotificationConnected(shared<QKFocuser>(), true);
    return true;
}

void FCUSBFocuser::disconnect() {
    _power = 0;
    // Power is zeroed first so that this last report carries power 0.
    send(0, true);
    QKFocuser::disconnect();
}

void FCUSBFocuser::moveIn() {
    send(kMoveIn, true);
}

void FCUSBFocuser::moveOut() {
    send(kMoveOut, true);
}

void FCUSBFocuser::stop() {
    send(kStop, false);
}

void FCUSBFocuser::stopLater(int64_t milliseconds) {
    // The count captured here is compared when the timer fires. For example, a move that leaves
    // _sent at 5 followed by a moveOut that makes it 6 means the first stop sees 6 != 5 and does
    // nothing.
    dispatchMain(double(milliseconds) / 1000.0, [weak = weak_from_this(), move = _sent] {
        if (auto self = std::static_pointer_cast<FCUSBFocuser>(weak.lock()); self && self->_sent == move)
            self->stop();
    });
}

void FCUSBFocuser::moveIn(int64_t amount) {
    // The move is sent before stopLater, so the captured count includes it.
    moveIn();
    stopLater(amount);
}

void FCUSBFocuser::moveOut(int64_t amount) {
    moveOut();
    stopLater(amount);
}
