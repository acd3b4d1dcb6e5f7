#include "FakeLibfli.h"

#include "SensorPattern.h"

#include "Common/QKThread.h"

#include <gtest/gtest.h>
#include <libfli.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace FakeFLI {
namespace {

using Clock = std::chrono::steady_clock;

// One emulated device; isCamera decides whether `camera` or `wheel` is used. An unplugged device
// stays in the map, so its open handles still resolve and get -ENODEV.
struct Device {
    uint32_t location = 0;
    bool isCamera = true;
    bool unplugged = false;
    Camera camera;
    Wheel wheel;
    // Every set point in order; FLIGetTemperature steps the sensor toward the last one.
    std::vector<double> setPoints;
    // Camera exposure state.
    long exposureMs = 0, frameType = 0, hbin = 1, vbin = 1;
    // ul_x, ul_y, lr_x, lr_y from FLISetImageArea; FLIGrabRow uses only the upper-left corner.
    long area[4] = {0, 0, 0, 0};
    bool exposing = false;
    bool frameHeld = false; // the readout never ends while held
    Clock::time_point started;
    // Rows returned since the last FLIExposeFrame; each FLIGrabRow starts vbin pattern rows lower
    // than the one before.
    long rowsGrabbed = 0;
    // A device that stops answering, and its calls that met the silence.
    bool silent = false;
    // silentCalls only grows, counting every call that met the silence; waitingCalls counts the
    // calls blocked in waitSilent right now.
    int silentCalls = 0, waitingCalls = 0;
    // Wheel move state.
    long target = 0;
    Clock::time_point moveStarted;
    // Slots between the old and new position at the last FLISetFilterPos; zero means no move.
    long moveSteps = 0;
};

// A scripted result for one function name: `times` is how many more calls get `code`, a negative
// count means every call, and zero means the script is spent.
struct Failure {
    long code;
    int times;
};

struct State {
    std::mutex lock;
    std::condition_variable changed; // a silence ended or a device was unplugged
    std::map<uint32_t, Device> devices;
    // Entries are erased at FLIClose, while `given` keeps them so callsOf can still attribute
    // calls made on a handle after it was closed.
    std::map<long, uint32_t> handles; // open handles -> device
    std::map<long, uint32_t> given;   // every handle ever opened -> device
    std::vector<Call> calls;
    std::map<std::string, Failure> failures;
    // reset leaves this counting, so a handle from an earlier test never matches a device of a
    // later one.
    long nextHandle = 100;
    bool namedByLocation = false;
    bool listedBackwards = false;
};

State &state() {
    static State s;
    return s;
}

// For example 0.5 s of real time at scale 0.1 is 5 device seconds; the floor of 1e-9 keeps a zero
// scale from dividing by zero.
double scaledSeconds(Clock::duration d) {
    // Device seconds passed: real time over the time scale.
    return std::chrono::duration<double>(d).count() / std::max(QKTime::scale(), 1e-9);
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    // vsnprintf always terminates the buffer, so longer texts are cut to 255 characters.
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// Location 0x01100000 is listed as "01100000" when named by location and as "fliusb-1100000"
// otherwise.
std::string fakeFliName(const State &s, uint32_t locationID) {
    return s.namedByLocation ? format("%08x", unsigned(locationID))
                             : format("fliusb-%x", unsigned(locationID));
}

// Records the call and finds out how it ends: 0, a scripted code, -ENODEV for an unplugged device.
// `device` is set for a call on an open handle.
long enter(State &s, long handle, const std::string &function, const std::string &text, Device **device) {
    // Recorded before any check, so refused and failing calls show up too; `returned` starts as
    // the entry time and waitSilent moves it to when a silent wait ended.
    s.calls.push_back(Call{handle, text, std::this_thread::get_id(), Clock::now(), Clock::now()});
    // Calls not tied to a handle (debug level, list, open) pass null and skip the lookup.
    if (device) {
        *device = nullptr;
        const auto found = s.handles.find(handle);
        if (found == s.handles.end()) {
            // Marks the test failed but still returns, letting the code under test carry on with
            // the error.
            ADD_FAILURE() << "libfli call with a closed or unknown handle " << handle << ": " << text;
            return -EBADF;
        }
        *device = &s.devices[found->second];
        // The unplug is checked before scripted failures, so a script never hides it.
        if ((*device)->unplugged)
            return -ENODEV;
    }
    // Failures are keyed by function name only, so a script hits that function on every device.
    const auto failure = s.failures.find(function);
    if (failure != s.failures.end() && failure->second.times != 0) {
        if (failure->second.times > 0)
            --failure->second.times;
        return failure->second.code;
    }
    return 0;
}

// A call of the device at `location` that met its silence: waits out the library's time-out with
// the lock released; -ETIMEDOUT when the device is still silent then (0 otherwise).
long waitSilent(State &s, std::unique_lock<std::mutex> &lock, uint32_t location) {
    // A device that is not silent returns at once, without counting the call.
    if (!s.devices[location].silent)
        return 0;
    ++s.devices[location].silentCalls;
    ++s.devices[location].waitingCalls;
    // wait_for releases the lock; setSilent(false) and unplug both notify `changed`, and the
    // predicate ends the wait on either before the limit-scaled time-out.
    const bool answered = s.changed.wait_for(lock, QKTime::limit(kSilentTimeout), [&] {
        const Device &d = s.devices[location];
        return !d.silent || d.unplugged;
    });
    // Looked up again after the wait, since the lock was released while waiting.
    Device &d = s.devices[location];
    --d.waitingCalls;
    // The call recorded last on this thread is the one that waited.
    for (auto call = s.calls.rbegin(); call != s.calls.rend(); ++call)
        if (call->thread == std::this_thread::get_id()) {
            call->returned = Clock::now();
            break;
        }
    // An unplug during the wait wins over both an answer and a time-out.
    if (d.unplugged)
        return -ENODEV;
    return answered ? 0 : -ETIMEDOUT;
}

// Slots still to travel. A stuck wheel always reports at least one. Example: 3 steps at 0.5 device
// seconds per step, 1.2 s passed, gives 2 done and 1 left.
long wheelStepsLeft(Device &d) {
    if (d.wheel.stuck)
        return std::max<long>(d.moveSteps, 1);
    // A non-positive secondsPerStep makes every move instant.
    if (d.moveSteps == 0 || d.wheel.secondsPerStep <= 0)
        return 0;
    const double passed = scaledSeconds(Clock::now() - d.moveStarted);
    const long done = long(passed / d.wheel.secondsPerStep);
    return std::max<long>(d.moveSteps - done, 0);
}

// Camera state: status and milliseconds left.
void cameraState(Device &d, long *status, long *timeLeft) {
    long s = FLI_CAMERA_STATUS_IDLE, left = 0;
    if (d.exposing) {
        const double passed = scaledSeconds(Clock::now() - d.started);
        const double exposure = d.exposureMs / 1000.0;
        if (passed < exposure) {
            s = FLI_CAMERA_STATUS_EXPOSING;
            // The +1 keeps the time left above zero until the exposure really ends: 0.0005 s left
            // truncates to 0 ms and reports 1.
            left = long((exposure - passed) * 1000.0) + 1;
        } else if (passed < exposure + d.camera.readSeconds || d.frameHeld) {
            s = FLI_CAMERA_STATUS_READING_CCD;
        } else {
            s = long(FLI_CAMERA_DATA_READY) | FLI_CAMERA_STATUS_IDLE;
        }
    }
    // Values from setCameraStatus replace the computed ones, even for a camera that is not
    // exposing.
    if (d.camera.status)
        s = *d.camera.status;
    if (d.camera.timeLeft)
        left = *d.camera.timeLeft;
    *status = s;
    *timeLeft = left;
}

} // namespace

// Clears devices, handles, calls, scripts and naming options between tests; nextHandle is kept.
void reset() {
    State &s = state();
    std::lock_guard guard(s.lock);
    s.devices.clear();
    s.handles.clear();
    s.given.clear();
    s.calls.clear();
    s.failures.clear();
    s.namedByLocation = false;
    s.listedBackwards = false;
}

std::string listedName(uint32_t locationID) {
    State &s = state();
    std::lock_guard guard(s.lock);
    return fakeFliName(s, locationID);
}

void nameByLocation(bool byLocation) {
    State &s = state();
    std::lock_guard guard(s.lock);
    s.namedByLocation = byLocation;
}

void listBackwards(bool backwards) {
    State &s = state();
    std::lock_guard guard(s.lock);
    s.listedBackwards = backwards;
}

void addCamera(uint32_t locationID, const Camera &camera) {
    State &s = state();
    std::lock_guard guard(s.lock);
    Device d;
    d.location = locationID;
    d.camera = camera;
    s.devices[locationID] = d;
}

void addWheel(uint32_t locationID, const Wheel &wheel) {
    State &s = state();
    std::lock_guard guard(s.lock);
    Device d;
    d.location = locationID;
    d.isCamera = false;
    d.wheel = wheel;
    s.devices[locationID] = d;
}

void unplug(uint32_t locationID) {
    State &s = state();
    {
        std::lock_guard guard(s.lock);
        s.devices[locationID].unplugged = true;
    }
    // Notified after the lock is released; waiters in waitSilent wake and return -ENODEV.
    s.changed.notify_all();
}

void setSilent(uint32_t locationID, bool silent) {
    State &s = state();
    {
        std::lock_guard guard(s.lock);
        s.devices[locationID].silent = silent;
    }
    // Ending the silence wakes waiting calls, which then return 0 and go on.
    s.changed.notify_all();
}

int silentCalls(uint32_t locationID) {
    State &s = state();
    std::lock_guard guard(s.lock);
    return s.devices[locationID].silentCalls;
}

int waitingCalls(uint32_t locationID) {
    State &s = state();
    std::lock_guard guard(s.lock);
    return s.devices[locationID].waitingCalls;
}

// Replaces any earlier script for the same function; see Failure for the meaning of `times`.
void fail(const std::string &function, long code, int times) {
    State &s = state();
    std::lock_guard guard(s.lock);
    s.failures[function] = Failure{code, times};
}

// Passing nullopt for either value returns it to the figure cameraState computes.
void setCameraStatus(uint32_t locationID, std::optional<long> status, std::optional<long> timeLeft) {
    State &s = state();
    std::lock_guard guard(s.lock);
    s.devices[locationID].camera.status = status;
    s.devices[locationID].camera.timeLeft = timeLeft;
}

void holdFrame(uint32_t locationID, bool held) {
    State &s = state();
    std::lock_guard guard(s.lock);
    s.devices[locationID].frameHeld = held;
}

void setWheelStopsAt(uint32_t locationID, long position) {
    State &s = state();
    std::lock_guard guard(s.lock);
    s.devices[locationID].wheel.stopsAt = position;
}

void setWheelStuck(uint32_t locationID, bool stuck) {
    State &s = state();
    std::lock_guard guard(s.lock);
    s.devices[locationID].wheel.stuck = stuck;
}

std::vector<Call> calls() {
    State &s = state();
    std::lock_guard guard(s.lock);
    return s.calls;
}

std::vector<Call> takeCalls() {
    State &s = state();
    std::lock_guard guard(s.lock);
    // Leaves the record empty, so later reads see only newer calls.
    return std::exchange(s.calls, {});
}

// Attributes calls through `given`, so calls after a close still count, while list calls (handle
// -1) and failed opens, whose handle never entered `given`, match no device.
std::vector<std::string> callsOf(uint32_t locationID) {
    State &s = state();
    std::lock_guard guard(s.lock);
    std::vector<std::string> texts;
    for (const Call &call : s.calls)
        if (const auto found = s.given.find(call.handle);
            found != s.given.end() && found->second == locationID)
            texts.push_back(call.text);
    return texts;
}

int openHandles(uint32_t locationID) {
    State &s = state();
    std::lock_guard guard(s.lock);
    return int(std::count_if(s.handles.begin(), s.handles.end(),
                             [&](const auto &entry) { return entry.second == locationID; }));
}

std::vector<double> setPoints(uint32_t locationID) {
    State &s = state();
    std::lock_guard guard(s.lock);
    return s.devices[locationID].setPoints;
}

} // namespace FakeFLI

using namespace FakeFLI;

extern "C" {

// Takes no handle (-1); only scripted failures change the result.
LIBFLIAPI FLISetDebugLevel(char *host, flidebug_t level) {
    State &s = state();
    std::lock_guard guard(s.lock);
    return enter(s, -1, "FLISetDebugLevel",
                 format("FLISetDebugLevel(%s, %ld)", host ? "host" : "null", level), nullptr);
}

// Lists live devices of the kind the domain asks for, as "name;model" (wheels as "name;CFW"), in
// ascending location order unless listed backwards.
LIBFLIAPI FLIList(flidomain_t domain, char ***names) {
    State &s = state();
    std::lock_guard guard(s.lock);
    const long code = enter(s, -1, "FLIList", format("FLIList(0x%lx)", domain), nullptr);
    if (code != 0)
        return code;
    const bool cameras = (domain & FLIDOMAIN_DEVICE_MASK) == FLIDEVICE_CAMERA;
    std::vector<std::string> listed;
    for (const auto &[location, device] : s.devices)
        if (!device.unplugged && device.isCamera == cameras)
            listed.push_back(fakeFliName(s, location) + ";" + (cameras ? device.camera.model : "CFW"));
    if (s.listedBackwards)
        std::reverse(listed.begin(), listed.end());
    // calloc leaves one extra null entry that ends the list; the caller frees it with FLIFreeList.
    char **list = static_cast<char **>(calloc(listed.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < listed.size(); ++i)
        list[i] = strdup(listed[i].c_str());
    *names = list;
    return 0;
}

LIBFLIAPI FLIFreeList(char **names) {
    // A null list or an empty one is accepted; the loop stops at the null terminator.
    for (char **entry = names; entry && *entry; ++entry)
        free(*entry);
    free(names);
    return 0;
}

LIBFLIAPI FLIOpen(flidev_t *dev, char *name, flidomain_t domain) {
    State &s = state();
    std::unique_lock guard(s.lock);
    const std::string text = format("FLIOpen(%s, 0x%lx)", name, domain);
    // A handle number is used up even when the open fails.
    const long handle = s.nextHandle++;
    long code = enter(s, handle, "FLIOpen", text, nullptr);
    if (code != 0)
        return code;
    const bool cameras = (domain & FLIDOMAIN_DEVICE_MASK) == FLIDEVICE_CAMERA;
    // The name must match the current naming mode and the device kind the domain asks for.
    for (auto &[location, device] : s.devices)
        if (fakeFliName(s, location) == name && device.isCamera == cameras) {
            // std::map keeps its nodes while the lock is released.
            if (const long silence = waitSilent(s, guard, location); silence != 0)
                return silence;
            // waitSilent checks the unplug only for a silent device, so a device that was never
            // silent is checked here.
            if (device.unplugged)
                return -ENODEV;
            s.handles[handle] = location;
            s.given[handle] = location;
            *dev = handle;
            return 0;
        }
    // No device of that name and kind.
    return -ENODEV;
}

LIBFLIAPI FLIClose(flidev_t dev) {
    State &s = state();
    std::lock_guard guard(s.lock);
    Device *d = nullptr;
    const long code = enter(s, dev, "FLIClose", "FLIClose()", &d);
    // The handle is dropped even when enter reported an error such as -ENODEV.
    s.handles.erase(dev);
    return code;
}

// Declares s, guard and d in the calling function. A scripted failure returns before any silent
// wait; past the macro, d points at the open handle's device, which is not unplugged.
#define FAKE_DEVICE_CALL(function, text)                                                                     \
    State &s = state();                                                                                      \
    std::unique_lock guard(s.lock);                                                                          \
    Device *d = nullptr;                                                                                     \
    if (const long code = enter(s, dev, function, text, &d); code != 0)                                      \
        return code;                                                                                         \
    if (const long code = waitSilent(s, guard, d->location); code != 0)                                      \
        return code;

LIBFLIAPI FLIGetModel(flidev_t dev, char *model, size_t len) {
    FAKE_DEVICE_CALL("FLIGetModel", format("FLIGetModel(%zu)", len));
    const std::string &text = d->isCamera ? d->camera.model : std::string("CFW-1-5");
    // snprintf cuts the model to len - 1 characters.
    snprintf(model, len, "%s", text.c_str());
    return 0;
}

LIBFLIAPI FLIGetHWRevision(flidev_t dev, long *hwrev) {
    FAKE_DEVICE_CALL("FLIGetHWRevision", "FLIGetHWRevision()");
    *hwrev = d->camera.hwRevision;
    return 0;
}

LIBFLIAPI FLIGetFWRevision(flidev_t dev, long *fwrev) {
    FAKE_DEVICE_CALL("FLIGetFWRevision", "FLIGetFWRevision()");
    *fwrev = d->camera.fwRevision;
    return 0;
}

LIBFLIAPI FLIGetPixelSize(flidev_t dev, double *pixel_x, double *pixel_y) {
    FAKE_DEVICE_CALL("FLIGetPixelSize", "FLIGetPixelSize()");
    *pixel_x = d->camera.pixelWidth;
    *pixel_y = d->camera.pixelHeight;
    return 0;
}

LIBFLIAPI FLIGetVisibleArea(flidev_t dev, long *ul_x, long *ul_y, long *lr_x, long *lr_y) {
    FAKE_DEVICE_CALL("FLIGetVisibleArea", "FLIGetVisibleArea()");
    *ul_x = d->camera.visible[0];
    *ul_y = d->camera.visible[1];
    *lr_x = d->camera.visible[2];
    *lr_y = d->camera.visible[3];
    return 0;
}

LIBFLIAPI FLISetTemperature(flidev_t dev, double temperature) {
    FAKE_DEVICE_CALL("FLISetTemperature", format("FLISetTemperature(%.1f)", temperature));
    d->setPoints.push_back(temperature);
    return 0;
}

LIBFLIAPI FLIGetTemperature(flidev_t dev, double *temperature) {
    FAKE_DEVICE_CALL("FLIGetTemperature", "FLIGetTemperature()");
    // The sensor follows the set point a degree per reading.
    if (!d->setPoints.empty()) {
        const double target = d->setPoints.back();
        const double step = std::clamp(target - d->camera.temperature, -1.0, 1.0);
        d->camera.temperature += step;
        d->camera.power = target < d->camera.temperature + 0.5 && target < 40 ? 60.0 : 0.0;
    }
    *temperature = d->camera.temperature;
    return 0;
}

LIBFLIAPI FLIGetCoolerPower(flidev_t dev, double *power) {
    FAKE_DEVICE_CALL("FLIGetCoolerPower", "FLIGetCoolerPower()");
    *power = d->camera.power;
    return 0;
}

LIBFLIAPI FLISetTDI(flidev_t dev, flitdirate_t tdi_rate, flitdiflags_t flags) {
    FAKE_DEVICE_CALL("FLISetTDI", format("FLISetTDI(%ld, %ld)", tdi_rate, flags));
    return 0;
}

LIBFLIAPI FLISetExposureTime(flidev_t dev, long exptime) {
    FAKE_DEVICE_CALL("FLISetExposureTime", format("FLISetExposureTime(%ld)", exptime));
    d->exposureMs = exptime;
    return 0;
}

LIBFLIAPI FLISetFrameType(flidev_t dev, fliframe_t frametype) {
    FAKE_DEVICE_CALL("FLISetFrameType", format("FLISetFrameType(%ld)", frametype));
    d->frameType = frametype;
    return 0;
}

LIBFLIAPI FLISetHBin(flidev_t dev, long hbin) {
    FAKE_DEVICE_CALL("FLISetHBin", format("FLISetHBin(%ld)", hbin));
    d->hbin = hbin;
    return 0;
}

LIBFLIAPI FLISetVBin(flidev_t dev, long vbin) {
    FAKE_DEVICE_CALL("FLISetVBin", format("FLISetVBin(%ld)", vbin));
    d->vbin = vbin;
    return 0;
}

LIBFLIAPI FLISetImageArea(flidev_t dev, long ul_x, long ul_y, long lr_x, long lr_y) {
    FAKE_DEVICE_CALL("FLISetImageArea",
                     format("FLISetImageArea(%ld, %ld, %ld, %ld)", ul_x, ul_y, lr_x, lr_y));
    d->area[0] = ul_x;
    d->area[1] = ul_y;
    d->area[2] = lr_x;
    d->area[3] = lr_y;
    return 0;
}

LIBFLIAPI FLIExposeFrame(flidev_t dev) {
    FAKE_DEVICE_CALL("FLIExposeFrame", "FLIExposeFrame()");
    // A new exposure also restarts the row count for FLIGrabRow.
    d->exposing = true;
    d->started = Clock::now();
    d->rowsGrabbed = 0;
    return 0;
}

LIBFLIAPI FLICancelExposure(flidev_t dev) {
    FAKE_DEVICE_CALL("FLICancelExposure", "FLICancelExposure()");
    // The status becomes idle at once, with no readout phase.
    d->exposing = false;
    return 0;
}

LIBFLIAPI FLIGetDeviceStatus(flidev_t dev, long *status) {
    FAKE_DEVICE_CALL("FLIGetDeviceStatus", "FLIGetDeviceStatus()");
    // Only the status is asked for; the time left is dropped.
    long left = 0;
    cameraState(*d, status, &left);
    return 0;
}

LIBFLIAPI FLIGetExposureStatus(flidev_t dev, long *timeleft) {
    FAKE_DEVICE_CALL("FLIGetExposureStatus", "FLIGetExposureStatus()");
    long status = 0;
    cameraState(*d, &status, timeleft);
    return 0;
}

LIBFLIAPI FLIGrabRow(flidev_t dev, void *buff, size_t width) {
    FAKE_DEVICE_CALL("FLIGrabRow", format("FLIGrabRow(%zu)", width));
    // Row r of the image: the binned pattern from the image area's corner, relative to the
    // visible area's corner.
    const int x = int(d->area[0] - d->camera.visible[0]), y = int(d->area[1] - d->camera.visible[1]);
    const std::vector<uint16_t> row =
        binnedPattern(x, y + int(d->rowsGrabbed * d->vbin), int(width), 1, int(d->hbin), int(d->vbin));
    // Copies as many pixels as binnedPattern returns; the caller's buffer must hold them.
    memcpy(buff, row.data(), row.size() * sizeof(uint16_t));
    ++d->rowsGrabbed;
    return 0;
}

LIBFLIAPI FLIGetFilterCount(flidev_t dev, long *filter) {
    FAKE_DEVICE_CALL("FLIGetFilterCount", "FLIGetFilterCount()");
    *filter = d->wheel.count;
    return 0;
}

LIBFLIAPI FLISetFilterPos(flidev_t dev, long filter) {
    FAKE_DEVICE_CALL("FLISetFilterPos", format("FLISetFilterPos(%ld)", filter));
    // A set stopsAt (zero or above) overrides the requested slot, so the wheel ends up elsewhere.
    const long to = d->wheel.stopsAt >= 0 ? d->wheel.stopsAt : filter;
    // Moving from slot 1 to slot 4 is 3 steps. The position changes at once, and wheelStepsLeft
    // reports the motion as it plays out.
    d->moveSteps = std::labs(to - d->wheel.position);
    d->moveStarted = Clock::now();
    d->wheel.position = to;
    return 0;
}

LIBFLIAPI FLIGetStepsRemaining(flidev_t dev, long *steps) {
    FAKE_DEVICE_CALL("FLIGetStepsRemaining", "FLIGetStepsRemaining()");
    *steps = wheelStepsLeft(*d) * 10; // motor steps, ten per slot
    return 0;
}

LIBFLIAPI FLIGetFilterPos(flidev_t dev, long *filter) {
    FAKE_DEVICE_CALL("FLIGetFilterPos", "FLIGetFilterPos()");
    *filter = wheelStepsLeft(*d) > 0 ? -1 : d->wheel.position;
    return 0;
}

} // extern "C"
