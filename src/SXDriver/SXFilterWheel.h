#pragma once
// SXFilterWheel: the Starlight Xpress filter wheel, an HID device (0x1278:0x0920) that answers
// every output report with a 2-byte status report: the current slot (0 while it turns) and the
// number of slots. The answer to a move is ignored and the status asked for again; while the
// wheel turns it is asked once a second until it reports a slot, or until the move's time runs
// out (a few seconds per slot step; at its connection, a whole turn's), which is reported as an
// error.
//
// Threads: main thread only (see HIDFilterWheel).

#include "usb/HIDFilterWheel.h"

#include <span>

class SXFilterWheel : public HIDFilterWheel {
public:
    explicit SXFilterWheel(HIDHandle handle) : HIDFilterWheel(std::move(handle)) {}

    QString name() const override { return QStringLiteral("SX Filter Wheel"); }
    void setFilter(int filter) override;

    // A status report of slot `filter` (0 while turning) of `filterCount` slots.
    void reportFilterCount(int filter, int filterCount);

protected:
    void query() override;
    void moveTimedOut() override { _ignoreReport = false; }

private:
    bool _ignoreReport = false;
};

std::unique_ptr<HIDWatch> sxWheelWatch(HIDDriverDelegate *driver);
// The layer's input-report handler: slot and count from bytes 0 and 1.
void sxWheelReport(const HIDHandle &handle, HIDDriverDelegate *driver, std::span<const uint8_t> report);
void sxWheelQuery(const HIDHandle &handle);
// Sends {value, 0} with report ID `value` (the wheel passes 0x80 + slot).
void sxWheelSetFilter(const HIDHandle &handle, uint8_t value);
