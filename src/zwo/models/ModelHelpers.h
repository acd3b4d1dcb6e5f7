#pragma once
// Steps the first-generation, USB3 DER120 and Python-sensor model classes share.

#include "CameraBase.h"
#include "ZwoTime.h"

#include <cstdint>

namespace zwo {

// Opens the device at the camera's path with configuration 1 and interface 0 claimed (their results are
// not looked at); null with "open camera fail" logged when there is none.
UsbHandle *openConfigured(CCameraBase &camera);

// Applies a new sensor window; in long-exposure mode the mode is left around it (0xAF, 500 ms) and
// `restart` writes the sensor's restart before the window.
template <typename Restart, typename Window>
void applyWindow(CCameraBase &camera, Restart restart, Window window) {
    if (!camera.bLongExpMode) {
        window();
        return;
    }
    camera.bLongExpMode = false;
    camera.SendVendorCmd(0xAF);
    sleepMs(500);
    restart();
    window();
    camera.bLongExpMode = true;
}

// An even start position inside the sensor for a window of ws x hs sensor pixels (negative values
// become 0).
void clampStart(int &x, int &y, int ws, int hs, int maxWidth, int maxHeight);

// Whether a window of width x height pixels at bin `bin` lies inside the sensor and `code` is a known
// format (0-4).
bool fitsSensor(const CCameraBase &camera, int width, int height, int bin, int code);

// Stores a new window size, format code and bin.
void storeGeometry(CCameraBase &camera, int width, int height, int bin, int code);

// Stores a start position already inside the sensor; the dark frame follows it.
void storeStart(CCameraBase &camera, int x, int y);

// Runs `apply` with capture stopped and starts capture again in the mode it had (a single exposure
// starts again as a single exposure): the working thread sizes its reads once per run.
template <typename Apply> bool withCaptureRestarted(CCameraBase &camera, Apply apply) {
    const bool running = camera.bWorking;
    const bool single = camera.bSnap;
    if (running)
        camera.StopCapture();
    const bool ok = apply();
    if (running)
        camera.StartCapture(single);
    return ok;
}

// The output stage of GetImage: the finished work image (ROI size, current depth) into the caller's
// buffer by format code: RAW8 / Y8 / RGB24 / RAW16, grey written three times for RGB24 on mono
// cameras, code 3 (each 16-bit value as the word v x 0x100401) only where `code3` is set; then the time
// mark after codes 0 and 1.
void writeImage(CCameraBase &camera, unsigned char *buffer, int size, bool code3);

// The host's wait of a long exposure E (us) whose read-out takes R ms: 500 ms steps while capture runs
// and the exposure stays E, then the rest. An exposure shorter than the read-out allowance waits not at
// all.
void waitLongExposure(CCameraBase &camera, uint64_t exposureUs, int64_t readoutMs);

// Hands a whole, well-marked frame to the frame buffer (a refused one counts as dropped). A single
// exposure ends with its frame: true when the run is to end.
bool handOverGoodFrame(CCameraBase &camera, int bytes, bool single, const char *snapLog);

// After a single exposure's whole frame: stops the output (0xAA) and reads off what still comes on
// `endpoint`; false (the frame refused, the surplus kept in words) when anything came, a frame too
// long.
bool stopOutputAndCheckFrameEnd(CCameraBase &camera, unsigned char endpoint);

// Counts a frame whose head word is wrong as dropped; past 21 of them in a row (counted in `bad`) the
// sensor's restart register `restartReg` is written with 1, the endpoint's halt cleared and the count
// started again.
void countBadHead(CCameraBase &camera, int &bad, uint16_t restartReg, unsigned char endpoint);

// The checks at the top of each pass of a working thread: a single exposure ends failed (logged) once
// its failed reads `fails` times the exposure pass 1 s, and any run ends when capture stops. True when
// the run is to end.
bool runEnds(const CCameraBase &camera, bool single, int fails, uint64_t exposure);

} // namespace zwo
