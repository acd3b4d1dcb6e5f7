#pragma once
// What the INDI-backed camera, filter wheel and focuser share: the debug line of each item they are
// handed, the three vectors that connect a device, the reading of a CONNECTION confirmation, the
// delayed "connected" report, and numbers from the server turned into integers without trusting them.
//
// Threads: the item readers run on the parser thread of the device's connection; the senders on the
// caller's thread (the panel's); the delayed report on the main thread.

#include "Common/QKThread.h"
#include "INDIDriver/INDIEnums.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

class INDIDevice;
class INDIItem;
class INDINumberItem;

namespace INDIDeviceSupport {

// Whether the bool setting "debugINDI" is on (default off), read now.
bool debugging();
// Writes one line to the log as plain text (a "%" in it is printed as it stands).
void logLine(const QString &line);
// With "debugINDI" on: `prefix` ("INDICamera.defined "), the alias of the item's device, ".", the
// item's full name, " = ", its text value, " [", its property's state, "]".
void logItem(const char *prefix, const INDIItem &item);

// The item's device (through its property and group); none when a link is missing.
std::shared_ptr<INDIDevice> itemDevice(const INDIItem &item);
// The alias of the item's device; empty when a link is missing.
QString deviceAlias(const INDIItem &item);
// The state of the item's property; Idle when it has none.
INDIState state(const INDIItem &item);
// The item as a number item, or null when it is of another kind (then it is ignored).
const INDINumberItem *number(const INDIItem &item);
// Whether the item is a switch item that is On.
bool switchOn(const INDIItem &item);
// The text value of a text item; none for other kinds.
std::optional<QString> text(const INDIItem &item);

// A server's number as an integer: cut toward zero and held to the 64-bit range; NaN gives 0.
int64_t integer(double value);
// The same held to the range of an int.
int smallInteger(double value);

class ConnectionEpoch;
// Moves the epoch on and sends "CONFIG_PROCESS" (CONFIG_LOAD On), "CONNECTION" (CONNECT On),
// "CONFIG_PROCESS" again.
void sendConnect(const INDIDevice &device, ConnectionEpoch &epoch);
// Moves the epoch on and sends "CONNECTION" (DISCONNECT On).
void sendDisconnect(const INDIDevice &device, ConnectionEpoch &epoch);

// What a CONNECTION item update says: the server confirmed the connection (CONNECT On in state Ok),
// confirmed a disconnection (DISCONNECT On in state Ok), or nothing.
enum class Confirmation { None, Connected, Disconnected };
Confirmation confirmation(const INDIItem &item);

// Counts the connects and disconnects of one device, so that a report delayed past one of them can
// tell it is stale.
class ConnectionEpoch {
public:
    void advance() { epoch_.fetch_add(1); }
    uint64_t current() const { return epoch_.load(); }

private:
    std::atomic<uint64_t> epoch_{0};
};

// Reports "connected" 0.5 s from now on the main thread through `report(delegate, device)`, to the
// delegate the device has now; dropped when by then the device is gone, was connected or
// disconnected again (its epoch moved) or has another delegate.
template <class Kind, class Report>
void reportConnectedLater(const std::shared_ptr<Kind> &device, const ConnectionEpoch &epoch, Report report) {
    if (!device)
        return;
    auto *delegate = device->delegate();
    if (!delegate)
        return;
    const uint64_t at = epoch.current();
    const std::weak_ptr<Kind> weak = device;
    const ConnectionEpoch *watched = &epoch; // lives as long as the device
    dispatchMain(0.5, [weak, delegate, at, watched, report] {
        const std::shared_ptr<Kind> current = weak.lock();
        if (current && watched->current() == at && current->delegate() == delegate)
            report(delegate, current);
    });
}

// Passes on a CONNECTION confirmation through `report(delegate, device, connected)`: "connected" as
// reportConnectedLater does, "disconnected" at once to the delegate the device has now. True when the
// item was a confirmation (handled), false for any other item.
template <class Kind, class Report>
bool reportConfirmation(const INDIItem &item, const std::shared_ptr<Kind> &device,
                        const ConnectionEpoch &epoch, Report report) {
    switch (confirmation(item)) {
    case Confirmation::Connected:
        reportConnectedLater(device, epoch,
                             [report](auto *to, const auto &current) { report(to, current, true); });
        return true;
    case Confirmation::Disconnected:
        if (auto *to = device ? device->delegate() : nullptr)
            report(to, device, false);
        return true;
    case Confirmation::None:
        break;
    }
    return false;
}

} // namespace INDIDeviceSupport
