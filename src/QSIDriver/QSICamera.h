#pragma once
// QSICamera: a QSI camera through the QSI kit (QSICameraHelper), on the shared camera timeline
// (QKCameraTimeline): the worker asks for the cooler and, while the built-in wheel has not
// reported a slot since its last move, for the wheel's position once a second, and counts
// exposures of 2 s and more down; every exposure starts on the background queue, where one
// under 2 s is also waited out and read.
//
// QSICameraDriver lists the cameras the kit finds when the driver is made (a camera attached
// later is listed when the driver is made again) and makes one QSICamera per camera.
//
// Threads: see QKCameraTimeline. The waits of an exposure (the short exposure's sleep, the
// readout's polls) end early on an abort, a disconnect or an unload, and so do the kit's reads
// from the camera (QSICameraHelper::interrupt), so a camera that stopped answering holds neither
// for more than a moment; the timeline waits for the step in flight before the kit is
// disconnected. A camera with a built-in wheel also shows as a
// filter wheel through QKInternalFilterWheelDriver, named after the camera + " (internal)".

#include "DriverAPI/QKCameraDriver.h"
#include "DriverAPI/QKCameraTimeline.h"
#include "QSIDriver/QSICameraHelper.h"

#include <atomic>
#include <map>
#include <memory>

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

    void model(const QString &model, int64_t width, int64_t height, double pixelWidth, double pixelHeight,
               bool guiderPort, bool cooler, bool shutter, int64_t filterCount, int64_t maxBinning,
               bool power2Binning) override;
    void cooler(bool on, double temperature, double power) override;
    void filter(int64_t slot) override;
    void remaining(double seconds) override;
    void image(const std::shared_ptr<FITSImage> &image) override;

protected:
    bool openCamera() override;
    void closeCamera() override;
    bool startOnCamera(double seconds, bool dark, const QKCameraReadout &readout) override;
    bool readOnCamera(double seconds, const QKCameraReadout &readout) override;
    bool abortOnCamera() override;
    void interruptCamera() override;
    void resumeCamera() override;
    void poll() override;

private:
    QSICameraRecord *const _handle;
    std::atomic<bool> _open{false};       // this camera connected the kit and has not closed it
    std::atomic<bool> _readFailed{false}; // the bridge reported a failed readout of the exposure
    std::atomic<bool> _hasShutter{false};
    std::atomic<bool> _checkFilter{false};
    std::atomic<int> _filterCount{0};
    std::atomic<int> _filter{0};
};

class QSICameraDriver : public QKCameraDriver, public QSICameraListener {
public:
    // Lists the cameras at once, each reported driverNotificationDeviceAdded.
    explicit QSICameraDriver(QKDriverDelegate *delegate);

    // "QSI Camera Driver".
    QString name() const override;

    const std::map<QSICameraRecord *, std::shared_ptr<QSICamera>> &devices() const { return _devices; }

    void addedName(QSICameraRecord *handle, const QString &name) override;
    // The kit never reports a camera gone; a handle not listed is ignored.
    void removed(QSICameraRecord *handle);

private:
    std::map<QSICameraRecord *, std::shared_ptr<QSICamera>> _devices;
};
