#include "SXDriver/SXFilterWheel.h"

#include "usb/USBLog.h"

#include <array>
#include <utility>

std::unique_ptr<HIDWatch> sxWheelWatch(HIDDriverDelegate *driver) {
    return hidWatchDevices(driver, 0x1278, 0x0920, sxWheelReport, 2);
}

void sxWheelReport(const HIDHandle &handle, HIDDriverDelegate *driver, std::span<const uint8_t> report) {
    if (report.size() < 2) {
        qCWarning(lcUSB, "SX Filter Wheel sent a report of %d bytes; dropped", int(report.size()));
        return;
    }
    if (hidWheelReportIsSound("SX Filter Wheel", report[0], report[1]))
        driver->reportFilterFilterCount(handle, report[0], report[1]);
}

void sxWheelQuery(const HIDHandle &handle) {
    const std::array<uint8_t, 1> query{0};
    hidSendOutputReport(handle, 0, query);
}

void sxWheelSetFilter(const HIDHandle &handle, uint8_t value) {
    const std::array<uint8_t, 2> move{value, 0};
    hidSendOutputReport(handle, value, move);
}

void SXFilterWheel::query() {
    sxWheelQuery(_handle);
}

void SXFilterWheel::reportFilterCount(int filter, int filterCount) {
    if (_ignoreReport) {
        _ignoreReport = false;
        query();
        return;
    }
    QKFilterWheelDelegate *delegate = takeCount(filterCount);
    if (!delegate)
        return;
    if (filter < 1) {
        if (_timedOut)
            return;
        // No slot since the connection: the wheel turns, or says so for ever.
        if (_filter == 0)
            timeFirstSlot();
        queryLater();
        return;
    }
    _filter = filter;
    _reported = filter;
    // Before a slot count the watchdog times the connection, which only a count ends.
    if (_filterCount > 0)
        _watchdog.finish();
    // The SX reports a slot only at rest: another slot than the one asked for is a move given up,
    // said before the slot so the slot reads as where the wheel rests, not one passed on the way.
    if (const int target = std::exchange(_moveTarget, 0); target > 0 && target != filter && !_timedOut)
        delegate->deviceNotificationErrorMessage(shared<QKDevice>(), true,
                                                 QKFilterWheel::notReachedWords(target));
    delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), filter);
}

void SXFilterWheel::setFilter(int filter) {
    if (!beginMove(filter))
        return;
    _ignoreReport = true;
    sxWheelSetFilter(_handle, uint8_t(0x80 + filter));
}
