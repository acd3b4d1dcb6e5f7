#pragma once
// QSICameraHelper: the one place that calls the QSI kit; class operations only. The kit's public
// object is one per process, so at most one QSI camera is connected at a time: every operation
// that takes a handle, except open, acts on whatever camera the kit holds and takes from the
// handle only the receiver of the callbacks and the exposure flag.
//
// The kit runs with structured exceptions: each kit failure arrives as a std::runtime_error and
// becomes one log line "QSICameraHelper.<operation>: Error <message> <kit's last error>"; the
// operation then fails. Callbacks arrive synchronously on the caller's thread.
//
// The kit's object, its driver text and the two listing tables are made on first use (so never
// before the kit's own process-wide lock) and go in reverse order at exit. The kit's time scale
// follows QKTime::scale(), and the scale of its give-up bounds QKTime::limitFactor(), from every
// operation.
//
// Threads: any; the kit serialises its commands. The record's fields are atomics.

#include <QLoggingCategory>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcQSI)

class FITSImage;
class FtdiLibrary;

// The camera's side of the bridge.
class QSICameraProtocol {
public:
    virtual ~QSICameraProtocol() = default;
    // The open's report: model text, sensor columns and rows, pixel size in micrometres, what the
    // camera has, slots of its built-in wheel (0: none), the largest binning both ways, and
    // whether only powers of two are offered.
    virtual void model(const QString &model, int64_t width, int64_t height, double pixelWidth,
                       double pixelHeight, bool guiderPort, bool cooler, bool shutter, int64_t filterCount,
                       int64_t maxBinning, bool power2Binning) = 0;
    // Cooler state, sensor temperature (degrees Celsius), cooler power (percent).
    virtual void cooler(bool on, double temperature, double power) = 0;
    // Built-in wheel slot counted from 1; 0 while it moves.
    virtual void filter(int64_t slot) = 0;
    // Seconds left; the bridge sends only 0, just before each frame or failure report.
    virtual void remaining(double seconds) = 0;
    // The frame, or null when the readout failed.
    virtual void image(const std::shared_ptr<FITSImage> &image) = 0;
    // The camera has left the bus: an exchange failed and the kit no longer lists it. Comes in
    // place of the failed call's own reports (a readout's `remaining` and null `image`).
    virtual void gone() {}
};

// One camera of the listing; handed to the driver as the camera's handle and kept until exit.
struct QSICameraRecord {
    explicit QSICameraRecord(int32_t index) : index(index) {}
    std::atomic<QSICameraProtocol *> delegate{nullptr}; // set by open
    const int32_t index;                                // position in the listing
    std::atomic<bool> exposing{false};                  // started through this record, frame not yet read
};

// The driver's side: one call per camera listed.
class QSICameraListener {
public:
    virtual ~QSICameraListener() = default;
    virtual void addedName(QSICameraRecord *handle, const QString &name) = 0;
};

class QSICameraHelper {
public:
    // Cameras the listing tables hold.
    static constexpr int kTableSize = 128;
    // Device seconds a readout may wait for the frame beyond the exposure time.
    static constexpr double kReadoutAllowance = 30.0;
    // Device seconds between two asks whether the frame is ready.
    static constexpr double kReadyPoll = 0.005;

    // Waits up to `seconds` of device time; false when the wait was ended early (an abort or a
    // disconnect), which ends the readout.
    using Wait = std::function<bool(double seconds)>;

    // The FTDI library the kit is made with; only before the kit is first used (false after).
    // The application leaves the default (libftdi1); tests pass an emulator.
    static bool useLibrary(std::shared_ptr<FtdiLibrary> library);

    // Lists the cameras and announces each, in listing order, to `driver` before returning.
    static void initialize(QSICameraListener *driver);
    // Selects the record's camera, takes the main role, connects and reports `model`. On failure
    // a kit this call connected is disconnected again, and `why` (when given) gets the reason in
    // words for the panel when there is one to tell ("the camera does not answer").
    static bool open(QSICameraRecord *handle, QSICameraProtocol *delegate, QString *why = nullptr);
    // Each call below that fails because the camera left the bus reports `gone` (see
    // QSICameraProtocol), after the kit has listed the cameras again to tell.
    static bool setCooler(QSICameraRecord *handle, bool on, double temperature);
    static bool checkTemperature(QSICameraRecord *handle);
    // Frame in unbinned sensor pixels (y counted from the sensor's far edge), binning at least 1.
    static bool startExposure(QSICameraRecord *handle, double seconds, bool dark, int x, int y, int width,
                              int height, int binning);
    // Success without a kit call when nothing was started; false, unlogged, when the camera cannot
    // abort.
    static bool abortExposure(QSICameraRecord *handle);
    // Waits (through `wait`, kReadyPoll at a time) until the frame is ready, at most `seconds` plus
    // kReadoutAllowance, a give-up bound under QKTime::limit (then the exposure is aborted when
    // the camera can), reads it and reports `remaining` 0 and `image`; on any failure `remaining`
    // 0 and a null `image`.
    // `fault`, when given, gets why a frame of the wrong length was refused, in words ("the camera
    // sent 1,392 bytes more than the frame"); it is left alone otherwise.
    static bool readPixels(QSICameraRecord *handle, double seconds, const Wait &wait,
                           QString *fault = nullptr);
    static bool guide(QSICameraRecord *handle, double ra, double dec);
    // Slot counted from 1; reports `filter` 0.
    static bool setFilter(QSICameraRecord *handle, int filter);
    static bool checkFilterWheel(QSICameraRecord *handle);
    // Disconnects the kit's camera, whichever record opened it, and lets the kit go (see claim).
    static void close(QSICameraRecord *handle);

    // The record's camera takes the kit for its open, unless another record holds it (false); a
    // failed open or a close lets it go again, with the kit's waits no longer cut. Only the
    // holder's interrupt cuts them, so a camera that never got the kit cannot cut the exchanges
    // of the one that has it.
    static bool claim(QSICameraRecord *handle);
    static void release(QSICameraRecord *handle);
    // Cuts the kit's waits for the camera when the record holds the kit: a read under way ends
    // within a few milliseconds of device time and every exchange fails at once until resume.
    // Any thread; takes no lock of the kit.
    static void interrupt(QSICameraRecord *handle);
    // The kit's exchanges work again (the first one purges what a cut exchange left on the
    // pipe), unless another record holds the kit.
    static void resume(QSICameraRecord *handle);
};
