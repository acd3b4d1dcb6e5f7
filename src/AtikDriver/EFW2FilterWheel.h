#pragma once
// EFW2FilterWheel: the Atik EFW2 filter wheel, an HID device (0x04D8:0x003F) with 64-byte
// reports. Unlike the Starlight Xpress wheel it remembers the slot it was asked for and asks for
// the status once a second until the wheel reports that slot, passing every reported slot on to
// the panel, or until the move's time runs out (a few seconds per slot step), which is reported as
// an error and ends the polling. Its slot is the one it last reported at rest (the move's target,
// or any slot reported with no move under way), never the slot it was asked for.
//
// Threads: main thread only (see HIDFilterWheel).

#include "usb/HIDFilterWheel.h"

#include <span>

class EFW2FilterWheel : public HIDFilterWheel {
public:
    explicit EFW2FilterWheel(HIDHandle handle) : HIDFilterWheel(std::move(handle)) {}

    QString name() const override { return QStringLiteral("Atik EFW2 Filter Wheel"); }
    void setFilter(int filter) override;

    // A status report of slot `filter` (from 1) of `filterCount` slots.
    void reportFilterCount(int filter, int filterCount);

protected:
    void query() override;
};

// Length of every EFW2 report, in bytes.
constexpr size_t kEFW2ReportSize = 64;

std::unique_ptr<HIDWatch> efw2Watch(HIDDriverDelegate *driver);
// The layer's input-report handler: slot byte 4 + 1, count byte 5.
void efw2Report(const HIDHandle &handle, HIDDriverDelegate *driver, std::span<const uint8_t> report);
void efw2Query(const HIDHandle &handle);
// The move to slot `filter` (from 1): report ID `filter`, byte 0 = 0x80, byte 1 = filter - 1.
void efw2SetFilter(const HIDHandle &handle, int filter);
