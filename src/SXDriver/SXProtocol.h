#pragma once
// The USB protocol of Starlight Xpress cameras, as procedural code on a USBDeviceRecord: the model
// table, open with the model and sensor parameters, reset, exposure start (shutter, charge
// clearing, the two-field variant of interlaced sensors), the no-wipe clear before a long exposure
// ends, abort, readout (whole frame, binned interlaced frame, or two fields read one after the
// other and interleaved), and the cooler. Results come back as a success flag and as callbacks to
// the record's delegate (the SXCamera). The layer logs only why it refuses what a camera reports.
//
// Wire: every command is an 8-byte block (request type, command, value, index, length; words least
// significant byte first), read commands add the frame; blocks go out on bulk pipe 2 and answers
// come in on bulk pipe 1, each with a 10 s time-out (device time).
//
// Threads: every exchange but the parameter reads of the open holds the record's mutex for its
// whole sequence, so the camera's worker thread (cooler poll, long readout) and the background
// queue (exposure start, short readout) never interleave on the wire. remaining and
// coolerTemperature are sent with the mutex held, image after it is released.
//
// Checks: the sensor the camera reports is refused at open when it is empty or absurd; a readout
// frame must lie inside that sensor; every answer must be as long as asked for, and a frame is
// refused when the camera sends more or fewer bytes than it holds.

#include "usb/USBDeviceLayer.h"

#include <cstdint>
#include <memory>
#include <vector>

class FITSImage;

// The models of the family: 35 rows and the end row.
extern const USBModelEntry sxModels[];

// The family record hung on the device record by sxOpen.
struct SXInfo : USBFamilyRecord {
    bool interlaced = false; // read as two interlaced fields (from the model word)
    bool shutter = false;    // capability bit 5
    bool cooler = false;     // capability bit 4
    int32_t fieldDelay = 0;  // microseconds of device time between the two field clears
    // The sensor as the open reported it (height doubled for an interlaced sensor), in pixels.
    int32_t width = 0;
    int32_t height = 0;
};

// What the protocol reports to the device object.
class SXCameraCallbacks : public USBDeviceDelegate {
public:
    // At open: model word, sensor width and height (pixels), bits per pixel, pixel width and
    // height (micrometres), colour matrix word, guider port, cooler and shutter flags.
    virtual void paramsWidthHeightBitsPerPixelPixelWidthPixelHeightColorMatrixGuiderPortCoolerShutter(
        int model, int width, int height, int bitsPerPixel, double pixelWidth, double pixelHeight,
        int colorMatrix, bool guiderPort, bool cooler, bool shutter) = 0;
    // Seconds left of the exposure being read.
    virtual void remaining(double seconds) = 0;
    // The frame read out.
    virtual void image(const std::shared_ptr<FITSImage> &image) = 0;
    // The cooler's state and measured temperature in degrees C.
    virtual void coolerTemperature(bool on, double temperature) = 0;
};

// Largest sensor side the open accepts, in pixels, and largest sensor in pixels.
constexpr int32_t kSXMaximumSide = 16384;
constexpr int64_t kSXMaximumPixels = int64_t(1) << 27;

std::unique_ptr<USBWatch> sxWatch(USBDriverDelegate *driver);

// Opens the device, hangs an SXInfo on it with `camera` as its delegate, reads the parameters
// (resetting the camera up to 3 times while it does not answer). False when the device cannot be
// opened, does not answer or reports an unusable sensor; the device is then left open (sxClose).
// An answer of the wrong length, bytes after an answer, or an unusable sensor is said in words in
// the record's openFailure.
bool sxOpen(USBDeviceRecord &record, SXCameraCallbacks *camera);
bool sxGetParams(USBDeviceRecord &record);
bool sxReset(USBDeviceRecord &record);
bool sxIsInterlaced(int model);
bool sxStartExposure(USBDeviceRecord &record, bool dark, int yBinning);
bool sxClearPixelsNoWipe(USBDeviceRecord &record);
bool sxAbortExposure(USBDeviceRecord &record);
// Frame in sensor pixels (y counted from the camera's first row); exposure in seconds, 0 for a
// readout the caller has timed.
bool sxReadPixels(USBDeviceRecord &record, int x, int y, int width, int height, int xBinning, double exposure,
                  int yBinning);
// Set point in degrees C.
bool sxSetCooler(USBDeviceRecord &record, bool on, double temperature);
void sxClose(USBDeviceRecord &record);

// The cooler's wire word for a set point in degrees C (tenths of a kelvin, 2730 = 0 C, the
// fraction cut off toward zero, held to 0..65535), and back.
uint16_t sxCoolerWord(double temperature);
double sxCoolerTemperature(uint16_t word);
