#pragma once
// FLIFilterWheelHelper: the one place that calls libfli for FLI filter wheels; class operations
// only. The handle is the USB device record the watcher announced; open hangs the wheel's libfli
// device on it and makes the wheel (the record's delegate) the receiver of the callbacks, which
// arrive synchronously on the caller's thread. Slots count from 1 here and in the wheel (0: moving
// or unread); libfli counts positions from 0. Each failed libfli call is logged with its code.
//
// Threads: the wheel calls every operation on its lane, letGo on the main thread.

#include "usb/USBDeviceLayer.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// The wheel's side of the bridge.
class FLIFilterWheelProtocol : public USBDeviceDelegate {
public:
    // The open's report: model, slot count, slot (0 while moving or unread).
    virtual void modelCountPosition(const QString &model, int64_t count, int64_t position) = 0;
    // A query's report: slot (0 while moving).
    virtual void position(int64_t position) = 0;
};

class FLIFilterWheelHelper {
public:
    // The libfli domain of the wheels: USB, filter wheel.
    static constexpr long kDomain = 0x202;
    // Largest slot count taken from the library; a larger (or negative) one counts as 0.
    static constexpr long kLargestCount = 32;

    // Turns the library's diagnostics on and watches the bus for the wheels of the model table;
    // the wheels present are announced to `driver` soon after, on the main thread.
    static std::unique_ptr<USBWatch> initialize(USBDriverDelegate *driver);
    // Opens the wheel and reports it through modelCountPosition; moves it to library position 1
    // on the way. False only when FLIOpen fails; `why` then gets the reason the panel shows when
    // the wheel could not be told apart from others, did not answer or was refused by the library.
    // `abandoned` says whether a disconnect came while FLIOpen ran: the wheel just opened is then let go at
    // once.
    static bool open(const USBHandle &handle, FLIFilterWheelProtocol *wheel, QString &why,
                     const std::function<bool()> &abandoned);
    // Lets the open wheel go without waiting (FLIDevice::letGo): any thread, the main thread too.
    static void letGo(const USBHandle &handle);
    // Moves to `slot` (from 1), then queries; false when the move or the query failed.
    static bool set(const USBHandle &handle, int64_t slot);
    // Reports the slot through position (0 while steps remain); false when a call failed.
    static bool query(const USBHandle &handle);
    // Closes the library handle and takes the device off the record; harmless when not open.
    static void close(const USBHandle &handle);
};
