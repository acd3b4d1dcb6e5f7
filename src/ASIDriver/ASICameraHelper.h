#pragma once
// ASICameraHelper: the bridge between the ASI camera device and driver and the ZWO camera kit's
// call interface, and the only caller of that interface. Class operations only: what it keeps of a
// camera lives in the camera's ASICameraRecord, made at enumeration and shared by the driver's
// table and the device (the device handle). Each operation calls the kit in a fixed order, logs
// each kit call that fails with the kit's code, returns a success flag and passes results back
// through the callbacks of the driver or of the device.
//
// Threads: operations run on the caller's thread (the driver's lane: the listing; the camera's
// lane: open, close, gain, gamma, cooler changes; the device's worker: cooler upkeep, long
// readouts; the background queue: exposure starts, short readouts, one-frame captures), never on
// the main thread, and may overlap for one camera. The record's
// shared fields are atomics; setCooler runs one call at a time per record. Callbacks run
// synchronously on the calling thread.
//
// Waits are bounded and follow the process-wide time scale, which every entry point passes on to
// the kit: a readout waits for the exposure time plus a readout allowance, a one-frame capture for
// the exposure time plus 5 s; interrupt ends both at once (disconnect, unload).

#include "zwo/ZWOCameraKit.h"

#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class FITSImage;

// What the bridge reports to the device it opened.
class ASICameraCallbacks {
public:
    virtual ~ASICameraCallbacks() = default;
    // The capability report, sent during open.
    virtual void params(int model, int width, int height, int bitsPerPixel, double pixelWidth,
                        double pixelHeight, int colorMatrix, bool guiderPort, bool cooler, bool shutter,
                        const QList<int> &binnings, const QList<int> &modes, long minGain, long maxGain,
                        long minGamma, long maxGamma) = 0;
    // A frame read.
    virtual void image(const std::shared_ptr<FITSImage> &image) = 0;
    // The sensor temperature in degrees Celsius; the flag is always false.
    virtual void cooler(bool on, double temperature) = 0;
};

struct ASICameraRecord;
using ASICameraHandle = std::shared_ptr<ASICameraRecord>;

// What the bridge reports to the driver that enumerates.
class ASICameraDriverCallbacks {
public:
    virtual ~ASICameraDriverCallbacks() = default;
    virtual void added(const ASICameraHandle &handle, const QString &name) = 0;
};

struct ASICameraRecord {
    std::atomic<ASICameraCallbacks *> delegate{nullptr}; // set by open; not owned
    ASI_CAMERA_PROPERTY property{};
    // The region of the last exposure start, in binned pixels, and its exposure time.
    std::atomic<int> startX{0}, startY{0}, width{0}, height{0}, bin{1};
    std::atomic<double> exposureSeconds{0};
    // Fan and cooler switched on by the bridge, and the last set point sent; reset at each open.
    std::atomic<bool> coolerOn{false};
    std::atomic<double> lastTargetTemperature{1000.0};
    std::mutex coolerCalls; // one setCooler at a time
    // The panel's last cooler wish, which the worker's ticks apply again; guarded by coolerCalls.
    bool wishOn = false;
    double wishTemperature = 20.0;

    // Ends the bridge's waits on this camera (interrupt) until the next open.
    std::mutex waitLock;
    std::condition_variable waitWake;
    bool interrupted = false; // guarded by waitLock
};

class ASICameraHelper {
public:
    // Time a readout may take beyond the exposure time before the wait gives up: a give-up bound,
    // so it and the exposure time it is added to run at QKTime::limitFactor().
    static constexpr double kReadoutAllowance = 30.0;
    // Device time between two looks at the exposure state.
    static constexpr double kPollPeriod = 0.05;

    ASICameraHelper() = delete;

    // Lists the cameras and announces each whose properties can be read.
    static void initialize(ASICameraDriverCallbacks *delegate);
    static bool open(const ASICameraHandle &handle, ASICameraCallbacks *delegate);
    // Region in unbinned pixels; bin >= 1; mode an ASI_IMAGE_FORMAT. Values that are not finite,
    // not positive where they must be, or that do not fit the kit's arguments are refused before
    // anything is sent.
    static bool startExposure(const ASICameraHandle &handle, double seconds, bool dark, int x, int y,
                              int width, int height, int bin, int mode);
    static bool abortExposure(const ASICameraHandle &handle);
    // Waits for the started exposure (bounded) and delivers its frame. `timedOut` is set when the
    // wait reached its bound or was interrupted: the kit's exposure is then stopped. A camera that
    // left the bus ends the wait at once (false).
    static bool readPixels(const ASICameraHandle &handle, int mode, bool *timedOut = nullptr);
    static void close(const ASICameraHandle &handle);
    static int64_t get(const ASICameraHandle &handle, int control);
    static bool set(const ASICameraHandle &handle, int control, int64_t value);
    static bool setCooler(const ASICameraHandle &handle, bool status, double temperature);
    // Applies the last wish setCooler recorded (cooler off until there is one).
    static bool applyCoolerWish(const ASICameraHandle &handle);
    // A test's hold on the worker's cooler upkeep: when set, each tick calls it before it takes
    // the cooler lock, so that a test can change the wish while a tick stands there.
    inline static std::atomic<void (*)()> coolerTickProbe{nullptr};
    // Why the camera's last open failed, as the kit tells it (a missing maker's file ...); empty
    // when it does not say.
    static QString openFailure(const ASICameraHandle &handle);
    // Why the kit refused the last exposure's frame for its length ("the camera sent 1,392 bytes
    // more than the frame"); empty when it refused none.
    static QString frameFault(const ASICameraHandle &handle);
    // Whether the kit found the camera gone from the bus (unplugged); false for a camera that is
    // not open.
    static bool removed(const ASICameraHandle &handle);
    static bool captureSingleFrame(const ASICameraHandle &handle, double seconds, int x, int y, int width,
                                   int height, int bin, int mode);
    // Ends a readout's or a capture's wait at once, and every later one, until the next open or
    // resume. `letGo` (the camera is being closed) also cuts the kit's USB transfers, those in
    // flight and every later one, so the close is not held up by a camera that stopped answering.
    // Never waits for the camera; any thread.
    static void interrupt(const ASICameraHandle &handle, bool letGo = false);
    // Waits and transfers work again (before an open, after an abort has cut the exposure's).
    static void resume(const ASICameraHandle &handle);

    // The frame conversion: the kit's buffer (from malloc, taken over) as an image of the mode.
    static std::shared_ptr<FITSImage> imageFromBuffer(unsigned char *buffer, int width, int height, int mode);
    static int bytesPerPixel(int mode) { return mode == ASI_FMT_RGB24 ? 3 : mode == ASI_FMT_RAW16 ? 2 : 1; }

private:
    // setCooler's work, with the record's coolerCalls held.
    static bool applyCoolerLocked(const ASICameraHandle &handle, bool status, double temperature);
};
