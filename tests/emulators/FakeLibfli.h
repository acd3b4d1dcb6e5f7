#pragma once
// A fake libfli at the link seam: the C functions of Debian's libfli.h that the FLI bridges call,
// with the header's own signatures, over scripted cameras and filter wheels. The FLI tests link it
// in place of the real library.
//
// Devices are known by the name FLIList gives them ("fliusb-<location>") and by their USB location
// ID; FLIOpen takes either. The fake:
// - records every call with its arguments as a text ("FLISetHBin(2)"), the handle it used, the
//   thread that made it and when it came and returned;
// - fails any function with a scripted code (`failures`: function name -> code; a negative
//   count of repeats means always);
// - fails every call of a device marked unplugged (-ENODEV);
// - hangs a device that stops answering: each of its calls (but FLIClose, which only lets the
//   handle go) waits out the library's USB time-out and fails with -ETIMEDOUT;
// - fails the test (ADD_FAILURE) on any call with a handle that was closed or never opened.
// A camera has a model, revisions, a pixel size in metres, a visible area, a temperature that
// follows the set point, a cooler power, and an exposure that passes from exposing (time left)
// through reading to data ready under the time scale; its rows carry sensorPattern from the image
// area's corner, binned. A filter wheel has a slot count, a position and steps remaining while it
// turns.
//
// Threads: the library functions run on any thread; the test's calls too (one lock guards all).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace FakeFLI {

struct Call {
    long handle = -1; // -1 for calls without a device
    std::string text;
    // The thread that made the call, and when it came and returned (a call of a silent device
    // returns when its silence ends or the library's time-out passes).
    std::thread::id thread = std::this_thread::get_id();
    std::chrono::steady_clock::time_point came = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point returned = came;
};

struct Camera {
    std::string model = "MicroLine ML8300";
    long hwRevision = 0x0100, fwRevision = 0x0203;
    double pixelWidth = 5.4e-6, pixelHeight = 5.4e-6; // metres
    long visible[4] = {12, 4, 12 + 64, 4 + 48};       // left, top, right, bottom
    double temperature = 20.0, power = 0;
    // Device seconds the sensor readout takes after the exposure.
    double readSeconds = 0.05;
    // Scripted states: a status and time left given instead of the exposure's own.
    std::optional<long> status;
    std::optional<long> timeLeft;
};

struct Wheel {
    long count = 5;
    long position = 0;
    // Device seconds one slot step takes; 0 turns at once.
    double secondsPerStep = 0;
    // The wheel never arrives (steps remain for ever).
    bool stuck = false;
    // At or above 0: every move comes to rest at this library position, whichever was asked for.
    long stopsAt = -1;
};

// Resets the whole fake (devices, calls, failures); call at the start of each test.
void reset();

// Adds a device at `locationID`; its listed name is "fliusb-<locationID in hex>".
void addCamera(uint32_t locationID, const Camera &camera = {});
void addWheel(uint32_t locationID, const Wheel &wheel = {});
std::string listedName(uint32_t locationID);
// Lists (and opens) devices by their location ID as "%08x" instead of names of the fake's own.
void nameByLocation(bool byLocation);
// Lists the devices from the highest location ID down instead of up.
void listBackwards(bool backwards);
// Every later call of the device fails with -ENODEV.
void unplug(uint32_t locationID);

// The next `times` calls of `function` fail with `code` (times < 0: every call).
void fail(const std::string &function, long code, int times = -1);

// Changes a camera's or wheel's script while it runs.
void setCameraStatus(uint32_t locationID, std::optional<long> status, std::optional<long> timeLeft);
void setWheelStuck(uint32_t locationID, bool stuck);
void setWheelStopsAt(uint32_t locationID, long position);
// While held, a camera's exposure that has run its time stays in its readout: its frame is not
// ready until released, so a test can end the exposure before the frame, whatever the load.
void holdFrame(uint32_t locationID, bool held);

// Seconds a call of a silent device waits before it fails: the library's USB time-out, a give-up
// bound (QKTime::limit), so a test that runs device time faster does not shorten it.
constexpr double kSilentTimeout = 5.0;
// While silent, every call of the device waits out kSilentTimeout and fails with -ETIMEDOUT;
// ending the silence or an unplug ends the waits at once.
void setSilent(uint32_t locationID, bool silent);
// The calls of the device that have waited in silence so far, and those waiting now.
int silentCalls(uint32_t locationID);
int waitingCalls(uint32_t locationID);

// The calls made so far (all devices), and clearing them.
std::vector<Call> calls();
std::vector<Call> takeCalls();
// The texts of the calls made with the handle of the device at `locationID` (any of its opens).
std::vector<std::string> callsOf(uint32_t locationID);
// Open handles of the device.
int openHandles(uint32_t locationID);
// The last set point and the set points sent.
std::vector<double> setPoints(uint32_t locationID);

} // namespace FakeFLI
