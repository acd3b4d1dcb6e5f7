#pragma once
// ASICamera: one ZWO ASI camera on the shared camera timeline (QKCameraTimeline), reached only
// through the class operations of ASICameraHelper, which call the ZWO camera kit and report back
// through the callbacks below.
//
// Differences from the other timeline cameras: the exposure start runs for short exposures too
// (the short path then sleeps the exposure time on the background queue and reads); a readout
// that fails starts the same exposure again at most twice, each failure reported without the
// error flag, unless it failed by reaching its bound; the setting "useVideoASI" takes each frame
// through one continuous-capture frame instead (no count-down); connect answers whether the camera
// opened.
//
// The camera keeps the wanted cooler state and passes it to the bridge at once and on every
// worker tick; the bridge sends only what changed and reports the temperature each time.
//
// A camera that leaves the bus (the kit finds it gone at a readout, an exposure start or the
// worker's poll) is reported once through the unplug hook, on the thread that found it; the driver
// then drops it from the main thread as an unplugged camera (unload, removed). An exposure job that
// found it waits for that unload and ends quietly, so the exposure in flight is failed by unload and
// the panel hears the camera went away, as for the other families.
//
// Threads: as the timeline's. Gain and gamma are read from the kit each time (no cache).

#include "ASIDriver/ASICameraHelper.h"
#include "DriverAPI/QKCameraTimeline.h"

#include <atomic>
#include <functional>
#include <mutex>

class ASICamera : public QKCameraTimeline, public ASICameraCallbacks {
public:
    ASICamera(const QString &name, ASICameraHandle handle);
    ~ASICamera() override;

    const ASICameraHandle &handle() const { return _handle; }
    // Set once by the driver before the camera is announced; called at most once, from any thread.
    void setUnplugHook(std::function<void()> hook) { _unplugHook = std::move(hook); }
    // After the driver's unload of a camera that left the bus: closes it in the kit, on the lane.
    void closeUnplugged();

    bool hasColourBinning() const override { return true; }
    bool hasShutter() const override { return _hasShutter; }

    // Values that are not finite or do not fit the kit's control value are refused (logged).
    double gain() const override;
    void setGain(double gain) override;
    double gamma() const override;
    void setGamma(double gamma) override;

    void startExposureDarkPreview(double duration, bool dark, bool preview) override;

    // A set point that is not finite is refused (logged) and changes nothing.
    void setCooler(double temperature) override;
    void setCoolerOff() override;

    // The bridge's reports.
    void params(int model, int width, int height, int bitsPerPixel, double pixelWidth, double pixelHeight,
                int colorMatrix, bool guiderPort, bool cooler, bool shutter, const QList<int> &binnings,
                const QList<int> &modes, long minGain, long maxGain, long minGamma, long maxGamma) override;
    void image(const std::shared_ptr<FITSImage> &image) override;
    void cooler(bool on, double temperature) override;

protected:
    bool openCamera() override;
    // "Failed to open camera", followed by the kit's reason when it gave one.
    QString openFailure() const override;
    void closeCamera() override;
    bool startOnCamera(double seconds, bool dark, const QKCameraReadout &readout) override;
    bool readOnCamera(double seconds, const QKCameraReadout &readout) override;
    bool abortOnCamera() override;
    void interruptCamera() override;
    void resumeCamera() override;
    void poll() override;
    // "Failed to read pixels", followed by why the kit refused the frame when it refused it for
    // its length.
    QString takeReadFailure() override;

private:
    // True when the kit found the camera gone; reports it through the unplug hook the first time.
    bool reportIfGone();
    // The same, and then waits (bounded) for the driver's unload, so an exposure job ends quietly.
    bool endIfGone();
    // The format of the next frame, from the settings and the sensor.
    int chooseMode() const;
    void setControl(int control, double value, const char *what);
    // One frame through continuous capture, on the background queue.
    void videoJob(double duration);

    const ASICameraHandle _handle;
    std::function<void()> _unplugHook;
    std::atomic<bool> _goneReported{false};
    std::atomic<bool> _hasShutter{false};
    std::atomic<bool> _color{false};
    std::atomic<double> _minGain{0}, _maxGain{0}, _minGamma{0}, _maxGamma{0};
    std::atomic<int> _mode{ASI_FMT_RAW16};
    std::atomic<bool> _requestedCoolerStatus{false};
    std::atomic<double> _requestedTemperature{20.0};
    mutable std::mutex _openFailureLock; // the lane's open writes, its failure report reads
    QString _openFailure;                // the kit's reason of the last failed open
    std::mutex _readFaultLock;           // the exposure job writes, the failure report takes
    QString _readFault;                  // why the last failed readout's frame was refused
};
