#include "AtikDriver/EFW2FilterWheel.h"

#include "usb/USBLog.h"

#include <array>

std::unique_ptr<HIDWatch> efw2Watch(HIDDriverDelegate *driver) {
    return hidWatchDevices(driver, 0x04D8, 0x003F, efw2Report, int(kEFW2ReportSize));
}

void efw2Report(const HIDHandle &handle, HIDDriverDelegate *driver, std::span<const uint8_t> report) {
    if (report.size() < 6) {
        qCWarning(lcUSB, "Atik EFW2 Filter Wheel sent a report of %d bytes; dropped", int(report.size()));
        return;
    }
    if (hidWheelReportIsSound("Atik EFW2 Filter Wheel", report[4] + 1, report[5]))
        driver->reportFilterFilterCount(handle, report[4] + 1, report[5]);
}

void efw2Query(const HIDHandle &handle) {
    std::array<uint8_t, kEFW2ReportSize> query{};
    query[0] = 0x37;
    hidSendOutputReport(handle, 0, query);
}

void efw2SetFilter(const HIDHandle &handle, int filter) {
    std::array<uint8_t, kEFW2ReportSize> move{};
    move[0] = 0x80;
    move[1] = uint8_t(filter - 1);
    hidSendOutputReport(handle, uint8_t(filter), move);
}

void EFW2FilterWheel::query() {
    efw2Query(_handle);
}

void EFW2FilterWheel::reportFilterCount(int filter, int filterCount) {
    QKFilterWheelDelegate *delegate = takeCount(filterCount);
    if (!delegate)
        return;
    if (filter > 0) {
        _reported = filter;
        delegate->filterWheelNotificationFilter(shared<QKFilterWheel>(), filter);
        // The wheel reports every slot it passes: only the slot of its move, or a slot with no move
        // under way, is where it rests.
        if (_moveTarget == 0 || filter == _moveTarget) {
            _filter = filter;
            _moveTarget = 0;
        }
    }
    // Before a slot count the watchdog times the connection, which only a count ends.
    if (_filter > 0 && _moveTarget == 0 && _filterCount > 0)
        _watchdog.finish();
    else if (!_timedOut)
        queryLater();
}

void EFW2FilterWheel::setFilter(int filter) {
    if (!beginMove(filter))
        return;
    efw2SetFilter(_handle, filter);
    efw2Query(_handle);
}
