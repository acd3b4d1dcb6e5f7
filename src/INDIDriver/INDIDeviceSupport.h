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
// Moves the epoch on, counts the holder in among the device's holders (once) and sends
// "CONFIG_PROCESS" (CONFIG_LOAD On), "CONNECTION" (CONNECT On), "CONFIG_PROCESS" again. A device
// another panel holds connected already is asked again all the same: its server confirms it anew.
void sendConnect(INDIDevice &device, ConnectionEpoch &epoch);
// Moves the epoch on, counts the holder out and sends "CONNECTION" (DISCONNECT On) only when no
// other panel still holds the device: a camera and a filter wheel may be one device of a server, and
// the panel that lets go must not disconnect it under the other.
void sendDisconnect(INDIDevice &device, ConnectionEpoch &epoch);

// What a CONNECTION item update says: the server confirmed the connection (CONNECT On in state Ok),
// says the device is disconnected (DISCONNECT On in any state but Busy: Idle is a driver's own
// word for it, Alert a connection that failed or broke), or nothing.
enum class Confirmation { None, Connected, Disconnected };
Confirmation confirmation(const INDIItem &item);

// Counts the connects and disconnects of one holder of a device (a camera, a wheel or a focuser),
// so that a report delayed past one of them can tell it is stale; and keeps whether the holder holds
// the device and whether the server confirmed the holder's connection since its last connect.
class ConnectionEpoch {
public:
    void advance() {
        epoch_.fetch_add(1);
        confirmed_ = false;
    }
    uint64_t current() const { return epoch_.load(); }
    // True the first time the server confirms the connection after a connect: the panel hears
    // "connected" once, not again when another panel's connect makes the server say it anew.
    bool confirm() { return !confirmed_.exchange(true); }
    // True when the connection had been confirmed (and is not any more).
    bool unconfirm() { return confirmed_.exchange(false); }
    // Sets whether the holder holds the device; returns whether it did.
    bool setHeld(bool held) { return held_.exchange(held); }

private:
    std::atomic<uint64_t> epoch_{0};
    std::atomic<bool> confirmed_{false};
    std::atomic<bool> held_{false};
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
// reportConnectedLater does, once per connect; "disconnected" at once to the delegate the device has
// now, when the server disconnected a connection it had confirmed (another panel, another client or
// the server itself did it: a panel that disconnects has let go of its delegate first) or says the
// connection failed (Alert). A disconnection said while a connect waits for its answer belongs to
// an earlier connection and is passed over. True when the item was a confirmation (handled), false
// for any other item.
template <class Kind, class Report>
bool reportConfirmation(const INDIItem &item, const std::shared_ptr<Kind> &device, ConnectionEpoch &epoch,
                        Report report) {
    switch (confirmation(item)) {
    case Confirmation::Connected:
        if (epoch.confirm())
            reportConnectedLater(device, epoch,
                                 [report](auto *to, const auto &current) { report(to, current, true); });
        return true;
    case Confirmation::Disconnected:
        if (!epoch.unconfirm() && state(item) != INDIState::ALERT)
            return true;
        if (auto *to = device ? device->delegate() : nullptr)
            report(to, device, false);
        return true;
    case Confirmation::None:
        break;
    }
    return false;
}

} // namespace INDIDeviceSupport
