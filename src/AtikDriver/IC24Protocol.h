#pragma once
// The protocol of the Atik IC24 camera family (314L to FS90) on the FX2 packet layer: open
// (firmware, configuration, handshake, camera details, built-in wheel start-up), exposure start,
// readout, abort, cooler and built-in filter wheel. Camera commands are raw "CMD" frames
// (pipe 3, committed by code 10): the letters C, M, D as 16-bit characters, the op code, 0, the
// payload padded to an even length. Answers come through the data read (code 9, pipe 6) in the
// pieces each op gives.
//
// Threads: every operation but open and close holds the record's mutex for its whole exchange;
// `remaining` is sent with it held, `image`, `cooler` and `filterWheel` after it is released.
//
// Checks: the sensor the details give is refused at open when it is empty or absurd; a readout
// frame must lie inside it, and the readout reads the binned frame's size.

#include "AtikDriver/AtikCamera.h"
#include "AtikDriver/AtikCommand.h"

// Capabilities and cooler range of an open IC24, Sci or LF camera, and the sensor it reported.
struct IC24Info : USBFamilyRecord {
    bool dark = false;
    bool hasShutter = false;
    bool hasCooler = false;
    bool hasFilterWheel = false;
    bool hasGuiderPort = false;
    int32_t powerMinimum = 0;
    int32_t powerMaximum = 0;
    int32_t width = 0, height = 0;
    // An exchange failed after its op may have gone out: the op's answer may wait in the camera,
    // ahead of every later answer, until a handshake reads past it.
    bool outOfStep = false;
};

// Gets a camera of the IC24 or LF family back in step: after an exchange marked it out of step,
// runs the family's `handshake` (which reads past an answer left in the camera). True when in
// step; a camera without its family record has nothing to get back.
template <class Handshake> bool atikBackInStep(IC24Info *info, Handshake handshake) {
    if (!info || !info->outOfStep)
        return true;
    if (!handshake())
        return false;
    info->outOfStep = false;
    return true;
}

extern const USBModelEntry ic24Models[];

std::unique_ptr<USBWatch> ic24Watch(USBDriverDelegate *driver);
bool ic24Open(USBDeviceRecord &record, AtikCameraCallbacks *camera, const AtikMakerData &data);
bool ic24StartExposure(USBDeviceRecord &record, bool dark);
// Exposure in seconds, 0 after an exposure the caller has timed.
bool ic24ReadPixels(USBDeviceRecord &record, const AtikReadout &readout, double duration);
bool ic24AbortExposure(USBDeviceRecord &record);
bool ic24SetCooler(USBDeviceRecord &record, bool on, double celsius);
bool ic24CheckCooler(USBDeviceRecord &record);
bool ic24SetFilter(USBDeviceRecord &record, int filter);
bool ic24CheckFilterWheel(USBDeviceRecord &record);
void ic24Close(USBDeviceRecord &record);

// The end of an IC24, Sci or LF readout once its exposure block went out: the time left (when
// the camera times the exposure, which is slept through here), 0, the columns x rows frame read
// and, after `lock` is released, delivered. False when the read fails (no frame is delivered).
bool atikFinishReadout(USBDeviceRecord &record, std::unique_lock<std::mutex> &lock, double seconds,
                       int columns, int rows);
// Waits until no command sequence holds the record (the abort of the Sci and LF cameras).
bool atikWaitForSequence(USBDeviceRecord &record);
// The cooler state the IC24, Sci and LF cameras report: on with bit 0x80; else off with 0x20; else
// on with 0x40.
bool atikCoolerOn(int status);

// The readout frame check the IC24, Sci and LF readouts share: binning 1 to 255, at least one
// binned pixel, the frame inside the sensor `info` reported.
bool atikReadoutFits(const IC24Info &info, const AtikReadout &readout);
