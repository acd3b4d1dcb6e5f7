#pragma once
// The protocol of the Atik Quicker camera family (Titan, Synoptics HS, QS50, QS14, QS03) on the
// FX2 packet layer: 12-bit camera registers written inside code 6, the frame-ready signal read
// as bit 4 of the port bytes (code 3), the model test, identity record and serial set-up words as
// indexed values. Open (firmware, ports, two configuration blocks, model test, identity, serial
// set-up), exposure start, camera-timed or ended readout of the whole sensor at a binning.
//
// Threads: the exposure start and the readout hold the record's mutex for their whole sequence,
// including the pauses, a camera-timed exposure and the ready wait.
//
// Checks: the identity record's texts must end inside its 64 bytes with the geometry behind them,
// and the sensor must be usable, or the open fails; the ready wait ends after 30 s of device
// time.

#include "AtikDriver/AtikCamera.h"
#include "AtikDriver/AtikCommand.h"

struct QuickerInfo : USBFamilyRecord {
    bool guiderPort = false;
    bool twoSampleReadout = false;
    int32_t pixelOffset = 0;
    int32_t width = 0, height = 0;
};

extern const USBModelEntry quickerModels[];

std::unique_ptr<USBWatch> quickerWatch(USBDriverDelegate *driver);
bool quickerOpen(USBDeviceRecord &record, AtikCameraCallbacks *camera, const AtikMakerData &data);
bool quickerStartExposure(USBDeviceRecord &record, bool dark);
// The whole sensor at the readout's binning; `seconds` above 0 is timed by the camera (at most
// about 1.398 s), 0 ends an exposure the caller timed.
bool quickerReadPixels(USBDeviceRecord &record, const AtikReadout &readout, double seconds);
bool quickerAbortExposure(USBDeviceRecord &record);
void quickerClose(USBDeviceRecord &record);

bool quickerWriteRegister(USBDeviceRecord &record, int reg, int value);
bool quickerIsTitan(USBDeviceRecord &record);
// Exposure units of 1024 / 3,000,000 s, 1 to 4095; `seconds` becomes the time they stand for.
int quickerExposureUnits(double &seconds);
// The time a requested exposure really lasts: the camera's units below 1.3 s, else as asked.
double quickerUsedDuration(double seconds);
// pixel += 2 x (second sample - first sample), held to 0..65535.
void quickerCombineSamples(uint16_t *pixels, const uint16_t *samples, size_t count);

struct QuickerIdentity {
    bool guiderPort = false, twoSample = false;
    int width = 0, height = 0, pixelWidth = 0, pixelHeight = 0, offsetCode = 0;
};
std::optional<QuickerIdentity> quickerParseIdentity(std::span<const uint8_t> record);
