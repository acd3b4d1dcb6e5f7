#pragma once
// QSICamera: a QSI camera through the QSI kit (QSICameraHelper), on the shared camera timeline
// (QKCameraTimeline): the worker asks for the cooler and, while the built-in wheel has not
// reported a slot since its last move, for the wheel's position once a second, and counts
// exposures of 2 s and more down; every exposure starts on the background queue, where one
// under 2 s is also waited out and read.
//
// QSICameraDriver lists the cameras the kit finds when the driver is made (a camera attached
// later is listed when the driver is made again) and makes one QSICamera per camera. The listing
// runs on a lane of its own, as every other call of the kit: over libftdi it opens each chip to
// read its strings, which a chip that stops answering makes wait.
//
// Threads: see QKCameraTimeline. The waits of an exposure (the short exposure's sleep, the
// readout's polls) end early on an abort, a disconnect or an unload, and so do the kit's reads
// from the camera (QSICameraHelper::interrupt), so a camera that stopped answering holds neither
// for more than a moment; the timeline waits for the step in flight before the kit is
// disconnected. A camera with a built-in wheel also shows as a
// filter wheel through QKInternalFilterWheelDriver, named after the camera + " (internal)"; a
// request for the slot the wheel was last read resting at, with no move since, is answered at once
// and sends nothing, as the other wheels do.

#include "DriverAPI/QKCameraDriver.h"
#include "DriverAPI/QKCameraTimeline.h"
#include "DriverAPI/QKDeviceLane.h"
#include "QSIDriver/QSICameraHelper.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class QKDriverDelegate;

class QSICamera : public QKCameraTimeline, public QSICameraProtocol {
public:
    QSICamera(const QString &name, QSICameraRecord *handle);
    ~QSICamera() override;

    bool hasShutter() const override { return _hasShutter; }
    void setCooler(double temperature) override;
    void setCoolerOff() override;
    int filterCount() const override { return _filterCount; }
    int filter() const override { return _filter; }
    void setFilter(int filter) override;

    QSICameraRecord *handle() const { return _handle; }
    // Called (on the thread of the failed call) when the camera has left the bus; the driver sets
    // it to drop the camera on the main thread.
    void setGoneHandler(std::function<void()> handler) { _goneHandler = std::move(handler); }
    // The camera has left the bus and its driver dropped it (after telling the panel): its built-in
    // wheel leaves the filter wheel panel, its exposure fails, and the kit lets it go on the
    // camera's lane. Main thread.
    void dropped();

    void model(const QString &model, int64_t width, int64_t height, double pixelWidth, double pixelHeight,
               bool guiderPort, bool cooler, bool shutter, int64_t filterCount, int64_t maxBinning,
               bool power2Binning) override;
    void cooler(bool on, double temperature, double power) override;
    void filter(int64_t slot) override;
    void remaining(double seconds) override;
    void image(const std::shared_ptr<FITSImage> &image) override;
    void gone() override;

private:
    // Takes the built-in wheel off the filter wheel panel's list, once.
    void dropWheel();

protected:
    QString openFailure() const override;
    QString takeReadFailure() override;
    bool openCamera() override;
    void closeCamera() override;
    bool startOnCamera(double seconds, bool dark, const QKCameraReadout &readout) override;
    bool readOnCamera(double seconds, const QKCameraReadout &readout) override;
    bool abortOnCamera() override;
    void interruptCamera() override;
    void resumeCamera() override;
    void poll() override;

private:
    // A move under way is given up: the wheel panel hears "Filter wheel did not reach filter n".
    void filterMoveFailed();

    QSICameraRecord *const _handle;
    std::atomic<bool> _open{false};       // this camera connected the kit and has not closed it
    std::atomic<bool> _readFailed{false}; // the bridge reported a failed readout of the exposure
    std::mutex _readFaultLock;            // the lane's readout writes, the timeline's failure reads
    QString _readFault;                   // why the last readout failed, in words; empty: unknown
    std::atomic<bool> _hasShutter{false};
    std::atomic<bool> _checkFilter{false};
    std::mutex _wheelLock; // a wheel check (the worker) and a move's start (the lane) take turns
    std::atomic<int> _filterCount{0};
    std::atomic<int> _filter{0};
    // The slot a move was asked for, until the wheel rests; 0 with no move under way.
    std::atomic<int> _filterTarget{0};
    // When the move under way was sent (under `_wheelLock`). A check that finds the wheel still
    // busy gives the move up once a whole turn's time has passed since, five seconds a slot as the
    // other wheels' moves have, in the give-up scale (QKTime::limit).
    static constexpr double kBusySecondsPerSlot = 5.0;
    std::chrono::steady_clock::time_point _moveSentAt;
    std::atomic<bool> _gone{false};
    std::function<void()> _goneHandler;  // set before the camera is announced
    mutable std::mutex _openFailureLock; // the lane's open writes, its failure report reads
    QString _openFailure;                // why the last open failed, when the kit could tell
};

class QSICameraDriver : public QKCameraDriver, public QSICameraListener {
public:
    // Starts the listing and returns at once; each camera listed is reported
    // driverNotificationDeviceAdded on the main thread, in listing order, once the listing ends.
    // Main thread.
    explicit QSICameraDriver(QKDriverDelegate *delegate);
    ~QSICameraDriver() override;

    // "QSI Camera Driver".
    QString name() const override;

    // Main thread.
    const std::map<QSICameraRecord *, std::shared_ptr<QSICamera>> &devices() const { return _devices; }
    // The listing has ended and its cameras are announced. Main thread.
    bool listed() const { return _listed; }

    // Main thread.
    void addedName(QSICameraRecord *handle, const QString &name) override;
    // The kit never reports a camera gone; the bridge finds a camera gone when an exchange fails
    // (QSICamera). A handle not listed is ignored. Main thread.
    void removed(QSICameraRecord *handle);

private:
    std::map<QSICameraRecord *, std::shared_ptr<QSICamera>> _devices;
    bool _listed = false;
    // Lives as long as the driver: a listing that ends after the driver has gone announces nothing.
    std::shared_ptr<QSICameraDriver *> _self;
    QKDeviceLane _lane;
};
