#pragma once
// USBCamera: the directly driven USB cameras (Starlight Xpress, the Atik families) on the shared
// camera timeline (QKCameraTimeline): the device record the family's protocol layer works on,
// and the device's close when the camera is dropped. Each family adds its protocol calls through
// the timeline's hooks and its differences through its traits.
//
// The protocol layer holds the device record's mutex for every command sequence, so the worker
// and the queue never interleave on the wire. The record is shared, so nothing here ever reaches
// freed memory after an unplug.

#include "DriverAPI/QKCameraTimeline.h"
#include "usb/USBDeviceLayer.h"

using USBReadout = QKCameraReadout;
using USBCameraTraits = QKCameraTimelineOptions;

class USBCamera : public QKCameraTimeline {
public:
    USBCamera(const QString &name, USBHandle handle, const USBCameraTraits &traits);
    ~USBCamera() override;

protected:
    // An abort, disconnect or unplug cuts the record's transfers and pauses (usbInterrupt).
    void interruptCamera() override;
    void resumeCamera() override;
    void clearAfterAbort() override;
    void clearBeforeExposure() override;
    QString takeReadFailure() override;

    USBDeviceRecord &record() const { return *_handle; }
    // "Failed to open camera", with the reason when the user can mend it (the device node's rights).
    QString openFailure() const override;

    const USBHandle _handle;
};
