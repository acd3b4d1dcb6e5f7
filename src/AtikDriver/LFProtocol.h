#pragma once
// The protocol of the Atik LF camera family on the FX2 packet layer: the camera's commands are
// "HSC" frames (the letters H, S, C, the op, the payload; 16-bit values low byte first) written to
// camera register 64; its answers come back through the data read with every answer byte in a
// 16-bit unit. Open (firmware, ports, two configuration blocks, handshake, identity), exposure
// start, timed or ended readout, abort, cooler with its 10-bit temperature readings.
//
// Threads: the exposure start, readout, cooler switch and poll hold the record's mutex for their
// whole sequence (the readout also through a timed exposure); abort only waits for it.
//
// Checks: the sensor the identity gives must be usable or the open fails; a readout frame must
// lie inside it.

#include "AtikDriver/IC24Protocol.h"

extern const USBModelEntry lfModels[];

std::unique_ptr<USBWatch> lfWatch(USBDriverDelegate *driver);
bool lfOpen(USBDeviceRecord &record, AtikCameraCallbacks *camera, const AtikMakerData &data);
bool lfStartExposure(USBDeviceRecord &record, bool dark);
// Exposure in seconds above 0 timed here (at most 2.46 s), 0 ends an exposure the caller timed.
bool lfReadPixels(USBDeviceRecord &record, const AtikReadout &readout, double seconds);
bool lfAbortExposure(USBDeviceRecord &record);
bool lfSetCooler(USBDeviceRecord &record, bool on, double celsius);
bool lfCheckCooler(USBDeviceRecord &record);
void lfClose(USBDeviceRecord &record);

// The exposure code (1 to 9: milliseconds; 10 to 255: (code - 9) x 10 ms; 0 for none); `seconds`
// becomes the time the code stands for.
int lfExposureCode(double &seconds);
// 10-bit sensor readings: ((60 + T) x 1023) / 330 + 0.5 truncated, and back, in single precision.
int lfTemperatureToRaw(float celsius);
float lfRawToTemperature(int raw);
