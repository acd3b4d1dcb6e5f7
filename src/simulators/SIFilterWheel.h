#pragma once
// SIFilterWheel: the simulated five-slot filter wheel "FW Simulator". A move turns the wheel
// forwards one slot at a time until the requested slot is under the light path, and only then
// reports it: the first step 0.5 s after the request, then one step a second (device time).
//
// Worker protocol: everything runs on the main thread. The panel calls setFilter there; the steps
// are jobs on the main queue (dispatchMain), each scheduling the next. One chain of steps turns the
// wheel at a time: a request during a turn only changes its target, so the wheel never moves past
// the slot it reported. A turn under way goes on after a disconnect; without a delegate its final
// report is dropped. The steps hold the wheel through a weak pointer, so a wheel that is dropped
// stops turning.
//
// _filter is atomic so that other threads (the INDI server) may read the slot; everything else is
// touched on the main thread only.

#include "DriverAPI/QKFilterWheel.h"

#include <atomic>

class SIFilterWheel : public QKFilterWheel {
public:
    static constexpr int FILTER_COUNT = 5;

    SIFilterWheel() = default;

    QString name() const override { return QStringLiteral("FW Simulator"); }
    int filterCount() const override { return FILTER_COUNT; }
    // The slot under the light path, from 1.
    int filter() const override { return _filter; }

    bool connect(QKFilterWheelDelegate *delegate) override;
    void disconnect() override;

    // Turns to `filter` (1 to FILTER_COUNT) and reports it when there; reports 0 at once when the
    // wheel has to turn. Ignored while not connected. A slot outside the range is refused with an
    // error message and changes nothing.
    void setFilter(int filter) override;

    // One step of the turn: advances one slot and reports it when it is the requested one,
    // otherwise schedules the next step in 1 s.
    void timerHit();

private:
    void scheduleStep(double afterSeconds);

    std::atomic<int> _filter{1};
    int _requestedFilter = 1;
    bool _turning = false; // a chain of steps is scheduled
};
