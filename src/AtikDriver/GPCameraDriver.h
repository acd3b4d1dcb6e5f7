#pragma once
// GPCameraDriver and GPCamera: the Atik GP camera on the USB bus. One binning and one frame; every
// exposure (below 0.532782 s, the last exposure the camera can set; longer ones are refused) runs
// whole on the background queue, as one of the camera's jobs that a disconnect waits for, and the
// frame is cut out of the delivered image before the header cards are written; the worker reads
// the sensor temperature every 5 s. Exposures are numbered: an abort reports the missing frame at
// once, and the late frame of the aborted exposure is dropped.

#include "AtikDriver/AtikCamera.h"
#include "usb/USBCameraDriver.h"

class GPCamera : public AtikCamera {
public:
    GPCamera(const QString &name, USBHandle handle);
    ~GPCamera() override;

    void startExposureDarkPreview(double duration, bool dark, bool preview) override;
    void abortExposure() override;
    void image(const std::shared_ptr<FITSImage> &image) override;

protected:
    bool openCamera() override;
    void closeCamera() override;
    bool readOnCamera(double seconds, const AtikReadout &readout) override;
    void poll() override;

private:
    std::mutex _exposureLock;                 // one exposure job at a time, so _reading names the frame
    std::atomic<uint64_t> _started{0};        // exposures started
    std::atomic<uint64_t> _abortedThrough{0}; // exposures up to this one were aborted
    uint64_t _reading = 0;                    // the exposure being read; guarded by _exposureLock
};

class GPCameraDriver : public USBCameraDriver {
public:
    // "Atik GP Camera Driver".
    explicit GPCameraDriver(QKDriverDelegate *delegate);
};
