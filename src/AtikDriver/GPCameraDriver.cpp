#include "AtikDriver/GPCameraDriver.h"

#include "AtikDriver/GPProtocol.h"
#include "Common/QKThread.h"
#include "DriverAPI/QKCameraDelegate.h"

#include <limits>

GPCamera::GPCamera(const QString &name, USBHandle handle)
    : AtikCamera(
          name, std::move(handle),
          USBCameraTraits{"GPCamera", {{1, 1}, {2, 2}}, std::numeric_limits<double>::infinity(), 5.0, true},
          std::nullopt) {}

GPCamera::~GPCamera() {
    stopTimeline();
}

bool GPCamera::openCamera() {
    return gpOpen(record(), this, makerData());
}

void GPCamera::closeCamera() {
    gpClose(record());
}

bool GPCamera::readOnCamera(double seconds, const AtikReadout &readout) {
    return gpReadPixels(record(), readout, seconds);
}

void GPCamera::poll() {
    gpCheckTemperature(record());
}

void GPCamera::startExposureDarkPreview(double duration, bool dark, bool) {
    if (!delegate())
        return;
    const uint64_t number = ++_started;
    // One of the camera's jobs, so a disconnect waits for it before the device closes.
    dispatchJob([this, duration, dark, number] {
        // From the last threshold on the camera would keep its previous shutter time.
        if (!(duration < kGPLongestExposure)) {
            sendError(QStringLiteral("Failed to start exposure, use exposure time < %1s")
                          .arg(QString::number(kGPLongestExposure)));
            return;
        }
        std::lock_guard guard(_exposureLock);
        if (number <= _abortedThrough)
            return;
        _reading = number;
        exposureJob(duration, dark);
    });
}

void GPCamera::abortExposure() {
    _abortedThrough = _started.load();
    if (QKCameraDelegate *delegate = this->delegate())
        delegate->cameraNotificationImage(shared<QKCamera>(), nullptr);
}

void GPCamera::image(const std::shared_ptr<FITSImage> &image) {
    // Called inside the exposure job, under _exposureLock.
    if (_reading <= _abortedThrough)
        dropFrame(); // the late frame of an aborted exposure
    else
        AtikCamera::image(image);
}

GPCameraDriver::GPCameraDriver(QKDriverDelegate *delegate)
    : USBCameraDriver(
          delegate, QStringLiteral("Atik GP Camera Driver"),
          [](const QString &name, const USBHandle &handle) {
              return std::make_shared<GPCamera>(name, handle);
          },
          gpWatch) {}
