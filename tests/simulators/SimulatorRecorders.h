/*
 * Each delegate turns every notification it gets into one Recorded entry and appends it to a
 * shared list under a mutex. Tests then read copies of that list, filter them by kind, or wait on
 * a condition variable until a predicate over the list holds. The camera delegate can also hold
 * back an exposure's final zero remaining-time report, which holds back the camera thread's frame
 * behind it. The driver delegate keeps its few notifications in plain fields instead.
 */
#pragma once
// Panel stand-ins for the simulator tests: each implements one delegate protocol and records the
// reports it gets, from any thread, in arrival order.

#include "DriverAPI/QKCamera.h"
#include "DriverAPI/QKCameraDelegate.h"
#include "DriverAPI/QKDriver.h"
#include "DriverAPI/QKDriverDelegate.h"
#include "DriverAPI/QKFilterWheel.h"
#include "DriverAPI/QKFilterWheelDelegate.h"
#include "DriverAPI/QKFocuser.h"
#include "DriverAPI/QKFocuserDelegate.h"
#include "QBTestSupport.h"
#include "image/FITSImage.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// Other covers notifications whose content is not kept; the record's message tells them apart.
enum class Report { Connected, Temperature, Remaining, Image, Position, Filter, Error, Other };

// One shape serves every kind, and fields a kind does not use stay empty. Positions and filter
// numbers are stored as doubles so that values() handles every kind the same way.
struct Recorded {
    Report kind = Report::Other;
    bool flag = false;                // Connected: connected; Error: error
    std::optional<double> value;      // Temperature: temperature; Remaining; Position; Filter
    std::optional<double> power;      // Temperature: power
    std::shared_ptr<FITSImage> image; // Image
    QString message;                  // Error
};

// Thread-safe record of reports with a bounded wait that does not process main-thread events (so
// a test can act before queued main-thread work runs).
class Recorder {
public:
    // Notifying after the guard is released means a woken blockUntil does not block again on a
    // mutex that is still held.
    void record(Recorded report) {
        {
            std::lock_guard guard(_lock);
            _reports.push_back(std::move(report));
        }
        _changed.notify_all();
    }
    // Returns a copy, so callers can iterate without holding the lock while other threads keep
    // recording.
    std::vector<Recorded> reports() const {
        std::lock_guard guard(_lock);
        return _reports;
    }
    // Filters one snapshot, so two separate calls can disagree if a report arrives between them.
    std::vector<Recorded> reports(Report kind) const {
        std::vector<Recorded> found;
        for (const Recorded &report : reports())
            if (report.kind == kind)
                found.push_back(report);
        return found;
    }
    std::vector<double> values(Report kind) const {
        std::vector<double> found;
        for (const Recorded &report : reports(kind))
            found.push_back(report.value.value_or(-999999));
        return found;
    }
    // Each call takes a fresh snapshot; comparing two counts is not atomic.
    size_t count(Report kind) const { return reports(kind).size(); }
    size_t size() const {
        std::lock_guard guard(_lock);
        return _reports.size();
    }
    // Clearing does not notify, so a blockUntil already waiting re-checks only on the next record
    // or at its timeout.
    void clear() {
        std::lock_guard guard(_lock);
        _reports.clear();
    }
    // Blocks until `pred` holds over the reports or `ms` milliseconds pass; true when it held.
    bool blockUntil(const std::function<bool(const std::vector<Recorded> &)> &pred, int ms = kHangMs) {
        // The predicate runs with _lock held, so it must read only the vector it is given. Calling
        // reports(), count() or size() from inside it would lock the non-recursive mutex twice.
        std::unique_lock lock(_lock);
        // The predicate is checked before any wait, so this returns true at once if it already
        // holds; at the timeout it returns the predicate's last result.
        return _changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(_reports); });
    }

private:
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Recorded> _reports;
};

// Fills these fields directly, with no lock, unlike the Recorder-based delegates below.
class RecordingDriverDelegate : public QKDriverDelegate {
public:
    void driverNotificationDeviceAdded(QKDriver *, const std::shared_ptr<QKDevice> &device) override {
        added.push_back(device);
    }
    void driverNotificationDeviceRemoved(QKDriver *, const std::shared_ptr<QKDevice> &) override {
        ++removed;
    }
    void driverNotificationMessage(QKDriver *, const QString &message) override { messages << message; }

    std::vector<std::shared_ptr<QKDevice>> added;
    int removed = 0;
    QStringList messages;
};

// Inherits the delegate interface for the camera to call and Recorder for the test to read.
class RecordingCameraDelegate : public QKCameraDelegate, public Recorder {
public:
    void deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &, bool error,
                                        const QString &message) override {
        // Aggregate order is kind, flag, value, power, image, message.
        record({Report::Error, error, {}, {}, {}, message});
    }
    // Guider connections are dropped, not recorded.
    void guiderNotificationConnected(const std::shared_ptr<QKGuider> &, bool) override {}
    void cameraNotificationConnected(const std::shared_ptr<QKCamera> &, bool connected) override {
        record({Report::Connected, connected, {}, {}, {}, {}});
    }
    void cameraNotificationTemperaturePower(const std::shared_ptr<QKCamera> &,
                                            std::optional<double> temperature,
                                            std::optional<double> power) override {
        record({Report::Temperature, false, temperature, power, {}, {}});
    }
    void cameraNotificationRemainingTime(const std::shared_ptr<QKCamera> &, double remainingTime) override {
        record({Report::Remaining, false, remainingTime, {}, {}, {}});
        // Only an exact zero triggers the hold. The zero is recorded first, so a test waiting on
        // Remaining sees it while the end is still held. The wait gives up after kHangMs, so a
        // missing releaseEnd stalls the thread without hanging it for good.
        if (remainingTime == 0) {
            // The camera reports an exposure's time over just before it makes the frame: while the
            // end is held, the camera's thread waits here, so the frame cannot come first.
            std::unique_lock lock(_endLock);
            _endOpened.wait_for(lock, std::chrono::milliseconds(kHangMs), [&] { return !_endHeld; });
        }
    }
    // Holds every exposure's end (its last remaining-time report, and so its frame) until
    // releaseEnd, so a step the test takes lands inside the exposure however late a busy machine
    // lets it come.
    void holdEnd() {
        std::lock_guard lock(_endLock);
        // Stays set for every later zero report until releaseEnd clears it.
        _endHeld = true;
    }
    void releaseEnd() {
        {
            std::lock_guard lock(_endLock);
            _endHeld = false;
        }
        // Wakes every camera thread waiting on a held end.
        _endOpened.notify_all();
    }
    void cameraNotificationImage(const std::shared_ptr<QKCamera> &,
                                 const std::shared_ptr<FITSImage> &image) override {
        record({Report::Image, false, {}, {}, image, {}});
    }
    void cameraNotificationEnabledGainMinMax(const std::shared_ptr<QKCamera> &, bool, double, double,
                                             double) override {
        // Gain, gamma, shutter, battery and the two settings callbacks keep only a tag naming the
        // callback.
        record({Report::Other, false, {}, {}, {}, QStringLiteral("gain")});
    }
    void cameraNotificationEnabledGammaMinMax(const std::shared_ptr<QKCamera> &, bool, double, double,
                                              double) override {
        record({Report::Other, false, {}, {}, {}, QStringLiteral("gamma")});
    }
    void cameraNotificationEnabledShutterMinMax(const std::shared_ptr<QKCamera> &, bool, double, double,
                                                double) override {
        record({Report::Other, false, {}, {}, {}, QStringLiteral("shutter")});
    }
    void cameraNotificationBatteryLevel(const std::shared_ptr<QKCamera> &, int) override {
        record({Report::Other, false, {}, {}, {}, QStringLiteral("battery")});
    }
    void
    cameraNotificationIsoChangedShutterChangedApertureChangedExposureCompensationChangedMeteringChangedFocusingChangedWhiteBalanceChangedQualityChanged(
        const std::shared_ptr<QKCamera> &, bool, bool, bool, bool, bool, bool, bool, bool) override {
        record({Report::Other, false, {}, {}, {}, QStringLiteral("changed")});
    }
    void
    cameraNotificationModeTetheringEnabledPreviewEnabledIsoEnabledShutterEnabledApertureEnabledExposureCompensationEnabledMeteringEnabledFocusingEnabledWhiteBalanceEnabledQualityEnabled(
        const std::shared_ptr<QKCamera> &, const QString &, bool, bool, bool, bool, bool, bool, bool, bool,
        bool, bool) override {
        record({Report::Other, false, {}, {}, {}, QStringLiteral("mode")});
    }

private:
    // Kept apart from Recorder's _lock, so a camera thread parked at a held end does not block
    // recording from other threads.
    std::mutex _endLock;
    std::condition_variable _endOpened;
    bool _endHeld = false;
};

class RecordingFocuserDelegate : public QKFocuserDelegate, public Recorder {
public:
    void deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &, bool error,
                                        const QString &message) override {
        record({Report::Error, error, {}, {}, {}, message});
    }
    void focuserNotificationConnected(const std::shared_ptr<QKFocuser> &, bool connected) override {
        record({Report::Connected, connected, {}, {}, {}, {}});
    }
    void focuserNotificationPosition(const std::shared_ptr<QKFocuser> &,
                                     std::optional<int64_t> position) override {
        // An empty position stays empty rather than becoming zero; values() then yields -999999
        // for it.
        record({Report::Position,
                false,
                position ? std::optional<double>(double(*position)) : std::nullopt,
                {},
                {},
                {}});
    }
    void focuserNotificationTemperature(const std::shared_ptr<QKFocuser> &,
                                        std::optional<double> temperature) override {
        record({Report::Temperature, false, temperature, {}, {}, {}});
    }
};

class RecordingFilterWheelDelegate : public QKFilterWheelDelegate, public Recorder {
public:
    void deviceNotificationErrorMessage(const std::shared_ptr<QKDevice> &, bool error,
                                        const QString &message) override {
        record({Report::Error, error, {}, {}, {}, message});
    }
    void filterWheelNotificationConnected(const std::shared_ptr<QKFilterWheel> &, bool connected) override {
        record({Report::Connected, connected, {}, {}, {}, {}});
    }
    void filterWheelNotificationFilter(const std::shared_ptr<QKFilterWheel> &, int filter) override {
        // The filter index is widened to double, so 3 is recorded as 3.0.
        record({Report::Filter, false, double(filter), {}, {}, {}});
    }
    void filterWheelNotificationNames(const std::shared_ptr<QKFilterWheel> &,
                                      const std::optional<QStringList> &) override {
        // The names themselves are dropped; only the fact that they arrived is counted.
        record({Report::Other, false, {}, {}, {}, QStringLiteral("names")});
    }
};
