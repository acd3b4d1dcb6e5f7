#pragma once
// FLICamera: an FLI camera on libfli (FLICameraHelper), on the shared camera timeline
// (QKCameraTimeline): the worker checks the cooler once a second and counts exposures of 2 s and
// more down; every exposure starts on the background queue, where one under 2 s is also waited
// out and read.
//
// Threads: see QKCameraTimeline. The waits of an exposure (the short exposure's sleep, the
// readout's polls, at most a second each) end early on an abort, a disconnect or an unplug, and
// an abort fails the exposure's libfli calls that follow at once, until the abort has served. A
// libfli call under way cannot be cut, so a disconnect (or an unplug) lets the library device go
// at once (FLIDevice::letGo): no call starts after it, the call under way closes the handle as it
// returns, and the lane's close ends the worker and the exposure jobs in the background. A new
// connection opens on the same lane, after that close.
//
// An abort belongs to the exposure in flight (made while idle it does nothing): the step that
// finds it, or the abort's own lane task once the step has ended, ends the exposure with one
// frame-less report, and the next exposure runs.

#include "DriverAPI/QKCameraTimeline.h"
#include "FLIDriver/FLICameraHelper.h"

class FLICamera : public QKCameraTimeline, public FLICameraProtocol {
public:
    FLICamera(const QString &name, USBHandle handle);
    ~FLICamera() override;

    bool hasShutter() const override { return _hasShutter; }
    void setCooler(double temperature) override;
    void setCoolerOff() override;

    // The camera was unplugged: its exposure fails ("Failed to read pixels"), the worker and the
    // step in flight end, and the library handle is closed.
    void unplugged();

    void model(const QString &model, int64_t width, int64_t height, double pixelWidth, double pixelHeight,
               bool cooler, bool shutter, int64_t maxBinning) override;
    void cooler(bool on, double temperature, double power) override;
    void remaining(double seconds) override;
    void image(const std::shared_ptr<FITSImage> &image) override;

protected:
    bool openCamera() override;
    QString openFailure() const override;
    void closeCamera() override;
    void interruptCamera() override;
    void resumeCamera() override;
    bool startOnCamera(double seconds, bool dark, const QKCameraReadout &readout) override;
    bool readOnCamera(double seconds, const QKCameraReadout &readout) override;
    bool abortOnCamera() override;
    void poll() override;

private:
    const USBHandle _handle;
    std::atomic<bool> _hasShutter{false};
    // Why the last open failed, for the panel (lane only).
    QString _openFailure;
};
