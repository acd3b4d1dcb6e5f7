#pragma once
// The protocol of the Atik GP camera (1280 x 960, 8 bits a pixel, uncooled): IIDC registers at
// 0xF0F00000 reached by vendor request 0x7F on the control pipe (4 bytes, little-endian, 2 s of
// device time), the frame on bulk pipe 1. Open (initialise, feature set-up), one whole exposure
// (frame rate and shutter, video mode, one shot, read, widening to 16 bits) and the sensor
// temperature.
//
// Threads: the exposure and the temperature read hold the record's mutex; `remaining` is sent
// with it held, `image` and `cooler` after it is released.

#include "AtikDriver/AtikCamera.h"

extern const USBModelEntry gpModels[];

// The longest exposure the camera takes: the last frame-rate threshold, in seconds.
constexpr double kGPLongestExposure = 0.532782;

std::unique_ptr<USBWatch> gpWatch(USBDriverDelegate *driver);
bool gpOpen(USBDeviceRecord &record, AtikCameraCallbacks *camera, const AtikMakerData &data);
// One exposure of `seconds` (below kGPLongestExposure) at the readout's binning: 2 x 2 gives the
// 640 x 480 mode, anything else the full 1280 x 960 mode.
bool gpReadPixels(USBDeviceRecord &record, const AtikReadout &readout, double seconds);
bool gpCheckTemperature(USBDeviceRecord &record);
void gpClose(USBDeviceRecord &record);

bool gpWriteRegister(USBDeviceRecord &record, uint32_t offset, uint32_t value);
bool gpWriteFloatRegister(USBDeviceRecord &record, uint32_t offset, float value);
std::optional<uint32_t> gpReadRegister(USBDeviceRecord &record, uint32_t offset);
