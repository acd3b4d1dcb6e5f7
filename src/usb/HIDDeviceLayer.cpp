/*
 * Turns the HID bus's arrivals, removals and refused nodes into calls on the driver's delegate,
 * each moved onto the main thread with dispatchMain. A watch owns a shared State, and every bus
 * callback holds only a weak pointer to it, so an event that lands after the watch is destroyed
 * does nothing. Input reports are copied off the transport's thread for the family handler, and
 * output reports wait on the record's lane.
 */
#include "usb/HIDDeviceLayer.h"

#include "Common/QKThread.h"

#include <map>
#include <vector>

struct HIDWatch::State : std::enable_shared_from_this<HIDWatch::State> {
    HIDDriverDelegate *delegate = nullptr;
    HIDReportHandler handler = nullptr;
    size_t reportSize = 0;
    // The records of announced devices, by transport; main thread only.
    std::map<const HIDTransport *, HIDHandle> records;

    void arrive(const std::shared_ptr<HIDTransport> &transport) {
        // A transport already announced is ignored, so a repeated arrival creates no second
        // record.
        if (records.count(transport.get()))
            return;
        auto record = std::make_shared<HIDDeviceRecord>(transport);
        records.emplace(transport.get(), record);
        // With no handler, or a report size of 0, no input report is ever read.
        if (handler && reportSize > 0) {
            const std::weak_ptr<State> weakState = weak_from_this();
            const std::weak_ptr<HIDDeviceRecord> weakRecord = record;
            // Reports arrive on the transport's thread; each is copied and handled on the main
            // thread, unless the device or the watch has gone by then.
            transport->startInputReports(reportSize, [weakState, weakRecord](std::span<const uint8_t> bytes) {
                dispatchMain(
                    0, [weakState, weakRecord, copy = std::vector<uint8_t>(bytes.begin(), bytes.end())] {
                        const std::shared_ptr<State> state = weakState.lock();
                        const HIDHandle record = weakRecord.lock();
                        // A report queued before the unplug but run after it is dropped, because
                        // leave sets gone first.
                        if (state && record && !record->gone)
                            state->handler(record, state->delegate, copy);
                    });
            });
        }
        // Reading starts before this call, yet added still reaches the delegate before any report
        // does, since each report is queued to the main thread, which is busy here.
        delegate->added(record);
    }

    void leave(const std::shared_ptr<HIDTransport> &transport) {
        const auto found = records.find(transport.get());
        if (found == records.end())
            return;
        const HIDHandle record = found->second;
        records.erase(found);
        // Marked gone before reads stop, so reports still queued for the main thread are dropped.
        record->gone = true;
        transport->stopInputReports();
        delegate->removed(record);
    }
};

HIDWatch::HIDWatch(HIDBus &bus, std::shared_ptr<State> state, uint16_t vendorID, uint16_t productID)
    : _bus(bus), _state(std::move(state)) {
    const std::weak_ptr<State> weak = _state;
    _subscription = _bus.subscribe(
        vendorID, productID,
        [weak](const std::shared_ptr<HIDTransport> &transport) {
            dispatchMain(0, [weak, transport] {
                if (const std::shared_ptr<State> state = weak.lock())
                    state->arrive(transport);
            });
        },
        [weak](const std::shared_ptr<HIDTransport> &transport) {
            dispatchMain(0, [weak, transport] {
                if (const std::shared_ptr<State> state = weak.lock())
                    state->leave(transport);
            });
        },
        [weak](const QString &node) {
            dispatchMain(0, [weak, node] {
                if (const std::shared_ptr<State> state = weak.lock())
                    state->delegate->refused(usbNoPermissionText(node));
            });
        });
}

HIDWatch::~HIDWatch() {
    // Unsubscribing first stops new arrivals; the records left are not reported removed, only
    // their reads stopped.
    _bus.unsubscribe(_subscription);
    for (const auto &[transport, record] : _state->records)
        record->transport->stopInputReports();
}

std::unique_ptr<HIDWatch> hidWatchDevices(HIDDriverDelegate *delegate, uint16_t vendorID, uint16_t productID,
                                          HIDReportHandler handler, int reportSize) {
    auto state = std::make_shared<HIDWatch::State>();
    state->delegate = delegate;
    state->handler = handler;
    // A negative size becomes 0, which turns report reading off.
    state->reportSize = reportSize > 0 ? size_t(reportSize) : 0;
    return std::make_unique<HIDWatch>(hidBus(), std::move(state), vendorID, productID);
}

void hidSendOutputReport(const HIDHandle &handle, uint8_t reportID, std::span<const uint8_t> data) {
    if (!handle || handle->gone || !handle->transport)
        return;
    handle->lane.post([handle, reportID, bytes = std::vector<uint8_t>(data.begin(), data.end())] {
        // Checked again on the lane: the device may have gone while the report waited.
        if (!handle->gone)
            handle->transport->sendOutputReport(reportID, bytes);
    });
}
