#pragma once
// The protocol of the Atik Sci camera family (T5, VS, Infinity) on the FX2 packet layer: the
// camera's own commands are "CMD" frames carried by code 6 (the letters C, M, D, the op, the
// payload, zeros for the answer; big-endian values), whose answer is read back in the same
// exchange behind the request bytes. Open (firmware, two configuration blocks, ports, two
// handshakes, identity), exposure start, timed or ended readout, abort, cooler.
//
// Threads: the exposure start, readout, cooler switch and poll hold the record's mutex for their
// whole sequence (the readout also through a timed exposure); abort only waits for it. The
// handshake token is shared by every Sci camera of the process.
//
// Checks: the identity texts must end inside the 128-byte answer with the geometry behind them,
// and the sensor must be usable, or the open fails; a readout frame must lie in the sensor.

#include "AtikDriver/IC24Protocol.h"

extern const USBModelEntry sciModels[];

std::unique_ptr<USBWatch> sciWatch(USBDriverDelegate *driver);
bool sciOpen(USBDeviceRecord &record, AtikCameraCallbacks *camera, const AtikMakerData &data);
bool sciStartExposure(USBDeviceRecord &record, bool dark);
// Exposure in seconds above 0 timed here (at most 3 s), 0 ends an exposure the caller timed.
bool sciReadPixels(USBDeviceRecord &record, const AtikReadout &readout, double seconds);
bool sciAbortExposure(USBDeviceRecord &record);
bool sciSetCooler(USBDeviceRecord &record, bool on, double celsius);
bool sciCheckCooler(USBDeviceRecord &record);
void sciClose(USBDeviceRecord &record);

// One "CMD" frame; the answer (answer.size() bytes) is copied out when the exchange succeeded.
bool sciCommand(USBDeviceRecord &record, uint8_t op, std::span<const uint8_t> payload,
                std::span<uint8_t> answer);
// The identity answer of op 1: capability flags, size and pixel size (hundredths of a
// micrometre); none when its texts do not end in time.
struct SciIdentity {
    int flags = 0, width = 0, height = 0, pixelWidth = 0, pixelHeight = 0;
};
std::optional<SciIdentity> sciParseIdentity(std::span<const uint8_t> answer);
